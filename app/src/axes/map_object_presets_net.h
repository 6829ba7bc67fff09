// map_object_presets_net: the write and sync path of a map's object presets (per object label,
// the value names and kinds its objects start with). A local or hosting instance writes its
// database (then sends); a joined participant changes its mirror (then sends); a kind-13 item
// carries one label: an UPSERT its whole value set, a DELETE the label's removal. A join replay
// sends every map's presets. Owns client_object_presets in G3Context.
// Threads: UI thread only.
#pragma once
#include "model/wire.h"
#include "queries/db_query_map_value_prefs.h"
#include "shell/g3.h"

#include <stdint.h>

enum {
    OBJECT_PRESET_OPS_MAX = 256,
    OBJECT_PRESET_VALUES_MAX = 128,       // value pairs of one UPSERT item
    OBJECT_PRESET_STR8_MAX = 255,
    OBJECT_PRESET_REPLAY_CLOSE_BYTES = 24576,
};

// The entity id of a label's items: FNV-1a 64 over its first 255 bytes, 16 hex digits.
void object_preset_entity_id_from_label(const char* label, char out[17]);

// Local and host: the database for the local user and the map in one transaction; true when it
// succeeded. In a session a text over 255 bytes, or a label gathering more than 128 values
// before its next delete, refuses the call unwritten.
bool net_host_apply_map_object_preset_ops(const char* map_id, const MapObjectPresetOp* ops, int32_t count);
// Participant: op 1 drops every mirrored row of the label; an upsert sets or adds one row.
bool net_client_apply_map_object_preset_ops(const char* map_id, const MapObjectPresetOp* ops, int32_t count);
// Sends the ops as kind-13 items in their order: each DELETE as it comes; an upsert gathers the
// later upserts of its label up to that label's next DELETE. Batches close past 49,152 bytes.
void net_map_object_preset_send_ops(const char* map_id, const MapObjectPresetOp* ops, int32_t count);
bool object_preset_mut_apply(uint8_t is_client, const char* scope_id, uint8_t op, const char* entity_id, NetRb* rb);
// Host: every map's presets to one participant, one UPSERT per label (at most 128 values, one
// line when cut), frames closed past 24,576 bytes. False when a send failed.
bool preset_replay_send_map(uint32_t conn);
void object_presets_mirror_clear(void);
void object_presets_register_kinds(void);
