// maps: the workspace and map records (declared with the map queries that store them) and
// the lookups every subsystem uses to reach a map through the current-state record.
// Threads: UI thread only.
#pragma once
#include "queries/db_map_records.h"

#include <stddef.h>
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
// slot keys: the column in the upper half, the row in the lower, each biased by 2^30 (read
// back with g3_cfp_slot_col / g3_cfp_slot_row).
uint64_t g3_cfp_pack3(uint64_t row_hash, uint64_t col_hash, const char* object_id);
uint64_t g3_cfp_slot_key(int32_t col_idx, int32_t row_idx);
int32_t g3_cfp_slot_col(uint64_t slot);
int32_t g3_cfp_slot_row(uint64_t slot);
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
// Whether a received frame can be kept: every fraction finite and in [-0.5, 0.5), the text size
// finite. Anything else would stop the drawing or make the map unsaveable (the stored text
// size holds no NaN; one of 0 or less loads as the default).
bool cellframe_wire_usable(const CellframeWire* w);
void cellframe_copy_wire_fields(Cellframe* out, const CellframeWire* w);
bool g3_cellframe_fields_equal(const Cellframe* a, const Cellframe* b);

// ---- Mutation dispatch: received batches of mutation items (the host applies a participant's
// batch, commits once per kind and forwards it; a participant applies what the host forwards).
// Every kind's descriptor is looked up in the entity registry (collab/net_mutation.h).
struct NetMutationItemIn;
enum {
    NET_MUT_STATUS_OK = 0,
    NET_MUT_STATUS_DECODE = 6,   // the batch did not decode: nothing applied, no answer
    NET_MUT_STATUS_REFUSED = 8,  // an item's apply refused it; answered as a refusal
    NET_MUT_STATUS_STOPPED = 9,  // an item names a kind without descriptor or apply; answered as a refusal
};
// Host, for a participant's batch (message kind 252). Items are applied in order; a refused item
// (8) or an unknown kind (9) stops the batch there, and the items before it are still committed
// and forwarded, so host, sender and the other participants hold the same changes. The answer
// to the sender is a refusal for either. An empty batch counts, answers 0 and sends nothing. A
// NULL scope, a negative count, more than 192 items or NULL items with a count are programming
// errors.
uint8_t net_mutation_host_apply(uint32_t sender_conn, const char* scope_id, uint32_t batch_id,
                                const NetMutationItemIn* items, int32_t count);
// Participant, for a batch the host forwarded (message kind 253). A refused item is skipped; an
// unknown kind stops the batch and answers 9: no client commit runs for any of it, so the items
// staged before it are dropped; otherwise 0.
uint8_t net_mutation_client_apply(const char* scope_id, const NetMutationItemIn* items, int32_t count);
// Grows by one at the start of every call of either function, empty batches included; a kind
// that stages items across one batch recognises the batch by it.
uint32_t maps_mutation_batch_counter(void);
// Local list only (never the host mirror): the map with that id, its workspace id copied to
// out_ws_id (37 bytes; the all-zero id when none). Only a valid id (uuid_is_valid) can match.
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

// ==== Map-level mutations (map, display columns, style, node position), connections and slot
// collapses, and the join snapshots of maps. Items travel through the collaboration layer; the
// applies and commits below are the entity descriptors' operations (registered with the
// mutation registry) and run on the UI thread inside the network pump. Applies return true on
// a participant for an item it cannot use (it is skipped) and false on the host (the batch is
// refused); a short or malformed blob fails the reader and returns false. Peer data never
// reaches a fatal check.
struct NetMutItem;

