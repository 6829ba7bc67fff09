// The map-level mutation kinds: 15 map (create, rename, sources, delete), 8 display columns,
// 10 style and legend flags, 11 node position. Writers build items; the applies and commits run
// the received items on the host (local records, persisted) or a participant (mirror only).
#include "model/ports_axes.h"
#include "model/ports_collab.h"
#include "model/registry.h"
#include "model/ports_editors.h"
#include "maps/maps.h"
#include "maps/maps_mut_internal.h"
#include "maps/maps_open.h"
#include "model/ports_panels.h"
#include "platform/os/os_crash.h"
#include "queries/db_query_maps.h"
#include "shell/g3.h"
#include "model/ports_states.h"
#include "storage/qel_db.h"

#include <math.h>
#include <stb/stb_ds.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

// Builds and runs the items for a map's fields, its display columns, its style and its node
// position, and answers a refused item with the host's own state. An apply decodes and checks a
// whole item before it changes the host's local record or the participant's mirror. On the host,
// columns, style and position are just marked dirty by the apply and written by their commit,
// while the map kind persists within its apply. A participant's new map shows in the mirror at
// once, is remembered by batch id and is taken back if refused. Decoding uses shared static
// buffers, so applies must not nest.
OS_FATAL_MODULE(maps_map_mut, "app/src/maps/maps_map_mut.cpp")

#define CHECK(cond, msg) OS_CHECK(maps_map_mut_fatal, cond, msg)

