#include "panels/ui_map_create.h"

#include "collab/net.h"
#include "core/qel_crypto.h"
#include "editors/assets.h"
#include "mapview/ui_node_graph.h"
#include "maps/map_props.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "maps/ui_workspace_hooks.h"
#include "panels/files.h"
#include "panels/ui_add_map_panel.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

OS_FATAL_MODULE(ui_map_create, "app/src/panels/ui_map_create.cpp")

#define CHECK(cond, msg) OS_CHECK(ui_map_create_fatal, cond, msg)

static struct {
    AddMapPending pending;
    Uuid row_source;  // all zero: no source
    Uuid col_source;
    float node_x, node_y;
} s_amc;

// ---- The record ---------------------------------------------------------------------------------

AddMapPending* add_map_pending(void) { return &s_amc.pending; }
const char* add_map_row_source(void) { return s_amc.row_source; }
const char* add_map_col_source(void) { return s_amc.col_source; }

void add_map_pending_clear(void) { memset(&s_amc, 0, sizeof s_amc); }

static void amc__set_text(Text* dst, const char* src) { *dst = create_text_from_char_string(src); }

static void amc__source_set(Uuid dst, const char* id)
{
    memset(dst, 0, sizeof(Uuid));
    if (uuid_is_valid(id)) memcpy(dst, id, UUID_TEXT_SIZE - 1);
}

// The axis's attribute, its key and the matrix key: what a change of source makes meaningless.
static void amc__empty_axis_choices(bool rows)
{
    AddMapPending* p = &s_amc.pending;
    amc__set_text(rows ? &p->row_source_attribute : &p->col_source_attribute, "");
    amc__set_text(rows ? &p->row_common_key : &p->col_common_key, "");
    amc__set_text(&p->matrix_common_key, "");
}

// ---- Setters ------------------------------------------------------------------------------------

void set_add_map_row_source(const char* name, const char* id)
{
    CHECK(name, "set_add_map_row_source: name is NULL");
    CHECK(id, "set_add_map_row_source: id is NULL");
    amc__source_set(s_amc.row_source, id);
    amc__empty_axis_choices(true);
}

void set_add_map_col_source(const char* name, const char* id)
{
    CHECK(name, "set_add_map_col_source: name is NULL");
    CHECK(id, "set_add_map_col_source: id is NULL");
    amc__source_set(s_amc.col_source, id);
    amc__empty_axis_choices(false);
}

void set_add_map_row_source_attribute(const char* name)
{
    CHECK(name, "set_add_map_row_source_attribute: name is NULL");
    amc__set_text(&s_amc.pending.row_source_attribute, name);
    if (!add_map_is_matrix()) amc__set_text(&s_amc.pending.matrix_common_key, "");
}

void set_add_map_col_source_attribute(const char* name)
{
    CHECK(name, "set_add_map_col_source_attribute: name is NULL");
    amc__set_text(&s_amc.pending.col_source_attribute, name);
    if (!add_map_is_matrix()) amc__set_text(&s_amc.pending.matrix_common_key, "");
}

void set_add_map_row_common_key(const char* name)
{
    CHECK(name, "set_add_map_row_common_key: name is NULL");
    amc__set_text(&s_amc.pending.row_common_key, name);
}

void set_add_map_col_common_key(const char* name)
{
    CHECK(name, "set_add_map_col_common_key: name is NULL");
    amc__set_text(&s_amc.pending.col_common_key, name);
}

void set_add_map_matrix_common_key(const char* name)
{
    CHECK(name, "set_add_map_matrix_common_key: name is NULL");
    amc__set_text(&s_amc.pending.matrix_common_key, name);
}

void set_add_map_name(const char* name)
{
    CHECK(name, "set_add_map_name: name is NULL");
    amc__set_text(&s_amc.pending.name, name);
}

void add_map_set_axis_empty(int axis)
{
    CHECK(axis == 1 || axis == 2, "add_map_set_axis_empty: axis out of range");
    bool rows = axis == 1;
    memset(rows ? s_amc.row_source : s_amc.col_source, 0, sizeof(Uuid));
    amc__empty_axis_choices(rows);
    (rows ? s_amc.pending.row_empty : s_amc.pending.col_empty) = 1;
}

void add_map_unset_axis_source(int axis)
{
    CHECK(axis == 1 || axis == 2, "add_map_unset_axis_source: axis out of range");
    bool rows = axis == 1;
    memset(rows ? s_amc.row_source : s_amc.col_source, 0, sizeof(Uuid));
    amc__empty_axis_choices(rows);
    (rows ? s_amc.pending.row_empty : s_amc.pending.col_empty) = 0;
}