enum {
    MAP_MUT_NAME_CAP = 256,        // texts of a map item, at most 255 bytes
    MAP_MUT_ASSET_ID_CAP = 64,     // asset ids of a map item, at most 63 bytes
    MAP_MUT_BLOB_MAX = 1987,       // the largest map item blob
    DISPLAY_COLUMNS_WIRE_MAX = 99, // the current view holds at most 99 display columns
    DISPLAY_COLUMNS_BLOB_CAP = 2 + 100 * 260,
    MAP_STYLE_BLOB_BYTES = 52,
    NODE_POS_BLOB_BYTES = 8,
    CONNECTION_BLOB_CAP = 80,      // an encoded connection is at most 76 bytes
    SLOT_COLLAPSE_BLOB_CAP = 9738, // 10 + 256 member ids of at most 37 bytes
};

// Registers the descriptors of kinds 15 (map), 8 (display_columns), 10 (map_style), 11
// (node_pos), 17 (connection) and 18 (slot_collapse). Once at start-up, before the network starts.
void maps_map_mut_register_kinds(void);

// 64-bit FNV-1a step over unsigned bytes; start from FNV1A64_BASIS (the common offset basis).
#define FNV1A64_BASIS 0xCBF29CE484222325ull
uint64_t fnv1a64_bytes(uint64_t h, const void* bytes, size_t n);

// ---- Kind 15 `map` (scope: workspace id, entity: map id; op 0 upsert with the fields blob,
// op 1 delete without blob).
struct MapMutFields {
    char name[MAP_MUT_NAME_CAP];
    char row_asset_id[MAP_MUT_ASSET_ID_CAP];
    char row_name[MAP_MUT_NAME_CAP];
    char row_common_key[MAP_MUT_NAME_CAP];
    uint8_t is_row_empty;
    char col_asset_id[MAP_MUT_ASSET_ID_CAP];
    char col_name[MAP_MUT_NAME_CAP];
    char col_common_key[MAP_MUT_NAME_CAP];
    uint8_t is_col_empty;
    char cell_asset_id[MAP_MUT_ASSET_ID_CAP];
    char cell_name[MAP_MUT_NAME_CAP];
    char cell_common_key[MAP_MUT_NAME_CAP];
    uint8_t is_empty_authored;
};
void map_mut_fields_from_map(const Map* m, MapMutFields* f);
// Item kind 15, op 0, entity the map id; the blob is written into `blob` (cap bytes; too small
// is a programming error). The item points into `blob`.
void map_mutation_from_fields(const char* map_id, const MapMutFields* f, NetMutItem* item, uint8_t* blob,
                              uint32_t blob_cap);
// Host only: broadcasts the map's item with the workspace id as scope.
void net_map_broadcast_upsert(uint32_t leave_out, const char* ws_id, const Map* m);
// Participant: installs the map in the mirror at (x, y), then sends the map item (scope: the
// workspace) and a node_pos item (scope: the map) in two calls, both under a batch id of their
// own; the second send's result.
bool net_map_client_create(const char* ws_id, const char* map_id, const MapMutFields* f, float x, float y);
// Participant: the host answered a request sent under `batch_id`. True when the batch is one of
// the last 16 maps net_map_client_create asked for and nothing more is to be done: accepted,
// the map stays; the first refusal takes it from the mirror (as a host's delete would; nothing is
// written) and the status text says it was not created; a later refusal of the same batch (its
// position) says nothing more. False for any other batch id.
bool net_map_client_create_answered(uint32_t batch_id, bool refused);
// Participant: renames the mirrored map and sends its whole item; false when it is not mirrored.
bool net_map_client_rename(const char* map_id, const Text* name);
// Writes the name and, with write_sources, the data sources and emptiness flags.
void map_write_mut_fields(Map* m, const MapMutFields* f, bool write_sources);
bool map_mut_apply(uint8_t is_client, const char* scope_id, uint8_t op, const char* entity_id, NetRb* rb);
bool map_mut_host_upsert(const char* ws_id, const char* map_id, const MapMutFields* f);
bool map_mut_host_delete(const char* map_id);
void map_mut_client_upsert(const char* ws_id, const char* map_id, const MapMutFields* f);
void net_client_apply_map_delete(const char* map_id);

