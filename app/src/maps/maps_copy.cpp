// Copying a map whole under a new name, locally, as host, and as a participant's request.
#include "model/ports_axes.h"
#include "model/ports_collab.h"
#include "model/wire.h"
#include "core/qel_crypto.h"
#include "model/ports_mapview.h"
#include "maps/map_props.h"
#include "maps/maps.h"
#include "maps/maps_mut_internal.h"
#include "maps/maps_mutations.h"
#include "maps/maps_open.h"
#include "maps/ui_workspace_hooks.h"
#include "model/ports_panels.h"
#include "platform/os/os_crash.h"
#include "queries/db_query_notes.h"
#include "shell/g3.h"
#include "storage/qel_db_sqlite.h"
#include "model/ports_states.h"

#include <stb/stb_ds.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Copies a map inside its workspace under a new name, either from the local copy panel or for a
// participant's request. Both routes meet in g3_copy_map_persisted, which creates the map, fills
// it from the source, places and links it, and saves it inside one transaction when a database is
// open. A failed save is rolled back and then undone in memory; a host broadcasts the finished
// copy to its peers. A participant viewing a host's workspace copies nothing locally: it sends its
// current view and then a request. Map pointers are looked up again by id after steps that can
// move the workspace's array.
OS_FATAL_MODULE(maps_copy, "app/src/maps/maps_copy.cpp")

#define CHECK(cond, msg) OS_CHECK(maps_copy_fatal, cond, msg)

enum {
    // Lower bound on the heading items allocated for a broadcast; a larger outline raises the
    // figure to its own heading count.
    COPY_HEADING_ITEMS_MIN = 512,
    // Blob bytes reserved for each heading item, so the blob grows in step with the item array.
    COPY_HEADING_ITEM_BLOB = 384,
    COPY_CELLFRAME_BLOB_CAP = 32768,
};

// An stb_ds array replaced by an element-wise copy of another.
template <typename T> static void copy__array(T** dst, const T* src)
{
    // The old array goes first, which leaves *dst null, so an empty source yields an empty array
    // and not stale elements. dst and src must be different arrays, since freeing a shared one
    // would destroy the source.
    arrfree(*dst);
    int64_t n = arrlen(src);
    if (n == 0) return;
    arrsetlen(*dst, n);
    // The copy is bytewise: a pointer held inside an element would end up shared by both maps.
    // Only element types that own no memory belong here; the state filter and the label ownerships
    // go through copy functions of their own.
    memcpy(*dst, src, (size_t)n * sizeof(T));
}

static bool copy__is_host(void) { return net_role() == NET_ROLE_HOST; }

// Reads an id the way a copy request carries it: anything but a valid id is the null id.
static void copy__id(Uuid out, const char* text)
{
    if (uuid_is_valid(text))
        uuid_set(out, text);
    else
        map_id_set_null(out);
}

// ---- Steps 4, 6-8: the new map's content ------------------------------------------------------

static void copy__sources(Map* dst, const Map* src)
{
    dst->row_name = src->row_name;
    dst->col_name = src->col_name;
    uuid_set(dst->row_asset_id, src->row_asset_id);
    uuid_set(dst->col_asset_id, src->col_asset_id);
    dst->row_common_key = src->row_common_key;
    dst->col_common_key = src->col_common_key;
    uuid_set(dst->cell_asset_id, src->cell_asset_id);
    dst->cell_name = src->cell_name;
    dst->cell_common_key = src->cell_common_key;
    dst->is_row_empty = src->is_row_empty;
    dst->is_col_empty = src->is_col_empty;
    dst->is_empty_authored = src->is_empty_authored;
    // The axis comes from the getter and not from the field, so the copy stores what the getter
    // reports for the source.
    dst->authored_axis = get_map_authored_axis(src);
    dst->dirty = 1;
}