namespace {

// A column as received, with its name as plain characters. Text values are made from it only once
// the whole list has passed its checks.
struct DisplayColumnIn {
    uint8_t axis;
    uint8_t column_type;
    char name[MAP_MUT_NAME_CAP];
};

// The applies decode into these; each lives for one apply call.
struct MapMutState {
    MapMutFields fields;
    DisplayColumnIn columns[DISPLAY_COLUMNS_WIRE_MAX + 1];
};
MapMutState s_map_mut;

// The maps this participant asked the host for, by the batch id each went under: the host's
// refusal names only the batch. The oldest entry is reused; its answer came long before.
enum { MM_CREATE_REQUESTS = 16 };
// One create request on its way. The entry is live while batch_id is not 0 and is freed when the
// host accepts. After a refusal it stays, so that a second refusal under the same batch is still
// recognised.
struct MmCreateRequest {
    uint32_t batch_id;  // 0: free
    Uuid map_id;
    uint8_t refused;  // taken back already; the position's refusal follows
};
struct {
    MmCreateRequest entries[MM_CREATE_REQUESTS];
    // Counts up without a reset; the entry used is next modulo 16, so the 17th request takes the
    // place of the first.
    uint32_t next;
} s_create_requests;

// Stands in when a style is sent without a map: the two plain legend paint flags are on, the comp
// flags off and the count modes 0. The order is that of the wire bytes.
const uint8_t MAP_STYLE_DEFAULT_LEGEND[8] = {1, 1, 0, 0, 0, 0, 0, 0};

// The host's map of that id in its local list (never the mirror).
Map* mm__host_map(G3Context* ctx, const char* map_id)
{
    Uuid ws_id;
    return host_find_map_by_id_str(ctx, map_id, ws_id);
}

// Participant's "I cannot use this": skip quietly; the host refuses the batch.
bool mm__unusable(uint8_t is_client) { return is_client != 0; }

void mm__copy_cut(char* dst, size_t cap, const char* src)
{
    snprintf(dst, cap, "%s", src ? src : "");
}

// An asset id field: empty or the all-zero id is the null id, a valid id is kept, anything
// else empty.
void mm__store_asset_id(char* dst, const char* src)
{
    if (uuid_is_none(src)) {
        map_id_set_null(dst);
    } else if (uuid_is_valid(src)) {
        // Copies the 36 characters and ends them by hand, so dst must have room for 37 bytes.
        memcpy(dst, src, 36);
        dst[36] = 0;
    } else {
        dst[0] = 0;
    }
}

// Empty text or the null id both mean "no data file" in the fields of a map item.
bool mm__asset_absent(const char* id) { return id[0] == 0 || map_id_is_null(id); }

void mm__set_text(Text* dst, const char* src)
{
    *dst = create_text_from_char_string(src ? src : "");
}

// Reads in exactly the order in which map_mutation_from_fields writes; a field added to one needs
// the same place in the other. The struct is cleared first, so that nothing of the previous item
// stays in the shared buffer.
bool mm__read_fields(NetRb* rb, MapMutFields* f)
{
    memset(f, 0, sizeof *f);
    net_rb_str8(rb, f->name, sizeof f->name);
    net_rb_str8(rb, f->row_asset_id, sizeof f->row_asset_id);
    net_rb_str8(rb, f->row_name, sizeof f->row_name);
    net_rb_str8(rb, f->row_common_key, sizeof f->row_common_key);
    net_rb_u8(rb, &f->is_row_empty);
    net_rb_str8(rb, f->col_asset_id, sizeof f->col_asset_id);
    net_rb_str8(rb, f->col_name, sizeof f->col_name);
    net_rb_str8(rb, f->col_common_key, sizeof f->col_common_key);
    net_rb_u8(rb, &f->is_col_empty);
    net_rb_str8(rb, f->cell_asset_id, sizeof f->cell_asset_id);
    net_rb_str8(rb, f->cell_name, sizeof f->cell_name);
    net_rb_str8(rb, f->cell_common_key, sizeof f->cell_common_key);
    net_rb_u8(rb, &f->is_empty_authored);
    return rb->ok;
}

// Sources are written unless the item is an authored map whose data source the host has not
// made yet (an asset id still missing): then only the name changes.
bool mm__write_sources_rule(const MapMutFields* f)
{
    // A participant that renames its new map before it has heard of the host's source sends such
    // an item. Writing its missing ids would wipe the ones the host has made. An item that is not
    // authored is written even with missing ids, because there they mean that an axis has no data
    // file.
    return !(f->is_empty_authored && (mm__asset_absent(f->row_asset_id) || mm__asset_absent(f->col_asset_id)));
}

// The entity id is copied but the blob is borrowed, so the blob must outlive the item's use. The
// entity text must not lie inside the item, which is cleared before the copy.
void mm__item(NetMutItem* item, uint8_t kind, uint8_t op, const char* entity, const uint8_t* blob, size_t len)
{
    memset(item, 0, sizeof *item);
    item->kind = kind;
    item->op = op;
    snprintf(item->entity_id, sizeof item->entity_id, "%s", entity);
    item->blob = blob;
    item->blob_len = (uint32_t)len;
}

void mm__broadcast(uint32_t leave_out, const char* scope, const NetMutItem* items, int32_t n)
{
    if (net_role() != NET_ROLE_HOST || !g_net_hooks.host_broadcast_mutations) return;
    g_net_hooks.host_broadcast_mutations(leave_out, scope, 0, items, n);
}

// False when no send hook is set or the hook did not take the batch. True says nothing about
// whether the host will accept it.
bool mm__client_send(const char* scope, const NetMutItem* items, int32_t n)
{
    return g_net_hooks.client_send_mutations && g_net_hooks.client_send_mutations(scope, 0, items, n);
}

void mm__reload_graph_if_viewing_host(G3Context* ctx)
{
    if (ctx->viewing_host_workspace) ctx->reload_graph_requested = 1;
}

// A write of the record; the dirty flag is cleared only when the write succeeded.
void mm__persist(G3Context* ctx, Map* m)
{
    if (g3_persist_map_and_refresh_baseline(ctx, m, nullptr) == 0) m->dirty = 0;
}

// Replaces the whole list, so a count of 0 leaves the map without columns. The input holds its own
// characters and does not depend on the list freed here.
void mm__replace_columns_raw(Map* m, const DisplayColumnIn* in, int32_t count)
{
    arrfree(m->display_columns);
    for (int32_t i = 0; i < count; i++) {
        DisplayColumn c = {};
        mm__set_text(&c.column_name, in[i].name);
        c.column_type = in[i].column_type;
        c.axis = in[i].axis;
        arrput(m->display_columns, c);
    }
}

void mm__style_fields_from(MapStyleFields* s, const MapStyle* st, const Map* m)
{
    memset(s, 0, sizeof *s);
    s->cell_width = st->cell_width;
    s->cell_height = st->cell_height;
    s->horizontal_padding = st->horizontal_padding;
    s->vertical_padding = st->vertical_padding;
    s->text_size = st->text_size;
    s->text_color = st->text_color;
    s->display_text_size = st->display_text_size;
    s->display_text_color = st->display_text_color;
    s->hide_cells = st->hide_cells;
    s->hide_display_values = st->hide_display_values;
    s->show_cell_values = st->show_cell_values;
    if (m) {
        // The order of these eight bytes is the wire order. map_legend_flags_from_blob takes them
        // apart by index, so both must change together.
        const uint8_t b[8] = {m->legend_paint_coupled,           m->legend_paint_decoupled,
                              m->comp_legend_paint_coupled,      m->comp_legend_paint_decoupled,
                              m->legend_count_mode_coupled,      m->legend_count_mode_decoupled,
                              m->comp_legend_count_mode_coupled, m->comp_legend_count_mode_decoupled};
        memcpy(s->legend, b, 8);
    } else {
        memcpy(s->legend, MAP_STYLE_DEFAULT_LEGEND, 8);
    }
    s->origin_x = st->decoupled_origin_x;
    s->origin_y = st->decoupled_origin_y;
    s->show_reset_area = st->show_reset_area;
}

// The layout is fixed and has no lengths: ten numbers of four bytes, eight legend bytes and four
// single flags, 52 bytes together. mm__read_style_blob reads the same order, and
// g3_map_style_mutation checks the total.
void mm__write_style_blob(NetWb* wb, const MapStyleFields* s)
{
    net_wb_f32(wb, s->cell_width);
    net_wb_f32(wb, s->cell_height);
    net_wb_f32(wb, s->horizontal_padding);
    net_wb_f32(wb, s->vertical_padding);
    net_wb_f32(wb, s->text_size);
    net_wb_u32(wb, s->text_color);
    net_wb_f32(wb, s->display_text_size);
    net_wb_u32(wb, s->display_text_color);
    net_wb_u8(wb, s->hide_cells);
    net_wb_u8(wb, s->hide_display_values);
    net_wb_u8(wb, s->show_cell_values);
    net_wb_bytes(wb, s->legend, 8);
    net_wb_f32(wb, s->origin_x);
    net_wb_f32(wb, s->origin_y);
    net_wb_u8(wb, s->show_reset_area);
}

// Says only whether the bytes were there. Sizes may still be zero, negative or not finite, so a
// received style must pass map_style_fields_usable before it is used. Flags keep the byte that was
// sent until they are written into a record.
bool mm__read_style_blob(NetRb* rb, MapStyleFields* s)
{
    memset(s, 0, sizeof *s);
    net_rb_f32(rb, &s->cell_width);
    net_rb_f32(rb, &s->cell_height);
    net_rb_f32(rb, &s->horizontal_padding);
    net_rb_f32(rb, &s->vertical_padding);
    net_rb_f32(rb, &s->text_size);
    net_rb_u32(rb, &s->text_color);
    net_rb_f32(rb, &s->display_text_size);
    net_rb_u32(rb, &s->display_text_color);
    net_rb_u8(rb, &s->hide_cells);
    net_rb_u8(rb, &s->hide_display_values);
    net_rb_u8(rb, &s->show_cell_values);
    net_rb_bytes(rb, s->legend, 8);
    net_rb_f32(rb, &s->origin_x);
    net_rb_f32(rb, &s->origin_y);
    net_rb_u8(rb, &s->show_reset_area);
    return rb->ok;
}

// The open map's current view takes the record's style; a participant then asks the host for
// its cells again, a host fetches them itself. The legend panels show the paint flags and count
// modes the style carried.
void mm__open_map_takes_style(const Map* m, bool participant)
{
    // The current style is set first, so that what is cleared, refreshed or fetched after it works
    // with the new one. Each hook may be unset.
    set_current_style(&m->style);
    if (g_labels_hooks.lazy_cell_buffer_clear) g_labels_hooks.lazy_cell_buffer_clear();
    if (g_legend_panel_hooks.refresh_rows) g_legend_panel_hooks.refresh_rows();
    if (g_comp_legend_panel_hooks.refresh_rows) g_comp_legend_panel_hooks.refresh_rows();
    if (participant && g_labels_hooks.cell_data_query_refetch) g_labels_hooks.cell_data_query_refetch();
}

// Host: makes the data source of an authored map and rewrites the fields to name it. False
// refuses the create.
bool mm__host_make_authored_source(const char* map_name, MapMutFields* f, int32_t* out_axis)
{
    // The fields are rewritten only after the source or column exists, so a refusal leaves f as it
    // came. If both ids are given, the row's file is used and the column side is authored in it.
    bool row_given = !mm__asset_absent(f->row_asset_id);
    bool col_given = !mm__asset_absent(f->col_asset_id);
    *out_axis = 0;
    if (row_given || col_given) {
        // One axis reads the given data file; the other is authored as a new column inside it.
        char asset[MAP_MUT_ASSET_ID_CAP];
        // The id is copied out first: it is then written into both id fields, and one of them is
        // where it came from. snprintf must not read from the buffer it writes to.
        mm__copy_cut(asset, sizeof asset, row_given ? f->row_asset_id : f->col_asset_id);
        const char* column = row_given ? f->col_name : f->row_name;
        if (!column[0]) return false;
        // A column that exists already refuses the create, because the new map is to author a
        // column of its own. An unset hook refuses as well.
        if (!g_assets_hooks.asset_has_column || g_assets_hooks.asset_has_column(asset, column)) return false;
        if (!g_assets_hooks.cell_add_column || !g_assets_hooks.cell_add_column(asset, column, 0)) return false;
        mm__copy_cut(f->row_asset_id, sizeof f->row_asset_id, asset);
        mm__copy_cut(f->col_asset_id, sizeof f->col_asset_id, asset);
        *out_axis = row_given ? 2 : 1;
    } else {
        // Both axes authored: one new data source with one attribute when both names are equal
        // but for ASCII letter case (storage cannot hold both, so the map would be refused).
        bool one = f->row_name[0] && strcasecmp(f->row_name, f->col_name) == 0;
        char id[UUID_TEXT_SIZE] = {};
        if (!g_assets_hooks.create_empty_map_asset ||
            !g_assets_hooks.create_empty_map_asset(map_name, f->row_name, one ? nullptr : f->col_name, id))
            return false;
        mm__copy_cut(f->row_asset_id, sizeof f->row_asset_id, id);
        mm__copy_cut(f->col_asset_id, sizeof f->col_asset_id, id);
        if (one) f->col_name[0] = 0;
    }
    // Must come after the name may have been emptied above: with one attribute for both axes the
    // column's common key then becomes empty too.
    mm__copy_cut(f->row_common_key, sizeof f->row_common_key, f->row_name);
    mm__copy_cut(f->col_common_key, sizeof f->col_common_key, f->col_name);
    f->is_row_empty = 0;
    f->is_col_empty = 0;
    return true;
}

// Runs in a fixed order: the data source, the database row, the local record, its fields, the save
// and then the news to participants. Any failure up to the local record returns false, which
// refuses the create.
bool mm__host_create(G3Context* ctx, const char* ws_id, const char* map_id, const MapMutFields* in)
{
    CHECK(ctx->db, "map_mut_host_create: db NULL");
    if (!mapmut__local_ws(ctx, ws_id)) return false;
    // Works on a copy, because making the source rewrites the fields while the caller's struct is
    // const.
    MapMutFields f = *in;
    int32_t authored_axis = 0;
    if (f.is_empty_authored && !mm__host_make_authored_source(f.name, &f, &authored_axis)) return false;
    Arena arena = {};
    DbAddMapReq req = {};
    req.user_id = ctx->local_user_id;
    uint8_t out_id[16];
    // The value stays -2 when either id does not parse, so the message below tells that case from
    // a code returned by db_add_map.
    int rc = -2;
    if (db_uuid_from_str(ws_id, req.workspace_id) == 0 && db_uuid_from_str(map_id, req.id) == 0)
        rc = db_add_map(ctx->db, &arena, &req, out_id);
    arena_free(&arena);
    if (rc != 0) {
        fprintf(stderr, "map_mut_host_create: map %s was not created (code %d)\n", map_id, rc);
        return false;
    }
    if (!new_map_with_id(ctx, ws_id, map_id)) return false;
    // The workspace is looked up only now, after the list has grown, so no pointer from before the
    // append is used. The new map is taken to be the last in the list.
    Workspace* ws = mapmut__local_ws(ctx, ws_id);
    Map* m = &ws->maps[arrlen(ws->maps) - 1];
    // Sources are written without asking mm__write_sources_rule: the record is new and holds
    // nothing to protect, and an authored map has its source ids by now.
    map_write_mut_fields(m, &f, true);
    m->authored_axis = authored_axis;
    m->dirty = 1;
    // The row was added with just the user, workspace and map ids; this save stores the names and
    // sources.
    mm__persist(ctx, m);
    // A column added for the map is listed here and on every participant before the map comes:
    // an add-map panel that did not list it would let the next map ask for it again, and the
    // host would refuse that map.
    if (authored_axis != 0 && g_assets_hooks.file_columns_changed) g_assets_hooks.file_columns_changed(f.row_asset_id);
    // Every participant, the sender too, learns the data source the host made.
    if (f.is_empty_authored) net_map_broadcast_upsert(0, ws_id, m);
    if (map_id_equal(ctx->current_workspace_id, ws_id)) ctx->reload_graph_requested = 1;
    return true;
}

}  // namespace

