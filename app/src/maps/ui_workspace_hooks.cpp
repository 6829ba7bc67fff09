/*
 * Moves the UI between a workspace's node graph and an open map, and rebuilds what each shows from
 * the map records. A switch stores waiting edits first, then sets the view flags and hides the
 * transient panels, and only then changes the current id and loads data. Choosing a workspace ends
 * in reload_graph, which clears the graph and refills it; opening a map ends in the connected-map
 * buttons and the state counts. Actions left in ui_workspace_requests are carried out by the run
 * functions, which lower a flag before acting on it, so a request raised during the action is kept
 * for the next run.
 */
#include "maps/ui_workspace_hooks.h"

#include "model/ports_axes.h"
#include "model/ports_collab.h"
#include "model/ports_editors.h"
#include "model/wire.h"
#include "model/ports_mapview.h"
#include "model/view_types.h"
#include "maps/map_props.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "maps/workspace.h"
#include "platform/os/os_crash.h"
#include "queries/db_query_workspace_view_prefs.h"
#include "shell/g3.h"
#include "model/ports_states.h"

#include <math.h>
#include <stb/stb_ds.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(ui_workspace_hooks, "app/src/maps/ui_workspace_hooks.cpp")

#define CHECK(cond, msg) OS_CHECK(ui_workspace_hooks_fatal, cond, msg)

UiState ui_state = UI_STATE_WORKSPACE;
// The view flags change together with ui_state: in the workspace view node_graph_visible is 1 and
// map_view_ready 0, in the map view the reverse. Both are 0 until the first switch.
uint8_t node_graph_visible = 0;
uint8_t map_view_ready = 0;
UiWorkspaceRequests ui_workspace_requests;

// Only the first s_hide_count entries count, in order of registration.
static void (*s_hides[UI_TRANSIENT_PANELS_MAX])(void);
static int s_hide_count;

// Registering the same function again changes nothing. The duplicate test comes before the
// capacity check, so a full table still accepts a panel it already knows.
void ui_workspace_hooks_register_hide(void (*hide)(void))
{
    OS_CHECK(ui_workspace_hooks_fatal, hide, "ui_workspace_hooks_register_hide: hide is NULL");
    for (int i = 0; i < s_hide_count; i++)
        if (s_hides[i] == hide) return;
    OS_CHECK(ui_workspace_hooks_fatal, s_hide_count < UI_TRANSIENT_PANELS_MAX,
             "ui_workspace_hooks_register_hide: too many panels");
    s_hides[s_hide_count++] = hide;
}

void ui_hide_transient_panels(void)
{
    // No null test is needed because registration refuses null. Each hide runs whether or not its
    // panel is showing, so it must cope with a panel that is already hidden.
    for (int i = 0; i < s_hide_count; i++) s_hides[i]();
}

void ui_workspace_hooks_testing_reset(void)
{
    // Dropping the count is enough: old pointers stay in the array but are not reached.
    s_hide_count = 0;
    ui_state = UI_STATE_WORKSPACE;
    node_graph_visible = 0;
    map_view_ready = 0;
    ui_workspace_requests = {};
}

// ---- Switching ----------------------------------------------------------------------------

void ui_store_waiting_edits(void)
{
    if (g_context_panel_hooks.store_waiting_cell_edit) g_context_panel_hooks.store_waiting_cell_edit();
}

