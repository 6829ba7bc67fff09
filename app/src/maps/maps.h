// maps: the workspace and map records (declared with the map queries that store them) and
// the lookups every subsystem uses to reach a map through the current-state record.
// Threads: UI thread only.
#pragma once
#include "queries/db_map_records.h"

#include <stdint.h>

struct Db;
struct G3Context;

// ---- New map. Zeroes the record and gives it the new-map defaults (cell 25 x 25, paddings
// 10, text sizes 12, legend painting in both layouts, snap to grid, null cell data file).
void map_init_new(Map* m, const char* id);

// ---- Lookups over the active list of `ctx` (the host mirror while the remote-workspace
// flag is set, the local list otherwise). Pointers into a maps array are valid until the
// array changes. Workspace and map ids may be NULL only where noted; see each contract.

// Fatal for a NULL context or id, or a list or maps array too long to be sane.
Map* get_map(G3Context* ctx, const char* workspace_id, const char* map_id);
// No size checks; a NULL map id is fatal only through the workspace id being null.
Map* find_map(G3Context* ctx, const char* workspace_id, const char* map_id);
// The map of the current workspace and map ids of the process's context; NULL when either
// is null or the pair does not resolve.
Map* get_current_map(void);
bool does_map_exist(G3Context* ctx, const char* workspace_id, const char* map_id);
// The maps array of the workspace; NULL when it is absent or has no maps.
Map* get_all_maps(G3Context* ctx, const char* workspace_id);
// Local list only: copies the id of the workspace holding the map into out_ws (37 bytes).
bool host_find_workspace_for_map(G3Context* ctx, const char* map_id, char* out_ws);
// Any workspace of the given stb_ds list; NULL list gives NULL.
Map* find_map_in_workspaces(Workspace* workspaces, const char* map_id);

// ---- Ownership. copy makes new arrays element by element (a NULL source gives three
// empty arrays); free releases them and leaves them empty.
void label_ownership_copy(LabelOwnership* dst, const LabelOwnership* src);
void label_ownership_free(LabelOwnership* o);

// Releases every dynamic array and index the map owns and leaves them empty.
void free_map_inner_arrays(Map* m);
// Frees every map of every workspace of an stb_ds list, then the list; *list becomes NULL.
void workspace_list_free(Workspace** list);

// ---- Start-up. Runs the orphan sweeps of the user's maps (sort heading references and
// heading sorts naming deleted headings; connections to maps that are gone). Each prints
// "boot sweep: <name> purged <n> orphan row(s)" when it changed rows, or a WARN line with
// its code when it failed; start-up goes on either way.
void maps_boot_sweeps(Db* db, const char* user_id);

// The authored axis 0..2; any other stored value is a programming error.
int32_t get_map_authored_axis(const Map* m);

// ---- Free layout: coordinates. A position on one axis is a slot index and a fraction in
// [-0.5, 0.5) of a pitch; world = pitch * ((index - 0.5) + fraction). Single precision.
enum {
    CFP_ENTRIES_MAX = 2000000,    // free positions of one map
    CFP_DRAG_PATCH_MAX = 100000,  // objects of one drag settle
    CFP_PULL_OUT_RADIUS_MAX = 256,
};
void g3_axis_world_to_idx_frac(float w, float pitch, uint8_t snap, int32_t* out_idx, float* out_frac);
float g3_axis_idx_frac_to_world(int32_t idx, float frac, float pitch);
void g3_decoupled_origin_world(const MapStyle* style, float* out_x, float* out_y);
void g3_free_pos_world(const CellFreePos* p, const MapStyle* style, float* out_x, float* out_y);

// ---- Free layout: the store of a map. Keys: pack3 of (row hash, column hash, object id);
// slot keys: (u32 col_idx << 32) | u32 row_idx.
uint64_t g3_cfp_pack3(uint64_t row_hash, uint64_t col_hash, const char* object_id);
uint64_t g3_cfp_slot_key(int32_t col_idx, int32_t row_idx);
// The entry of a triple, or NULL; rebuilds the indexes when they are stale.
CellFreePos* g3_map_free_pos_lookup_obj(Map* m, uint64_t row_hash, uint64_t col_hash, const char* object_id);
void g3__cfp_rebuild_idx(Map* m);
// Frees both indexes; cfp_bulk_gate becomes -1.
void g3__cfp_drop_idx(Map* m);
// Inserts or updates one entry; the caller has checked that the target slot is free.
void g3_map_set_free_pos_indexed_obj(Map* m, uint64_t row_hash, uint64_t col_hash, const char* object_id,
                                     int32_t col_idx, int32_t row_idx, float frac_x, float frac_y);