static void copy__view(Map* dst, const Map* src)
{
    dst->style = src->style;
    copy__array(&dst->display_columns, src->display_columns);
    copy__array(&dst->filters, src->filters);
    copy__array(&dst->range_filters, src->range_filters);
    state_filter_copy(&dst->state_filter, &src->state_filter);
    dst->show_non_matching_rows = src->show_non_matching_rows;
    dst->show_non_matching_cols = src->show_non_matching_cols;
    dst->rows_sort = src->rows_sort;
    dst->cols_sort = src->cols_sort;
    copy__array(&dst->heading_sorts, src->heading_sorts);
    copy__array(&dst->row_headings, src->row_headings);
    copy__array(&dst->col_headings, src->col_headings);
    copy__array(&dst->row_label_shifts, src->row_label_shifts);
    copy__array(&dst->col_label_shifts, src->col_label_shifts);
    copy__array(&dst->legend_entries, src->legend_entries);
    copy__array(&dst->comp_legend_entries, src->comp_legend_entries);
    // The indexes are rebuilt on first use; nothing of the copy is pending a save mark.
    copy__array(&dst->cell_free_positions, src->cell_free_positions);
    map_free_positions_changed(dst);
    g3__cfp_drop_idx(dst);
    hmfree(dst->cfp_dirty);
    copy__array(&dst->cellframes, src->cellframes);
}

// Each note gets a fresh id and a body file of its own, holding the source's body whole, and its
// row is stored: a save writes no note rows, so an untouched copied note would be gone at the next
// start.
static bool copy__notes(Db* db, Map* dst, const Map* src)
{
    bool ok = true;
    // The notes live in a fixed array that is copied whole, so the count has to fit before the
    // loops below index by it.
    CHECK(src->notes_count <= NOTES_PER_SURFACE_MAX, "duplicate_map: source notes_count over cap");
    // For a moment the copied notes still carry the source's note ids. The loop must give every
    // one of them a new id before anything else acts on the copy's notes.
    memcpy(dst->notes, src->notes, sizeof dst->notes);
    dst->notes_count = src->notes_count;
    for (uint32_t i = 0; i < dst->notes_count; i++) {
        Note* n = &dst->notes[i];
        // Taken from the source's array, because n->id is overwritten below while the body still
        // has to be read under the old id.
        const char* src_id = src->notes[i].id;
        // A missing hook or an empty body gives length 0; then nothing is allocated, the check
        // passes on a null body and the load is skipped.
        uint64_t len = g_notes_hooks.body_length ? g_notes_hooks.body_length(src_id) : 0;
        uint8_t* body = len ? (uint8_t*)malloc(len) : nullptr;
        CHECK(!len || body, "duplicate_map: out of memory for a note body");
        // The length returned by the flatten replaces the first one, so the load below uses the
        // size reported with the bytes.
        if (len && g_notes_hooks.body_flatten) len = g_notes_hooks.body_flatten(src_id, body, len);
        char id[37];
        qel_uuid_v4(id);
        uuid_set(n->id, id);
        // The note is tied to the new map here; without this it would still name the source as its
        // surface.
        uuid_set(n->surface_id, dst->id);
        if (g_notes_hooks.store_create) g_notes_hooks.store_create(n->id);
        if (g_notes_hooks.store_release) g_notes_hooks.store_release(n->id);
        if (len && g_notes_hooks.body_load_flat) g_notes_hooks.body_load_flat(n->id, body, len);
        free(body);
        if (db && db_note_upsert(db, n) != 0) {
            fprintf(stderr, "g3_copy_map_persisted: note %s of the copy was not stored\n", n->id);
            // A failed row does not end the loop. Stopping early would leave later notes with the
            // source's ids, and copy__undo, which destroys the body of each note in the copy,
            // would then destroy the source's bodies.
            ok = false;
        }
    }
    return ok;
}