// ---- Kind 8 `display_columns` (scope: map id, entity "columns", op 0). The writer puts the
// first DISPLAY_COLUMNS_WIRE_MAX columns; a received list of more, or with an axis other than
// 1 and 2, is refused.
int g3_display_columns_mutation(const DisplayColumn* columns, int32_t count, NetMutItem* item, uint8_t* blob,
                                uint32_t blob_cap);
void g3_display_columns_mirror_replace(const char* map_id, const DisplayColumn* columns, int32_t count);
void replace_map_display_columns(Map* m, const DisplayColumn* columns, int32_t count);
bool display_columns_mut_apply(uint8_t is_client, const char* scope_id, uint8_t op, const char* entity_id, NetRb* rb);
void display_columns_mut_commit(const char* scope_id, uint32_t sender);

// ---- Kind 10 `map_style` (scope: map id, entity "style", op 0, 52-byte blob: the style and
// the eight legend bytes; snap to grid is not carried).
struct MapStyleFields {
    float cell_width, cell_height, horizontal_padding, vertical_padding, text_size;
    uint32_t text_color;
    float display_text_size;
    uint32_t display_text_color;
    uint8_t hide_cells, hide_display_values, show_cell_values;
    uint8_t legend[8];  // the Map's eight legend bytes in field order
    float origin_x, origin_y;
    uint8_t show_reset_area;
};
// A style the layout can use: every number finite, cell width, cell height and text size above
// 0, and each pitch (size + padding) above 0.
bool map_style_fields_usable(const MapStyleFields* s);
// m may be NULL (legend bytes 1, 1, 0, 0, 0, 0, 0, 0).
int g3_map_style_mutation(const MapStyle* style, const Map* m, NetMutItem* item, uint8_t* blob, uint32_t blob_cap);
void g3_map_style_mirror_replace(const char* map_id, const MapStyle* style, const Map* m);
// Numbers as given (the caller has checked them), flags 0/1, origin non-finite to 0 then clamped.
void map_style_from_blob_fields(Map* m, const MapStyleFields* s);
// The legend bytes with the paint rule (one legend per layout) and count modes above 4 to 0.
void map_legend_flags_from_blob(Map* m, const MapStyleFields* s);
void apply_canonical_map_style(const char* map_id, const MapStyleFields* s);
void broadcast_map_style_if_host(G3Context* ctx, uint32_t leave_out, const char* map_id);
bool map_style_mut_apply(uint8_t is_client, const char* scope_id, uint8_t op, const char* entity_id, NetRb* rb);
void map_style_mut_commit(const char* scope_id, uint32_t sender);

// ---- Kind 11 `node_pos` (scope: map id, entity "node_pos", op 0, x and y as f32).
// Non-finite coordinates are a programming error.
int g3_node_pos_mutation(float x, float y, NetMutItem* item, uint8_t* blob, uint32_t blob_cap);
void broadcast_node_pos_if_host(G3Context* ctx, uint32_t leave_out, const char* map_id);
void node_pos_request_graph_reload(G3Context* ctx, const char* ws_id);
bool node_pos_mut_apply(uint8_t is_client, const char* scope_id, uint8_t op, const char* entity_id, NetRb* rb);
void node_pos_mut_commit(const char* scope_id, uint32_t sender);

// ---- Kind 17 `connection` (scope: workspace id, entity: the connection hash as 16 hex digits;
// op 0 add, 1 remove; blob: lower map id, its slot, higher map id, its slot). Both directions
// of one link give the same blob and entity id.
int g3_connection_mutation(const char* from_map_id, uint8_t from_slot, const char* to_map_id, uint8_t to_slot,
                           uint8_t op, NetMutItem* item, uint8_t* blob, uint32_t blob_cap);
void broadcast_connection_if_host(G3Context* ctx, uint32_t leave_out, const char* from_map_id, uint8_t from_slot,
                                  const char* to_map_id, uint8_t to_slot, uint8_t op);
// Participant: the connection change on its mirrored maps, before the item is sent.
void g3_connection_apply_client_local(const char* from_map_id, uint8_t from_slot, const char* to_map_id,
                                      uint8_t to_slot, uint8_t op);
