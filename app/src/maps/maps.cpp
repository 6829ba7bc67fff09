/*
 * Finds workspace and map records by id in stb_ds lists, fills in new map records, and copies or
 * releases the arrays a record owns. The lookups that start from a context (except the host_ one)
 * first pick a list by ctx->viewing_host_workspace, then scan for the workspace, then for the map,
 * so the same ids can resolve differently when that flag changes. Results point into the arrays
 * themselves. A record that is not found is a normal nullptr or false, while a broken precondition
 * goes to CHECK. The boot sweeps stand apart and work on the database alone.
 */
#include "maps/maps.h"

#include "core/arena.h"
#include "platform/os/os_crash.h"
#include "queries/db_query_maps.h"
#include "queries/db_query_rows.h"
#include "shell/g3.h"

#include <math.h>
#include <stb/stb_ds.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(maps, "app/src/maps/maps.cpp")

#define CHECK(cond, msg) OS_CHECK(maps_fatal, cond, msg)

// ---- New map -----------------------------------------------------------------------------

void map_init_new(Map* m, const char* id)
{
    CHECK(m, "map_init_new: m is NULL");
    CHECK(id, "map_init_new: id is NULL");
    // Overwrites array pointers without freeing them, so a record that already owns arrays must go
    // through free_map_inner_arrays first. NULL is the empty stb_ds array, so the lists are usable
    // straight away.
    memset(m, 0, sizeof *m);
    uuid_set(m->id, id);
    m->style.cell_width = 25.0f;
    m->style.cell_height = 25.0f;
    m->style.horizontal_padding = 10.0f;
    m->style.vertical_padding = 10.0f;
    m->style.text_size = 12.0f;
    m->style.text_color = 0xFF0A0E17u;
    m->style.display_text_size = 12.0f;
    m->style.display_text_color = 0xFFFFFFFFu;
    m->style.snap_to_grid = 1;
    m->style.show_reset_area = 1;
    map_id_set_null(m->cell_asset_id);
    m->legend_paint_coupled = 1;
    m->legend_paint_decoupled = 1;
}

// ---- Lookups -----------------------------------------------------------------------------

static Workspace* maps__active_list(G3Context* ctx)
{
    // Returns the array head by value: appending through it may reallocate and leave the pointer
    // in ctx stale.
    return ctx->viewing_host_workspace ? ctx->host_workspaces : ctx->workspaces;
}

static Workspace* maps__find_workspace(Workspace* list, const char* workspace_id)
{
    // arrlen of NULL is 0, so an empty list falls through to nullptr.
    for (ptrdiff_t i = 0; i < arrlen(list); i++)
        if (map_id_equal(list[i].id, workspace_id)) return &list[i];
    return nullptr;
}

static Map* maps__find_in(Workspace* ws, const char* map_id)
{
    // Accepting a NULL workspace lets callers pass the result of maps__find_workspace straight in;
    // a miss there becomes a miss here.
    if (!ws || !map_id) return nullptr;
    for (ptrdiff_t i = 0; i < arrlen(ws->maps); i++)
        if (map_id_equal(ws->maps[i].id, map_id)) return &ws->maps[i];
    return nullptr;
}

Map* get_map(G3Context* ctx, const char* workspace_id, const char* map_id)
{
    CHECK(ctx, "get_map: context is NULL");
    CHECK(workspace_id && !map_id_is_null(workspace_id), "get_map: workspace_id is NULL");
    CHECK(map_id && !map_id_is_null(map_id), "get_map: map_id is NULL");
    Workspace* list = maps__active_list(ctx);
    // Checked before the scan, because a corrupt length would send the loop past the end of the
    // array.
    CHECK(arrlen(list) <= MAP_WORKSPACES_SANE_MAX, "get_map: workspaces array corrupt");
    Workspace* ws = maps__find_workspace(list, workspace_id);
    if (!ws) return nullptr;
    CHECK(arrlen(ws->maps) <= MAP_MAPS_SANE_MAX, "get_map: maps array corrupt");
    return maps__find_in(ws, map_id);
}

Map* find_map(G3Context* ctx, const char* workspace_id, const char* map_id)
{
    CHECK(ctx, "find_map: context is NULL");
    CHECK(workspace_id && !map_id_is_null(workspace_id), "find_map: workspace_id is uuid_null()");
    return maps__find_in(maps__find_workspace(maps__active_list(ctx), workspace_id), map_id);
}

Map* get_current_map(void)
{
    G3Context* ctx = g3_context();
    // get_map treats null ids as fatal, so having no current map must be answered here first.
    if (uuid_is_none(ctx->current_workspace_id) || uuid_is_none(ctx->current_map_id)) return nullptr;
    return get_map(ctx, ctx->current_workspace_id, ctx->current_map_id);
}

bool does_map_exist(G3Context* ctx, const char* workspace_id, const char* map_id)
{
    CHECK(ctx, "does_map_exist: context is NULL");
    CHECK(workspace_id && !map_id_is_null(workspace_id), "does_map_exist: workspace_id is NULL");
    return maps__find_in(maps__find_workspace(maps__active_list(ctx), workspace_id), map_id) != nullptr;
}

Map* get_all_maps(G3Context* ctx, const char* workspace_id)
{
    CHECK(ctx, "get_all_maps: context is NULL");
    CHECK(workspace_id && !map_id_is_null(workspace_id), "get_all_maps: workspace_id is NULL");
    Workspace* ws = maps__find_workspace(maps__active_list(ctx), workspace_id);
    // An stb_ds array whose elements were all removed can still be non-NULL, hence the length
    // test. Callers can use arrlen on the returned pointer.
    if (!ws || arrlen(ws->maps) == 0) return nullptr;
    return ws->maps;
}

