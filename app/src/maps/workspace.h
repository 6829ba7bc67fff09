// workspace: the two workspace lists of the current-state record kept in step with the
// application database and with a collaboration session: the local list (the local user's
// `workspaces` rows) and the host mirror a joined participant holds. Creates, renames, deletes,
// lists and stamps workspaces alone, as host (applies and broadcasts) or as participant (edits
// the mirror and sends the change to the host), and applies received workspace mutations
// (entity kind 14: scope empty, entity id = the workspace id, UPSERT blob = str8 name).
// Threads: UI thread only.
#pragma once
#include "core/app_string.h"

#include <stdint.h>

struct G3Context;
struct NetRb;
struct NetMutItem;

enum {
    WORKSPACE_NAME_MAX = 255,        // bytes of a name on the wire
    WORKSPACE_SNAPSHOT_MAX = 1024,   // workspaces of the host's list at join
};

// ---- Local list (alone or host).
// Creates the row and the record (no maps, no notes). id: NULL for a new random id, else the id
// text to use. out_id (37 bytes) may be NULL. False, changing nothing, when the database refuses
// (an empty name among others).
bool new_workspace_local(G3Context* ctx, const Text* name, const char* id, char* out_id);
// Deletes the row (with its maps and notes) and the record. A record not in the list is not an
// error; the result is the database's.
bool delete_workspace_local(G3Context* ctx, const char* workspace_id);
// Renames a workspace present in the local list; false, changing nothing, otherwise or when the
// database refuses.
bool set_workspace_name_local(G3Context* ctx, const char* workspace_id, const Text* name);
// Reloads the local list (most recently opened first); records that stay keep their maps and
// notes, new ones load their node-graph notes, ones whose row is gone are freed. False, with
// the list unchanged, when the read fails.
bool get_all_workspaces(G3Context* ctx);
// Stamps the current workspace as just opened; a failure prints one line and is ignored.
void touch_current_workspace(G3Context* ctx);

// ---- Any role. A participant edits the host mirror and sends the change; alone or as host the
// local list and database change (a host broadcasts). The null id is a programming error.
bool delete_workspace(G3Context* ctx, const char* workspace_id);
bool set_workspace_name(G3Context* ctx, const char* workspace_id, const Text* name);
// Sends one kind-14 item: host to every participant, participant to the host, nothing alone.
// op 0 needs a name of at most 255 bytes.
bool net_workspace_send_op(G3Context* ctx, uint8_t op, const char* workspace_id, const char* name);

// ---- Participant: the host mirror.
void net_client_apply_workspace_create(const char* workspace_id, const char* name);
void net_client_apply_workspace_rename(const char* workspace_id, const char* name);
// Removes the entry; when the user was looking at it, leaves it for the first local workspace
// (or an empty node graph).
void net_client_apply_workspace_delete(const char* workspace_id);
// The first local workspace made current; with none, the graph is left empty rather than showing
// the cards of a workspace no longer there.
void workspace_show_first_local(G3Context* ctx);
// Replaces the mirror by the host's list; an empty list also leaves the host's workspace.
void net_client_apply_workspace_snapshot(const char* const* ids, const char* const* names, int32_t count);

// ---- Apply of kind 14 (is_client 0 host, 1 participant). Not usable (an op above 1, an id that
// is not canonical, an empty name): the host refuses, a participant skips. A short blob fails.
bool workspace_mut_apply(uint8_t is_client, const char* scope_id, uint8_t op, const char* entity_id, NetRb* rb);
// Host: the workspace as the host holds it (its name), or its delete when the host has none.
bool workspace_mut_state(const char* scope_id, uint8_t op, const char* entity_id, NetRb* sent, NetMutItem* out,
                         uint8_t* blob, uint32_t blob_cap, char* out_scope);
