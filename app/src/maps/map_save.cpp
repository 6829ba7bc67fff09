#include "maps/map_save.h"

#include "core/app_string.h"
#include "maps/label_pending.h"
#include "maps/map_labels.h"
#include "maps/maps.h"
#include "maps/maps_mut_internal.h"
#include "maps/maps_mutations.h"
#include "maps/maps_open.h"
#include "model/ports_axes.h"
#include "model/ports_collab.h"
#include "model/ports_states.h"
#include "model/wire.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"

#include <stb/stb_ds.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

OS_FATAL_MODULE(map_save, "app/src/maps/map_save.cpp")

#define CHECK(cond, msg) OS_CHECK(map_save_fatal, cond, msg)

enum {
    MAP_SAVE_STYLE_BLOB = 64,
    MAP_SAVE_COLUMNS_BLOB = 26002,
    MAP_SAVE_FRAME_ITEMS = 192,
    MAP_SAVE_FRAME_BLOB = 32768,
};

// The hand-over buffers: the network layer copies the items before a send returns, so one set
// serves every save.
static struct {
    NetMutItem slab_items[LABEL_ROW_SLAB_ITEMS];
    uint8_t slab_blob[LABEL_ROW_SLAB_BLOB];
    NetMutItem frame_items[MAP_SAVE_FRAME_ITEMS];
    uint8_t frame_blob[MAP_SAVE_FRAME_BLOB];
    uint8_t style_blob[MAP_SAVE_STYLE_BLOB];
    uint8_t columns_blob[MAP_SAVE_COLUMNS_BLOB];
} s_map_save;

static bool map_save__participant(const G3Context* ctx)
{
    return net_role() == NET_ROLE_CLIENT && ctx->viewing_host_workspace;
}

// Participant: stages the items in the save batch. Once a frame was refused nothing more is
// staged, so the host never applies a save with a hole in it.
static void map_save__stage(bool* ok, const char* scope, uint32_t batch_id, const NetMutItem* items, int32_t n)
{
    if (!*ok || n <= 0) return;
    *ok = g_net_hooks.client_send_mutations && g_net_hooks.client_send_mutations(scope, batch_id, items, n);
}

// ---- Slab -------------------------------------------------------------------------------------

bool label_row_slab_ship(LabelRowSlab* slab)
{
    CHECK(slab, "label_row_slab_ship: slab NULL");
    CHECK(slab->count >= 0, "label_row_slab_ship: filled negative");
    CHECK(slab->count <= slab->item_cap, "label_row_slab_ship: filled over cap");
    CHECK(slab->used >= 0 && slab->used <= slab->blob_cap, "label_row_slab_ship: blob over cap");
    if (slab->count == 0) return true;
    bool ok = true;
    if (slab->host) {
        if (g_net_hooks.host_broadcast_mutations)
            g_net_hooks.host_broadcast_mutations(0, slab->scope, 0, slab->items, slab->count);
    } else {
        ok = g_net_hooks.client_send_mutations &&
             g_net_hooks.client_send_mutations(slab->scope, slab->batch, slab->items, slab->count);
    }
    slab->count = 0;
    slab->used = 0;
    return ok;
}

bool label_row_slab_put(LabelRowSlab* slab, int32_t wire_axis, const char* text, const char* old_text, bool is_delete)
{
    CHECK(slab, "label_row_slab_put: slab NULL");
    CHECK(old_text, "label_row_slab_put: renamed_from NULL");
    CHECK(!(is_delete && old_text[0]), "label_row_slab_put: delete carries renamed_from");
    CHECK(text, "label_row_slab_put: text NULL");
    if (!text[0]) return true;
    bool ok = true;
    if (slab->count >= slab->item_cap || slab->blob_cap - slab->used < LABEL_ROW_SLAB_HEADROOM)
        ok = label_row_slab_ship(slab);
    NetMutItem* item = &slab->items[slab->count];
    uint32_t len = g3_label_row_mutation(wire_axis, is_delete ? NET_MUT_OP_DELETE : NET_MUT_OP_UPSERT, text,
                                         is_delete ? nullptr : old_text, item, slab->blob + slab->used,
                                         (uint32_t)(slab->blob_cap - slab->used));
    slab->count++;
    slab->used += (int32_t)len;
    return ok;
}

// ---- Label flushes --------------------------------------------------------------------------