// A copy that could not be stored whole leaves nothing: its record, its link on the source and
// its note bodies go, and the user is told why.
static void copy__undo(G3Context* ctx, const char* ws, const char* src_id, const char* new_id, const char* reason)
{
    // Runs after the rollback, so it deals with what is held outside the transaction. The note
    // bodies go before the map record, because their ids are read from that record.
    Map* dst = get_map(ctx, ws, new_id);
    if (dst && g_notes_hooks.store_destroy)
        for (uint32_t i = 0; i < dst->notes_count; i++) g_notes_hooks.store_destroy(dst->notes[i].id);
    // Removes the link from slot 1 of the source to slot 0 of the copy, the same pair that
    // g3_copy_map_persisted adds. The link back belongs to the copy's own record.
    delete_map_connection(ctx, ws, src_id, new_id, 1, 0);
    delete_map_in_memory(ctx, ws, new_id);
    // Problems are kept by map id. The copy's id is about to mean nothing, so its entry is cleared
    // and the failure is reported under the source, which still exists.
    g3_save_problem_resolved(new_id);
    // Looked up only now, because deleting a map can move the others in the array. The name is cut
    // to 120 bytes in the message, and a source that is not found gives an empty name.
    Map* src = get_map(ctx, ws, src_id);
    char text[G3_SAVE_PROBLEM_TEXT];
    snprintf(text, sizeof text, "Could not copy map \"%.120s\": %s. Nothing was copied.", src ? src->name.buffer : "",
             reason);
    g3_save_problem_report(src_id, text);
}

static void copy__slots(Map* dst, const Map* src)
{
    dst->collapsed_slots = src->collapsed_slots;
    for (int s = 0; s < MAP_NODE_SLOTS; s++) {
        dst->anchor_x[s] = src->anchor_x[s];
        dst->anchor_y[s] = src->anchor_y[s];
        copy__array(&dst->slot_members[s], src->slot_members[s]);
    }
    // Whatever ownership the new map already holds is released before the copy overwrites it; the
    // same goes for the columns below.
    label_ownership_free(&dst->row_ownership);
    label_ownership_copy(&dst->row_ownership, &src->row_ownership);
    label_ownership_free(&dst->col_ownership);
    label_ownership_copy(&dst->col_ownership, &src->col_ownership);
    dst->legend_paint_coupled = src->legend_paint_coupled;
    dst->legend_paint_decoupled = src->legend_paint_decoupled;
    dst->comp_legend_paint_coupled = src->comp_legend_paint_coupled;
    dst->comp_legend_paint_decoupled = src->comp_legend_paint_decoupled;
}

// ---- Step 9: placement beside the source --------------------------------------------------------

static bool copy__cards_overlap(float ax, float ay, float bx, float by)
{
    // Two cards overlap only if they do so on both axes. The comparisons are strict, so touching
    // edges are free: with equal y and bx = ax + MAP_COPY_CARD_W, the second test fails and there
    // is no overlap.
    return ax < bx + (float)MAP_COPY_CARD_W && bx < ax + (float)MAP_COPY_CARD_W && ay < by + (float)MAP_COPY_CARD_H &&
           by < ay + (float)MAP_COPY_CARD_H;
}

// Puts the copy one card width and a gap to the right of the source, then moves it down past cards
// in the way. x stays fixed; only y changes. dst must point into this workspace's map array,
// because it is recognised there by address.
static void copy__place(G3Context* ctx, const char* ws_id, Map* dst, const Map* src)
{
    Workspace* ws = nullptr;
    for (int64_t i = 0; i < arrlen(ctx->workspaces); i++)
        if (map_id_equal(ctx->workspaces[i].id, ws_id)) ws = &ctx->workspaces[i];
    CHECK(ws, "g3_copy_map_persisted: workspace vanished mid-copy");
    int64_t n = arrlen(ws->maps);
    CHECK(n > 0, "g3_copy_map_persisted: target was just appended, count must be > 0");
    float x = src->node_pos_x + (float)(MAP_COPY_CARD_W + MAP_COPY_GAP_X), y = src->node_pos_y;
    // Each overlap moves the card down and restarts the scan; as many moves as there are maps.
    for (int64_t moves = 0; moves < n;) {
        bool hit = false;
        for (int64_t i = 0; i < n && !hit; i++) {
            const Map* o = &ws->maps[i];
            // The new map is itself in the array and must not count as an obstacle to its own
            // placement.
            if (o == dst) continue;
            hit = copy__cards_overlap(x, y, o->node_pos_x, o->node_pos_y);
        }
        if (!hit) break;
        y += (float)MAP_COPY_STEP_Y;
        moves++;
    }
    dst->node_pos_x = x;
    dst->node_pos_y = y;
    dst->dirty = 1;
}

// ---- Step 12: the host's broadcast of the new map ------------------------------------------------