// ---- Cases --------------------------------------------------------------------------------------

static bool amc__same_source(void)
{
    return s_amc.row_source[0] && s_amc.col_source[0] &&
           memcmp(s_amc.row_source, s_amc.col_source, UUID_TEXT_SIZE - 1) == 0;
}

bool add_map_is_matrix(void)
{
    const AddMapPending* p = &s_amc.pending;
    return amc__same_source() && p->row_source_attribute.length > 0 && p->col_source_attribute.length > 0 &&
           strcmp(p->row_source_attribute.buffer, p->col_source_attribute.buffer) == 0;
}

bool add_map_is_one_file_two_attributes(void) { return amc__same_source() && !add_map_is_matrix(); }

// ---- The commit ---------------------------------------------------------------------------------

static void amc__take_node_position(void) { ng_get_camera_center(&s_amc.node_x, &s_amc.node_y); }

static void amc__copy(char* dst, size_t cap, const char* src) { snprintf(dst, cap, "%s", src); }

// The participant's request: the map's fields with the cell group empty.
static void amc__request(MapMutFields* f, const char* row_asset, const char* row_key, uint8_t row_empty,
                         const char* col_asset, const char* col_key, uint8_t col_empty, uint8_t empty_authored)
{
    const AddMapPending* p = &s_amc.pending;
    memset(f, 0, sizeof *f);
    amc__copy(f->name, sizeof f->name, p->name.buffer);
    amc__copy(f->row_asset_id, sizeof f->row_asset_id, row_asset);
    amc__copy(f->row_name, sizeof f->row_name, p->row_source_attribute.buffer);
    amc__copy(f->row_common_key, sizeof f->row_common_key, row_key);
    f->is_row_empty = row_empty;
    amc__copy(f->col_asset_id, sizeof f->col_asset_id, col_asset);
    amc__copy(f->col_name, sizeof f->col_name, p->col_source_attribute.buffer);
    amc__copy(f->col_common_key, sizeof f->col_common_key, col_key);
    f->is_col_empty = col_empty;
    f->is_empty_authored = empty_authored;
}

// A participant in the host's workspace asks the host to build the map; the host makes the data
// source and the column, so nothing is written here.
static void amc__client_create(const MapMutFields* f)
{
    G3Context* ctx = g3_context();
    char map_id[UUID_TEXT_SIZE];
    qel_uuid_v4(map_id);
    (void)net_map_client_create(ctx->current_workspace_id, map_id, f, s_amc.node_x, s_amc.node_y);
}

// A participant renames through the host only for the host's maps: its own maps are renamed
// here, or the new map would keep an empty name.
static void amc__set_name(G3Context* ctx, const char* ws, const char* map_id)
{
    if (net_role() == NET_ROLE_CLIENT)
        (void)set_map_name_local(ctx, ws, map_id, &s_amc.pending.name);
    else
        (void)set_map_name(ctx, ws, map_id, &s_amc.pending.name);
}

// The map's name, axes and keys in the order the host announces them (the rename first, while
// the map has no sources), then its flags, each marking the map dirty.
static void amc__write_fields(G3Context* ctx, const char* ws, const char* map_id, const char* row_asset,
                              const char* col_asset, const Text* row_key, const Text* col_key, uint8_t row_empty,
                              uint8_t col_empty, uint8_t empty_authored, int32_t authored_axis)
{
    const AddMapPending* p = &s_amc.pending;
    amc__set_name(ctx, ws, map_id);
    (void)set_map_row_name(ctx, ws, map_id, &p->row_source_attribute);
    (void)set_map_col_name(ctx, ws, map_id, &p->col_source_attribute);
    (void)set_map_row_asset_id(ctx, ws, map_id, row_asset);
    (void)set_map_col_asset_id(ctx, ws, map_id, col_asset);
    (void)set_map_row_common_key(ctx, ws, map_id, row_key);
    (void)set_map_col_common_key(ctx, ws, map_id, col_key);
    Map* m = find_map(ctx, ws, map_id);
    CHECK(m, "add_map_commit: new map vanished");
    m->is_row_empty = row_empty;
    m->is_col_empty = col_empty;
    m->is_empty_authored = empty_authored;
    m->authored_axis = authored_axis;
    (void)set_map_dirty(ctx, ws, map_id, 1);
}

// Steps shared by every local branch once the map's fields are set: position, style, the
// host's announcement, the save and the graph.
static void amc__finish_local(G3Context* ctx, const char* ws, const char* map_id)
{
    Map* m = find_map(ctx, ws, map_id);
    CHECK(m, "add_map_commit: new map vanished");
    m->node_pos_x = s_amc.node_x;
    m->node_pos_y = s_amc.node_y;
    (void)set_map_dirty(ctx, ws, map_id, 1);
    add_map_apply_style_defaults(ctx, ws, map_id);
    if (net_role() == NET_ROLE_HOST) add_map_broadcast_host(find_map(ctx, ws, map_id));
    if (save_map(ctx, ws, map_id, 0)) reload_graph();
}