bool flush_pending_mutations(const char* map_id, uint32_t batch_id, uint8_t host)
{
    CHECK(map_id, "flush_pending_mutations: map_id NULL");
    CHECK(!(host && batch_id != 0), "flush_pending_mutations: a host's items ride batch 0");
    LabelRowSlab slab = {s_map_save.slab_items, s_map_save.slab_blob, LABEL_ROW_SLAB_ITEMS, LABEL_ROW_SLAB_BLOB,
                         0, 0, map_id, batch_id, host};
    bool ok = true;
    for (int32_t w = LABEL_WIRE_ROWS; w <= LABEL_WIRE_COLS && ok; w++) {
        for (int32_t i = 0; i < map_label_pending_insert_count(w) && ok; i++)
            ok = label_row_slab_put(&slab, w, map_label_pending_insert_value(w, i), "", false);
        for (int32_t i = 0; i < map_label_pending_rename_count(w) && ok; i++) {
            const char *old_text, *new_text;
            map_label_pending_rename_at(w, i, &old_text, &new_text);
            ok = label_row_slab_put(&slab, w, new_text, old_text, false);
        }
        for (int32_t i = 0; i < map_label_pending_delete_count(w) && ok; i++)
            ok = label_row_slab_put(&slab, w, map_label_pending_delete_value(w, i), "", true);
    }
    if (!ok) return false;
    return label_row_slab_ship(&slab);
}

// A rename changes a name, it removes no row: the open map's value filters that named the old
// value of the renamed column name the new one, and so do those on the other data file's key
// when that key follows the label (a two-file map whose label is its own key). The save that
// follows stores them with the map. True when a filter changed.
static bool map_save__carry_rename_into_filters(const MapAxisBinding* b, const char* old_text, const char* new_text)
{
    G3Context* ctx = g3_context();
    bool key_follows = b->mode == MAP_BINDING_MODE_TWO_FILES && b->opp_asset_id && b->opp_key_column &&
                       b->opp_key_column[0] && (!b->key_column[0] || strcasecmp(b->key_column, b->label_column) == 0);
    MapFilter* copy = nullptr;
    bool changed = false;
    for (int64_t i = 0; i < arrlen(ctx->filters); i++) {
        MapFilter f = ctx->filters[i];
        bool on_label = uuid_equals(f.asset_id, b->asset_id) && strcasecmp(f.name.buffer, b->label_column) == 0;
        bool on_key = key_follows && uuid_equals(f.asset_id, b->opp_asset_id) &&
                      strcasecmp(f.name.buffer, b->opp_key_column) == 0;
        if ((on_label || on_key) && strcmp(f.value.buffer, old_text) == 0) {
            f.value = create_text_from_char_string(new_text);
            changed = true;
        }
        arrput(copy, f);
    }
    if (changed) set_current_filters(copy, (int32_t)arrlen(copy));
    arrfree(copy);
    return changed;
}

// Writes one axis's staged edits into its data files (inserts, renames, deletes) and rebuilds
// them once; the number of edits that were not written.
static int32_t map_save__write_axis(const Map* m, int32_t wire_axis)
{
    MapAxisBinding b;
    bool bound = m && map_axis_binding(m, map_label_axis_from_wire(wire_axis), &b);
    int32_t failed = 0, written = 0;
    bool filters_changed = false;
    for (int32_t i = 0; i < map_label_pending_insert_count(wire_axis); i++) {
        bool done = bound && map_label_insert_write(&b, map_label_pending_insert_value(wire_axis, i));
        done ? written++ : failed++;
    }
    for (int32_t i = 0; i < map_label_pending_rename_count(wire_axis); i++) {
        const char *old_text, *new_text;
        map_label_pending_rename_at(wire_axis, i, &old_text, &new_text);
        uint64_t hashes[2] = {0, 0};
        bool done = bound && map_label_rename_write(&b, old_text, new_text, hashes);
        done ? written++ : failed++;
        // The label's move and italic mark are kept under its hash, which the new name changed:
        // they follow it, so the save that comes next stores them for the renamed label.
        if (done && hashes[0] && g_labels_hooks.move_order_override)
            g_labels_hooks.move_order_override(map_label_axis_from_wire(wire_axis), hashes[0], hashes[1]);
        if (done && map_save__carry_rename_into_filters(&b, old_text, new_text)) filters_changed = true;
    }
    for (int32_t i = 0; i < map_label_pending_delete_count(wire_axis); i++) {
        bool done = bound && map_label_delete_write(&b, map_label_pending_delete_value(wire_axis, i));
        done ? written++ : failed++;
    }
    // One rebuild per axis: rebuilding a large file's serve table per edit is what made saves slow.
    if (written > 0) (void)map_label_assets_invalidate(&b, 0);
    // The filter panels edit a copy of the filters: it follows, so a later edit does not put the
    // old value back.
    if (filters_changed && g_map_save_hooks.load_current_filters_from_map)
        g_map_save_hooks.load_current_filters_from_map();
    return failed;
}