// ---- Kind 15: map ---------------------------------------------------------------------------

void map_mut_fields_from_map(const Map* m, MapMutFields* f)
{
    CHECK(m, "map_mut_fields_from_map: m NULL");
    CHECK(f, "map_mut_fields_from_map: f NULL");
    memset(f, 0, sizeof *f);
    // A text longer than its field is cut here, so the item can carry less than the record does.
    mm__copy_cut(f->name, sizeof f->name, m->name.buffer);
    mm__copy_cut(f->row_asset_id, sizeof f->row_asset_id, m->row_asset_id);
    mm__copy_cut(f->row_name, sizeof f->row_name, m->row_name.buffer);
    mm__copy_cut(f->row_common_key, sizeof f->row_common_key, m->row_common_key.buffer);
    f->is_row_empty = m->is_row_empty;
    mm__copy_cut(f->col_asset_id, sizeof f->col_asset_id, m->col_asset_id);
    mm__copy_cut(f->col_name, sizeof f->col_name, m->col_name.buffer);
    mm__copy_cut(f->col_common_key, sizeof f->col_common_key, m->col_common_key.buffer);
    f->is_col_empty = m->is_col_empty;
    mm__copy_cut(f->cell_asset_id, sizeof f->cell_asset_id, m->cell_asset_id);
    mm__copy_cut(f->cell_name, sizeof f->cell_name, m->cell_name.buffer);
    mm__copy_cut(f->cell_common_key, sizeof f->cell_common_key, m->cell_common_key.buffer);
    f->is_empty_authored = m->is_empty_authored;
}

void map_mutation_from_fields(const char* map_id, const MapMutFields* f, NetMutItem* item, uint8_t* blob,
                              uint32_t blob_cap)
{
    CHECK(f, "map_mutation_from_fields: f NULL");
    CHECK(item, "map_mutation_from_fields: item NULL");
    CHECK(blob, "map_mutation_from_fields: blob NULL");
    CHECK(map_id, "map_mutation_from_fields: map_id NULL");
    NetWb wb;
    net_wb_init(&wb, blob, blob_cap);
    // The order is the wire format that mm__read_fields expects: the name, then asset id, name,
    // common key and empty flag for row and for column, the three cell texts, and the authored
    // flag last.
    net_wb_str8(&wb, f->name);
    net_wb_str8(&wb, f->row_asset_id);
    net_wb_str8(&wb, f->row_name);
    net_wb_str8(&wb, f->row_common_key);
    net_wb_u8(&wb, f->is_row_empty);
    net_wb_str8(&wb, f->col_asset_id);
    net_wb_str8(&wb, f->col_name);
    net_wb_str8(&wb, f->col_common_key);
    net_wb_u8(&wb, f->is_col_empty);
    net_wb_str8(&wb, f->cell_asset_id);
    net_wb_str8(&wb, f->cell_name);
    net_wb_str8(&wb, f->cell_common_key);
    net_wb_u8(&wb, f->is_empty_authored);
    CHECK(wb.ok, "map_mutation_from_fields: field blob overflow");
    mm__item(item, NET_KIND_MAP, NET_MUT_OP_UPSERT, map_id, blob, wb.pos);
}

// Sends the map's full fields as the record now holds them, so the record must be changed before
// the call. Fields and blob are static, and the item points into the blob until the hook returns.
void net_map_broadcast_upsert(uint32_t leave_out, const char* ws_id, const Map* m)
{
    CHECK(ws_id, "net_map_broadcast_upsert: ws_id NULL");
    CHECK(m, "net_map_broadcast_upsert: m NULL");
    if (net_role() != NET_ROLE_HOST) return;
    static MapMutFields f;
    static uint8_t blob[MAP_MUT_BLOB_MAX];
    NetMutItem item;
    map_mut_fields_from_map(m, &f);
    map_mutation_from_fields(m->id, &f, &item, blob, sizeof blob);
    mm__broadcast(leave_out, ws_id, &item, 1);
}

// Takes back a participant's map the host will not make: from the mirror only, the way a host's
// delete does, with the reason on the status line.
static void mm__client_create_undo(const Map* m, const char* why)
{
    // Both texts are copied out first. The delete frees the record m points to, and the name is
    // still needed for the status line.
    char name[MAP_MUT_NAME_CAP], id[UUID_TEXT_SIZE];
    mm__copy_cut(name, sizeof name, m->name.buffer);
    mm__copy_cut(id, sizeof id, m->id);
    net_client_apply_map_delete(id);
    net_status_set("map \"%s\" was not created: %s", name, why);
}

