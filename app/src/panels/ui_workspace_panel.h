// ui_workspace_panel: the home panel, on screen whenever no map is open: the logo (its band drags
// the panel), the "+ Map" tile, "Data", "Controls" and "Connect", the demo workspaces' button and
// the workspace selector, whose list is drawn in a popup panel of its own. A pick in the list is
// recorded for the frame loop, never carried out in the frame. Owns both panels, the reduced
// logo image and the four icons.
// Threads: UI thread only.
#pragma once
#include "model/ports_panels.h"
#include "toolkit/ui_lib.h"

#include <stdint.h>

enum {
    WP_LOGO_SCRATCH_SIDE = 512,  // the reduced logo is at most this wide and high
    WP_PREBUILT_MAX = 64,        // demo workspaces the installer can hold
    WP_REMOTE_TITLE_CAP = 80,
};

// Loads the logo and the icons and creates the hidden panels "workspace" and
// "workspace_dropdown". Fatal: NULL ctx ("ui_workspace_panel_init: ui_lib runtime not
// initialised"), an undecodable logo ("wp: logo decode failed"), panels not made.
void ui_workspace_panel_init(UiContext* ctx);
void ui_workspace_panel_frame(UiContext* ctx, UiPanel* panel, void* user);
void ui_workspace_dropdown_frame(UiContext* ctx, UiPanel* panel, void* user);
// Once per frame before the panels draw: shown (centred the first time) while no map is open;
// hidden, with the selector's list closed, while one is.
void ui_workspace_panel_tick(void);
// Inside the shown panel or the shown list.
bool ui_workspace_panel_hit_test(float x, float y);
// Releases the logo and the icons (only while the UI runtime exists).
void ui_workspace_panel_shutdown(void);
UiPanel* ui_workspace_panel(void);           // NULL before init
UiPanel* ui_workspace_dropdown_panel(void);  // NULL before init

// ---- The logo.
// Reduces an RGBA image (w x h) to tw x th with a box filter: each destination pixel is the
// rounded mean, channel by channel, of the source pixels its box covers (0 for an empty box).
// Zero sizes and a target past WP_LOGO_SCRATCH_SIDE are programming errors.
void logo_downsample(const uint8_t* src, int32_t w, int32_t h, uint8_t* dst, int32_t tw, int32_t th);
// The logo's drawn size in pixels (0 x 0 before init): 3.375 font heights high, never enlarged.
void ui_workspace_panel_logo_size(int32_t* out_w, int32_t* out_h);
// The embedded logo decoded to RGBA8 (free with ui_workspace_logo_free); NULL when it does not
// decode. The window icon is made from it too.
uint8_t* ui_workspace_logo_decode(int32_t* out_w, int32_t* out_h);
void ui_workspace_logo_free(uint8_t* pixels);
