/*
 * Gestures arrive as plain ids, slots and colours and are resolved against the current workspace
 * or the context selection at the moment they run. The graph gestures share one fork,
 * ui_context__participant_view: one side packs a NetMutItem for the network hook, the other saves
 * the map. The context actions share the ContextSelection record, read through helpers that pick
 * its row or column fields by kind, and they write a fresh index back after a move because a later
 * action may start from it. They only raise save_needed, while the graph gestures save at once. A
 * hook that is not installed skips its step.
 */
#include "maps/ui_context.h"

#include "model/ports_axes.h"
#include "model/wire.h"
#include "model/ports_editors.h"
#include "model/view_types.h"
#include "maps/map_props.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "model/ports_panels.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"

#include <math.h>
#include <stb/stb_ds.h>
#include <string.h>

OS_FATAL_MODULE(ui_context, "app/src/maps/ui_context.cpp")

#define CHECK(cond, msg) OS_CHECK(ui_context_fatal, cond, msg)

enum { SELECTION_MODE_ALL = 4 };

// A participant looking at the host's workspace sends mutations; everyone else saves.
static bool ui_context__participant_view(const G3Context* ctx)
{
    // Both conditions are needed: a client can also have a local workspace open, and changes there
    // are saved like anyone else's.
    return net_role() == NET_ROLE_CLIENT && ctx->viewing_host_workspace;
}

// ---- Colour input ----------------------------------------------------------------------------

namespace {

typedef void (*ColorSetFn)(uint32_t);
// A row names members of ColorTargetHooks, not function values, so the lookup uses whatever hook
// is installed when the colour arrives.
struct ColorPair {
    const char* target;
    ColorSetFn ColorTargetHooks::*commit;
    ColorSetFn ColorTargetHooks::*preview;  // NULL: the commit's setter whatever the flag
};
// The cell-frame rows have no preview setter, so each drag step calls the same setter as the end
// of the drag. The note rows use the preview setter while dragging and the commit setter once at
// the end.
const ColorPair UI_COLOR_TARGETS[] = {
    {"edit-cellframe-border-color", &ColorTargetHooks::cellframe_set_border_color, nullptr},
    {"edit-cellframe-bg-color", &ColorTargetHooks::cellframe_set_bg_color, nullptr},
    {"edit-cellframe-text-color", &ColorTargetHooks::cellframe_set_text_color, nullptr},
    {"edit-note-border-color", &ColorTargetHooks::note_commit_border_color, &ColorTargetHooks::note_preview_border_color},
    {"edit-note-bg-color", &ColorTargetHooks::note_commit_bg_color, &ColorTargetHooks::note_preview_bg_color},
    {"edit-note-body-color", &ColorTargetHooks::note_commit_body_color, &ColorTargetHooks::note_preview_body_color},
};

}  // namespace

// Asks the heading editor which heading it is open for, reads that heading's present fields and
// writes them all back with only the colour replaced. The update takes the whole set, so without
// the read the label, level and bold flag would be lost.
static void ui_context__heading_color(uint32_t color)
{
    int axis = 0;
    Uuid id = {};
    // This return comes before the axis check, so the starting axis of 0 does not trip it when no
    // heading is being edited.
    if (!g_color_target_hooks.edit_heading_target || !g_color_target_hooks.edit_heading_target(&axis, id)) return;
    CHECK(axis == 1 || axis == 2, "get_heading_with_id: invalid axis");
    // A peer may have deleted the heading while the panel was open: nothing to colour then.
    Heading h = {};
    if (!g_headings_hooks.heading_fields_with_id || !g_headings_hooks.heading_fields_with_id(axis, id, &h)) return;
    if (g_headings_hooks.apply_heading_update)
        g_headings_hooks.apply_heading_update(axis, id, h.label.buffer, color, h.level, h.bold);
}