bool net_map_client_create(const char* ws_id, const char* map_id, const MapMutFields* f, float x, float y)
{
    CHECK(ws_id, "net_map_client_create: ws_id NULL");
    CHECK(map_id, "net_map_client_create: map_id NULL");
    CHECK(f, "net_map_client_create: fields NULL");
    CHECK(isfinite(x), "net_map_client_create: x not finite");
    CHECK(isfinite(y), "net_map_client_create: y not finite");
    CHECK(net_role() == NET_ROLE_CLIENT, "net_map_client_create: not a client");
    G3Context* ctx = g3_context();
    // The map is installed in the mirror before anything is sent. That does nothing without a
    // mirror of the host's workspaces or for an unknown workspace, and the check below then fails,
    // so callers must make sure of both.
    map_mut_client_upsert(ws_id, map_id, f);
    Map* m = find_mirror_map_by_id_str(ctx, map_id);
    CHECK(m, "net_map_client_create: optimistic install missing");
    m->node_pos_x = x;
    m->node_pos_y = y;
    // Two batches: the host creates the map at (0, 0) and moves it when the second arrives.
    static uint8_t blob[MAP_MUT_BLOB_MAX];
    NetMutItem item;
    map_mutation_from_fields(map_id, f, &item, blob, sizeof blob);
    // The id is taken and recorded before the send, so an answer can be matched however soon it
    // comes.
    uint32_t batch_id = net_client_batch_id_next();
    // An id the counter gives again (it wraps, or a test starts it over) names only this map.
    for (MmCreateRequest& old : s_create_requests.entries)
        if (old.batch_id == batch_id) old.batch_id = 0;
    MmCreateRequest* req = &s_create_requests.entries[s_create_requests.next++ % MM_CREATE_REQUESTS];
    req->batch_id = batch_id;
    req->refused = 0;
    uuid_set(req->map_id, map_id);
    // A request that never left (the link's queue refused it) gets no answer: the map shown for it
    // goes at once, as a refused one does.
    if (!g_net_hooks.client_send_mutations || !g_net_hooks.client_send_mutations(ws_id, req->batch_id, &item, 1)) {
        // Frees the entry at once: no answer will come for this batch, and the map is taken back
        // right here.
        req->batch_id = 0;
        mm__client_create_undo(m, "the host could not be reached");
        return false;
    }
    // The position goes under the map's batch: refused with the map, it needs no word of its own.
    uint8_t pos_blob[NODE_POS_BLOB_BYTES];
    g3_node_pos_mutation(x, y, &item, pos_blob, sizeof pos_blob);
    // False at this point means only that the position was not queued. The create itself is on its
    // way, and the map stays in the mirror.
    return g_net_hooks.client_send_mutations && g_net_hooks.client_send_mutations(map_id, batch_id, &item, 1);
}

// True means that the batch was one of the remembered creates and has been dealt with. Say batch 7
// is refused: the first call marks the entry and takes the map back, and a second refusal, for the
// position, finds the mark and returns true without another message.
bool net_map_client_create_answered(uint32_t batch_id, bool refused)
{
    // Free entries carry 0, so searching for it would match one of them.
    if (batch_id == 0) return false;
    for (MmCreateRequest& req : s_create_requests.entries) {
        if (req.batch_id != batch_id) continue;
        if (!refused || req.refused) {
            // Accepted, the map is the host's: a later refusal of its position is told as any other.
            if (!refused) req.batch_id = 0;
            return true;
        }
        req.refused = 1;
        // Already gone: the host deleted it, or a new join replaced the mirror.
        const Map* m = find_mirror_map_by_id_str(g3_context(), req.map_id);
        if (m) mm__client_create_undo(m, "the host refused it");
        return true;
    }
    return false;
}

bool net_map_client_rename(const char* map_id, const Text* name)
{
    CHECK(map_id, "net_map_client_rename: map_id NULL");
    CHECK(net_role() == NET_ROLE_CLIENT, "net_map_client_rename: not a client");
    CHECK(name, "net_map_client_rename: name NULL");
    G3Context* ctx = g3_context();
    Workspace* ws = nullptr;
    // Searches the host's workspaces only, so a local map with the same id is not renamed. The
    // workspace found with it becomes the scope of the item.
    Map* m = mapmut__find_in_list(ctx->host_workspaces, map_id, &ws);
    if (!m) return false;
    text_set(&m->name, name);
    mm__reload_graph_if_viewing_host(ctx);
    static MapMutFields f;
    static uint8_t blob[MAP_MUT_BLOB_MAX];
    NetMutItem item;
    // A rename goes out as an upsert of all fields, taken after the name was changed. Fields read
    // any earlier would carry the old name.
    map_mut_fields_from_map(m, &f);
    map_mutation_from_fields(m->id, &f, &item, blob, sizeof blob);
    // The result of the send is not looked at; true from this method says that the mirror's map
    // was renamed.
    mm__client_send(ws->id, &item, 1);
    return true;
}

// The name is written in any case. The rest changes only with write_sources, which callers clear
// for an item whose source ids are not known yet. Flags are stored as 0 or 1 whatever byte came
// in.
void map_write_mut_fields(Map* m, const MapMutFields* f, bool write_sources)
{
    CHECK(m, "map_write_mut_fields: m NULL");
    CHECK(f, "map_write_mut_fields: f NULL");
    mm__set_text(&m->name, f->name);
    if (!write_sources) return;
    mm__store_asset_id(m->row_asset_id, f->row_asset_id);
    mm__set_text(&m->row_name, f->row_name);
    mm__set_text(&m->row_common_key, f->row_common_key);
    m->is_row_empty = f->is_row_empty ? 1 : 0;
    mm__store_asset_id(m->col_asset_id, f->col_asset_id);
    mm__set_text(&m->col_name, f->col_name);
    mm__set_text(&m->col_common_key, f->col_common_key);
    m->is_col_empty = f->is_col_empty ? 1 : 0;
    mm__store_asset_id(m->cell_asset_id, f->cell_asset_id);
    mm__set_text(&m->cell_name, f->cell_name);
    mm__set_text(&m->cell_common_key, f->cell_common_key);
    m->is_empty_authored = f->is_empty_authored ? 1 : 0;
}

bool map_mut_apply(uint8_t is_client, const char* scope_id, uint8_t op, const char* entity_id, NetRb* rb)
{
    CHECK(scope_id, "map_mut_apply: scope_id NULL");
    CHECK(entity_id, "map_mut_apply: entity_id NULL");
    CHECK(rb, "map_mut_apply: rb NULL");
    // The map row is stored under the id as given: an id in another form than the stored ids'
    // would be a map no later item or save could reach, and the null id asks for a new one.
    if (!uuid_is_valid(entity_id)) return mm__unusable(is_client);
    // Comes before the fields are read, because a delete item carries no blob.
    if (op == NET_MUT_OP_DELETE) {
        if (is_client) {
            net_client_apply_map_delete(entity_id);
            return true;
        }
        return map_mut_host_delete(entity_id);
    }
    if (op != NET_MUT_OP_UPSERT) return mm__unusable(is_client);
    MapMutFields* f = &s_map_mut.fields;
    // A blob that does not read is an error on both sides. An empty name or a bad workspace id,
    // checked next, is passed over by a participant and refused by the host.
    if (!mm__read_fields(rb, f)) return false;
    if (!f->name[0] || !uuid_is_valid(scope_id)) return mm__unusable(is_client);
    if (!is_client) return map_mut_host_upsert(scope_id, entity_id, f);
    map_mut_client_upsert(scope_id, entity_id, f);
    return true;
}