// Both maps of the link: the participant changes its mirror; the host its local maps of the
// workspace, each persisted.
void connection_apply_local(G3Context* ctx, uint8_t is_client, const char* ws_id, const char* lower_id,
                            uint8_t lower_slot, const char* higher_id, uint8_t higher_slot, uint8_t op);
// Appends unless the same three values are held; true when appended.
bool connection_add_unique(Map* m, const char* target_map_id, uint8_t from_slot, uint8_t to_slot);
bool connection_mut_apply(uint8_t is_client, const char* scope_id, uint8_t op, const char* entity_id, NetRb* rb);
// Host, for a refused item scoped to a map the host does not hold: the map's delete (kind 15), so
// the participant's mirror drops it with everything in it. False when map_id is not an id.
bool map_gone_state(const char* map_id, NetMutItem* out);
// Host: the connection a refused item named, as the host's workspace holds it (an upsert) or not
// (a delete).
bool connection_mut_state(const char* scope_id, uint8_t op, const char* entity_id, NetRb* sent, NetMutItem* out,
                          uint8_t* blob, uint32_t blob_cap, char* out_scope);

// ---- Kind 18 `slot_collapse` (scope: map id, entity: the slot digit; op 0 collapsed with
// anchor and members, op 1 expanded without blob). At most MAP_SLOT_MEMBERS_MAX members.
int g3_slot_collapse_mutation(uint8_t slot, bool collapsed, float anchor_x, float anchor_y,
                              const char* const* member_ids, int32_t member_count, NetMutItem* item, uint8_t* blob,
                              uint32_t blob_cap);
void broadcast_slot_collapse_if_host(G3Context* ctx, uint32_t leave_out, const char* map_id, uint8_t slot,
                                     bool collapsed, float anchor_x, float anchor_y, const char* const* member_ids,
                                     int32_t member_count);
// One slot of the map; a member text that is not a valid id is stored as the empty id.
void slot_collapse_write_map(Map* m, uint8_t slot, bool expanded, float anchor_x, float anchor_y,
                             const char* const* member_ids, int32_t member_count);
bool slot_collapse_mut_apply(uint8_t is_client, const char* scope_id, uint8_t op, const char* entity_id, NetRb* rb);
// Host: one kind-253 frame per local map with collapsed slots, sent reliably to the joining
// participant; false when a send failed (the replay stops there).
bool net_slot_collapse_send_initial_sync_to(uint32_t conn);