// Both axes authored: the map gets a data source of its own, named after the map.
static void amc__empty_map(G3Context* ctx, const char* ws)
{
    const AddMapPending* p = &s_amc.pending;
    amc__take_node_position();
    if (net_role() == NET_ROLE_CLIENT && ctx->viewing_host_workspace) {
        MapMutFields f;
        amc__request(&f, "", "", 0, "", "", 0, 1);
        amc__client_create(&f);
        ui_add_map_panel_hide();
        return;
    }
    // 1.-2. Names equal but for ASCII letter case are one column too: storage cannot hold both,
    // and the data source (with it the map) would never be made.
    bool same = strcasecmp(p->row_source_attribute.buffer, p->col_source_attribute.buffer) == 0;
    char source[UUID_TEXT_SIZE] = "";
    if (!ctx->db || !assets_create_empty_map_asset(p->name.buffer, p->row_source_attribute.buffer,
                                                   same ? "" : p->col_source_attribute.buffer, source))
        return;
    if (!uuid_is_valid(source)) source[0] = 0;
    // 3. Without a map the data source would be left unused, and a retry under the same name
    // would be refused as taken.
    Map* m = new_map(ctx, ws);
    if (!m) {
        // Participants were told of the data source when it was made (hosting): they drop it too.
        if (source[0]) {
            if (assets_delete_local_file(source))
                net_asset_meta_host_broadcast_delete(0, source);
            else
                fprintf(stderr, "add_map_commit: unused data source %s not deleted\n", source);
        }
        return;
    }
    Uuid map_id;
    uuid_set(map_id, m->id);
    // 5.
    Text col_key = same ? create_text_from_char_string("") : p->col_source_attribute;
    amc__write_fields(ctx, ws, map_id, source, source, &p->row_source_attribute, &col_key, 0, 0, 1, 0);
    // One column, one spelling: the column axis names the column the data source was made with.
    if (same) (void)set_map_col_name(ctx, ws, map_id, &p->row_source_attribute);
    // 4., 6.-8.
    amc__finish_local(ctx, ws, map_id);
    ui_add_map_panel_hide();
}

// One axis authored (E), the other from a data file (D): E becomes a new text column of D's file.
static void amc__one_empty(G3Context* ctx, const char* ws)
{
    const AddMapPending* p = &s_amc.pending;
    bool rows_empty = p->row_empty != 0;
    const char* d_source = rows_empty ? s_amc.col_source : s_amc.row_source;
    const Text* e_name = rows_empty ? &p->row_source_attribute : &p->col_source_attribute;
    if (net_role() == NET_ROLE_CLIENT && ctx->viewing_host_workspace) {
        amc__take_node_position();
        MapMutFields f;
        if (rows_empty)
            amc__request(&f, "", "", 0, d_source, p->col_source_attribute.buffer, 0, 1);
        else
            amc__request(&f, d_source, p->row_source_attribute.buffer, 0, "", "", 0, 1);
        amc__client_create(&f);
        ui_add_map_panel_hide();
        return;
    }
    // 1.-2.
    if (!ctx->db || !assets_cell_add_column(d_source, e_name->buffer, 0)) return;
    // 3. Without a map the column stays unlisted, so the retry may keep its name (the column is
    // registered once whatever the tries).
    Map* m = new_map(ctx, ws);
    if (!m) return;
    // The registry lists the new column now, here and on every participant: the panel's check
    // then refuses its name for the next map's empty axis, which would otherwise share this
    // column or add a second one under the same name in another letter case.
    assets_file_columns_changed(d_source);
    Uuid map_id;
    uuid_set(map_id, m->id);
    // 4.-5.
    amc__take_node_position();
    amc__write_fields(ctx, ws, map_id, d_source, d_source, &p->row_source_attribute, &p->col_source_attribute, 0, 0, 1,
                      rows_empty ? 1 : 2);
    // 6.
    amc__finish_local(ctx, ws, map_id);
    ui_add_map_panel_hide();
}