bool flush_pending_local(const char* map_id, uint32_t batch_id)
{
    CHECK(map_id, "flush_pending_local: map_id NULL");
    G3Context* ctx = g3_context();
    // 1.–2.
    int32_t total = map_label_pending_active_for(map_id);
    CHECK(total >= 0, "flush_pending_local: negative pending count");
    if (total == 0) return false;
    // 3. The stage stays when a frame was refused, so the next save sends the same edits.
    if (map_save__participant(ctx)) {
        if (!flush_pending_mutations(map_id, batch_id, 0)) return false;
        map_label_pending_clear();
        // The view is sent again: its delete overrides came from the pending deletions.
        g3_count_view_change(ctx);
        return true;
    }
    // 4.
    Map* m = get_current_map();
    if (m) {
        CHECK(map_id_equal(m->id, map_id), "flush_pending_local: map mismatch");
    }
    int32_t failed = 0;
    for (int32_t w = LABEL_WIRE_ROWS; w <= LABEL_WIRE_COLS; w++) failed += map_save__write_axis(m, w);
    // 5.
    if (net_role() == NET_ROLE_HOST) (void)flush_pending_mutations(map_id, 0, 1);
    // 6.
    map_label_pending_clear();
    if (failed > 0)
        net_status_set("%d label change%s could not be saved (map has no writable axis)", failed, failed == 1 ? "" : "s");
    // 7.
    maps_refetch_current_labels();
    return true;
}

// ---- Save action ------------------------------------------------------------------------------