// The commit flag matters only to the state editor and to table rows with a preview setter. The
// two style colours and the heading are written the same way on each call, drag steps included.
void color_input_received(const char* target_id, uint32_t color, uint8_t commit)
{
    CHECK(target_id, "color_input_received: id is NULL");
    G3Context* ctx = g3_context();
    if (strcmp(target_id, "text-color-input") == 0) {
        ctx->style.text_color = color;
        ctx->save_needed = 1;
    } else if (strcmp(target_id, "display-text-color-input") == 0) {
        ctx->style.display_text_color = color;
        ctx->save_needed = 1;
    } else if (strcmp(target_id, "edit-state-color-input") == 0) {
        const ColorTargetHooks& h = g_color_target_hooks;
        // A colour that arrives after the state editor has closed is dropped here, before it can
        // be set or saved.
        if (!h.edit_state_visible || !h.edit_state_visible()) return;
        if (h.edit_state_set_color) h.edit_state_set_color(color);
        // The colour is set above before either follow-up runs: a commit saves the editor's state
        // with it, a drag step only marks it unsaved.
        if (commit && h.es_save_state) h.es_save_state();
        if (!commit && h.edit_state_mark_color_unsaved) h.edit_state_mark_color_unsaved();
    } else if (strcmp(target_id, "edit-heading-color-input") == 0) {
        ui_context__heading_color(color);
    } else {
        for (const ColorPair& p : UI_COLOR_TARGETS) {
            if (strcmp(target_id, p.target) != 0) continue;
            // The test is on the table's member pointer, not on the installed hook. A note drag
            // with no preview hook installed therefore does nothing; it does not fall back to the
            // commit setter.
            ColorSetFn fn = commit || !p.preview ? g_color_target_hooks.*p.commit : g_color_target_hooks.*p.preview;
            if (fn) fn(color);
            return;
        }
    }
}

// ---- Node graph ------------------------------------------------------------------------------

static Map* ui_context__current_ws_map(G3Context* ctx, const char* map_id)
{
    // A null id stops here for both node gestures. An id that is not in the current workspace
    // gives a null map instead, and the callers then return without changing anything.
    CHECK(map_id, "create_uuid_from_char_string: string is NULL");
    return find_map(ctx, ctx->current_workspace_id, map_id);
}

void on_node_moved(const char* map_id, float x, float y)
{
    G3Context* ctx = g3_context();
    Map* m = ui_context__current_ws_map(ctx, map_id);
    if (!m) return;
    // Stored exactly as it arrives; reload_graph rounds to the grid only when it hands the node to
    // the graph.
    m->node_pos_x = x;
    m->node_pos_y = y;
    m->dirty = 1;
    if (ui_context__participant_view(ctx)) {
        NetMutItem it;
        uint8_t blob[NODE_POS_BLOB_BYTES];
        g3_node_pos_mutation(x, y, &it, blob, sizeof blob);
        if (g_net_hooks.client_send_mutations) g_net_hooks.client_send_mutations(map_id, 0, &it, 1);
        return;
    }
    save_map(ctx, ctx->current_workspace_id, map_id, 0);
    // The broadcast gets the id but no coordinates, so the map's record must already hold the new
    // position when this runs.
    broadcast_node_pos_if_host(ctx, 0, map_id);
}

void on_node_hold_state_changed(const char* map_id, uint8_t hold_state)
{
    // The same range applies when the graph is rebuilt, but there a stored value of 3 or more is
    // shown as 0, since it need not have come through this function.
    CHECK(hold_state <= 2, "on_node_hold_state_changed: hold_state out of range");
    G3Context* ctx = g3_context();
    Map* m = ui_context__current_ws_map(ctx, map_id);
    if (!m) return;
    m->node_hold_state = hold_state;
    m->dirty = 1;
    // The hold state is this user's own: a participant does not send it.
    if (!ui_context__participant_view(ctx)) save_map(ctx, ctx->current_workspace_id, map_id, 0);
}

