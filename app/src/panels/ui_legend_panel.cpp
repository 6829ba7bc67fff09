/*
 * Binds the shared legend panel core to one static panel record, which the functions here pass on
 * together with a fixed description. Init must run first: it builds the panel, then registers it
 * with the panel registry, the workspace hide hooks and the legend hooks, through which other
 * modules reach it.
 */
#include "panels/ui_legend_panel.h"

#include "maps/ui.h"
#include "maps/ui_workspace_hooks.h"
#include "panels/legend_panel_core.h"
#include "platform/os/os_crash.h"
#include "states/legend.h"

OS_FATAL_MODULE(lp, "app/src/panels/ui_legend_panel.cpp")

#define CHECK(cond, msg) OS_CHECK(lp_fatal, cond, msg)

static const LegendPanelDesc LP_DESC = {
    "legend",
    "lp",
    "Legend",
    "lp_rows",
    {"lp-color-toggle", "lp-color-toggle-white", "lp-count-toggle", "lp-count-toggle-white"},
    LEGEND_WHICH_LEGEND,
    UI_PANEL_LEGEND,
    ui_legend_panel_frame,
};

static LegendPanel s_lp;

void ui_legend_panel_init(UiContext* ctx)
{
    legend_panel_init(&s_lp, ctx, &LP_DESC);
    static const UiPanelOps ops = {ui_legend_panel_is_visible, ui_legend_panel_hide, ui_legend_panel_hit_test};
    ui_panel_ops_register(UI_PANEL_LEGEND, &ops);
    ui_workspace_hooks_register_hide(ui_legend_panel_hide);
    g_legend_panel_hooks.refresh_rows = ui_legend_panel_refresh_rows;
    g_legend_panel_hooks.show = ui_legend_panel_show;
}

void ui_legend_panel_shutdown(void) { legend_panel_shutdown(&s_lp); }

void ui_legend_panel_show(void) { legend_panel_show(&s_lp); }

void ui_legend_panel_hide(void) { legend_panel_hide(&s_lp); }

// The record starts zeroed, so before init the null panel answers false without entering the core.
bool ui_legend_panel_is_visible(void) { return s_lp.panel && legend_panel_is_visible(&s_lp); }

bool ui_legend_panel_hit_test(float x, float y) { return s_lp.panel && legend_panel_hit_test(&s_lp, x, y); }

void ui_legend_panel_refresh_rows(void)
{
    // A hidden panel skips the rebuild, so callers may announce legend changes without checking
    // visibility.
    if (ui_legend_panel_is_visible()) legend_panel_refresh_rows(&s_lp);
}

void ui_legend_panel_frame(UiContext* ctx, UiPanel* panel, void*) { legend_panel_frame(&s_lp, ctx, panel); }

UiPanel* ui_legend_panel(void) { return s_lp.panel; }

int32_t ui_legend_panel_row_count(void) { return s_lp.row_count; }

const LegendPanelRow* ui_legend_panel_row_at(int32_t i)
{
    // With 3 rows, 0 to 2 pass; with none, every index fails the check.
    CHECK(i >= 0 && i < s_lp.row_count, "ui_legend_panel_row_at: index out of range");
    return &s_lp.rows[i];
}
