#include "maps/ui.h"

#include "model/ports_axes.h"
#include "model/ports_collab.h"
#include "model/ports_editors.h"
#include "model/wire.h"
#include "model/ports_mapview.h"
#include "maps/maps_open.h"
#include "maps/ui_workspace_hooks.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"
#include "shell/input.h"
#include "model/ports_states.h"
#include "toolkit/ui_lib.h"
#include "toolkit/ui_lib_dropdown.h"
#include "toolkit/ui_lib_runtime.h"

#include <stb/stb_ds.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(ui, "app/src/maps/ui.cpp")

#define CHECK(cond, msg) OS_CHECK(ui_fatal, cond, msg)

int32_t ui_hovered_region = 0;
int32_t ui_pressed_region = 0;

namespace {

struct UiRegionRow {
    UiPanelKind panel;  // UI_PANEL_KIND_COUNT: the map canvas's buttons
    int32_t region;
};

// Tested in this order; region 15 is not used.
const UiRegionRow UI_REGION_TABLE[UI_REGION_TABLE_ROWS] = {
    {UI_PANEL_SORT, 1},
    {UI_PANEL_FILTER_VALUES, 2},
    {UI_PANEL_FILTER, 3},
    {UI_PANEL_CELL, 4},
    {UI_PANEL_COLOR_PICKER, 5},
    {UI_PANEL_CELL_STATE, 6},
    {UI_PANEL_EDIT_STATE, 7},
    {UI_PANEL_EDIT_HEADING, 8},
    {UI_PANEL_EDIT_LABEL, 9},
    {UI_PANEL_CUSTOMISE_MAP, 10},
    {UI_PANEL_STATES, 11},
    {UI_PANEL_COMP_LEGEND, 12},
    {UI_PANEL_LEGEND, 13},
    {UI_PANEL_DISPLAY, 14},
    {UI_PANEL_CONTEXT_CONTROLLER, 16},
    {UI_PANEL_COPY_MAP, 17},
    {UI_PANEL_ADD_MAP, 18},
    {UI_PANEL_ADD_DATA, 19},
    {UI_PANEL_WORKSPACE_SETTINGS, 20},
    {UI_PANEL_DATA, 21},
    {UI_PANEL_CREATE_WORKSPACE, 22},
    {UI_PANEL_CONNECTION, 23},
    {UI_PANEL_DEMO_WORKSPACE, 24},
    {UI_PANEL_WORKSPACE, 25},
    {UI_PANEL_KIND_COUNT, UI_REGION_MAP},
};

// The order in which Escape closes panels, one per press.
const UiPanelKind UI_ESCAPE_TABLE[UI_ESCAPE_TABLE_ROWS] = {
    UI_PANEL_SORT,         UI_PANEL_FILTER_VALUES,       UI_PANEL_FILTER,     UI_PANEL_CELL,
    UI_PANEL_COLOR_PICKER, UI_PANEL_CELL_STATE,          UI_PANEL_EDIT_STATE, UI_PANEL_EDIT_HEADING,
    UI_PANEL_EDIT_LABEL,   UI_PANEL_CUSTOMISE_MAP,       UI_PANEL_DEMO_WORKSPACE, UI_PANEL_STATES,
    UI_PANEL_COMP_LEGEND,  UI_PANEL_LEGEND,              UI_PANEL_DISPLAY,    UI_PANEL_TIMELINE_COLUMN,
    UI_PANEL_CONTEXT_CONTROLLER, UI_PANEL_COPY_MAP,      UI_PANEL_ADD_MAP,    UI_PANEL_WORKSPACE_SETTINGS,
    UI_PANEL_CREATE_WORKSPACE, UI_PANEL_CONNECTION,      UI_PANEL_ADD_DATA,   UI_PANEL_DATA,
};

}  // namespace

static struct {
    UiPanelOps panels[UI_PANEL_KIND_COUNT];
} s_ui;

void ui_panel_ops_register(UiPanelKind kind, const UiPanelOps* ops)
{
    CHECK(kind < UI_PANEL_KIND_COUNT, "ui_panel_ops_register: bad panel");
    CHECK(ops, "ui_panel_ops_register: ops NULL");
    s_ui.panels[kind] = *ops;
}

void ui_panel_ops_testing_reset(void)
{
    memset(&s_ui, 0, sizeof s_ui);
    ui_hovered_region = ui_pressed_region = 0;
}

static bool ui__hit(const UiRegionRow* row, float x, float y)
{
    if (row->panel == UI_PANEL_KIND_COUNT)
        return ui_state == UI_STATE_MAP && g_canvas_hooks.button_hit && g_canvas_hooks.button_hit(x, y);
    const UiPanelOps* ops = &s_ui.panels[row->panel];
    return ops->hit_test && ops->hit_test(x, y);
}

// Ends typing: the keyboard focus and the field's cursor, selection and scroll go.
static void ui__drop_text_focus(UiContext* u)
{
    u->focus_id = UI_ID_NONE;
    u->text.edit_id = UI_ID_NONE;
    u->text.caret = u->text.sel_anchor = 0;
    u->text.scroll_x = 0.0f;
}