// ---- Join snapshots of maps. The maps snapshot describes the maps of one workspace in fixed
// records whose lists live in shared pools; the decoupled snapshot (message kind 160) carries one
// map's cell frames, followed by its free positions as free_pos items.
enum {
    MAPS_SNAPSHOT_ID_CAP = 64,
    MAPS_SNAPSHOT_TEXT_CAP = 256,
    MAPS_SNAPSHOT_CONNECTIONS_MAX = 256,   // per map, as the wire carries them
    MAPS_SNAPSHOT_VALUE_FILTERS_MAX = 64,
    MAPS_SNAPSHOT_RANGE_FILTERS_MAX = 32,
    MAPS_SNAPSHOT_STATE_IDS_MAX = 64,
    MAPS_SNAPSHOT_ENTRIES_MAX = 512,       // entries of one round of the initial sync
    MAPS_SNAPSHOT_CONN_POOL = 4096,
    MAPS_SNAPSHOT_FILTER_POOL = 4096,
    MAPS_SNAPSHOT_RANGE_POOL = 2048,
    MAPS_SNAPSHOT_DISPLAY_POOL = 51200,
    MSG_KIND_DECOUPLED_SNAPSHOT = 160,
    DECOUPLED_SNAPSHOT_FRAMES_MAX = 64,
};
struct MapSnapshotConnection {
    char target_map_id[MAPS_SNAPSHOT_ID_CAP];
    uint8_t from_slot, to_slot;
};
struct MapSnapshotValueFilter {
    char asset_id[MAPS_SNAPSHOT_ID_CAP];
    char name[MAPS_SNAPSHOT_TEXT_CAP];
    char value[MAPS_SNAPSHOT_TEXT_CAP];
};
struct MapSnapshotRangeFilter {
    char asset_id[MAPS_SNAPSHOT_ID_CAP];
    char name[MAPS_SNAPSHOT_TEXT_CAP];
    char min_value[MAPS_SNAPSHOT_TEXT_CAP];
    char max_value[MAPS_SNAPSHOT_TEXT_CAP];
    uint8_t column_type;
};
struct MapSnapshotDisplayColumn {
    uint8_t axis, column_type;
    char column_name[MAPS_SNAPSHOT_TEXT_CAP];
};
struct MapSnapshotBand {
    char label[MAPS_SNAPSHOT_TEXT_CAP];
    int64_t value;
};
struct MapSnapshotSort {
    uint8_t sort_type, label_sort_type;
    char heading_id[MAPS_SNAPSHOT_ID_CAP];
    char attribute[MAPS_SNAPSHOT_TEXT_CAP];
    char state_ids[MAPS_SNAPSHOT_STATE_IDS_MAX][MAPS_SNAPSHOT_ID_CAP];
    int32_t state_id_count;
    MapSnapshotBand bands[MAP_SORT_BANDS];
    uint32_t reserved;
};
struct MapSnapshotEntry {
    char map_id[MAPS_SNAPSHOT_ID_CAP];
    char name[MAPS_SNAPSHOT_TEXT_CAP];
    char row_asset_id[MAPS_SNAPSHOT_ID_CAP];
    char col_asset_id[MAPS_SNAPSHOT_ID_CAP];
    char row_name[MAPS_SNAPSHOT_TEXT_CAP];
    char col_name[MAPS_SNAPSHOT_TEXT_CAP];
    char row_common_key[MAPS_SNAPSHOT_TEXT_CAP];
    char col_common_key[MAPS_SNAPSHOT_TEXT_CAP];
    float node_pos_x, node_pos_y;
    float cell_width, cell_height, horizontal_padding, vertical_padding, text_size;
    uint32_t text_color;
    float display_text_size;
    uint32_t display_text_color;
    uint8_t hide_cells, hide_display_values, show_cell_values;
    uint8_t legend[8];  // the Map's eight legend bytes in field order
    float decoupled_origin_x, decoupled_origin_y;
    uint8_t show_reset_area;
    int32_t connection_count;
    const MapSnapshotConnection* connections;
    MapSnapshotSort rows_sort, cols_sort;
    char state_filter_ids[MAPS_SNAPSHOT_STATE_IDS_MAX][MAPS_SNAPSHOT_ID_CAP];
    int32_t state_filter_id_count;
    uint8_t include_other, apply_rows, apply_cols;
    uint8_t show_non_matching_rows, show_non_matching_cols;
    int32_t value_filter_count;
    const MapSnapshotValueFilter* value_filters;
    int32_t range_filter_count;
    const MapSnapshotRangeFilter* range_filters;
    int32_t display_column_count;
    const MapSnapshotDisplayColumn* display_columns;
    char value_asset_id[MAPS_SNAPSHOT_ID_CAP];
    char cell_asset_id[MAPS_SNAPSHOT_ID_CAP];
    char cell_name[MAPS_SNAPSHOT_TEXT_CAP];
    char cell_common_key[MAPS_SNAPSHOT_TEXT_CAP];
    uint8_t is_row_empty, is_col_empty, is_empty_authored;
};
// Host: fills entries for the workspace's maps from index first_map on, in array order. Each
// map's lists are cut to the wire's per-map caps (one warning per call); the round stops before
// a map whose lists no longer fit the pools, so no map is cut by a pool. *out_more (may be NULL)
// says whether maps remain after this round: the caller sends this round and asks again from
// first_map + the returned count. Returns the number of entries filled.
int32_t net_host_get_maps_snapshot(const char* ws_id, int32_t first_map, MapSnapshotEntry* out_entries,
                                   int32_t max_entries, MapSnapshotConnection* conn_pool, int32_t conn_pool_max,
                                   MapSnapshotValueFilter* filter_pool, int32_t filter_pool_max,
                                   MapSnapshotRangeFilter* range_filter_pool, int32_t range_filter_pool_max,
                                   MapSnapshotDisplayColumn* display_column_pool, int32_t display_column_pool_max,
                                   bool* out_more);