static void copy__broadcast(uint32_t leave_out, const char* map_id, NetMutItem* items, int32_t count)
{
    // A count of zero or less sends nothing, so callers can pass on a builder's result without
    // testing it first.
    if (count > 0 && g_net_hooks.host_broadcast_mutations)
        g_net_hooks.host_broadcast_mutations(leave_out, map_id, 0, items, count);
}

// Sends the copy piece by piece: position, link and style first, then columns, headings, legends,
// label shifts, free cell positions, cell frames, collapsed slots and notes. It runs after the
// copy has been stored, and each piece refers to the map by its id.
static void copy__broadcast_new_map(G3Context* ctx, uint32_t leave_out, const char* src_id, const Map* m)
{
    const char* id = m->id;
    broadcast_node_pos_if_host(ctx, leave_out, id);
    broadcast_connection_if_host(ctx, leave_out, src_id, 1, id, 0, NET_MUT_OP_UPSERT);
    broadcast_map_style_if_host(ctx, leave_out, id);
    {
        NetMutItem it;
        uint8_t* blob = (uint8_t*)malloc(DISPLAY_COLUMNS_BLOB_CAP);
        CHECK(blob, "g3_copy_map_persisted: out of memory");
        int n = g3_display_columns_mutation(m->display_columns, (int32_t)arrlen(m->display_columns), &it, blob,
                                            DISPLAY_COLUMNS_BLOB_CAP);
        copy__broadcast(leave_out, id, &it, n);
        free(blob);
    }
    if (g_headings_hooks.heading_diff_axis) {
        // Sized from the headings, so that any outline is broadcast whole.
        int32_t heads = (int32_t)(arrlen(m->row_headings) + arrlen(m->col_headings));
        // With 40 row and 10 column headings the cap stays at 512 and the blob takes 512 * 384 =
        // 196608 bytes; with 600 headings the cap is 600 and the blob 230400 bytes.
        int32_t cap = heads > COPY_HEADING_ITEMS_MIN ? heads : COPY_HEADING_ITEMS_MIN;
        NetMutItem* items = (NetMutItem*)malloc(sizeof(NetMutItem) * (size_t)cap);
        uint32_t blob_cap = (uint32_t)cap * COPY_HEADING_ITEM_BLOB;
        uint8_t* blob = (uint8_t*)malloc(blob_cap);
        CHECK(items && blob, "g3_copy_map_persisted: out of memory");
        uint32_t off = 0;
        // Comparing against an empty earlier list makes the difference the whole outline. Axis 1
        // is the rows and axis 2 the columns.
        int32_t n = g_headings_hooks.heading_diff_axis(1, m->row_headings, (int32_t)arrlen(m->row_headings), nullptr, 0,
                                                      items, cap, blob, blob_cap, 0, &off);
        // Continues where the rows ended: n is the next free item and off the next free blob byte.
        // Starting from zero again would overwrite the row items before they are sent.
        n = g_headings_hooks.heading_diff_axis(2, m->col_headings, (int32_t)arrlen(m->col_headings), nullptr, 0, items,
                                              cap, blob, blob_cap, n, &off);
        // Items go out in slabs of at most NET_MUT_SLAB_ITEMS_MAX; the last slab holds the
        // remainder. Two full slabs and 3 more items make three broadcasts, the last with a count
        // of 3.
        for (int32_t i = 0; i < n; i += NET_MUT_SLAB_ITEMS_MAX)
            copy__broadcast(leave_out, id, items + i, n - i < NET_MUT_SLAB_ITEMS_MAX ? n - i : NET_MUT_SLAB_ITEMS_MAX);
        free(items);
        free(blob);
    }
    {
        NetMutItem items[2];
        int32_t n = maps_legend_order_items(m->legend_entries, (int32_t)arrlen(m->legend_entries),
                                            m->comp_legend_entries, (int32_t)arrlen(m->comp_legend_entries), items);
        copy__broadcast(leave_out, id, items, n);
        // The items array is reused, which works because the legend items have already been handed
        // to the broadcast.
        n = maps_label_shift_items(m, items);
        copy__broadcast(leave_out, id, items, n);
    }
    // The positions are put between one begin and one end, which set the map and the host
    // broadcast as the destination for the whole run.
    fp_mut_slab_begin(id, leave_out, FP_SEND_HOST_BROADCAST, nullptr, nullptr);
    for (int64_t i = 0; i < arrlen(m->cell_free_positions); i++) fp_mut_slab_put_upsert(&m->cell_free_positions[i]);
    fp_mut_slab_end();
    {
        int32_t frames = (int32_t)arrlen(m->cellframes);
        CHECK(frames <= MAP_CELLFRAMES_MAX, "seed-target: cellframe count exceeds wire cap");
        NetMutItem items[NET_MUT_SLAB_ITEMS_MAX];
        // Static, so the 32768 bytes stay off the stack. The buffer is shared by every call, so
        // this function must not run twice at once.
        static uint8_t blob[COPY_CELLFRAME_BLOB_CAP];
        int32_t n = g3_cellframe_diff_mutations(m->cellframes, frames, nullptr, 0, items, NET_MUT_SLAB_ITEMS_MAX, blob,
                                                sizeof blob);
        copy__broadcast(leave_out, id, items, n);
    }
    for (uint8_t s = 0; s < MAP_NODE_SLOTS; s++) {
        // Bit s marks slot s as collapsed, and expanded slots are not sent. A mask of 2 sends slot
        // 1 and skips slot 0.
        if (!(m->collapsed_slots & (1u << s))) continue;
        int32_t count = (int32_t)arrlen(m->slot_members[s]);
        const char* members[MAP_SLOT_MEMBERS_MAX];
        if (count > MAP_SLOT_MEMBERS_MAX) count = MAP_SLOT_MEMBERS_MAX;
        // These point into the map's own member lists, so the map must not move or change until
        // the broadcast below returns.
        for (int32_t i = 0; i < count; i++) members[i] = m->slot_members[s][i];
        broadcast_slot_collapse_if_host(ctx, leave_out, id, s, true, m->anchor_x[s], m->anchor_y[s], members, count);
    }
    for (uint32_t i = 0; i < m->notes_count; i++) {
        const Note* n = &m->notes[i];
        // The note is announced before its body, which is sent separately and refers to the note
        // by id. A note with an empty body sends only this part.
        if (g_wire_map_hooks.host_broadcast_note_add) g_wire_map_hooks.host_broadcast_note_add(leave_out, n);
        uint64_t len = g_notes_hooks.body_length ? g_notes_hooks.body_length(n->id) : 0;
        if (!len || !g_wire_map_hooks.host_broadcast_note_body) continue;
        uint8_t* body = (uint8_t*)malloc(len);
        CHECK(body, "g3_copy_map_persisted: out of memory for a note body");
        len = g_notes_hooks.body_flatten ? g_notes_hooks.body_flatten(n->id, body, len) : 0;
        if (len) g_wire_map_hooks.host_broadcast_note_body(leave_out, n->surface_kind, n->surface_id, n->id, body, len);
        free(body);
    }
    if (g_legend_hooks.broadcast_map_view_if_host) g_legend_hooks.broadcast_map_view_if_host(0, id);
}