void ui_update_mouse_owner(void)
{
    float x = 0.0f, y = 0.0f;
    input_get_mouse_pos(&x, &y);
    // 2. Hover: the panels only; the canvas's buttons belong to the map.
    int32_t hovered = ui_state == UI_STATE_MAP ? UI_REGION_MAP : UI_REGION_NONE;
    for (int32_t i = 0; i < UI_REGION_TABLE_ROWS - 1; i++) {
        if (ui__hit(&UI_REGION_TABLE[i], x, y)) {
            hovered = UI_REGION_TABLE[i].region;
            break;
        }
    }
    ui_hovered_region = hovered;
    // 3. A left press: a panel keeps its focus when pressed again; anything else drops it.
    if (!input_is_left_mouse_pressed()) return;
    int32_t pressed = UI_REGION_NONE;
    for (int32_t i = 0; i < UI_REGION_TABLE_ROWS; i++) {
        if (ui__hit(&UI_REGION_TABLE[i], x, y)) {
            pressed = UI_REGION_TABLE[i].region == UI_REGION_MAP ? UI_REGION_NONE : UI_REGION_TABLE[i].region;
            break;
        }
    }
    if (pressed == ui_pressed_region && pressed != UI_REGION_NONE) return;
    ui_pressed_region = pressed;
    if (UiContext* u = ui_lib_runtime_context()) ui__drop_text_focus(u);
}

void ui_handle_escape(void)
{
    if (!input_is_escape_pressed()) return;
    // 1. An open dropdown closes first, and takes the press alone.
    UiContext* u = ui_lib_runtime_context();
    if (u && u->dd.open_id != UI_ID_NONE) {
        input_consume_escape();
        ui_dropdown_close(u);
        return;
    }
    // 2. Typing ends first; no panel closes.
    if (u && u->focus_id != UI_ID_NONE) {
        input_consume_escape();
        ui__drop_text_focus(u);
        return;
    }
    // 3. One panel per press.
    for (UiPanelKind kind : UI_ESCAPE_TABLE) {
        const UiPanelOps* ops = &s_ui.panels[kind];
        if (!ops->is_visible || !ops->is_visible()) continue;
        input_consume_escape();
        if (kind == UI_PANEL_CELL_STATE)
            ui_escape_cell_state_panel();
        else if (ops->hide)
            ops->hide();
        return;
    }
    // 4. In a map: the pointer gesture and the label selection go. The node graph keeps the press.
    if (ui_state != UI_STATE_MAP) return;
    input_consume_escape();
    if (g_map_input_hooks.cancel_pointer_gesture) g_map_input_hooks.cancel_pointer_gesture();
    if (g_label_selection_hooks.clear_label_selection) g_label_selection_hooks.clear_label_selection();
    if (g_labels_hooks.set_selection_mode) g_labels_hooks.set_selection_mode(0);
}

void ui_escape_cell_state_panel(void)
{
    const UiPanelOps* ops = &s_ui.panels[UI_PANEL_CELL_STATE];
    if (ops->hide) ops->hide();
    if (g_context_panel_hooks.drop_multi_cell) g_context_panel_hooks.drop_multi_cell();
}

bool toggle_display_column(const char* name, int32_t column_type, int32_t axis)
{
    CHECK(name, "toggle_display_column: name is NULL");
    G3Context* ctx = g3_context();
    if (axis != 1) axis = 2;
    // Compared as stored (cut to 255 bytes), so a long name toggles off again.
    Text stored = create_text_from_char_string(name);
    for (int64_t i = 0; i < arrlen(ctx->display_columns); i++) {
        DisplayColumn* c = &ctx->display_columns[i];
        if (c->axis == axis && strcmp(c->column_name.buffer, stored.buffer) == 0) {
            arrdel(ctx->display_columns, i);
            apply_current_display();
            return true;
        }
    }
    // The view, the save and the wire hold at most 99 columns; a 100th would empty the list at the
    // next opening and be refused by every peer.
    if (arrlen(ctx->display_columns) >= DISPLAY_COLUMNS_WIRE_MAX) {
        fprintf(stderr, "toggle_display_column: a map shows at most %d columns; \"%s\" was not added\n",
                DISPLAY_COLUMNS_WIRE_MAX, name);
        return false;
    }
    DisplayColumn c = {};
    c.column_name = stored;
    c.column_type = column_type;
    c.axis = axis;
    arrput(ctx->display_columns, c);
    apply_current_display();
    return true;
}

void apply_current_display(void)
{
    G3Context* ctx = g3_context();
    CHECK(!uuid_is_none(ctx->current_workspace_id), "apply_current_display: workspace not set");
    CHECK(!uuid_is_none(ctx->current_map_id), "apply_current_display: map not set");
    // 2.
    set_map_dirty(ctx, ctx->current_workspace_id, ctx->current_map_id, 1);
    ctx->save_needed = 1;
    // 3.
    if (g_states_hooks.state_counts_refresh) g_states_hooks.state_counts_refresh();
    if (g_labels_hooks.display_values_clear) g_labels_hooks.display_values_clear();
    // 4. A participant keeps its cells on screen and asks the host again under its new view.
    if (net_role() == NET_ROLE_CLIENT && ctx->viewing_host_workspace) {
        g3_count_view_change(ctx);
        if (g_labels_hooks.cell_data_query_resend) g_labels_hooks.cell_data_query_resend();
        return;
    }
    // 5.
    if (g_labels_hooks.cell_window_reset_loaded) g_labels_hooks.cell_window_reset_loaded();
}