// Participant: the whole save as one batch, in the order the host applies it: map view, style,
// display columns, legend order, label shifts, headings, free positions, cell frames, label rows.
// False when it was refused (nothing reaches the host; baselines and label stage kept).
static bool map_save__participant_save(G3Context* ctx)
{
    CHECK(!g3_save_in_progress(), "g3_save_replay_begin: already in progress");
    g3_set_save_in_progress(true);
    char map_id[sizeof ctx->current_map_id];
    uuid_set(map_id, ctx->current_map_id);
    uint32_t batch = 0;
    net_client_save_batch_begin(map_id, &batch);
    if (g_view_hooks.map_view_stage_current) g_view_hooks.map_view_stage_current(batch);
    if (g_map_save_hooks.rebootstrap_current_map) g_map_save_hooks.rebootstrap_current_map();
    Map* m = get_current_map();
    bool ok = true;
    bool too_many = false;
    NetMutItem items[2];
    // Style, display columns, legend order: whole-state items sent at every save.
    if (g3_map_style_mutation(&ctx->style, m, &items[0], s_map_save.style_blob, MAP_SAVE_STYLE_BLOB) > 0) {
        map_save__stage(&ok, map_id, batch, items, 1);
        g3_map_style_mirror_replace(map_id, &ctx->style, m);
    }
    int32_t ncols = (int32_t)arrlen(ctx->display_columns);
    if (g3_display_columns_mutation(ctx->display_columns, ncols, &items[0], s_map_save.columns_blob,
                                    MAP_SAVE_COLUMNS_BLOB) > 0) {
        map_save__stage(&ok, map_id, batch, items, 1);
        g3_display_columns_mirror_replace(map_id, ctx->display_columns, ncols);
    }
    int32_t nleg = (int32_t)arrlen(ctx->legend_entries), ncomp = (int32_t)arrlen(ctx->comp_legend_entries);
    int32_t n = maps_legend_order_items(ctx->legend_entries, nleg, ctx->comp_legend_entries, ncomp, items);
    if (n > 0) {
        map_save__stage(&ok, map_id, batch, items, n);
        if (g_view_hooks.legend_order_mirror_replace)
            g_view_hooks.legend_order_mirror_replace(map_id, ctx->legend_entries, nleg, ctx->comp_legend_entries,
                                                     ncomp);
    }
    for (int axis = 1; axis <= 2; axis++)
        if (g_labels_hooks.save_current_label_shifts)
            g_labels_hooks.save_current_label_shifts(axis, ctx, ctx->current_workspace_id, map_id);
    for (int axis = 1; axis <= 2; axis++)
        if (g_labels_hooks.save_current_headings)
            g_labels_hooks.save_current_headings(axis, ctx, ctx->current_workspace_id, map_id);
    m = get_current_map();
    if (m) {
        too_many = arrlen(m->row_label_shifts) > LABEL_SHIFTS_WIRE_MAX ||
                   arrlen(m->col_label_shifts) > LABEL_SHIFTS_WIRE_MAX;
        if (too_many) ok = false;
        map_save__stage(&ok, map_id, batch, items, maps_label_shift_items(m, items));
        // Headings: buffers sized from the live and baseline counts, so only the outbox limits them.
        if (ok && g_headings_hooks.heading_diff_axis) {
            NetMutItem* heading_items = nullptr;
            uint8_t* heading_blob = nullptr;
            int32_t nh = maps_heading_diff_items(ctx, m, &heading_items, &heading_blob);
            map_save__stage(&ok, map_id, batch, heading_items, nh);
            free(heading_items);
            free(heading_blob);
        }
        if (ok) ok = g3_free_pos_diff_mutations_ship(ctx, m->cell_free_positions,
                                                     (int32_t)arrlen(m->cell_free_positions), batch);
        CHECK(arrlen(m->cellframes) <= MAP_CELLFRAMES_MAX, "save_map_button: cellframe count over cap");
        CHECK(arrlen(ctx->baseline_cellframes) <= MAP_CELLFRAMES_MAX, "save_map_button: baseline cellframes over cap");
        if (ok) {
            int32_t nf = g3_cellframe_diff_mutations(m->cellframes, (int32_t)arrlen(m->cellframes),
                                                     ctx->baseline_cellframes, (int32_t)arrlen(ctx->baseline_cellframes),
                                                     s_map_save.frame_items, MAP_SAVE_FRAME_ITEMS,
                                                     s_map_save.frame_blob, MAP_SAVE_FRAME_BLOB);
            map_save__stage(&ok, map_id, batch, s_map_save.frame_items, nf);
        }
    }
    // Label rows last; a refused frame keeps the stage.
    bool flushed = false;
    if (ok && map_label_pending_active_for(map_id) > 0) {
        flushed = flush_pending_local(map_id, batch);
        ok = flushed;
    }
    if (flushed) net_client_apply_label_row_refresh(map_id);
    g3_set_save_in_progress(false);
    if (!ok) {
        if (g_map_save_hooks.save_outbox_abandon) g_map_save_hooks.save_outbox_abandon();
        net_status_set("%s", NET_SAVE_MSG_TOO_MANY);
        return false;
    }
    if (!g_map_save_hooks.save_outbox_finish || !g_map_save_hooks.save_outbox_finish()) return false;
    // The baselines move on only now that the host will get everything they stand for.
    if (m) {
        g3_baselines_take(ctx, m);
        g3_assert_decoupled_baseline_mirrors_live(ctx, m);
    }
    if (g3_client_save_batch()->in_flight) net_client_save_batch_end_if_done();
    // Only a save the host took ends the view's overrides; a refused one keeps them with the stage.
    if (g_map_save_hooks.clear_staged_view_overrides) g_map_save_hooks.clear_staged_view_overrides();
    return true;
}

bool save_map_button(void)
{
    G3Context* ctx = g3_context();
    // 1. The label being edited belongs in this save.
    if (g_map_save_hooks.edit_label_panel_is_open && g_map_save_hooks.edit_label_panel_is_open() &&
        g_map_save_hooks.edit_label_panel_hide)
        g_map_save_hooks.edit_label_panel_hide();
    // 2.
    if (g3_client_save_batch()->in_flight) return false;
    bool saved;
    if (map_save__participant(ctx)) {
        saved = !uuid_is_none(ctx->current_map_id) && map_save__participant_save(ctx);
    } else {
        // 4.
        if (uuid_is_none(ctx->current_workspace_id) || uuid_is_none(ctx->current_map_id)) return false;
        // The save's own writes into the map record do not mark it changed again.
        g3_set_save_in_progress(true);
        (void)flush_pending_local(ctx->current_map_id, 0);
        saved = save_map(ctx, ctx->current_workspace_id, ctx->current_map_id, 0);
        g3_set_save_in_progress(false);
    }
    // 5. A refused or failed save leaves the flag, so the user can save again.
    if (!saved) {
        ctx->save_needed = 1;
        return false;
    }
    ctx->save_needed = 0;
    return true;
}
