// map_labels: where one axis's labels live in the data files (the binding), the three label
// writes into the data files' overlays (each one overlay edit, so it lands whole or not at all),
// the rebuild and invalidation after them, and the label-row mutation (kind 5) that carries a
// staged label edit between peers.
// Threads: UI thread only (the writes run on the UI thread's analytics connection).
#pragma once
#include "model/wire.h"
#include "maps/maps.h"

#include <stdint.h>

struct G3Context;

enum {
    MAP_BINDING_MODE_ONE_KEY = 0,   // one data file, one label column and one key for both axes
    MAP_BINDING_MODE_PER_AXIS = 1,  // one data file, a label column and a key per axis
    MAP_BINDING_MODE_TWO_FILES = 2, // two data files joined by key
    LABEL_ROW_BLOB_MAX = 1 + 1 + 255 + 1 + 255,  // op 0 with both texts at their longest
};

// Text fields point into the Map the binding was taken from (valid while that record is).
struct MapAxisBinding {
    const char* asset_id;
    const char* label_column;
    const char* key_column;
    const char* opp_asset_id;
    const char* opp_key_column;
    const char* opp_label_column;
    int32_t mode;  // MAP_BINDING_MODE_*
    int32_t axis;  // 1 rows, 2 columns: which hash of a manual cell state names the label
};

// ---- Binding of axis 1 or 2 (another axis is a programming error). False when the map has no
// writable axis: an empty axis, no row data file, a data file or label column missing, or two
// data files without a column key (a peer can make such a map; nothing can be joined then).
bool map_axis_binding(const Map* m, int32_t axis, MapAxisBinding* out);

// ---- Writes (the value must be non-empty). False when there is no database or a write failed;
// a failed edit leaves none of its writes. The caller rebuilds with map_label_assets_invalidate.
bool map_label_insert_write(const MapAxisBinding* b, const char* value);
// A rename also gives, in `hashes` (may be NULL), the label's old and new hash when it changed,
// else {0, 0}.
bool map_label_rename_write(const MapAxisBinding* b, const char* old_value, const char* new_value, uint64_t hashes[2]);
bool map_label_delete_write(const MapAxisBinding* b, const char* value);
// Rebuilds the serve tables of the bound data file(s) and invalidates the maps reading them
// (origin_conn: the connection whose change this is, 0 for a local one). False when a rebuild
// failed (printed; the previous serve table keeps serving).
bool map_label_assets_invalidate(const MapAxisBinding* b, uint32_t origin_conn);

// ---- Label-row mutation (kind 5; scope: map id; entity: label_row_entity_id_from_value).
// Blob, op 0: u8 wire axis, str8 value, str8 renamed_from (empty: insert); op 1: u8 wire axis,
// str8 value. Writes the item and its blob into `blob` (at least LABEL_ROW_BLOB_MAX bytes).
// An empty value, a wire axis above 1, an op above 1 or a delete with renamed_from are
// programming errors. Returns the blob length.
uint32_t g3_label_row_mutation(int32_t wire_axis, uint8_t op, const char* value, const char* renamed_from,
                               NetMutItem* out_item, uint8_t* blob, uint32_t blob_cap);
// Apply (is_client 0 host, 1 participant). The host writes the edit into the bound data file;
// a failed write refuses the item. A participant only refreshes its labels from the host.
bool label_row_mut_apply(uint8_t is_client, const char* scope_id, uint8_t op, const char* entity_id, NetRb* rb);
// Host, once per batch: rebuilds and invalidates each touched axis's data file once.
void label_row_mut_commit(const char* scope_id, uint32_t sender_conn);
// The first map with that id in the local workspaces (valid ids only), or NULL.
Map* find_map_any_workspace(G3Context* ctx, const char* map_id);
// Registers the descriptor of kind 5 (label_row). Once at start-up, before the network starts.
void map_labels_register_kinds(void);
// Participant: forgets the labels of the mirrored map so that the next frame asks the host again.
void net_client_apply_label_row_refresh(const char* map_id);