namespace {

const float kScaleMin = 0.1f;
const float kScaleMax = 3.0f;

// Only a valid id or the null id is copied. A null pointer or malformed text leaves dst an empty
// string, so bad input does not reach the current ids or the database calls as it came.
void hooks__copy_id(Uuid dst, const char* src)
{
    if (src && (uuid_is_valid(src) || map_id_is_null(src)))
        memcpy(dst, src, UUID_TEXT_SIZE);
    else
        dst[0] = 0;
}

void hooks__enter_workspace_view(void)
{
    // Comes before the view changes. On a plain switch the current workspace id still names the
    // workspace the edit was typed in, as ui_set_current_workspace overwrites it only after this
    // function returns.
    ui_store_waiting_edits();
    ui_state = UI_STATE_WORKSPACE;
    ui_hide_transient_panels();
    map_view_ready = 0;
    node_graph_visible = 1;
}

void hooks__empty_graph(void)
{
    if (g_node_graph_hooks.clear) g_node_graph_hooks.clear();
    hooks__enter_workspace_view();
}

// Gives -1 when the id is not in the local list. It has to be asked before a deletion, since
// afterwards the former position can no longer be found.
int64_t hooks__local_index(G3Context* ctx, const char* id)
{
    for (int64_t i = 0; i < arrlen(ctx->workspaces); i++)
        if (map_id_equal(ctx->workspaces[i].id, id)) return i;
    return -1;
}

// The open map of a local workspace about to be deleted is left first: its record goes with it.
void hooks__leave_map_of(G3Context* ctx, const char* workspace_id)
{
    // While the host's workspace is being viewed the open map is the host's, so deleting a local
    // workspace leaves it open.
    if (!ctx->viewing_host_workspace && map_id_equal(ctx->current_workspace_id, workspace_id) &&
        !uuid_is_none(ctx->current_map_id))
        leave_map_to_workspace(ctx);
}

// The current workspace was deleted: the one now at its former index (the last one when it was
// last, the first one when it was not in the list) becomes current, or the graph is emptied.
// True when another workspace became current (it reloaded the list itself).
bool hooks__move_on(G3Context* ctx, const char* workspace_id, int64_t former_index)
{
    if (!map_id_equal(ctx->current_workspace_id, workspace_id)) return false;
    // Cleared before the switch, so the edits stored at its start no longer run with the deleted
    // workspace as the current one.
    map_id_set_null(ctx->current_workspace_id);
    int64_t n = arrlen(ctx->workspaces);
    if (n == 0) {
        hooks__empty_graph();
        return false;
    }
    // Example with a, b, c, d: deleting c (index 2) leaves n = 3, and index 2 is now d. Deleting d
    // (index 3) instead gives n - 1 = 2, which is c. An index of -1 gives a.
    int64_t at = former_index < 0 ? 0 : former_index < n ? former_index : n - 1;
    Uuid next;
    // Copied out, so the id stays good whatever the switch does to the list it came from.
    memcpy(next, ctx->workspaces[at].id, UUID_TEXT_SIZE);
    ui_set_current_workspace(next);
    get_all_workspaces(ctx);
    return true;
}

}  // namespace