// Both axes from data files: two files joined by a key each, one file read as a matrix, or one
// file whose two columns give rows and columns.
static void amc__over_data(G3Context* ctx, const char* ws)
{
    const AddMapPending* p = &s_amc.pending;
    bool matrix = add_map_is_matrix();
    bool two_attrs = add_map_is_one_file_two_attributes();
    // 1.
    if (matrix ? p->matrix_common_key.length == 0
               : !two_attrs && (p->row_common_key.length == 0 || p->col_common_key.length == 0))
        return;
    const Text* row_key = matrix ? &p->matrix_common_key
                          : (p->row_common_key.length == 0 && two_attrs) ? &p->row_source_attribute
                                                                         : &p->row_common_key;
    Text none = create_text_from_char_string("");
    const Text* col_key = matrix ? &none
                          : (p->col_common_key.length == 0 && two_attrs) ? &p->col_source_attribute
                                                                         : &p->col_common_key;
    uint8_t row_empty = s_amc.row_source[0] ? 0 : 1;
    uint8_t col_empty = s_amc.col_source[0] ? 0 : 1;
    // 2.
    if (net_role() == NET_ROLE_CLIENT && ctx->viewing_host_workspace) {
        amc__take_node_position();
        MapMutFields f;
        amc__request(&f, s_amc.row_source, row_key->buffer, row_empty, s_amc.col_source, col_key->buffer, col_empty,
                     0);
        amc__client_create(&f);
        ui_add_map_panel_hide();
        return;
    }
    // 3.1
    Map* m = ctx->db ? new_map(ctx, ws) : nullptr;
    if (!m) {
        ui_add_map_panel_hide();
        return;
    }
    Uuid map_id;
    uuid_set(map_id, m->id);
    // 3.2-3.5
    amc__take_node_position();
    amc__write_fields(ctx, ws, map_id, s_amc.row_source, s_amc.col_source, row_key, col_key, row_empty, col_empty, 0, 0);
    // 3.6
    amc__finish_local(ctx, ws, map_id);
    ui_add_map_panel_hide();
}

bool add_map_commit(void)
{
    G3Context* ctx = g3_context();
    const AddMapPending* p = &s_amc.pending;
    // 1.-2. The panel keeps "+ Map" disabled in these states; the record changed since the click.
    if (p->name.length == 0 || p->row_source_attribute.length == 0 || p->col_source_attribute.length == 0) return true;
    if ((!p->row_empty && !s_amc.row_source[0]) || (!p->col_empty && !s_amc.col_source[0])) return true;
    if (uuid_is_none(ctx->current_workspace_id)) return true;
    Uuid ws;
    uuid_set(ws, ctx->current_workspace_id);
    // 3.-5.
    if (p->row_empty && p->col_empty)
        amc__empty_map(ctx, ws);
    else if (!p->row_empty && !p->col_empty)
        amc__over_data(ctx, ws);
    else
        amc__one_empty(ctx, ws);
    return true;
}

void add_map_broadcast_host(const Map* m)
{
    CHECK(m, "add_map_broadcast_host: map is NULL");
    G3Context* ctx = g3_context();
    CHECK(!uuid_is_none(ctx->current_workspace_id), "add_map_broadcast_host: no current workspace");
    if (net_role() == NET_ROLE_HOST) net_map_broadcast_upsert(0, ctx->current_workspace_id, m);
    broadcast_node_pos_if_host(ctx, 0, m->id);
}

void add_map_apply_style_defaults(G3Context* ctx, const char* workspace_id, const char* map_id)
{
    CHECK(ctx && workspace_id && map_id, "add_map_apply_style_defaults: NULL argument");
    struct Default {
        size_t offset;
        bool is_color;
        float value;
        uint32_t color;
    };
    static const Default defaults[] = {
        {offsetof(MapStyle, cell_width), false, 25.0f, 0},
        {offsetof(MapStyle, cell_height), false, 25.0f, 0},
        {offsetof(MapStyle, horizontal_padding), false, 10.0f, 0},
        {offsetof(MapStyle, vertical_padding), false, 10.0f, 0},
        {offsetof(MapStyle, text_size), false, 14.0f, 0},
        {offsetof(MapStyle, text_color), true, 0.0f, 0xFF170E0Eu},
        {offsetof(MapStyle, display_text_size), false, 14.0f, 0},
        {offsetof(MapStyle, display_text_color), true, 0.0f, 0xFFFFFFFFu},
    };
    // One value at a time, each announced: a participant's style follows the same steps.
    for (const Default& d : defaults) {
        Map* m = find_map(ctx, workspace_id, map_id);
        if (!m) return;
        uint8_t* field = (uint8_t*)&m->style + d.offset;
        if (d.is_color)
            memcpy(field, &d.color, sizeof d.color);
        else
            memcpy(field, &d.value, sizeof d.value);
        (void)set_map_dirty(ctx, workspace_id, map_id, 1);
        if (net_role() == NET_ROLE_HOST) broadcast_map_style_if_host(ctx, 0, map_id);
    }
}