bool map_mut_host_upsert(const char* ws_id, const char* map_id, const MapMutFields* f)
{
    CHECK(ws_id && map_id, "map_mut_host_upsert: id NULL");
    CHECK(f, "map_mut_host_upsert: f NULL");
    G3Context* ctx = g3_context();
    Uuid found_ws;
    Map* m = host_find_map_by_id_str(ctx, map_id, found_ws);
    // An upsert for an id the host does not have is a create, and just then does the workspace
    // given by the sender decide where the map goes.
    if (!m) return mm__host_create(ctx, ws_id, map_id, f);
    // Found in whatever workspace: the scope is not compared.
    CHECK(!map_id_is_null(found_ws), "map_mut_host_upsert: found map without workspace");
    map_write_mut_fields(m, f, mm__write_sources_rule(f));
    m->dirty = 1;
    mm__persist(ctx, m);
    if (map_id_equal(ctx->current_workspace_id, found_ws)) ctx->reload_graph_requested = 1;
    return true;
}

// The steps depend on their order: the open map is left, the record deleted, then the navigation
// buttons are rebuilt. The two checks at the end hold that neither a button nor the current map
// still names the deleted id. False means an unknown map or a delete that failed.
bool map_mut_host_delete(const char* map_id)
{
    CHECK(map_id, "map_mut_host_delete: map_id NULL");
    G3Context* ctx = g3_context();
    Uuid ws_id;
    if (!host_find_map_by_id_str(ctx, map_id, ws_id)) return false;
    if (map_id_equal(ctx->current_map_id, map_id)) leave_map_to_workspace(ctx);
    bool ok = delete_map_db(ctx, ws_id, map_id);
    if (map_id_equal(ctx->current_workspace_id, ws_id)) ctx->reload_graph_requested = 1;
    mapmut__nav_buttons_rebuild();
    CHECK(!mapmut__nav_references(map_id), "map_mut_host_delete: stale nav button survived delete");
    CHECK(!map_id_equal(ctx->current_map_id, map_id), "map_mut_host_delete: host still on deleted map");
    return ok;
}

// Changes a mirror map that is known, or adds one under the host's workspace. Without a mirror, or
// with an unknown workspace, nothing happens and nothing is reported, so a caller that needs the
// map must look it up afterwards.
void map_mut_client_upsert(const char* ws_id, const char* map_id, const MapMutFields* f)
{
    CHECK(f, "map_mut_client_upsert: f NULL");
    CHECK(ws_id && map_id, "map_mut_client_upsert: id NULL");
    G3Context* ctx = g3_context();
    if (arrlen(ctx->host_workspaces) == 0) return;
    Map* m = find_mirror_map_by_id_str(ctx, map_id);
    if (m) {
        map_write_mut_fields(m, f, mm__write_sources_rule(f));
        mm__reload_graph_if_viewing_host(ctx);
        return;
    }
    Workspace* ws = mapmut__mirror_ws(ctx, ws_id);
    if (!ws) return;
    // Growing the list may move it, so pointers taken earlier to maps of this workspace are no
    // longer good.
    Map* nm = arraddnptr(ws->maps, 1);
    map_init_new(nm, map_id);
    // A new record takes the sources even when ids are still missing, since it has none that could
    // be lost.
    map_write_mut_fields(nm, f, true);
    mm__reload_graph_if_viewing_host(ctx);
    mapmut__nav_buttons_rebuild();
}

void net_client_apply_map_delete(const char* map_id)
{
    CHECK(map_id, "net_client_apply_map_delete: map_id NULL");
    G3Context* ctx = g3_context();
    // Only the host's maps go: a local map under the same id (both installed one demo, say) is
    // the participant's own and stays, open or not.
    bool on_mirror = ctx->viewing_host_workspace != 0;
    // The view is left while the record still exists; the loop below frees it.
    if (on_mirror && map_id_equal(ctx->current_map_id, map_id)) leave_map_to_workspace(ctx);
    for (ptrdiff_t w = 0; w < arrlen(ctx->host_workspaces); w++) {
        Workspace* ws = &ctx->host_workspaces[w];
        // Runs from the end, because arrdel moves the later entries down and a forward loop would
        // step over the one that follows a removed map.
        for (ptrdiff_t i = arrlen(ws->maps) - 1; i >= 0; i--) {
            if (!map_id_equal(ws->maps[i].id, map_id)) continue;
            // arrdel drops the record alone, so the arrays it owns must be freed first.
            free_map_inner_arrays(&ws->maps[i]);
            arrdel(ws->maps, i);
        }
    }
    mm__reload_graph_if_viewing_host(ctx);
    mapmut__nav_buttons_rebuild();
    // With local workspaces on view, a local map with this id may rightly be open or have a
    // button, so the checks below would fail for no reason.
    if (!on_mirror) return;
    CHECK(uuid_is_none(ctx->current_workspace_id) || !find_map(ctx, ctx->current_workspace_id, map_id),
          "net_client_apply_map_delete: deleted map still resolvable");
    CHECK(!mapmut__nav_references(map_id), "net_client_apply_map_delete: stale nav button survived delete");
    CHECK(!map_id_equal(ctx->current_map_id, map_id), "net_client_apply_map_delete: client still on deleted map");
}

// ---- Kind 8: display columns ----------------------------------------------------------------

int g3_display_columns_mutation(const DisplayColumn* columns, int32_t count, NetMutItem* item, uint8_t* blob,
                                uint32_t blob_cap)
{
    CHECK(item, "g3_display_columns_mutation: item NULL");
    CHECK(blob, "g3_display_columns_mutation: blob NULL");
    CHECK(count >= 0 && (columns || count == 0), "g3_display_columns_mutation: columns NULL");
    // Columns past the wire limit are left out without a word, since a receiver refuses a longer
    // list as a whole.
    int32_t n = count < DISPLAY_COLUMNS_WIRE_MAX ? count : DISPLAY_COLUMNS_WIRE_MAX;
    NetWb wb;
    net_wb_init(&wb, blob, blob_cap);
    net_wb_u16(&wb, (uint16_t)n);
    for (int32_t i = 0; i < n; i++) {
        net_wb_u8(&wb, (uint8_t)columns[i].axis);
        net_wb_u8(&wb, (uint8_t)columns[i].column_type);
        net_wb_str8(&wb, columns[i].column_name.buffer);
    }
    CHECK(wb.ok, "g3_display_columns_mutation: field blob overflow");
    // A map has one column list, so the entity id is a fixed word; display_columns_mut_apply
    // compares it exactly.
    mm__item(item, NET_KIND_DISPLAY_COLUMNS, NET_MUT_OP_UPSERT, "columns", blob, wb.pos);
    return 1;
}

// The caller's columns must not be the mirror map's own list, which is freed before the copy. Each
// column is copied as it is, its name included; replace_map_display_columns makes new name texts
// instead.
void g3_display_columns_mirror_replace(const char* map_id, const DisplayColumn* columns, int32_t count)
{
    CHECK(map_id, "g3_display_columns_mirror_replace: map_id NULL");
    Map* m = find_mirror_map_by_id_str(g3_context(), map_id);
    if (!m) return;
    int32_t n = count < DISPLAY_COLUMNS_WIRE_MAX ? count : DISPLAY_COLUMNS_WIRE_MAX;
    arrfree(m->display_columns);
    for (int32_t i = 0; i < n; i++) arrput(m->display_columns, columns[i]);
}

// The columns must not be the map's own list, which is freed first. Each name is made anew from
// the caller's characters. The map is marked dirty, and saving it is left to the caller.
void replace_map_display_columns(Map* m, const DisplayColumn* columns, int32_t count)
{
    CHECK(m, "replace_map_display_columns: m NULL");
    CHECK(count >= 0, "replace_map_display_columns: count negative");
    arrfree(m->display_columns);
    for (int32_t i = 0; i < count; i++) {
        DisplayColumn c = columns[i];
        c.column_name = create_text_from_char_string(columns[i].column_name.buffer);
        arrput(m->display_columns, c);
    }
    m->dirty = 1;
}