// Rebuilds the whole graph from the current workspace's maps: prune dead links, clear, then add
// nodes, links and collapses in that order.
void reload_graph(void)
{
    G3Context* ctx = g3_context();
    const char* ws = ctx->current_workspace_id;
    // 1.
    bool have_ws = !uuid_is_none(ws);
    // Without a workspace n stays 0 and the loops are skipped, but the graph is still cleared, so
    // it ends up empty.
    Map* maps = have_ws ? get_all_maps(ctx, ws) : nullptr;
    int64_t n = have_ws ? arrlen(maps) : 0;
    // 2. A participant viewing the host's workspace never prunes: the host owns those links.
    if (!ctx->viewing_host_workspace) {
        for (int64_t i = 0; i < n; i++) {
            Map* m = &maps[i];
            // c does not advance after a deletion, because the next link slides into its place. It
            // does advance when the deletion fails; otherwise the loop would try the same link
            // forever.
            for (int64_t c = 0; c < arrlen(m->connections);) {
                // Taken by value because the deletion changes the array this entry lives in.
                MapConnection mc = m->connections[c];
                if (does_map_exist(ctx, ws, mc.target_map_id) ||
                    !delete_map_connection(ctx, ws, m->id, mc.target_map_id, mc.from_slot, mc.to_slot))
                    c++;
            }
        }
    }
    // 3.
    if (g_node_graph_hooks.clear) g_node_graph_hooks.clear();
    // 4.
    for (int64_t i = 0; i < n && i < NG_NODES_MAX; i++) {
        const Map* m = &maps[i];
        // Rounds to the nearest grid point for drawing only; the stored position is not changed.
        // If the grid were 20, 29 would give floor(1.95) = 1, so 20, and 30 would give floor(2.0)
        // = 2, so 40. floorf also keeps negative values on the same rule: -30 gives floor(-1.0),
        // so -20.
        float x = floorf(m->node_pos_x / (float)NODE_GRID + 0.5f) * (float)NODE_GRID;
        float y = floorf(m->node_pos_y / (float)NODE_GRID + 0.5f) * (float)NODE_GRID;
        // A stored hold state outside 0 to 2 is shown as 0 and does not stop the rebuild.
        uint8_t hold = m->node_hold_state < 3 ? m->node_hold_state : 0;
        if (g_node_graph_hooks.add_node) g_node_graph_hooks.add_node(m->id, m->name.buffer, x, y, hold);
    }
    // 5.
    for (int64_t i = 0; i < n; i++) {
        // Links get a pass of their own, since a link can point to a map that comes later in the
        // list and its node has to be added first. The collapses come after both for the same
        // reason.
        const Map* m = &maps[i];
        for (int64_t c = 0; c < arrlen(m->connections); c++) {
            const MapConnection* mc = &m->connections[c];
            if (g_node_graph_hooks.connect) g_node_graph_hooks.connect(m->id, mc->target_map_id, mc->from_slot, mc->to_slot);
        }
    }
    // 6. Stored or received member lists can be longer than a collapse holds: the first 256 go.
    for (int64_t i = 0; i < n; i++) {
        const Map* m = &maps[i];
        if (!m->collapsed_slots) continue;
        for (uint8_t slot = 0; slot < MAP_NODE_SLOTS; slot++) {
            // One bit per slot: a value of 5 (binary 101) means slots 0 and 2 are collapsed.
            if (!(m->collapsed_slots & (1u << slot))) continue;
            int64_t count = arrlen(m->slot_members[slot]);
            if (count > MAP_SLOT_MEMBERS_MAX) {
                fprintf(stderr, "reload_graph: map %s slot %u has %lld members; the first %d are collapsed\n", m->id,
                        (unsigned)slot, (long long)count, MAP_SLOT_MEMBERS_MAX);
                count = MAP_SLOT_MEMBERS_MAX;
            }
            // Sized for the count as cut just above, so that cut must stay ahead of the copy. The
            // entries point into the map's own member lists and are not copies.
            const char* ids[MAP_SLOT_MEMBERS_MAX];
            for (int64_t k = 0; k < count; k++) ids[k] = m->slot_members[slot][k];
            if (g_node_graph_hooks.apply_remote_slot_collapse)
                g_node_graph_hooks.apply_remote_slot_collapse(m->id, slot, m->anchor_x[slot], m->anchor_y[slot], ids,
                                                              (int32_t)count);
        }
    }
    // 7.
    if (ui_state == UI_STATE_MAP) populate_connected_map_buttons();
}

// The flag is lowered before the rebuild, which lets the check afterwards catch a rebuild that
// raises it again; such a loop would rebuild the graph on every call.
void reload_graph_if_pending(G3Context* ctx)
{
    CHECK(ctx, "reload_graph_if_pending: ctx is NULL");
    if (!ctx->reload_graph_requested) return;
    ctx->reload_graph_requested = 0;
    reload_graph();
    CHECK(!ctx->reload_graph_requested, "reload_graph_if_pending: reload_graph re-armed the pending flag");
}