bool g3_map_remove_free_pos_obj(Map* m, uint64_t row_hash, uint64_t col_hash, const char* object_id);
// The entry occupying a slot; each out argument may be NULL (out_obj: 48 bytes).
bool g3_map_free_pos_at_obj(Map* m, int32_t col_idx, int32_t row_idx, uint64_t* out_rh, uint64_t* out_ch,
                            char* out_obj);
// Places an object at the nearest free slot around its cell, searching rings outward;
// false when it is already placed, a label is not buffered, or no slot within the radius is free.
bool g3_map_object_pull_out(Map* m, uint64_t row_hash, uint64_t col_hash, const char* object_id);
struct CellFreePosPatch {
    int32_t arr_idx;
    uint64_t old_ckey;
    uint64_t new_ckey;
};
void g3_map_free_pos_patch_bulk_begin(Map* m);
void g3_map_free_pos_patch_bulk_end(Map* m);
void g3_map_free_pos_patch_bulk(Map* m, const CellFreePosPatch* patches, int32_t count);
// Settles dragged objects at world targets; object_ids may be NULL (every object the body).
void g3_map_apply_drag_settle_world_obj(Map* m, const uint64_t* row_hashes, const uint64_t* col_hashes,
                                        const char* const* object_ids, const float* target_x,
                                        const float* target_y, int32_t count);
void g3_map_free_pos_idx_assert_coherent(Map* m);
void g3__cfp_dirty_mark_upsert(Map* m, uint64_t row_hash, uint64_t col_hash, const char* object_id,
                               int32_t array_idx);
void g3__cfp_dirty_mark_delete(Map* m, uint64_t row_hash, uint64_t col_hash, const char* object_id);
void g3_map_clear_free_pos_fracs(Map* m);
void g3_map_clear_cell_free_positions(Map* m);
// Switches the map between grid and free layout (stored in the view preferences); free
// positions and cell frames are kept as they are.
void g3_map_toggle_decoupled(Map* m);
// The cell panel's object action: returns the object to the cell the panel shows when it is
// placed freely, else pulls it out; the free-layout selection follows.
void g3_map_object_return(const char* object_id);
// The style the free-layout arithmetic of a map uses: the current view's for the open map.
const MapStyle* g3_map_layout_style(const Map* m);

// ---- Lifecycle (local workspace list). A pair of (workspace id, map id) Uuid bytes.
struct MapCascadePair {
    uint8_t workspace_id[16];
    uint8_t map_id[16];
};
// Replaces the workspace's maps by the stored ones (newest first) and repairs one-sided links.
// A map whose load fails is kept, flagged `load_failed`, and never written by a save.
bool fetch_all_maps(G3Context* ctx, const char* workspace_id);
// Adds the missing reverse connection for every link whose target holds none back.
void deserialise_all_maps_fixup(G3Context* ctx, const char* workspace_id);
bool clear_all_workspace_maps(G3Context* ctx, const char* workspace_id);
bool new_map_with_id(G3Context* ctx, const char* workspace_id, const char* map_id);
// Creates the row (the database chooses the id) and the record; NULL on failure.
Map* new_map(G3Context* ctx, const char* workspace_id);
bool delete_map(G3Context* ctx, const char* workspace_id, const char* map_id);
bool delete_map_db(G3Context* ctx, const char* workspace_id, const char* map_id);
bool delete_map_in_memory(G3Context* ctx, const char* workspace_id, const char* map_id);
void net_map_broadcast_delete(const char* workspace_id, const char* map_id);
// Takes ownership of the stb_ds list and frees it.
void map_delete_cascade_apply(G3Context* ctx, MapCascadePair* list);
void leave_map_to_workspace(G3Context* ctx);
// Connection entity id (FNV-1a 64 over the lower map id, its slot, the higher id, its slot).
uint64_t map_connection_entity_hash(const char* map_a, uint8_t slot_a, const char* map_b, uint8_t slot_b);

