// maps_mut_internal: lookups and small steps shared by the map-level mutation, link and snapshot
// files of the maps module (not part of its contract).
// Threads: UI thread only.
#pragma once
#include "maps/maps.h"
#include "maps/ui_workspace_hooks.h"
#include "maps/workspace.h"
#include "model/ports_mapview.h"
#include "shell/g3.h"

#include <stb/stb_ds.h>

struct LegendEntry;
struct NetMutItem;

// The two legend_order items of these lists / the two label_shift items of the map's stored
// lists, for a save or a copy to send; their blobs stay valid until the next call. 0 while the
// builder's hook is empty.
int32_t maps_legend_order_items(const LegendEntry* legend, int32_t legend_n, const LegendEntry* comp, int32_t comp_n,
                                NetMutItem items[2]);
int32_t maps_label_shift_items(const Map* m, NetMutItem items[2]);
// The kind-3 items that turn the open map's baseline headings of both axes into its live ones,
// rows first, in buffers sized from the live and baseline counts, so no number of heading
// changes overflows them (the caller frees both); the item count. The heading hook must be set.
int32_t maps_heading_diff_items(G3Context* ctx, const Map* m, NetMutItem** out_items, uint8_t** out_blob);

// The local workspace with that id, or NULL.
inline Workspace* mapmut__local_ws(G3Context* ctx, const char* ws_id)
{
    for (ptrdiff_t i = 0; i < arrlen(ctx->workspaces); i++)
        if (map_id_equal(ctx->workspaces[i].id, ws_id)) return &ctx->workspaces[i];
    return nullptr;
}

// The mirrored workspace with that id, or NULL.
inline Workspace* mapmut__mirror_ws(G3Context* ctx, const char* ws_id)
{
    for (ptrdiff_t i = 0; i < arrlen(ctx->host_workspaces); i++)
        if (map_id_equal(ctx->host_workspaces[i].id, ws_id)) return &ctx->host_workspaces[i];
    return nullptr;
}

// The first map with that id in any workspace of the list; its workspace in *out_ws when found.
inline Map* mapmut__find_in_list(Workspace* list, const char* map_id, Workspace** out_ws)
{
    for (ptrdiff_t i = 0; i < arrlen(list); i++) {
        for (ptrdiff_t k = 0; k < arrlen(list[i].maps); k++) {
            if (!map_id_equal(list[i].maps[k].id, map_id)) continue;
            if (out_ws) *out_ws = &list[i];
            return &list[i].maps[k];
        }
    }
    return nullptr;
}

// Whether the map is the one this instance has open.
inline bool mapmut__is_open(G3Context* ctx, const Map* m) { return m && map_id_equal(m->id, ctx->current_map_id); }

// Whether a mirrored map is the one this participant has open (it looks at the host's workspace).
inline bool mapmut__is_open_mirror(G3Context* ctx, const Map* m)
{
    return ctx->viewing_host_workspace && mapmut__is_open(ctx, m);
}

// Rebuilds the open map's navigation buttons.
inline void mapmut__nav_buttons_rebuild(void) { populate_connected_map_buttons(); }

inline bool mapmut__nav_references(const char* map_id)
{
    return g_canvas_hooks.nav_references_map && g_canvas_hooks.nav_references_map(map_id);
}
