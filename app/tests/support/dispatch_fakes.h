// Recording fakes for the mutation dispatch and the workspace hooks: every broadcast or send with
// its leave-out connection, batch id and blob bytes, and every call into the other neighbours, as
// one line of text each; the node graph, the canvas's navigation buttons, the states, the state
// counts, the sort and filter clean-ups and the note bodies of the host's mirror are the real modules.
#pragma once
#include "axes/cells.h"
#include "axes/cells_testing.h"
#include "axes/labels.h"
#include "collab/net.h"
#include "collab/net_mutation.h"
#include "editors/ui_cell_panel.h"
#include "editors/ui_context_panel.h"
#include "mapview/notes.h"
#include "mapview/ui_canvas.h"
#include "mapview/ui_map_input.h"
#include "mapview/ui_node_graph.h"
#include "mapview/ui_node_graph_testing.h"
#include "queries/db_query_cells.h"
#include "states/legend.h"
#include "states/sort_filter.h"
#include "states/states.h"
#include "states/ui_bookmarks.h"
#include "toolkit/gfx.h"

#include <stdio.h>

#include <string>
#include <vector>

struct DispatchSent {
    bool broadcast;
    uint32_t leave_out;
    std::string scope;
    uint32_t batch_id;
    uint8_t kind;
    uint8_t op;
    std::string entity_id;
    std::vector<uint8_t> blob;
};

struct DispatchFakes {
    int role = NET_ROLE_NONE;
    std::vector<DispatchSent> sent;
    std::vector<std::string> calls;  // neighbour calls in order
};

inline DispatchFakes g_dispatch_fakes;

inline void dispatch_fakes__record(bool broadcast, uint32_t leave_out, const char* scope, uint32_t batch,
                                   const NetMutItem* items, int32_t n)
{
    for (int32_t i = 0; i < n; i++) {
        DispatchSent s{broadcast, leave_out, scope, batch, items[i].kind, items[i].op, items[i].entity_id, {}};
        if (items[i].blob_len) s.blob.assign(items[i].blob, items[i].blob + items[i].blob_len);
        g_dispatch_fakes.sent.push_back(s);
    }
}

inline void dispatch_fakes_call(const std::string& s) { g_dispatch_fakes.calls.push_back(s); }

// Installs the network fake in `role` and recording fakes of every neighbour hook.
inline void dispatch_fakes_install(int role)
{
    g_dispatch_fakes = DispatchFakes();
    g_dispatch_fakes.role = role;
    g_net_hooks = {};
    g_net_hooks.role = [] { return g_dispatch_fakes.role; };
    g_net_hooks.host_broadcast_mutations = [](uint32_t leave_out, const char* scope, uint32_t batch,
                                              const NetMutItem* items, int32_t n) {
        dispatch_fakes__record(true, leave_out, scope, batch, items, n);
    };
    g_net_hooks.client_send_mutations = [](const char* scope, uint32_t batch, const NetMutItem* items, int32_t n) {
        dispatch_fakes__record(false, 0, scope, batch, items, n);
        return true;
    };
    // The real cell window: applies to the open map bracket through it.
    gfx_set_default_cell_colors(0xFFD0D0D6u, 0xFF170E0Eu);
    cells_testing_reset();
    cells_register_hooks();
    // The real node graph: tests read its nodes, wires, collapses and camera.
    ui_node_graph_testing_reset();
    ui_node_graph_register_hooks();
    // The real canvas keeps the navigation buttons.
    ui_canvas_clear_nav_buttons();
    g_canvas_hooks.clear_nav_buttons = ui_canvas_clear_nav_buttons;
    g_canvas_hooks.add_nav_button = ui_canvas_add_nav_button;
    g_canvas_hooks.set_view_offset = [](float x, float y) {
        char s[64];
        snprintf(s, sizeof s, "view_offset %g %g", x, y);
        dispatch_fakes_call(s);
    };
    ui_map_input_register_hooks();  // the real gesture and multi-cell selection
    // The real body store's: a test that mirrors notes with bodies starts the store.
    g_notes_hooks.destroy_all_remote_chains = note_destroy_all_remote_chains;
    // The real states module: the loaded list shows that the states were reloaded.
    g_states_hooks.reload_states_from_db = reload_states_from_db;
    sort_filter_testing_reset();
    sort_filter_register_hooks();
    db_queries_register_worker_jobs();  // the real counts submit their job
    ui_bookmarks_register_hooks();
    context_panel_init();  // the real context selection
    g_label_selection_hooks.clear_label_selection = clear_label_selection;  // the real selection
}

inline void dispatch_fakes_remove()
{
    g_net_hooks = {};
    g_cells_hooks = {};
    cells_testing_reset();
    g_node_graph_hooks = {};
    ui_node_graph_testing_reset();
    g_canvas_hooks = {};
    g_map_input_hooks = {};
    g_notes_hooks = {};
    g_states_hooks = {};
    g_legend_hooks = {};
    sort_filter_testing_reset();
    g_sort_filter_hooks = {};
    context_panel_shutdown();
    g_context_panel_hooks = {};
    g_cell_panel_hooks = {};
    g_label_selection_hooks = {};
}

inline int dispatch_fakes_count_calls(const std::string& prefix)
{
    int n = 0;
    for (const std::string& c : g_dispatch_fakes.calls) n += c.rfind(prefix, 0) == 0;
    return n;
}