// ---- Cell frames. Corners in slot/fraction coordinates; the drawing, saving and wire paths
// handle MAP_CELLFRAMES_MAX frames per map, and adding a 65th is refused.
enum {
    CELLFRAME_WIRE_ID_CAP = 64,
    CELLFRAME_WIRE_NAME_CAP = 256,
    CELLFRAME_WIRE_FIXED_BYTES = 55,  // an encoded frame is 55 + id length + name length bytes
};
struct CellframeWire {
    char id[CELLFRAME_WIRE_ID_CAP];
    char name[CELLFRAME_WIRE_NAME_CAP];
    int32_t tl_col_idx, tl_row_idx, br_col_idx, br_row_idx;
    float tl_frac_x, tl_frac_y, br_frac_x, br_frac_y;
    uint32_t border_color, bg_color, text_color;
    uint8_t bold;
    float text_size;
    int32_t z_rank;
};
struct NetWb;
struct NetRb;
// World rectangle; never smaller than one pitch in either direction.
void g3_cellframe_world(const Cellframe* f, const MapStyle* s, float* x, float* y, float* w, float* h);
void g3_cellframe_set_world_rect(Cellframe* f, const MapStyle* s, float x, float y, float w, float h);
// Adds a frame (or moves the frame of that id); NULL when the map already holds 64 frames.
Cellframe* g3_map_add_cellframe_with_id(Map* m, const char* id, float x, float y, float w, float h);
Cellframe* g3_map_add_cellframe_with_id_indexed(Map* m, const char* id, int32_t tl_col, int32_t tl_row, int32_t br_col,
                                                int32_t br_row, float tl_fx, float tl_fy, float br_fx, float br_fy);
bool g3_map_remove_cellframe(Map* m, const char* id);
Cellframe* cellframe_raise_to_front(Map* m, const char* id);
// Stable sort by rank as unsigned (-1 last), then ranks 0..n-1.
void cellframe_z_recompact(Map* m);
void g3_map_clear_cellframe_fracs(Map* m);
void g3_cellframe_to_wire(CellframeWire* out, const Cellframe* f);
bool cellframe_wire_write(NetWb* wb, const CellframeWire* w);
// Reads one encoded frame (id at most 63 bytes); false for a short or malformed blob.
bool cellframe_wire_read(NetRb* rb, CellframeWire* out);
void cellframe_copy_wire_fields(Cellframe* out, const CellframeWire* w);
bool g3_cellframe_fields_equal(const Cellframe* a, const Cellframe* b);

// ---- Mutation dispatch: received batches of mutation items (the host applies a participant's
// batch, commits once per kind and forwards it; a participant applies what the host forwards).
// Every kind's descriptor is looked up in the entity registry (collab/net_mutation.h).
struct NetMutationItemIn;
enum {
    NET_MUT_STATUS_OK = 0,
    NET_MUT_STATUS_DECODE = 6,   // a kind without descriptor or apply
    NET_MUT_STATUS_REFUSED = 8,  // an item's apply refused it
};
// Host, for a participant's batch (message kind 252). Items are applied in order; a refused item
// or an unknown kind stops the batch there, and the items before it are still committed and
// forwarded, so host, sender and the other participants hold the same changes; the status then
// says the batch was refused. An empty batch counts, answers 0 and sends nothing. A NULL scope,
// a negative count, more than 192 items or NULL items with a count are programming errors.
uint8_t net_mutation_host_apply(uint32_t sender_conn, const char* scope_id, uint32_t batch_id,
                                const NetMutationItemIn* items, int32_t count);
// Participant, for a batch the host forwarded (message kind 253). A refused item is skipped; an
// unknown kind stops the batch (no client commit runs) and answers 6; otherwise 0.
uint8_t net_mutation_client_apply(const char* scope_id, const NetMutationItemIn* items, int32_t count);
// Grows by one at the start of every call of either function, empty batches included; a kind
// that stages items across one batch recognises the batch by it.
uint32_t maps_mutation_batch_counter(void);
// Local list only (never the host mirror): the map with that id, its workspace id copied to
// out_ws_id (37 bytes; the all-zero id when none). Only a 36-character id can match.
Map* host_find_map_by_id_str(G3Context* ctx, const char* map_id, char* out_ws_id);
// The host mirror of a participant; NULL when it is empty or holds no such map.
Map* find_mirror_map_by_id_str(G3Context* ctx, const char* map_id);
// Registers the descriptors of kinds 0 (cellframe), 6 (free_pos) and 14 (workspace). Run once at
// start-up before the network starts; the other map kinds register through their own modules.
void maps_dispatch_register_kinds(void);

// Applies and commits of received free positions (kind 6) and cell frames (kind 0).
struct NetRb;
bool free_pos_mut_apply(uint8_t is_client, const char* scope_id, uint8_t op, const char* entity_id, NetRb* rb);
// Applies the first `count` staged items to a map (removals, moves, inserts); mark: dirty marks.
void free_pos_apply_items(Map* m, int32_t count, uint8_t mark);
void free_pos_mut_commit(const char* scope_id, uint32_t origin_conn);
void free_pos_mut_client_commit(const char* scope_id);
bool cellframe_mut_apply(uint8_t is_client, const char* scope_id, uint8_t op, const char* entity_id, NetRb* rb);
void cellframe_mut_commit(const char* scope_id, uint32_t origin_conn);