bool display_columns_mut_apply(uint8_t is_client, const char* scope_id, uint8_t op, const char* entity_id, NetRb* rb)
{
    CHECK(scope_id, "display_columns_mut_apply: scope_id NULL");
    CHECK(entity_id, "display_columns_mut_apply: entity_id NULL");
    CHECK(rb, "display_columns_mut_apply: rb NULL");
    // Unlike the map kind, this one returns false to a participant too when an item has a wrong
    // op, name or content.
    if (op != NET_MUT_OP_UPSERT || strcmp(entity_id, "columns") != 0) return false;
    uint16_t count = 0;
    if (!net_rb_u16(rb, &count)) return false;
    // The current view holds at most 99 columns; a longer list could never be shown.
    if (count > DISPLAY_COLUMNS_WIRE_MAX) return false;
    // The list is decoded into the shared buffer and checked in full, so a bad last column leaves
    // the map's present columns as they are.
    DisplayColumnIn* in = s_map_mut.columns;
    for (uint16_t i = 0; i < count; i++) {
        net_rb_u8(rb, &in[i].axis);
        net_rb_u8(rb, &in[i].column_type);
        net_rb_str8(rb, in[i].name, sizeof in[i].name);
    }
    if (!rb->ok) return false;
    // The cell queries accept rows and columns only.
    for (uint16_t i = 0; i < count; i++)
        if (in[i].axis != 1 && in[i].axis != 2) return false;
    G3Context* ctx = g3_context();
    if (is_client) {
        Map* m = find_mirror_map_by_id_str(ctx, scope_id);
        if (m) {
            mm__replace_columns_raw(m, in, count);
            if (mapmut__is_open_mirror(ctx, m)) {
                // The open view keeps its own settings, so the new list is handed to it; the cells
                // are then asked for again to match the columns.
                set_current_display_settings(m->display_columns, (int32_t)arrlen(m->display_columns));
                if (g_labels_hooks.cell_data_query_refetch) g_labels_hooks.cell_data_query_refetch();
            }
        }
        return true;
    }
    Map* m = mm__host_map(ctx, scope_id);
    if (!m) return false;
    mm__replace_columns_raw(m, in, count);
    // The record is changed in memory only. The dirty mark stays until display_columns_mut_commit
    // saves the map.
    m->dirty = 1;
    if (mapmut__is_open(ctx, m)) {
        set_current_display_settings(m->display_columns, (int32_t)arrlen(m->display_columns));
        if (g_labels_hooks.lazy_cell_buffer_clear) g_labels_hooks.lazy_cell_buffer_clear();
        if (g_states_hooks.state_counts_refresh) g_states_hooks.state_counts_refresh();
    }
    return true;
}

// Looks the map up again by id instead of relying on a pointer from the apply, and does nothing if
// it is gone. The save comes before the map is invalidated.
void display_columns_mut_commit(const char* scope_id, uint32_t sender)
{
    CHECK(scope_id, "display_columns_mut_commit: scope_id NULL");
    (void)sender;
    G3Context* ctx = g3_context();
    Map* m = mm__host_map(ctx, scope_id);
    if (!m) return;
    // Through the persist that moves the open map's baselines on: a write that left them behind
    // would make every later diff save of this map fail.
    mm__persist(ctx, m);
    if (g_net_hooks.host_invalidate_map) g_net_hooks.host_invalidate_map(m->id, 0);
}

// ---- Kind 10: style -------------------------------------------------------------------------

bool map_style_fields_usable(const MapStyleFields* s)
{
    // The origin is not judged here: map_style_from_blob_fields puts 0 in the place of a value
    // that is not finite. Every other number must be finite, and sizes must be above zero.
    CHECK(s, "map_style_fields_usable: s NULL");
    const float nums[] = {s->cell_width, s->cell_height, s->horizontal_padding, s->vertical_padding, s->text_size,
                          s->display_text_size};
    for (float v : nums)
        if (!isfinite(v)) return false;
    if (!(s->cell_width > 0.0f && s->cell_height > 0.0f && s->text_size > 0.0f && s->display_text_size > 0.0f))
        return false;
    // The free layout divides by the pitch of each axis.
    float px = s->cell_width + s->horizontal_padding, py = s->cell_height + s->vertical_padding;
    // Padding may be negative as long as the pitch stays above zero: width 10 with padding -4
    // gives 6 and passes, with padding -10 it gives 0 and is refused. Two very large values can
    // add up to infinity, so the sums are tested for that as well.
    return isfinite(px) && isfinite(py) && px > 0.0f && py > 0.0f;
}

int g3_map_style_mutation(const MapStyle* style, const Map* m, NetMutItem* item, uint8_t* blob, uint32_t blob_cap)
{
    CHECK(style, "g3_map_style_mutation: style NULL");
    CHECK(item, "g3_map_style_mutation: item NULL");
    CHECK(blob, "g3_map_style_mutation: blob NULL");
    CHECK(blob_cap >= MAP_STYLE_BLOB_BYTES, "g3_map_style_mutation: field blob overflow");
    MapStyleFields s;
    mm__style_fields_from(&s, style, m);
    NetWb wb;
    net_wb_init(&wb, blob, blob_cap);
    mm__write_style_blob(&wb, &s);
    // The receiver reads a fixed layout, so the blob must have exactly this size; a field added to
    // the writer alone fails here.
    CHECK(wb.ok && wb.pos == MAP_STYLE_BLOB_BYTES, "g3_map_style_mutation: field blob overflow");
    mm__item(item, NET_KIND_MAP_STYLE, NET_MUT_OP_UPSERT, "style", blob, wb.pos);
    return 1;
}

// The style goes through the same wire fields as a received item, so the mirror ends up with flags
// and origin cleaned up in the same way. Without a map the default legend bytes are used.
void g3_map_style_mirror_replace(const char* map_id, const MapStyle* style, const Map* m)
{
    CHECK(map_id, "g3_map_style_mirror_replace: map_id NULL");
    CHECK(style, "g3_map_style_mirror_replace: style NULL");
    MapStyleFields s;
    mm__style_fields_from(&s, style, m);
    apply_canonical_map_style(map_id, &s);
}

// Flags are brought to 0 or 1, and an origin that is not finite becomes 0. The sizes are copied
// unchecked, so a received style must have passed map_style_fields_usable. The legend bytes are
// left to map_legend_flags_from_blob.
void map_style_from_blob_fields(Map* m, const MapStyleFields* s)
{
    CHECK(m && s, "map_style_from_blob_fields: argument NULL");
    MapStyle* st = &m->style;
    st->cell_width = s->cell_width;
    st->cell_height = s->cell_height;
    st->horizontal_padding = s->horizontal_padding;
    st->vertical_padding = s->vertical_padding;
    st->text_size = s->text_size;
    st->text_color = s->text_color;
    st->display_text_size = s->display_text_size;
    st->display_text_color = s->display_text_color;
    st->hide_cells = s->hide_cells ? 1 : 0;
    st->hide_display_values = s->hide_display_values ? 1 : 0;
    st->show_cell_values = s->show_cell_values ? 1 : 0;
    g3_style_set_decoupled_origin(st, isfinite(s->origin_x) ? s->origin_x : 0.0f,
                                  isfinite(s->origin_y) ? s->origin_y : 0.0f);
    st->show_reset_area = s->show_reset_area ? 1 : 0;
}