void on_slot_collapse_toggled(const char* map_id, uint8_t slot, bool collapsed, float anchor_x, float anchor_y,
                              const char* const* member_ids, int32_t member_count)
{
    CHECK(map_id, "on_slot_collapse_toggled: id NULL");
    CHECK(slot < MAP_NODE_SLOTS, "on_slot_collapse_toggled: bad slot");
    CHECK(member_count >= 0, "on_slot_collapse_toggled: negative count");
    G3Context* ctx = g3_context();
    bool participant = ui_context__participant_view(ctx);
    // The members in order, NULL entries skipped; the slot holds at most 256.
    const char* members[MAP_SLOT_MEMBERS_MAX];
    int32_t n = 0;
    // When a slot is expanded the loop does not run, so n stays 0 and an empty list goes on to the
    // map and the message. member_ids is not read in that case, nor when the count is 0. Example:
    // {a, NULL, b} with count 3 gives n = 2 and the members a, b.
    for (int32_t i = 0; collapsed && i < member_count && n < MAP_SLOT_MEMBERS_MAX; i++)
        if (member_ids[i]) members[n++] = member_ids[i];
    // 1-2.
    Map* m = participant ? find_mirror_map_by_id_str(ctx, map_id) : find_map(ctx, ctx->current_workspace_id, map_id);
    // The flag is inverted for this call only; the broadcast and the mutation below take collapsed
    // as it is. A participant's map comes from the mirror of the host's maps, not from the current
    // workspace's lookup.
    if (m) slot_collapse_write_map(m, slot, !collapsed, anchor_x, anchor_y, members, n);
    // 3.
    if (!participant) {
        save_map(ctx, ctx->current_workspace_id, map_id, 0);
        Uuid ws = {};
        // ws only receives the lookup's result and is not used further: what counts is whether the
        // host finds the map at all.
        if (net_role() == NET_ROLE_HOST && host_find_map_by_id_str(ctx, map_id, ws))
            broadcast_slot_collapse_if_host(ctx, 0, map_id, slot, collapsed, anchor_x, anchor_y, members, n);
        return;
    }
    NetMutItem it;
    // One static buffer serves every call and is overwritten by each. That holds only while this
    // runs on the UI thread alone and is not entered again during the send.
    static uint8_t blob[SLOT_COLLAPSE_BLOB_CAP];
    g3_slot_collapse_mutation(slot, collapsed, anchor_x, anchor_y, members, n, &it, blob, sizeof blob);
    if (g_net_hooks.client_send_mutations) g_net_hooks.client_send_mutations(map_id, 0, &it, 1);
}

// Adding and removing a link both come through here, so they share the existence check, the
// participant fork and the notification; op alone decides which of the two happens.
static void ui_context__connection(const char* from, const char* to, uint8_t from_slot, uint8_t to_slot, uint8_t op)
{
    G3Context* ctx = g3_context();
    const char* ws = ctx->current_workspace_id;
    // Both ends are checked before anything is written, so a link is not left on one map when the
    // other is gone.
    if (!does_map_exist(ctx, ws, from) || !does_map_exist(ctx, ws, to)) return;
    if (ui_context__participant_view(ctx)) {
        g3_connection_apply_client_local(from, from_slot, to, to_slot, op);
        NetMutItem it;
        uint8_t blob[CONNECTION_BLOB_CAP];
        g3_connection_mutation(from, from_slot, to, to_slot, op, &it, blob, sizeof blob);
        // The participant's own copy was changed first, then the host is told. The node gestures
        // pass a map id in this place; a link belongs to two maps, so the workspace id goes here.
        if (g_net_hooks.client_send_mutations) g_net_hooks.client_send_mutations(ws, 0, &it, 1);
        return;
    }
    // Each map holds the link seen from its own side.
    if (op == NET_MUT_OP_UPSERT) {
        // Example: a link from slot 1 of A to slot 3 of B is stored in A as target B, from 1, to
        // 3, and in B as target A, from 3, to 1. The same record is reused with target and slots
        // turned round.
        MapConnection c = {};
        uuid_set(c.target_map_id, to);
        c.from_slot = from_slot;
        c.to_slot = to_slot;
        add_map_connection(ctx, ws, from, &c);
        uuid_set(c.target_map_id, from);
        c.from_slot = to_slot;
        c.to_slot = from_slot;
        add_map_connection(ctx, ws, to, &c);
    } else {
        // The second call swaps the slots as well as the ids, matching how the other side was
        // stored; with unswapped slots it would ask for a link that map does not hold.
        delete_map_connection(ctx, ws, from, to, from_slot, to_slot);
        delete_map_connection(ctx, ws, to, from, to_slot, from_slot);
    }
    // Both records changed, so both are saved. One broadcast then covers the pair, described from
    // the first map's side.
    save_map(ctx, ws, from, 0);
    save_map(ctx, ws, to, 0);
    broadcast_connection_if_host(ctx, 0, from, from_slot, to, to_slot, op);
}

void on_connection_added(const char* from_map_id, const char* to_map_id, uint8_t from_slot, uint8_t to_slot)
{
    CHECK(from_map_id && to_map_id, "create_uuid_from_char_string: string is NULL");
    ui_context__connection(from_map_id, to_map_id, from_slot, to_slot, NET_MUT_OP_UPSERT);
}

void on_connection_removed(const char* from_map_id, const char* to_map_id, uint8_t from_slot, uint8_t to_slot)
{
    CHECK(from_map_id && to_map_id, "create_uuid_from_char_string: string is NULL");
    ui_context__connection(from_map_id, to_map_id, from_slot, to_slot, NET_MUT_OP_DELETE);
}