// ---- Public -----------------------------------------------------------------------------------

bool g3_copy_map_persisted(const char* workspace_id, const char* source_map_id, const char* new_name,
                           uint32_t leave_out, char* out_new_map_id)
{
    CHECK(workspace_id, "g3_copy_map_persisted: workspace_id NULL");
    CHECK(source_map_id, "g3_copy_map_persisted: source_map_id NULL");
    CHECK(new_name, "g3_copy_map_persisted: new_name NULL");
    G3Context* ctx = g3_context();
    // 1.
    Uuid ws, src_id;
    copy__id(ws, workspace_id);
    copy__id(src_id, source_map_id);
    // A request's ids come from a peer: one that is not an id finds no map (the lookup itself
    // treats a null id as a programming error).
    if (map_id_is_null(ws) || map_id_is_null(src_id) || !get_map(ctx, ws, src_id)) return false;
    // 2. The source pointer is not kept: creating the map may move the workspace's array.
    // Every row of the copy goes in one transaction, its body files are in place before it
    // commits: a kill leaves no copy (the start-up sweep removes bodies no row names) or all of it.
    Db* db = ctx->db;
    bool tx = db && db_tx_begin(db) == 0;
    // An open database that cannot begin a transaction ends the copy here, before any map has been
    // created, so there is nothing to undo.
    if (db && !tx) return false;
    Map* created = new_map(ctx, ws);
    if (!created) {
        if (tx) db_tx_rollback(db);
        return false;
    }
    Uuid new_id;
    // The id is copied out because the created pointer is not used beyond this point; later steps
    // find the map by this id.
    uuid_set(new_id, created->id);
    if (out_new_map_id) snprintf(out_new_map_id, 37, "%s", new_id);
    // 3.
    Text name = create_text_from_char_string(new_name);
    set_map_name_local(ctx, ws, new_id, &name);
    Map* src = get_map(ctx, ws, src_id);
    Map* dst = get_map(ctx, ws, new_id);
    if (!src || !dst) return false;
    // 4-5.
    copy__sources(dst, src);
    // Peers are told of the map itself here, ahead of the step 12 broadcasts, which only name it
    // by id.
    if (copy__is_host()) net_map_broadcast_upsert(leave_out, ws, dst);
    // 6-10.
    copy__view(dst, src);
    // The result is kept and not acted on at once: the remaining steps still run, and one place
    // further down decides between commit and undo.
    bool stored = copy__notes(ctx->db, dst, src);
    copy__slots(dst, src);
    copy__place(ctx, ws, dst, src);
    // The link is recorded on both maps: slot 1 of the source leads to slot 0 of the copy, and the
    // copy holds the same pair the other way round.
    MapConnection c = {};
    uuid_set(c.target_map_id, new_id);
    c.from_slot = 1;
    c.to_slot = 0;
    add_map_connection(ctx, ws, src_id, &c);
    uuid_set(c.target_map_id, src_id);
    c.from_slot = 0;
    c.to_slot = 1;
    add_map_connection(ctx, ws, new_id, &c);
    // A session's copy keeps only the label shifts it can send.
    if (g_headings_hooks.label_shifts_cut_for_session) g_headings_hooks.label_shifts_cut_for_session(ctx, dst);
    // 11.
    stored = save_map(ctx, ws, src_id, leave_out) && stored;
    stored = save_map(ctx, ws, new_id, leave_out) && stored;
    // This default remains when there is no database handle to ask for a reason.
    char reason[160] = "the database is not open";
    if (!stored && db) db_failure_reason(db, reason, sizeof reason);  // before the rollback clears it
    if (tx) {
        if (!stored) db_tx_rollback(db);
        else if (!(stored = db_tx_commit(db) == 0)) db_failure_reason(db, reason, sizeof reason);
    }
    if (!stored) {
        copy__undo(ctx, ws, src_id, new_id, reason);
        Map* s_map = get_map(ctx, ws, src_id);
        // The rollback also took back the source's own save, so the source is marked as still
        // needing one.
        if (s_map) s_map->dirty = 1;
        // The id was handed out early, before the outcome was known, and must not survive a failed
        // copy.
        if (out_new_map_id) out_new_map_id[0] = 0;
        return false;
    }
    // 12.
    if (copy__is_host()) {
        Map* m = get_map(ctx, ws, new_id);
        if (!m) return false;
        copy__broadcast_new_map(ctx, leave_out, src_id, m);
    }
    return true;
}