void map_legend_flags_from_blob(Map* m, const MapStyleFields* s)
{
    CHECK(m && s, "map_legend_flags_from_blob: argument NULL");
    m->legend_paint_coupled = s->legend[0];
    m->legend_paint_decoupled = s->legend[1];
    m->comp_legend_paint_coupled = s->legend[2];
    m->comp_legend_paint_decoupled = s->legend[3];
    m->legend_count_mode_coupled = s->legend[4];
    m->legend_count_mode_decoupled = s->legend[5];
    m->comp_legend_count_mode_coupled = s->legend[6];
    m->comp_legend_count_mode_decoupled = s->legend[7];
    // Must come last, since it works on the paint flags written just above.
    g3_map_normalise_paint_flags(m);
}

// Writes to the mirror's record alone and ignores an unknown map. An open view does not follow by
// itself; map_style_mut_apply passes the style on to it.
void apply_canonical_map_style(const char* map_id, const MapStyleFields* s)
{
    CHECK(s, "apply_canonical_map_style: style NULL");
    CHECK(map_id, "apply_canonical_map_style: map_id NULL");
    Map* m = find_mirror_map_by_id_str(g3_context(), map_id);
    if (!m) return;
    map_style_from_blob_fields(m, s);
    map_legend_flags_from_blob(m, s);
}

void broadcast_map_style_if_host(G3Context* ctx, uint32_t leave_out, const char* map_id)
{
    CHECK(ctx, "broadcast_map_style_if_host: context NULL");
    CHECK(map_id, "broadcast_map_style_if_host: map_id NULL");
    if (net_role() != NET_ROLE_HOST) return;
    Map* m = nullptr;
    // The current workspace is searched before the general lookup, so its map is the one sent if
    // another workspace holds the same id.
    Workspace* cur = mapmut__local_ws(ctx, ctx->current_workspace_id);
    if (cur) {
        for (ptrdiff_t i = 0; i < arrlen(cur->maps) && !m; i++)
            if (map_id_equal(cur->maps[i].id, map_id)) m = &cur->maps[i];
    }
    if (!m) m = mm__host_map(ctx, map_id);
    if (!m) return;
    uint8_t blob[MAP_STYLE_BLOB_BYTES];
    NetMutItem item;
    g3_map_style_mutation(&m->style, m, &item, blob, sizeof blob);
    mm__broadcast(leave_out, map_id, &item, 1);
}

bool map_style_mut_apply(uint8_t is_client, const char* scope_id, uint8_t op, const char* entity_id, NetRb* rb)
{
    CHECK(scope_id, "map_style_mut_apply: scope_id NULL");
    CHECK(entity_id, "map_style_mut_apply: entity_id NULL");
    CHECK(rb, "map_style_mut_apply: rb NULL");
    if (op != NET_MUT_OP_UPSERT || strcmp(entity_id, "style") != 0) return false;
    MapStyleFields s;
    if (!mm__read_style_blob(rb, &s)) return false;
    // The view and the free layout accept no other style.
    if (!map_style_fields_usable(&s)) return false;
    G3Context* ctx = g3_context();
    if (is_client) {
        apply_canonical_map_style(scope_id, &s);
        // apply_canonical_map_style reports nothing, so the map is looked up here to see whether
        // it is in the mirror and open.
        Map* m = find_mirror_map_by_id_str(ctx, scope_id);
        if (m && mapmut__is_open_mirror(ctx, m)) mm__open_map_takes_style(m, true);
        return true;
    }
    Map* m = mm__host_map(ctx, scope_id);
    if (!m) return false;
    map_style_from_blob_fields(m, &s);
    map_legend_flags_from_blob(m, &s);
    // Only the record in memory has changed so far; map_style_mut_commit writes it.
    m->dirty = 1;
    if (mapmut__is_open(ctx, m)) mm__open_map_takes_style(m, false);
    return true;
}

// Saves first, then invalidates the map, then clears the sender's legend paint override. The
// sender's id is needed for that last step alone.
void map_style_mut_commit(const char* scope_id, uint32_t sender)
{
    CHECK(scope_id, "map_style_mut_commit: scope_id NULL");
    G3Context* ctx = g3_context();
    Map* m = mm__host_map(ctx, scope_id);
    if (!m) return;
    mm__persist(ctx, m);
    if (g_net_hooks.host_invalidate_map) g_net_hooks.host_invalidate_map(m->id, 0);
    if (g_legend_hooks.clear_legend_paint_override) g_legend_hooks.clear_legend_paint_override(sender, m->id);
}

// ---- Kind 11: node position -----------------------------------------------------------------

int g3_node_pos_mutation(float x, float y, NetMutItem* item, uint8_t* blob, uint32_t blob_cap)
{
    // A position that is not finite stops here, because node_pos_mut_apply refuses one; callers
    // must filter it beforehand.
    CHECK(isfinite(x), "g3_node_pos_mutation: x not finite");
    CHECK(isfinite(y), "g3_node_pos_mutation: y not finite");
    CHECK(item && blob, "g3_node_pos_mutation: item NULL");
    NetWb wb;
    net_wb_init(&wb, blob, blob_cap);
    net_wb_f32(&wb, x);
    net_wb_f32(&wb, y);
    CHECK(wb.ok, "g3_node_pos_mutation: field blob overflow");
    mm__item(item, NET_KIND_NODE_POS, NET_MUT_OP_UPSERT, "node_pos", blob, wb.pos);
    return 1;
}

// Sends the position the record holds, so the new one must be stored in the map before the call.
void broadcast_node_pos_if_host(G3Context* ctx, uint32_t leave_out, const char* map_id)
{
    CHECK(ctx, "broadcast_node_pos_if_host: context NULL");
    CHECK(map_id, "broadcast_node_pos_if_host: map_id NULL");
    if (net_role() != NET_ROLE_HOST) return;
    Map* m = mm__host_map(ctx, map_id);
    if (!m) return;
    uint8_t blob[NODE_POS_BLOB_BYTES];
    NetMutItem item;
    g3_node_pos_mutation(m->node_pos_x, m->node_pos_y, &item, blob, sizeof blob);
    mm__broadcast(leave_out, map_id, &item, 1);
}

// A null workspace id is allowed and asks for nothing. The reload is requested just on the host
// and just when that workspace is the one shown.
void node_pos_request_graph_reload(G3Context* ctx, const char* ws_id)
{
    CHECK(ctx, "node_pos_request_graph_reload: ctx NULL");
    if (net_role() == NET_ROLE_HOST && ws_id && map_id_equal(ctx->current_workspace_id, ws_id))
        ctx->reload_graph_requested = 1;
}

bool node_pos_mut_apply(uint8_t is_client, const char* scope_id, uint8_t op, const char* entity_id, NetRb* rb)
{
    CHECK(scope_id, "node_pos_mut_apply: scope_id NULL");
    CHECK(entity_id, "node_pos_mut_apply: entity_id NULL");
    CHECK(rb, "node_pos_mut_apply: rb NULL");
    if (op != NET_MUT_OP_UPSERT || strcmp(entity_id, "node_pos") != 0) return false;
    float x = 0, y = 0;
    net_rb_f32(rb, &x);
    net_rb_f32(rb, &y);
    // Both numbers are tested before either is stored, so a bad y does not leave the map with a
    // new x alone.
    if (!rb->ok || !isfinite(x) || !isfinite(y)) return false;
    G3Context* ctx = g3_context();
    if (!is_client) {
        Uuid ws_id;
        Map* m = host_find_map_by_id_str(ctx, scope_id, ws_id);
        if (!m) return false;
        m->node_pos_x = x;
        m->node_pos_y = y;
        m->dirty = 1;
        node_pos_request_graph_reload(ctx, ws_id);
        return true;
    }
    Map* m = find_mirror_map_by_id_str(ctx, scope_id);
    if (m) {
        m->node_pos_x = x;
        m->node_pos_y = y;
    }
    mm__reload_graph_if_viewing_host(ctx);
    return true;
}