bool host_find_workspace_for_map(G3Context* ctx, const char* map_id, char* out_ws)
{
    CHECK(ctx, "host_find_workspace_for_map: ctx NULL");
    CHECK(out_ws, "host_find_workspace_for_map: out_ws NULL");
    // Reads ctx->workspaces directly, so the result does not depend on which list is being viewed.
    // out_ws stays untouched when nothing matches.
    for (ptrdiff_t i = 0; i < arrlen(ctx->workspaces); i++) {
        if (maps__find_in(&ctx->workspaces[i], map_id)) {
            memcpy(out_ws, ctx->workspaces[i].id, UUID_TEXT_SIZE);
            return true;
        }
    }
    return false;
}

Map* find_map_in_workspaces(Workspace* workspaces, const char* map_id)
{
    for (ptrdiff_t i = 0; i < arrlen(workspaces); i++) {
        Map* m = maps__find_in(&workspaces[i], map_id);
        if (m) return m;
    }
    return nullptr;
}

// ---- Ownership ---------------------------------------------------------------------------

template <typename T>
static T* maps__array_copy(const T* src)
{
    T* dst = nullptr;
    ptrdiff_t n = arrlen(src);
    // arraddnptr grows dst and returns its first new element, so dst is assigned inside the
    // argument. The copy is bytewise: a T that owned pointers would end up shared between both
    // arrays. An empty source leaves dst NULL.
    if (n > 0) memcpy(arraddnptr(dst, n), src, sizeof(T) * (size_t)n);
    return dst;
}

void label_ownership_copy(LabelOwnership* dst, const LabelOwnership* src)
{
    // dst is reset without being freed, so arrays it still holds would leak. It must also differ
    // from src, which would otherwise be emptied before the copy.
    CHECK(dst, "label_ownership_copy: dst is NULL");
    *dst = {};
    if (!src) return;
    dst->ranges = maps__array_copy(src->ranges);
    dst->idx_values = maps__array_copy(src->idx_values);
    dst->hash_values = maps__array_copy(src->hash_values);
}

void label_ownership_free(LabelOwnership* o)
{
    CHECK(o, "label_ownership_free: o is NULL");
    // arrfree sets the pointer to NULL, so a second call does nothing.
    arrfree(o->ranges);
    arrfree(o->idx_values);
    arrfree(o->hash_values);
}

void free_map_inner_arrays(Map* m)
{
    // Scalar fields such as the id and style stay, and the record itself still belongs to its maps
    // array.
    CHECK(m, "free_map_inner_arrays: m is NULL");
    arrfree(m->connections);
    for (int s = 0; s < MAP_NODE_SLOTS; s++) arrfree(m->slot_members[s]);
    arrfree(m->row_headings);
    arrfree(m->col_headings);
    arrfree(m->row_label_shifts);
    arrfree(m->col_label_shifts);
    arrfree(m->legend_entries);
    arrfree(m->comp_legend_entries);
    arrfree(m->filters);
    arrfree(m->range_filters);
    arrfree(m->heading_sorts);
    arrfree(m->state_filter.state_ids);
    arrfree(m->display_columns);
    label_ownership_free(&m->row_ownership);
    label_ownership_free(&m->col_ownership);
    arrfree(m->cell_free_positions);
    // Runs after the positions are released, so the callee sees an empty list.
    map_free_positions_changed(m);
    hmfree(m->cfp_hash_idx);
    hmfree(m->cfp_spatial_idx);
    hmfree(m->cfp_dirty);
    m->cfp_bulk_gate = -1;
    arrfree(m->cellframes);
}

void workspace_list_free(Workspace** list)
{
    CHECK(list, "workspace_list_free: list is NULL");
    for (ptrdiff_t i = 0; i < arrlen(*list); i++) {
        Workspace* ws = &(*list)[i];
        // The inner arrays are reachable only through ws->maps, so they must go before it.
        for (ptrdiff_t k = 0; k < arrlen(ws->maps); k++) free_map_inner_arrays(&ws->maps[k]);
        arrfree(ws->maps);
    }
    arrfree(*list);
}

// ---- Start-up ------------------------------------------------------------------------------

void maps_boot_sweeps(Db* db, const char* user_id)
{
    CHECK(db, "maps_boot_sweeps: db is NULL");
    CHECK(user_id, "maps_boot_sweeps: user_id is NULL");
    Arena arena = {};
    uint64_t count = 0;
    int rc = db_purge_orphan_heading_refs(db, &arena, user_id, &count);
    // The result code is reported, not acted on, so a failed first sweep does not stop the second.
    // Both share one arena, released at the end.
    db_boot_sweep_report("heading_refs", rc, count);
    rc = db_purge_orphan_map_connections(db, &arena, user_id, &count);
    db_boot_sweep_report("map_connections", rc, count);
    arena_free(&arena);
}

// ---- Rules -------------------------------------------------------------------------------

int32_t get_map_authored_axis(const Map* m)
{
    CHECK(m, "get_map_authored_axis: m is NULL");
    // A record fresh from map_init_new holds 0 and passes; -1 or 3 is fatal.
    CHECK(m->authored_axis >= 0 && m->authored_axis <= 2, "get_map_authored_axis: bad axis");
    return m->authored_axis;
}