bool net_apply_remote_map_copy(uint32_t conn, const char* workspace_id, const char* source_map_id,
                               const char* new_name, char* out_new_map_id)
{
    (void)conn;  // the requester receives every broadcast too
    CHECK(workspace_id, "net_apply_remote_map_copy: workspace_id NULL");
    CHECK(source_map_id, "net_apply_remote_map_copy: source_map_id NULL");
    CHECK(new_name, "net_apply_remote_map_copy: new_name NULL");
    CHECK(out_new_map_id, "net_apply_remote_map_copy: out_new_id NULL");
    // Cleared up front, because the copy can return false before it touches the buffer.
    out_new_map_id[0] = '\0';
    if (!g3_copy_map_persisted(workspace_id, source_map_id, new_name, 0, out_new_map_id)) return false;
    CHECK(out_new_map_id[0], "net_apply_remote_map_copy: empty new map id");
    G3Context* ctx = g3_context();
    // The host redraws its graph only if it is looking at the workspace that gained the map.
    if (copy__is_host() && map_id_equal(ctx->current_workspace_id, workspace_id)) ctx->reload_graph_requested = 1;
    // The source now has one more link, so its buttons are rebuilt if it is the map on screen.
    if (map_id_equal(ctx->current_map_id, source_map_id)) populate_connected_map_buttons();
    return true;
}

