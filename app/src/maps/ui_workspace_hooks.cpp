#include "maps/ui_workspace_hooks.h"

#include "platform/os/os_crash.h"

OS_FATAL_MODULE(ui_workspace_hooks, "app/src/maps/ui_workspace_hooks.cpp")

UiState ui_state = UI_STATE_WORKSPACE;
uint8_t node_graph_visible = 0;
uint8_t map_view_ready = 0;

static void (*s_hides[UI_TRANSIENT_PANELS_MAX])(void);
static int s_hide_count;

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
    for (int i = 0; i < s_hide_count; i++) s_hides[i]();
}

void ui_workspace_hooks_testing_reset(void)
{
    s_hide_count = 0;
    ui_state = UI_STATE_WORKSPACE;
    node_graph_visible = 0;
    map_view_ready = 0;
}