// ---- Context controller ----------------------------------------------------------------------

static ContextSelection* ui_context__selection(void)
{
    // Callers get the live record, so an index they write reaches the controller's selection, and
    // they need no null test. The fallback is blanked on each use, so an index written into it by
    // one action does not show up in the next.
    static ContextSelection none = {};
    ContextSelection* s = g_context_panel_hooks.selection ? g_context_panel_hooks.selection() : nullptr;
    if (s) return s;
    none = {};
    return &none;
}

static bool ui_context__has_selection(int axis)
{
    // Axis 1 is rows and axis 2 is columns in all the label and heading calls here.
    CHECK(axis == 1 || axis == 2, "has_selection: invalid axis");
    return g_labels_hooks.has_selection && g_labels_hooks.has_selection(axis);
}

static int ui_context__selection_mode(void)
{
    // Without the hook the mode is 0, which is not SELECTION_MODE_ALL, so the actions work on the
    // single picked item.
    return g_labels_hooks.selection_mode ? g_labels_hooks.selection_mode() : 0;
}

static bool ui_context__is_label(const ContextSelection* s)
{
    return s->kind == CONTEXT_SEL_ROW_LABEL || s->kind == CONTEXT_SEL_COL_LABEL;
}
static bool ui_context__is_heading(const ContextSelection* s)
{
    return s->kind == CONTEXT_SEL_ROW_HEADING || s->kind == CONTEXT_SEL_COL_HEADING;
}
// Whatever is not a row kind counts as a column, so the answer means something only after
// ui_context__is_label or ui_context__is_heading has said yes.
static int ui_context__axis(const ContextSelection* s)
{
    return s->kind == CONTEXT_SEL_ROW_LABEL || s->kind == CONTEXT_SEL_ROW_HEADING ? 1 : 2;
}
static uint64_t ui_context__hash(const ContextSelection* s) { return ui_context__axis(s) == 1 ? s->row_hash : s->col_hash; }
static const char* ui_context__heading_id(const ContextSelection* s)
{
    return ui_context__axis(s) == 1 ? s->row_heading_id : s->col_heading_id;
}
// Gives the address, not the value, so that an action can store the item's new position in the
// selection.
static int64_t* ui_context__index(ContextSelection* s) { return ui_context__axis(s) == 1 ? &s->row_index : &s->col_index; }

static bool ui_context__label_slot(int axis, uint64_t hash, int32_t* out_slot)
{
    return g_labels_hooks.label_slot_with_hash && g_labels_hooks.label_slot_with_hash(axis, hash, out_slot);
}
static bool ui_context__heading_index(int axis, const char* id, int32_t* out_index)
{
    return g_headings_hooks.heading_index_with_id && g_headings_hooks.heading_index_with_id(axis, id, out_index);
}
// Without the hook the total is 0, and the bounds test in shift_focused_item_step then refuses
// every downward step; upward steps do not look at it.
static int64_t ui_context__outline_total(int axis)
{
    int64_t headings = 0, total = 0;
    if (g_headings_hooks.outline_counts) g_headings_hooks.outline_counts(axis, &headings, &total);
    return total;
}

static void ui_context__clear_selection(void)
{
    if (g_context_panel_hooks.clear_selection) g_context_panel_hooks.clear_selection();
}