int nav_button_compare(const NavButtonTarget* a, const NavButtonTarget* b)
{
    CHECK(a, "nav_button_compare: a is NULL");
    CHECK(b, "nav_button_compare: b is NULL");
    // Slots 0 and 1 order by y and then x, the others by x and then y. Only a's slot is looked at,
    // so both targets must come from the same slot. Example: (10, 50) and (90, 20) put the second
    // first in slot 0, as 20 < 50, but the first first in slot 2, as 10 < 90.
    bool side = a->slot <= 1;
    float a1 = side ? a->map->node_pos_y : a->map->node_pos_x, b1 = side ? b->map->node_pos_y : b->map->node_pos_x;
    float a2 = side ? a->map->node_pos_x : a->map->node_pos_y, b2 = side ? b->map->node_pos_x : b->map->node_pos_y;
    if (a1 != b1) return a1 < b1 ? -1 : 1;
    if (a2 != b2) return a2 < b2 ? -1 : 1;
    // The name decides only when both coordinates are equal; a result of 0 leaves the order to the
    // caller's sort.
    int c = strcmp(a->map->name.buffer, b->map->name.buffer);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Collects the open map's links by slot, sorts each slot and hands the result to the canvas. The
// old buttons are cleared before the early returns, so with no map open none from the previous map
// remain.
void populate_connected_map_buttons(void)
{
    G3Context* ctx = g3_context();
    // 1.
    if (g_canvas_hooks.clear_nav_buttons) g_canvas_hooks.clear_nav_buttons();
    // 2.
    if (uuid_is_none(ctx->current_workspace_id) || uuid_is_none(ctx->current_map_id)) return;
    Map* m = get_map(ctx, ctx->current_workspace_id, ctx->current_map_id);
    if (!m) return;
    // 3. A stored slot past the four a node has is skipped: it can come from a file or a peer.
    NavButtonTarget slots[NAV_SLOTS][NAV_BUTTONS_PER_SLOT];
    // The counts say which entries of slots are filled; the rest are uninitialised and must not be
    // read.
    int32_t counts[NAV_SLOTS] = {};
    for (int64_t c = 0; c < arrlen(m->connections); c++) {
        const MapConnection* mc = &m->connections[c];
        const Map* t = find_map(ctx, ctx->current_workspace_id, mc->target_map_id);
        if (!t) continue;
        if (mc->from_slot >= NAV_SLOTS) {
            fprintf(stderr, "populate_connected_map_buttons: map %s links to %s from slot %u; skipped\n", m->id,
                    mc->target_map_id, (unsigned)mc->from_slot);
            continue;
        }
        int32_t* k = &counts[mc->from_slot];
        // The limit applies in connection order, before sorting: links past it are left out even
        // if they would have sorted first.
        if (*k >= NAV_BUTTONS_PER_SLOT) continue;
        slots[mc->from_slot][*k] = NavButtonTarget{t, mc->from_slot, (int32_t)c};
        (*k)++;
    }
    // 4. Insertion sort: equal targets keep their connection order.
    for (int s = 0; s < NAV_SLOTS; s++) {
        for (int32_t i = 1; i < counts[s]; i++) {
            NavButtonTarget v = slots[s][i];
            int32_t j = i - 1;
            while (j >= 0 && nav_button_compare(&slots[s][j], &v) > 0) {
                slots[s][j + 1] = slots[s][j];
                j--;
            }
            slots[s][j + 1] = v;
        }
    }
    // 5.
    for (int s = 0; s < NAV_SLOTS; s++)
        for (int32_t i = 0; i < counts[s]; i++)
            if (g_canvas_hooks.add_nav_button)
                g_canvas_hooks.add_nav_button(slots[s][i].map->id, slots[s][i].map->name.buffer, (uint8_t)s);
}

void ui_reset_map_view_state(void)
{
    // First, because the steps below drop the selection and the working state around a waiting
    // cell edit.
    ui_store_waiting_edits();
    // 1.
    if (g_context_panel_hooks.clear_selection) g_context_panel_hooks.clear_selection();
    if (g_context_panel_hooks.forget_indexes) g_context_panel_hooks.forget_indexes();
    // 2.
    if (g_context_panel_hooks.hide_cell_state_panel_if_labels) g_context_panel_hooks.hide_cell_state_panel_if_labels();
    // 3.
    if (g_context_panel_hooks.reset_selection_mode) g_context_panel_hooks.reset_selection_mode();
    // 4.
    if (g_sort_filter_hooks.drop_filter_working_copies) g_sort_filter_hooks.drop_filter_working_copies();
    // 5.
    if (g_map_input_hooks.cancel_pointer_gesture) g_map_input_hooks.cancel_pointer_gesture();
    if (g_label_selection_hooks.clear_label_selection) g_label_selection_hooks.clear_label_selection();
    // Reset a second time at the end, so the view finishes in the reset mode whatever cancelling
    // the gesture and clearing the labels did to it.
    if (g_context_panel_hooks.reset_selection_mode) g_context_panel_hooks.reset_selection_mode();
}

// Shows the map, makes it current and then fills in what depends on it. The old view state is
// reset before the data check, so that reset happens even when the map turns out not to be ready.
void ui_open_map(const char* map_id)
{
    CHECK(map_id, "ui_open_map: id is NULL");
    G3Context* ctx = g3_context();
    Uuid id;
    hooks__copy_id(id, map_id);
    // 1.
    if (uuid_is_none(ctx->current_workspace_id) || uuid_is_none(id)) return;
    // 2.
    ui_reset_map_view_state();
    // 3. An empty axis without its data file cannot be drawn yet.
    const Map* m = find_map(ctx, ctx->current_workspace_id, id);
    if (m) {
        bool row_missing = m->is_row_empty && uuid_is_none(m->row_asset_id);
        bool col_missing = m->is_col_empty && uuid_is_none(m->col_asset_id);
        // The conditional covers the whole expression. With both axes empty the map is refused
        // only if both data files are missing; with one axis empty it is refused if that axis has
        // none. An axis that is not empty does not count as missing. Example: both empty, only the
        // row file present, gives true && false after the swap of which is missing, so the map
        // opens.
        if (m->is_row_empty && m->is_col_empty ? row_missing && col_missing : row_missing || col_missing) return;
    }
    // 4.
    ui_state = UI_STATE_MAP;
    map_view_ready = 1;
    node_graph_visible = 0;
    if (g_node_graph_hooks.reset_pointer) g_node_graph_hooks.reset_pointer();
    // 5.
    ui_hide_transient_panels();
    // 6.
    ctx->save_needed = 0;
    if (g_canvas_hooks.set_view_offset) g_canvas_hooks.set_view_offset(-200.0f, -100.0f);
    // 7.
    if (!ctx->viewing_host_workspace && g_states_hooks.reload_states_from_db) g_states_hooks.reload_states_from_db();
    // 8.
    Uuid ws;
    // set_current_map gets the whole context, so it is given a copy and not a pointer into a field
    // it could change.
    memcpy(ws, ctx->current_workspace_id, UUID_TEXT_SIZE);
    // Must come before the connected-map buttons, which read the current map id from the context.
    set_current_map(ctx, ws, id);
    // 9.
    populate_connected_map_buttons();
    // 10.
    if (g_states_hooks.state_counts_refresh) g_states_hooks.state_counts_refresh();
}

// An open map is left before its record is deleted, so the view does not go on showing a map that
// is gone. Other maps are deleted without touching the view.
void ui_delete_map(const char* map_id)
{
    CHECK(map_id, "ui_delete_map: id is NULL");
    G3Context* ctx = g3_context();
    Uuid id;
    hooks__copy_id(id, map_id);
    // 1.
    if (uuid_is_none(ctx->current_workspace_id) || uuid_is_none(id)) return;
    // 2.
    if (map_id_equal(id, ctx->current_map_id)) {
        ui_reset_map_view_state();
        leave_map_to_workspace(ctx);
    }
    // 3.
    Uuid ws;
    memcpy(ws, ctx->current_workspace_id, UUID_TEXT_SIZE);
    // The graph is not rebuilt here; ui_workspace_run_map_requests does that after this call.
    delete_map(ctx, ws, id);
}

void ui_set_current_workspace(const char* workspace_id)
{
    CHECK(workspace_id, "ui_set_current_workspace: id is NULL");
    G3Context* ctx = g3_context();
    Uuid id;
    hooks__copy_id(id, workspace_id);
    // 1.
    hooks__enter_workspace_view();
    // 2.
    memcpy(ctx->current_workspace_id, id, UUID_TEXT_SIZE);
    // 3. A host-mirror workspace gets its maps from the host's snapshots.
    if (!ctx->viewing_host_workspace) {
        touch_current_workspace(ctx);
        // The view preferences and the graph are applied only once the maps have been fetched,
        // since reload_graph draws from them.
        if (!fetch_all_maps(ctx, id)) return;
    }
    // 4.
    apply_workspace_view_prefs(ctx);
    reload_graph();
}

void apply_workspace_view_prefs(G3Context* ctx)
{
    CHECK(ctx, "apply_workspace_view_prefs: ctx is NULL");
    CHECK(ctx->db, "apply_workspace_view_prefs: db is NULL");
    float x = 0.0f, y = 0.0f, scale = 1.0f;
    if (!uuid_is_none(ctx->current_workspace_id) &&
        db_workspace_view_prefs_get(ctx->db, ctx->current_workspace_id, &x, &y, &scale) != 0) {
        // Set again on failure, in case the query wrote some of the values before it failed.
        x = y = 0.0f;
        scale = 1.0f;
    }
    // Written as a negated comparison so that NaN is caught too; it would pass both limits below
    // unchanged. Examples: 0 or NaN gives 1, 0.05 gives 0.1 and 7 gives 3.
    if (!(scale > 0.0f)) scale = 1.0f;
    scale = scale < kScaleMin ? kScaleMin : scale > kScaleMax ? kScaleMax : scale;
    if (g_node_graph_hooks.set_transform) g_node_graph_hooks.set_transform(x, y, scale);
}

void refresh_workspace_name(const char* workspace_id, const char* new_name)
{
    CHECK(workspace_id, "refresh_workspace_name: workspace_id is NULL");
    CHECK(new_name, "refresh_workspace_name: new_name is NULL");
    Text name = create_text_from_char_string(new_name);
    (void)set_workspace_name(g3_context(), workspace_id, &name);
}

// The order matters: note the index, leave the open map, delete, then pick a successor. When
// another workspace took over, the list has already been reloaded; otherwise it is reloaded here.
void workspace_deleted(const char* workspace_id)
{
    CHECK(workspace_id, "workspace_deleted: workspace_id is NULL");
    G3Context* ctx = g3_context();
    Uuid id;
    hooks__copy_id(id, workspace_id);
    if (uuid_is_none(id)) return;
    // 1.
    int64_t at = hooks__local_index(ctx, id);
    // 2.
    hooks__leave_map_of(ctx, id);
    delete_workspace(ctx, id);
    // 3.
    if (hooks__move_on(ctx, id, at)) return;
    // 4.
    get_all_workspaces(ctx);
}

bool workspace_deleted_by_peer(const char* workspace_id)
{
    G3Context* ctx = g3_context();
    int64_t at = hooks__local_index(ctx, workspace_id);
    // A workspace that is not in the local list has no open map to leave and no successor to
    // choose, so the result of the local delete is the whole answer.
    if (at < 0) return delete_workspace_local(ctx, workspace_id);
    hooks__leave_map_of(ctx, workspace_id);
    // A failed delete returns before the successor is chosen, so the current workspace id stays as
    // it was.
    if (!delete_workspace_local(ctx, workspace_id)) return false;
    hooks__move_on(ctx, workspace_id, at);
    return true;
}

// ---- Deferred actions ---------------------------------------------------------------------

void ui_workspace_run_switch_request(G3Context* ctx)
{
    CHECK(ctx, "ui_workspace_run_switch_request: ctx is NULL");
    UiWorkspaceRequests* r = &ui_workspace_requests;
    if (!r->switch_workspace) return;
    r->switch_workspace = 0;
    // Set before the switch, because ui_set_current_workspace uses it to decide between fetching
    // local maps and relying on the host's snapshots.
    ctx->viewing_host_workspace = r->switch_to_host_workspace;
    if (r->switch_to_host_workspace && net_role() == NET_ROLE_CLIENT && g_ui_workspace_hooks.request_workspace_state)
        g_ui_workspace_hooks.request_workspace_state(r->switch_workspace_id);
    ui_set_current_workspace(r->switch_workspace_id);
}

void ui_workspace_run_deleted_request(G3Context* ctx)
{
    CHECK(ctx, "ui_workspace_run_deleted_request: ctx is NULL");
    UiWorkspaceRequests* r = &ui_workspace_requests;
    if (!r->workspace_deleted) return;
    r->workspace_deleted = 0;
    // Done before the deletion, while the record the settings panel may still refer to exists.
    if (g_ui_workspace_hooks.settings_panel_drop_pending) g_ui_workspace_hooks.settings_panel_drop_pending();
    workspace_deleted(r->deleted_workspace_id);
}

void ui_workspace_run_map_requests(G3Context* ctx)
{
    CHECK(ctx, "ui_workspace_run_map_requests: ctx is NULL");
    UiWorkspaceRequests* r = &ui_workspace_requests;
    // Opening runs before deleting. If both name the same map, it is opened first, and
    // ui_delete_map then finds it current and leaves it properly.
    if (r->open_map) {
        r->open_map = 0;
        ui_open_map(r->open_map_id);
    }
    if (r->delete_map) {
        r->delete_map = 0;
        ui_delete_map(r->delete_map_id);
        // Takes the deleted map's node off the graph; for a local workspace it also prunes links
        // in other maps that still point to it.
        reload_graph();
    }
}
