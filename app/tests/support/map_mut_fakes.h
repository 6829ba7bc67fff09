// Recording fakes of the neighbours the map-level mutations call: the legend-paint override and
// the reliable send of the join replay; the data files of an authored map, the node graph, the
// canvas's navigation buttons and the state counts are the real modules. Install after
// net_fakes_install.
#pragma once
#include "collab/net.h"
#include "editors/assets.h"
#include "mapview/ui_canvas.h"
#include "panels/files.h"
#include "mapview/ui_canvas_testing.h"
#include "mapview/ui_node_graph.h"
#include "mapview/ui_node_graph_testing.h"
#include "queries/db_query_cells.h"
#include "states/legend.h"
#include "states/states.h"
#include "states/ui_bookmarks.h"
#include "states/view.h"

#include <string>
#include <vector>

// One item broadcast by the host or sent by a participant, with its blob bytes.
struct MapMutSent {
    std::string scope;
    uint32_t leave_out;
    bool broadcast;
    NetMutItem item;  // its blob pointer is not kept: read `blob`
    std::vector<uint8_t> blob;
};

struct MapMutFakes {
    std::vector<std::string> overrides; // "conn|map" of cleared legend-paint overrides
    std::vector<std::vector<uint8_t>> sent;  // frames sent reliably
    std::vector<MapMutSent> items;           // items broadcast or sent
    std::vector<std::string> invalidated;    // maps whose cached answers the host dropped
};

inline MapMutFakes g_map_mut_fakes;

inline void map_mut_fakes__record(const char* scope, uint32_t leave_out, bool broadcast, const NetMutItem* items,
                                  int32_t n)
{
    for (int32_t i = 0; i < n; i++)
        g_map_mut_fakes.items.push_back(
            {scope, leave_out, broadcast, items[i], std::vector<uint8_t>(items[i].blob, items[i].blob + items[i].blob_len)});
}

// Also takes over the broadcast, send and invalidation hooks of the network fake.
inline void map_mut_fakes_install(void)
{
    g_map_mut_fakes = MapMutFakes();
    g_assets_hooks = {};
    assets_register_hooks();
    files_register_hooks();  // the data-file changes an added map makes
    // The real node graph takes the remote collapses; tests read its list.
    ui_node_graph_testing_reset();
    ui_node_graph_register_hooks();
    // The real canvas keeps the navigation buttons.
    ui_canvas_testing_reset();
    g_canvas_hooks = {};
    g_canvas_hooks.clear_nav_buttons = ui_canvas_clear_nav_buttons;
    g_canvas_hooks.add_nav_button = ui_canvas_add_nav_button;
    g_canvas_hooks.nav_references_map = ui_canvas_nav_references_map;
    // The real drop, recorded on the way.
    g_legend_hooks.clear_legend_paint_override = [](uint32_t conn, const char* map) {
        g_map_mut_fakes.overrides.push_back(std::to_string(conn) + "|" + map);
        net_host_clear_legend_paint_view_override(conn, map);
    };
    g_states_hooks = {};
    db_queries_register_worker_jobs();  // the real counts submit their job
    ui_bookmarks_register_hooks();
    g_net_hooks.host_broadcast_mutations = [](uint32_t leave_out, const char* scope, uint32_t,
                                              const NetMutItem* items, int32_t n) {
        map_mut_fakes__record(scope, leave_out, true, items, n);
    };
    g_net_hooks.client_send_mutations = [](const char* scope, uint32_t, const NetMutItem* items, int32_t n) {
        map_mut_fakes__record(scope, 0, false, items, n);
        return true;
    };
    g_net_hooks.host_invalidate_map = [](const char* map, uint32_t) { g_map_mut_fakes.invalidated.push_back(map); };
    g_net_hooks.send_reliable = [](uint32_t, const uint8_t* bytes, uint32_t len) {
        g_map_mut_fakes.sent.emplace_back(bytes, bytes + len);
        return true;
    };
}

inline void map_mut_fakes_remove()
{
    g_assets_hooks = {};
    g_net_file_hooks = {};
    files_shutdown();
    g_node_graph_hooks = {};
    ui_node_graph_testing_reset();
    g_canvas_hooks = {};
    ui_canvas_testing_reset();
    g_states_hooks = {};
    g_legend_hooks = {};
}