// A multi-selection moves as a whole; otherwise the picked label or heading moves by one place.
// For a single item the position is looked up by hash or id, not taken from the stored index,
// which a peer's change may have made stale. After the step it is looked up again and stored.
bool shift_focused_item_step(int32_t direction)
{
    bool up = direction < 0;
    ContextSelection* s = ui_context__selection();
    if (ui_context__selection_mode() == SELECTION_MODE_ALL) {
        int axis = ui_context__has_selection(1) ? 1 : ui_context__has_selection(2) ? 2 : 0;
        void (*move)(int) = up ? g_labels_hooks.shift_all_selected_labels_up : g_labels_hooks.shift_all_selected_labels_down;
        if (axis && move) move(axis);
    } else if (ui_context__is_label(s)) {
        int axis = ui_context__axis(s);
        uint64_t hash = ui_context__hash(s);
        int32_t slot = 0;
        if (ui_context__label_slot(axis, hash, &slot)) {
            CHECK(slot >= 0, up ? "shift_label_up: index negative" : "shift_label_down: index negative");
            int32_t to = up ? slot - 1 : slot + 1;
            // Label slots and heading indexes are both measured against the outline total. Example
            // with a total of 5: slot 4 cannot go down, since to is 5 and 5 < 5 fails; slot 0
            // cannot go up, although to has already been computed as -1.
            bool can = up ? slot > 0 : to < ui_context__outline_total(axis);
            bool moved = can && g_labels_hooks.shift_label_step && g_labels_hooks.shift_label_step(axis, slot, to, up);
            // The italic flag is set only when the step reports a real move; reset_focused_labels
            // clears it again.
            if (moved && g_labels_hooks.set_label_italic) g_labels_hooks.set_label_italic(axis, hash, 1);
            // Done even when nothing moved, because the stored index may have been out of date
            // before the press.
            if (ui_context__label_slot(axis, hash, &slot)) *ui_context__index(s) = slot;
        }
    } else if (ui_context__is_heading(s)) {
        int axis = ui_context__axis(s);
        int32_t i = 0;
        if (ui_context__heading_index(axis, ui_context__heading_id(s), &i)) {
            CHECK(i >= 0, up ? "shift_heading_up: index negative" : "shift_heading_down: index negative");
            int32_t to = up ? i - 1 : i + 1;
            bool can = up ? i > 0 : to < ui_context__outline_total(axis);
            if (can && g_headings_hooks.shift_heading_step) g_headings_hooks.shift_heading_step(axis, i, to, up);
            if (ui_context__heading_index(axis, ui_context__heading_id(s), &i)) *ui_context__index(s) = i;
        }
    }
    g3_context()->save_needed = 1;
    return true;
}

bool reset_focused_labels(void)
{
    ContextSelection* s = ui_context__selection();
    // A multi-label selection wins here whatever the selection mode is, whereas the shift and
    // heading actions look at the mode first. If both axes answered yes, rows would be taken.
    int sel_axis = ui_context__has_selection(1) ? 1 : ui_context__has_selection(2) ? 2 : 0;
    if (sel_axis) {
        if (g_labels_hooks.reset_all_selected_labels) g_labels_hooks.reset_all_selected_labels(sel_axis);
    } else if (ui_context__is_label(s) && ui_context__hash(s) != 0) {
        int axis = ui_context__axis(s);
        uint64_t hash = ui_context__hash(s);
        if (g_labels_hooks.reset_label_with_hash) g_labels_hooks.reset_label_with_hash(axis, hash);
        if (g_labels_hooks.set_label_italic) g_labels_hooks.set_label_italic(axis, hash, 0);
        int32_t slot = 0;
        // The reset can put the label somewhere else, so its slot is read back by hash.
        if (ui_context__label_slot(axis, hash, &slot)) *ui_context__index(s) = slot;
    }
    g3_context()->save_needed = 1;
    return true;
}

bool add_heading(void)
{
    ContextSelection* s = ui_context__selection();
    if (ui_context__selection_mode() == SELECTION_MODE_ALL) {
        int axis = ui_context__has_selection(1) ? 1 : ui_context__has_selection(2) ? 2 : 0;
        if (axis && g_labels_hooks.add_headings_above_selected_labels) g_labels_hooks.add_headings_above_selected_labels(axis);
    } else if (ui_context__is_label(s)) {
        int axis = ui_context__axis(s);
        int64_t* index = ui_context__index(s);
        // A peer's change may have moved the label since it was picked: where it is now counts.
        int32_t now = 0;
        if (ui_context__label_slot(axis, ui_context__hash(s), &now)) *index = now;
        // The multi-label selection names no label of its own: with Shift pressed again over it
        // (selection mode 3) there is nothing to put a heading above.
        if (*index >= 0) {
            // Inserting at the label's own index puts the heading there and pushes the label down:
            // a label at 4 gets the heading at 4 and moves to 5. The lookup that follows stores
            // the 5, so another press again inserts directly above the label.
            if (g_headings_hooks.heading_insert_at) g_headings_hooks.heading_insert_at(axis, (int32_t)*index, "");
            int32_t slot = 0;
            if (ui_context__label_slot(axis, ui_context__hash(s), &slot)) *index = slot;
        }
    }
    g3_context()->save_needed = 1;
    return true;
}

