/*
 * Binds the shared legend panel core to the overlay legend: one static panel and one description,
 * with thin functions that pass that panel to the core. Init must come first, as it creates the
 * panel, registers it and fills the hooks through which other layers refresh or show it.
 */
#include "panels/ui_comp_legend_panel.h"

#include "maps/ui.h"
#include "maps/ui_workspace_hooks.h"
#include "panels/legend_panel_core.h"
#include "platform/os/os_crash.h"
#include "states/legend.h"

OS_FATAL_MODULE(clp, "app/src/panels/ui_comp_legend_panel.cpp")

#define CHECK(cond, msg) OS_CHECK(clp_fatal, cond, msg)

static const LegendPanelDesc CLP_DESC = {
    "comp_legend",
    "clp",
    "Overlay legend",
    "clp_rows",
    {"clp-color-toggle", "clp-color-toggle-white", "clp-count-toggle", "clp-count-toggle-white"},
    LEGEND_WHICH_COMP,
    UI_PANEL_COMP_LEGEND,
    ui_comp_legend_panel_frame,
};

static LegendPanel s_clp;

void ui_comp_legend_panel_init(UiContext* ctx)
{
    legend_panel_init(&s_clp, ctx, &CLP_DESC);
    // Static, since the registry is given its address and init returns.
    static const UiPanelOps ops = {ui_comp_legend_panel_is_visible, ui_comp_legend_panel_hide, ui_comp_legend_panel_hit_test};
    ui_panel_ops_register(UI_PANEL_COMP_LEGEND, &ops);
    ui_workspace_hooks_register_hide(ui_comp_legend_panel_hide);
    g_comp_legend_panel_hooks.refresh_rows = ui_comp_legend_panel_refresh_rows;
    g_comp_legend_panel_hooks.show = ui_comp_legend_panel_show;
}

void ui_comp_legend_panel_shutdown(void) { legend_panel_shutdown(&s_clp); }

void ui_comp_legend_panel_show(void) { legend_panel_show(&s_clp); }

void ui_comp_legend_panel_hide(void) { legend_panel_hide(&s_clp); }

// The panel pointer is NULL until init, so asking earlier answers false and does not reach the
// core.
bool ui_comp_legend_panel_is_visible(void) { return s_clp.panel && legend_panel_is_visible(&s_clp); }

bool ui_comp_legend_panel_hit_test(float x, float y) { return s_clp.panel && legend_panel_hit_test(&s_clp, x, y); }

void ui_comp_legend_panel_refresh_rows(void)
{
    // Rows of a hidden panel are left stale, because showing it rebuilds them.
    if (ui_comp_legend_panel_is_visible()) legend_panel_refresh_rows(&s_clp);
}

void ui_comp_legend_panel_frame(UiContext* ctx, UiPanel* panel, void*) { legend_panel_frame(&s_clp, ctx, panel); }

UiPanel* ui_comp_legend_panel(void) { return s_clp.panel; }

int32_t ui_comp_legend_panel_row_count(void) { return s_clp.row_count; }

const LegendPanelRow* ui_comp_legend_panel_row_at(int32_t i)
{
    CHECK(i >= 0 && i < s_clp.row_count, "ui_comp_legend_panel_row_at: index out of range");
    // Points into the panel's own rows, so a later rebuild changes what it shows.
    return &s_clp.rows[i];
}
