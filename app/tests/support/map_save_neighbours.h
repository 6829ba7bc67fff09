// The save action's neighbours above the map layer, the real ones, in the slots the program's
// start-up fills, for as long as the guard lives: a test that saves a map sees the label being
// edited committed, the view staged, the labels asked for again, the filters' working copies
// following a rename and the save outbox closed, as in the program. The slots are put back as
// they were when the guard goes.
#pragma once
#include "axes/ui_edit_label_panel.h"
#include "collab/net_mutation.h"
#include "maps/map_save.h"
#include "model/ports_states.h"
#include "states/legend.h"
#include "states/sort_filter.h"
#include "states/view.h"

struct MapSaveNeighbours {
    MapSaveNeighbours() : saved(g_map_save_hooks), saved_view(g_view_hooks)
    {
        g_map_save_hooks.edit_label_panel_is_open = ui_edit_label_panel_is_open;
        g_map_save_hooks.edit_label_panel_hide = ui_edit_label_panel_hide;
        g_map_save_hooks.load_current_filters_from_map = load_current_filters_from_map;
        g_map_save_hooks.rebootstrap_current_map = net_client_rebootstrap_current_map;
        g_map_save_hooks.clear_staged_view_overrides = net_client_clear_staged_view_overrides;
        g_map_save_hooks.save_outbox_finish = net_client_save_outbox_finish;
        g_map_save_hooks.save_outbox_abandon = net_client_save_outbox_abandon;
        g_view_hooks.map_view_stage_current = map_view_stage_current;
        g_view_hooks.legend_order_mirror_replace = g3_legend_order_mirror_replace;
    }
    ~MapSaveNeighbours()
    {
        g_map_save_hooks = saved;
        g_view_hooks.map_view_stage_current = saved_view.map_view_stage_current;
        g_view_hooks.legend_order_mirror_replace = saved_view.legend_order_mirror_replace;
    }
    MapSaveNeighbours(const MapSaveNeighbours&) = delete;
    MapSaveNeighbours& operator=(const MapSaveNeighbours&) = delete;

    MapSaveHooks saved;
    ViewHooks saved_view;
};