// Replaces the label selection with the labels under the picked heading. The context selection
// must stay in place until step 3, because s still names that heading. The old label selection has
// to be gone on both axes first, or the new labels would join leftovers.
bool select_all_labels_button(void)
{
    ContextSelection* s = ui_context__selection();
    // 1.
    if (g_label_selection_hooks.clear_label_selection) g_label_selection_hooks.clear_label_selection();
    if (g_context_panel_hooks.hide_cell_state_panel_if_labels) g_context_panel_hooks.hide_cell_state_panel_if_labels();
    // 2.
    CHECK(!ui_context__has_selection(1), "select_all_labels_button: ROW selection should be clear before select-all");
    CHECK(!ui_context__has_selection(2), "select_all_labels_button: COL selection should be clear before select-all");
    // 3.
    if (g_labels_hooks.select_all_labels_under_heading) {
        // With a label picked instead of a heading neither line selects anything, and step 4 then
        // drops the context selection.
        if (s->kind == CONTEXT_SEL_COL_HEADING) g_labels_hooks.select_all_labels_under_heading(2, s->col_heading_id);
        if (s->kind == CONTEXT_SEL_ROW_HEADING) g_labels_hooks.select_all_labels_under_heading(1, s->row_heading_id);
    }
    // 4. The controller then offers the moves, reset and heading buttons of a multi-selection.
    int claimed = g_labels_hooks.selection_claimed_axis ? g_labels_hooks.selection_claimed_axis() : 0;
    if (claimed && ui_context__has_selection(claimed)) {
        // This mode is what makes later shift and heading presses act on the whole selection
        // instead of on the picked item.
        if (g_labels_hooks.set_selection_mode) g_labels_hooks.set_selection_mode(SELECTION_MODE_ALL);
        if (g_context_controller_hooks.set_button_visible) {
            // Buttons 0, 1, 2 and 7 are shown, 4 to 6 are hidden and 3 stays as it was. If the
            // button count grows, the entries not written here become 0, so the new buttons would
            // be hidden.
            static const int8_t SHOWN[CONTEXT_CONTROLLER_BUTTONS] = {1, 1, 1, -1, 0, 0, 0, 1};  // -1 kept
            for (int32_t b = 0; b < CONTEXT_CONTROLLER_BUTTONS; b++)
                if (SHOWN[b] >= 0) g_context_controller_hooks.set_button_visible(b, (uint8_t)SHOWN[b]);
        }
    } else {
        ui_context__clear_selection();
    }
    return true;
}

bool context_action_rename(void)
{
    ContextSelection* s = ui_context__selection();
    if (ui_context__is_label(s)) {
        // A label a peer deleted (or the multi-label selection) has no name to edit: the editor
        // would start empty, and what the user typed would be staged as a rename of the empty value.
        int32_t slot = 0;
        if (!ui_context__label_slot(ui_context__axis(s), ui_context__hash(s), &slot)) {
            ui_context__clear_selection();
            return true;
        }
        if (g_context_controller_hooks.hide) g_context_controller_hooks.hide();
        // Axis and hash are read after the controller has been hidden, so this relies on its hide
        // leaving the context selection in place.
        if (g_labels_hooks.edit_label_panel_show) g_labels_hooks.edit_label_panel_show(ui_context__axis(s), ui_context__hash(s));
    } else if (ui_context__is_heading(s)) {
        int32_t i = 0;
        // Only the found or not found answer is used; the panel is opened by heading id, which
        // stays right if the index changes.
        if (!ui_context__heading_index(ui_context__axis(s), ui_context__heading_id(s), &i)) {
            ui_context__clear_selection();
            return true;
        }
        if (g_context_controller_hooks.hide) g_context_controller_hooks.hide();
        if (g_color_target_hooks.edit_heading_panel_show)
            g_color_target_hooks.edit_heading_panel_show(ui_context__axis(s), ui_context__heading_id(s));
    }
    return true;
}

bool context_action_delete(void)
{
    ContextSelection* s = ui_context__selection();
    if (ui_context__is_label(s)) {
        if (g_labels_hooks.map_label_delete) g_labels_hooks.map_label_delete(ui_context__axis(s), ui_context__hash(s));
        g3_context()->save_needed = 1;
    } else if (ui_context__is_heading(s)) {
        int32_t i = 0;
        // Headings are deleted by index, so the current one is looked up first, and a heading that
        // is already gone raises no save. Labels are deleted by hash and need no lookup.
        if (ui_context__heading_index(ui_context__axis(s), ui_context__heading_id(s), &i)) {
            if (g_headings_hooks.delete_heading_with_index) g_headings_hooks.delete_heading_with_index(ui_context__axis(s), i);
            g3_context()->save_needed = 1;
        }
    }
    // Cleared last, because the calls above read the axis, hash and heading id from this record.
    ui_context__clear_selection();
    return true;
}