// Carries out the copy named in the panel. It returns true on every path, also when there is no
// map or name and when the copy fails, so the result does not tell whether a map was made.
bool copy_map_pending_commit(void)
{
    G3Context* ctx = g3_context();
    const char* name = g_copy_map_panel_hooks.pending_name ? g_copy_map_panel_hooks.pending_name() : nullptr;
    Map* m = get_current_map();
    if (!m || !name || !name[0]) return true;
    // Both ids are copied to locals, since m points into an array that can move once a map is
    // added.
    Uuid ws, map_id;
    uuid_set(ws, ctx->current_workspace_id);
    uuid_set(map_id, m->id);
    if (net_role() == NET_ROLE_CLIENT && ctx->viewing_host_workspace) {
        // 2. The host copies what this participant sees: its view, style, columns and legends.
        if (g_view_hooks.map_view_stage_current) g_view_hooks.map_view_stage_current(0);
        NetMutItem it;
        uint8_t style_blob[64];
        // The style goes out ahead of the copy request, since the host copies from its own record
        // of the map. The mirror is replaced only when something was really sent, so it keeps
        // matching what the host was told; columns and legends follow the same pattern.
        if (g3_map_style_mutation(&ctx->style, m, &it, style_blob, sizeof style_blob) > 0 &&
            g_net_hooks.client_send_mutations) {
            g_net_hooks.client_send_mutations(map_id, 0, &it, 1);
            g3_map_style_mirror_replace(map_id, &ctx->style, m);
        }
        uint8_t* cols_blob = (uint8_t*)malloc(DISPLAY_COLUMNS_BLOB_CAP);
        CHECK(cols_blob, "copy_map_pending_commit: out of memory");
        int32_t cols = (int32_t)arrlen(ctx->display_columns);
        if (g3_display_columns_mutation(ctx->display_columns, cols, &it, cols_blob, DISPLAY_COLUMNS_BLOB_CAP) > 0 &&
            g_net_hooks.client_send_mutations) {
            g_net_hooks.client_send_mutations(map_id, 0, &it, 1);
            g3_display_columns_mirror_replace(map_id, ctx->display_columns, cols);
        }
        free(cols_blob);
        {
            NetMutItem items[2];
            int32_t ln = (int32_t)arrlen(ctx->legend_entries), cn = (int32_t)arrlen(ctx->comp_legend_entries);
            int32_t n = maps_legend_order_items(ctx->legend_entries, ln, ctx->comp_legend_entries, cn, items);
            if (n > 0 && g_net_hooks.client_send_mutations) {
                g_net_hooks.client_send_mutations(map_id, 0, items, n);
                if (g_view_hooks.legend_order_mirror_replace)
                    g_view_hooks.legend_order_mirror_replace(map_id, ctx->legend_entries, ln, ctx->comp_legend_entries,
                                                             cn);
            }
        }
        // Sent last, after the view changes it depends on. Nothing is created here; the new map
        // reaches this participant through the host's broadcasts.
        if (g_wire_map_hooks.client_send_map_copy) g_wire_map_hooks.client_send_map_copy(ws, map_id, name);
    } else {
        // 3.
        save_map(ctx, ws, map_id, 0);
        // On failure the graph is left as it was, without a reload.
        if (!g3_copy_map_persisted(ws, map_id, name, 0, nullptr)) return true;
        reload_graph();
    }
    // 4.
    populate_connected_map_buttons();
    if (g_states_hooks.state_counts_refresh) {
        g_states_hooks.state_counts_refresh();
        g_states_hooks.state_counts_refresh();
    }
    return true;
}