void node_pos_mut_commit(const char* scope_id, uint32_t sender)
{
    CHECK(scope_id, "node_pos_mut_commit: scope_id NULL");
    (void)sender;
    G3Context* ctx = g3_context();
    Uuid ws_id;
    // The apply keeps no workspace id, so it is found again here; a map that has gone since is
    // passed over.
    if (!host_find_map_by_id_str(ctx, scope_id, ws_id)) return;
    // Nobody is left out: what the host changed in the map since its last save reaches the
    // sender too, so every peer holds what the database holds.
    save_map(ctx, ws_id, scope_id, 0);
}

// ---- The host's state of a refused item -------------------------------------------------------

bool map_gone_state(const char* map_id, NetMutItem* out)
{
    // Answers for a map the host does not have with a delete, so that the sender drops it from its
    // mirror. An id that is not valid gives no answer, since map_mut_apply would skip such an item
    // anyway.
    CHECK(map_id && out, "map_gone_state: argument NULL");
    if (!uuid_is_valid(map_id)) return false;
    mm__item(out, NET_KIND_MAP, NET_MUT_OP_DELETE, map_id, nullptr, 0);
    return true;
}

namespace {

// Kind 15 (scope: the workspace): the map's fields under the workspace that holds it.
bool mm__map_state(const char*, uint8_t, const char* entity_id, NetRb*, NetMutItem* out, uint8_t* blob,
                   uint32_t blob_cap, char out_scope[NET_MUTATION_IN_ID_CAP])
{
    Uuid ws_id;
    const Map* m = host_find_map_by_id_str(g3_context(), entity_id, ws_id);
    if (!m) return map_gone_state(entity_id, out);
    if (blob_cap < MAP_MUT_BLOB_MAX) return false;
    static MapMutFields f;
    map_mut_fields_from_map(m, &f);
    map_mutation_from_fields(m->id, &f, out, blob, blob_cap);
    // The answer names the workspace where the map was found, because the host looks an id up in
    // all its workspaces and the sender may have named another. For a map that is gone, out_scope
    // is not written.
    snprintf(out_scope, NET_MUTATION_IN_ID_CAP, "%s", ws_id);
    return true;
}

// Kinds 11, 10 and 8 (scope: the map): the card's position, the style or the display columns,
// as the map holds them.
bool mm__map_part_state(uint8_t kind, const char* map_id, NetMutItem* out, uint8_t* blob, uint32_t blob_cap)
{
    const Map* m = mm__host_map(g3_context(), map_id);
    if (!m) return map_gone_state(map_id, out);
    // The position is held to the style's blob size although it needs just two floats, so a caller
    // must offer at least that much for either kind.
    if (blob_cap < (kind == NET_KIND_DISPLAY_COLUMNS ? DISPLAY_COLUMNS_BLOB_CAP : MAP_STYLE_BLOB_BYTES)) return false;
    if (kind == NET_KIND_NODE_POS)
        g3_node_pos_mutation(m->node_pos_x, m->node_pos_y, out, blob, blob_cap);
    else if (kind == NET_KIND_DISPLAY_COLUMNS)
        g3_display_columns_mutation(m->display_columns, (int32_t)arrlen(m->display_columns), out, blob, blob_cap);
    else
        g3_map_style_mutation(&m->style, m, out, blob, blob_cap);
    return true;
}
// This wrapper and the next two differ in the kind they pass on. The refused blob is ignored,
// since the answer is read from the host's record.
bool mm__columns_state(const char* scope_id, uint8_t, const char*, NetRb*, NetMutItem* out, uint8_t* blob,
                       uint32_t blob_cap, char*)
{
    return mm__map_part_state(NET_KIND_DISPLAY_COLUMNS, scope_id, out, blob, blob_cap);
}
bool mm__node_pos_state(const char* scope_id, uint8_t, const char*, NetRb*, NetMutItem* out, uint8_t* blob,
                        uint32_t blob_cap, char*)
{
    return mm__map_part_state(NET_KIND_NODE_POS, scope_id, out, blob, blob_cap);
}
bool mm__style_state(const char* scope_id, uint8_t, const char*, NetRb*, NetMutItem* out, uint8_t* blob,
                     uint32_t blob_cap, char*)
{
    return mm__map_part_state(NET_KIND_MAP_STYLE, scope_id, out, blob, blob_cap);
}

// Kind 18 (scope: the map, entity: the slot's digit): the slot as the map holds it, collapsed or
// expanded.
bool mm__slot_collapse_state(const char* scope_id, uint8_t, const char* entity_id, NetRb*, NetMutItem* out,
                             uint8_t* blob, uint32_t blob_cap, char*)
{
    // The digit is checked before it serves as an index into the slot arrays below. The buffer
    // must have full size even for an expanded slot, whose answer has no blob.
    if (!(entity_id[0] >= '0' && entity_id[0] <= '3' && entity_id[1] == 0) || blob_cap < SLOT_COLLAPSE_BLOB_CAP)
        return false;
    const Map* m = mm__host_map(g3_context(), scope_id);
    if (!m) return map_gone_state(scope_id, out);
    uint8_t slot = (uint8_t)(entity_id[0] - '0');
    const char* ptrs[MAP_SLOT_MEMBERS_MAX];
    int32_t count = (int32_t)arrlen(m->slot_members[slot]);
    if (count > MAP_SLOT_MEMBERS_MAX) count = MAP_SLOT_MEMBERS_MAX;
    for (int32_t i = 0; i < count; i++) ptrs[i] = m->slot_members[slot][i];
    // The slot's bit decides the answer: set, it gives an upsert with anchor and members; clear, a
    // delete in which the pointers gathered above go unused.
    g3_slot_collapse_mutation(slot, (m->collapsed_slots & (1u << slot)) != 0, m->anchor_x[slot], m->anchor_y[slot],
                              ptrs, count, out, blob, blob_cap);
    return true;
}

}  // namespace

// ---- Registration ---------------------------------------------------------------------------

void maps_map_mut_register_kinds(void)
{
    // The tables are static because their addresses are handed to the registry. Each gives the
    // apply, the commit and the state answer; the map, connection and slot kinds have no commit,
    // as their applies save the host's records themselves.
    static const NetEntityOps map_ops = {"map", map_mut_apply, nullptr, nullptr, mm__map_state};
    static const NetEntityOps columns_ops = {"display_columns", display_columns_mut_apply, display_columns_mut_commit,
                                             nullptr, mm__columns_state};
    static const NetEntityOps style_ops = {"map_style", map_style_mut_apply, map_style_mut_commit, nullptr,
                                           mm__style_state};
    static const NetEntityOps node_ops = {"node_pos", node_pos_mut_apply, node_pos_mut_commit, nullptr,
                                          mm__node_pos_state};
    static const NetEntityOps connection_ops = {"connection", connection_mut_apply, nullptr, nullptr,
                                                connection_mut_state};
    static const NetEntityOps collapse_ops = {"slot_collapse", slot_collapse_mut_apply, nullptr, nullptr,
                                              mm__slot_collapse_state};
    net_entity_register_kind(NET_KIND_MAP, &map_ops);
    net_entity_register_kind(NET_KIND_DISPLAY_COLUMNS, &columns_ops);
    net_entity_register_kind(NET_KIND_MAP_STYLE, &style_ops);
    net_entity_register_kind(NET_KIND_NODE_POS, &node_ops);
    net_entity_register_kind(NET_KIND_CONNECTION, &connection_ops);
    net_entity_register_kind(NET_KIND_SLOT_COLLAPSE, &collapse_ops);
}
