// ui_workspace_hooks: the three process-wide interface flags (what the window shows, whether the
// node graph is visible, whether the open map's view is ready to draw) and the hiding of every
// transient panel when the user leaves a map or switches workspace.
// Panels built later register their hide function once at start-up; a panel that is not
// registered is simply not hidden. Threads: UI thread only.
#pragma once
#include <stdint.h>
#include "model/ports_maps.h"

enum UiState : uint8_t { UI_STATE_WORKSPACE = 0, UI_STATE_MAP = 1 };

enum { UI_TRANSIENT_PANELS_MAX = 32 };

extern UiState ui_state;
extern uint8_t node_graph_visible;
extern uint8_t map_view_ready;

// Adds a panel's hide function (each does nothing when its panel is absent or hidden);
// registering the same function twice keeps one entry; more than the cap is a programming error.
void ui_workspace_hooks_register_hide(void (*hide)(void));
// Hides every registered transient panel, in registration order.
void ui_hide_transient_panels(void);
// Forgets every registration, the requests and resets the flags (tests).
void ui_workspace_hooks_testing_reset(void);

// ---- Switching workspaces and maps, and the node graph of the current workspace.
// Ids these hooks copy must be valid ids or the all-zero id; any other text becomes the empty id.
struct G3Context;
struct Map;

enum {
    NAV_SLOTS = 4,
    NAV_BUTTONS_PER_SLOT = 64,
    NODE_GRID = 32,  // node positions snap to this grid
};

// Rebuilds the node graph from the current workspace's maps: prunes links to maps that are
// gone (not while a participant views the host's workspace), adds a node per map (at most
// 8192), its wires and collapsed slots (the first 256 members, with a warning past that), and
// the open map's navigation buttons.
void reload_graph(void);
// The frame loop's step: runs reload_graph when its request is set (cleared first); a request
// set again by that run is a programming error.
void reload_graph_if_pending(G3Context* ctx);
// The open map's navigation buttons: per node slot the maps it links to (at most 64, a stored
// slot above 3 skipped with a warning), sorted by nav_button_compare.
void populate_connected_map_buttons(void);
// A navigation target of one slot: the map and its place among the slot's connections.
struct NavButtonTarget {
    const Map* map;
    uint8_t slot;
    int32_t order;
};
// Slots 0 and 1 ascending by node y, then x; slots 2 and 3 by x, then y; then by name byte-wise.
// 0 for equal names (connection order then holds). NULL arguments are programming errors.
int nav_button_compare(const NavButtonTarget* a, const NavButtonTarget* b);
// Stores the edits still waiting for their pause in the open map's panels: called before the map
// is left, while it is still the current one (a waiting edit of a map no longer open is dropped).
void ui_store_waiting_edits(void);
// Stores the waiting edits, then clears the selection, gestures and filter working copies of the
// map view.
void ui_reset_map_view_state(void);
// Opens a map of the current workspace; a map whose empty axis has no data file yet is not
// opened (the selection is cleared all the same).
void ui_open_map(const char* map_id);
// Deletes a map of the current workspace, leaving it first when it is open; the caller rebuilds
// the graph.
void ui_delete_map(const char* map_id);
// Makes a workspace current and shows its node graph (a local one is stamped and its maps
// loaded first; a failed load stops before the graph).
void ui_set_current_workspace(const char* workspace_id);
// The node-graph camera stored for the current workspace (offset 0, 0 and scale 1 without a
// row); the scale is clamped to 0.1 .. 3.0.
void apply_workspace_view_prefs(G3Context* ctx);
// Renames a workspace (name cut to 255 bytes); the result is not reported.
void refresh_workspace_name(const char* workspace_id, const char* new_name);
// Deletes a workspace; when it was current, the workspace now at its former place (the last
// one when it was last, the first one when it was not in the list) becomes current, or the node
// graph is left empty when none is left.
void workspace_deleted(const char* workspace_id);
// Host: a participant deleted a workspace. Deletes it locally (no broadcast: the dispatch
// forwards the item) and, when it was the current one, moves on as workspace_deleted does, so
// nothing keeps pointing at a workspace and maps that are gone. The database's result.
bool workspace_deleted_by_peer(const char* workspace_id);

// ---- Deferred actions: panels set a request during the frame; the frame loop runs them after
// rendering, each request cleared before its action runs.
struct UiWorkspaceRequests {
    uint8_t switch_workspace;
    char switch_workspace_id[64];
    uint8_t switch_to_host_workspace;
    uint8_t workspace_deleted;
    char deleted_workspace_id[64];
    uint8_t open_map;
    char open_map_id[64];
    uint8_t delete_map;
    char delete_map_id[64];
};
extern UiWorkspaceRequests ui_workspace_requests;

// Switch workspace (stores the host-workspace mark; a joined participant asks the host for the
// workspace's state first).
void ui_workspace_run_switch_request(G3Context* ctx);
// Workspace deleted, open map, delete map (then reload_graph), in that order.
void ui_workspace_run_deleted_request(G3Context* ctx);
void ui_workspace_run_map_requests(G3Context* ctx);