void maps_snapshot_sort_fill(const SortSpec* sort, MapSnapshotSort* out);
// The reverse: a zero-filled SortSpec with the type bytes widened, the heading id and each
// state id kept only when a complete id (else empty), at most 64 state ids, the attribute and
// band labels cut to 255 bytes.
void map_view_sort_to_spec(SortSpec* out, const MapSnapshotSort* s);
// One round of a workspace's maps snapshot; only the first round of the workspace carries
// replace and only the last carries final. False stops the rounds.
typedef bool (*MapsSnapshotRoundFn)(const MapSnapshotEntry* entries, int32_t count, bool replace, bool final,
                                    void* send_ctx);
// Host: the whole maps snapshot of one workspace in rounds with the initial sync's entry and pool
// sizes (a workspace without maps gives one empty round). False when a round's send failed.
bool net_host_maps_snapshot_rounds(const char* ws_id, MapsSnapshotRoundFn send_fn, void* send_ctx);
// Participant: rebuilds the mirrored workspace's maps from one decoded round.
void net_client_apply_map_snapshot(const char* ws_id, const MapSnapshotEntry* entries, int32_t count, bool replace,
                                   bool final);
// Host: per map of the workspace one kind-160 frame, then its free positions as free_pos items.
// send_fn takes (bytes, length, send_ctx) and returns false when the send failed, which stops.
void net_host_send_workspace_decoupled_snapshots(const char* ws_id,
                                                 bool (*send_fn)(const uint8_t*, uint32_t, void*), void* send_ctx);
// Participant: replaces the mirrored map's cell frames (a frame with a fraction that is not
// finite or outside [-0.5, 0.5) is left out) and drops its free positions, which follow as items.
void net_client_apply_map_decoupled_snapshot(const char* map_id, const CellframeWire* frames, int32_t count);

// ==== Map copy (the copy-map panel and a participant's copy request). The copy is a new map of
// the same workspace with the source's data sources, display settings, outlines, free layout,
// notes (new ids, bodies copied whole) and node-graph slots, placed beside the source on the node
// graph and linked to it. Nothing is rolled back on failure: a map already created stays.
enum {
    MAP_COPY_NAME_MAX = 255,    // bytes of the new name
    MAP_COPY_CARD_W = 256,      // node-graph card of a map
    MAP_COPY_CARD_H = 50,
    MAP_COPY_GAP_X = 64,        // the copy sits one card and this gap right of its source
    MAP_COPY_STEP_Y = 96,       // and moves down by this while it overlaps another card
};
// Copies the source map of the workspace (the active list) under new_name and persists both maps;
// a host broadcasts the new map whole, leaving out `leave_out` (0: none). out_new_map_id (37
// bytes, may be NULL) receives the new id. False when the source is not there or a map could not
// be created or vanished between the steps.
bool g3_copy_map_persisted(const char* workspace_id, const char* source_map_id, const char* new_name,
                           uint32_t leave_out, char* out_new_map_id);
// Host: a participant's copy request (every broadcast reaches the requester too).
bool net_apply_remote_map_copy(uint32_t conn, const char* workspace_id, const char* source_map_id,
                               const char* new_name, char* out_new_map_id);
// The frame loop's step after the copy-map panel recorded a name: copies the open map (a
// participant in the host's workspace sends its view and asks the host). Always true.
bool copy_map_pending_commit(void);
