/*
 * Edits map records in memory and copies the current view from the context into them. The property
 * setters share one path: props__find looks the map up, the value is written, `dirty` is set, and
 * a missing map gives false. The save_current_* functions go through props__get instead, where a
 * missing map is fatal, and they do not set `dirty` themselves. Renames, style and display columns
 * also reach peers, depending on net_role(). The record and the context each own their stb_ds
 * arrays, so a copy frees the record's old array and then refills it element by element.
 */
#include "maps/map_props.h"

#include "model/ports_axes.h"
#include "model/wire.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"

#include <stb/stb_ds.h>
#include <string.h>

OS_FATAL_MODULE(map_props, "app/src/maps/map_props.cpp")

#define CHECK(cond, msg) OS_CHECK(map_props_fatal, cond, msg)

namespace {

// The tolerant lookup: a NULL id, a "none" workspace or an unknown map all give NULL, which the
// callers turn into false or into default values.
Map* props__find(G3Context* ctx, const char* ws_id, const char* map_id)
{
    if (!ws_id || !map_id || uuid_is_none(ws_id)) return nullptr;
    return find_map(ctx, ws_id, map_id);
}

// The strict lookup for the view copies. `missing` is the fatal message, so each caller passes
// text that names itself. A NULL id or a "none" workspace ends in the same fatal check as an
// unknown map.
Map* props__get(G3Context* ctx, const char* ws_id, const char* map_id, const char* missing)
{
    Map* m = ws_id && map_id && !uuid_is_none(ws_id) ? get_map(ctx, ws_id, map_id) : nullptr;
    CHECK(m, missing);
    return m;
}

// `off` is the byte offset of the field inside Map and must come from offsetof on a Text member:
// the cast hides the field's type, so the compiler cannot catch an offset to something else.
// `dirty` is set even when the new text equals the old one.
bool props__set_text(G3Context* ctx, const char* ws_id, const char* map_id, const Text* v, size_t off)
{
    Map* m = props__find(ctx, ws_id, map_id);
    if (!m) return false;
    text_set((Text*)((char*)m + off), v);
    m->dirty = 1;
    return true;
}

// Same scheme as props__set_text, but `off` must name an id field, because uuid_set writes id text
// at that address.
bool props__set_uuid(G3Context* ctx, const char* ws_id, const char* map_id, const char* v, size_t off)
{
    Map* m = props__find(ctx, ws_id, map_id);
    if (!m) return false;
    uuid_set((char*)m + off, v);
    m->dirty = 1;
    return true;
}

// Compares the map id alone; the workspace plays no part.
bool props__is_open(G3Context* ctx, const Map* m) { return map_id_equal(m->id, ctx->current_map_id); }

}  // namespace

bool set_map_name_local(G3Context* ctx, const char* ws_id, const char* map_id, const Text* name)
{
    CHECK(ctx, "set_map_name_local: context is NULL");
    CHECK(map_id, "set_map_name_local: map_id is NULL");
    return props__set_text(ctx, ws_id, map_id, name, offsetof(Map, name));
}

bool set_map_name(G3Context* ctx, const char* ws_id, const char* map_id, const Text* name)
{
    CHECK(ctx, "set_map_name: context is NULL");
    CHECK(map_id, "set_map_name: map_id is NULL");
    // A participant renames its mirror record and asks the host; a host tells every participant.
    if (net_role() == NET_ROLE_CLIENT) return net_map_client_rename(map_id, name);
    // The local rename comes before the broadcast, so the record handed to
    // net_map_broadcast_upsert already carries the new name. An unknown map stops here and nothing
    // is announced.
    if (!set_map_name_local(ctx, ws_id, map_id, name)) return false;
    if (net_role() == NET_ROLE_HOST) {
        // set_map_name_local returns only a bool, so the record is looked up a second time. It was
        // found a moment ago, which is why a miss here is fatal and not a false result.
        Map* m = find_map(ctx, ws_id, map_id);
        CHECK(m, "set_map_name: renamed map vanished");
        net_map_broadcast_upsert(0, ws_id, m);
    }
    return true;
}

// This setter and the five after it only choose a field by offset. Unlike set_map_name they have
// no network step: the change stays in the local record.
bool set_map_row_name(G3Context* ctx, const char* w, const char* m, const Text* v)
{
    return props__set_text(ctx, w, m, v, offsetof(Map, row_name));
}
bool set_map_col_name(G3Context* ctx, const char* w, const char* m, const Text* v)
{
    return props__set_text(ctx, w, m, v, offsetof(Map, col_name));
}
bool set_map_row_common_key(G3Context* ctx, const char* w, const char* m, const Text* v)
{
    return props__set_text(ctx, w, m, v, offsetof(Map, row_common_key));
}
bool set_map_col_common_key(G3Context* ctx, const char* w, const char* m, const Text* v)
{
    return props__set_text(ctx, w, m, v, offsetof(Map, col_common_key));
}
bool set_map_row_asset_id(G3Context* ctx, const char* w, const char* m, const char* v)
{
    return props__set_uuid(ctx, w, m, v, offsetof(Map, row_asset_id));
}
bool set_map_col_asset_id(G3Context* ctx, const char* w, const char* m, const char* v)
{
    return props__set_uuid(ctx, w, m, v, offsetof(Map, col_asset_id));
}

// A connection's identity is its target map plus both slots. Two links to the same target with
// slots 0 to 1 and 1 to 0 are therefore different connections and can be held side by side.
static bool props__conn_equal(const MapConnection* a, const char* target, uint8_t from, uint8_t to)
{
    return map_id_equal(a->target_map_id, target) && a->from_slot == from && a->to_slot == to;
}

bool add_map_connection(G3Context* ctx, const char* ws_id, const char* map_id, const MapConnection* c)
{
    CHECK(ctx, "add_map_connection: context is NULL");
    CHECK(c, "add_map_connection: connection is NULL");
    Map* m = props__find(ctx, ws_id, map_id);
    if (!m) return false;
    for (int64_t i = 0; i < arrlen(m->connections); i++) {
        // A duplicate counts as success, but the held entry stays as it is and `dirty` is not
        // touched.
        if (props__conn_equal(&m->connections[i], c->target_map_id, c->from_slot, c->to_slot)) return true;
    }
    arrput(m->connections, *c);
    m->dirty = 1;
    return true;
}

bool delete_map_connection(G3Context* ctx, const char* ws_id, const char* map_id, const char* target_map_id,
                           uint8_t from_slot, uint8_t to_slot)
{
    CHECK(ctx, "delete_map_connection: context is NULL");
    Map* m = props__find(ctx, ws_id, map_id);
    if (!m) return false;
    for (int64_t i = 0; i < arrlen(m->connections); i++) {
        if (props__conn_equal(&m->connections[i], target_map_id, from_slot, to_slot)) {
            // arrdel moves the later entries down by one, so index i now names the next
            // connection. Returning at once avoids continuing the loop with a shifted index.
            arrdel(m->connections, i);
            m->dirty = 1;
            return true;
        }
    }
    return false;
}

// Shared body of the row and column variants; `rows` picks both the target array and the fatal
// message. Headings are appended without a duplicate check, so adding the same one twice stores it
// twice.
static bool props__add_heading(G3Context* ctx, const char* w, const char* id, const Heading* h, bool rows)
{
    CHECK(ctx && h, rows ? "add_map_row_heading: context is NULL" : "add_map_col_heading: context is NULL");
    CHECK(h->idx >= 0, rows ? "add_map_row_heading: heading index negative" : "add_map_col_heading: heading index negative");
    Map* m = props__find(ctx, w, id);
    if (!m) return false;
    // arrput may move the array and assign the new pointer back to its argument. This works with a
    // conditional because in C++ a choice between two lvalues of one type is itself an lvalue, so
    // the chosen Map field gets the new pointer.
    arrput(rows ? m->row_headings : m->col_headings, *h);
    m->dirty = 1;
    return true;
}
bool add_map_row_heading(G3Context* ctx, const char* w, const char* m, const Heading* h)
{
    return props__add_heading(ctx, w, m, h, true);
}
bool add_map_col_heading(G3Context* ctx, const char* w, const char* m, const Heading* h)
{
    return props__add_heading(ctx, w, m, h, false);
}

static bool props__add_shift(G3Context* ctx, const char* w, const char* id, const LabelShift* s, bool rows)
{
    CHECK(ctx, rows ? "add_map_row_label_shift: context is NULL" : "add_map_col_label_shift: context is NULL");
    // A shift must carry an italic mark or an order. The check runs before the lookup, so an empty
    // shift is fatal even when the map does not exist.
    CHECK(s && (s->italic || s->has_order), rows ? "add_map_row_label_shift: empty shift" : "add_map_col_label_shift: empty shift");
    Map* m = props__find(ctx, w, id);
    if (!m) return false;
    arrput(rows ? m->row_label_shifts : m->col_label_shifts, *s);
    m->dirty = 1;
    return true;
}
bool add_map_row_label_shift(G3Context* ctx, const char* w, const char* m, const LabelShift* s)
{
    return props__add_shift(ctx, w, m, s, true);
}
bool add_map_col_label_shift(G3Context* ctx, const char* w, const char* m, const LabelShift* s)
{
    return props__add_shift(ctx, w, m, s, false);
}

static bool props__clear_shifts(G3Context* ctx, const char* w, const char* id, bool rows)
{
    CHECK(ctx, rows ? "clear_map_row_label_shifts: context is NULL" : "clear_map_col_label_shifts: context is NULL");
    Map* m = props__find(ctx, w, id);
    if (!m) return false;
    // arrfree also sets the field to NULL, which stb_ds reads as an empty array, so a later
    // add_map_row_label_shift or add_map_col_label_shift starts a new list.
    if (rows) arrfree(m->row_label_shifts);
    else arrfree(m->col_label_shifts);
    m->dirty = 1;
    // The cells come back in the new order only when the window is fetched again.
    if (props__is_open(ctx, m) && g_labels_hooks.lazy_cell_buffer_clear) g_labels_hooks.lazy_cell_buffer_clear();
    return true;
}
bool clear_map_row_label_shifts(G3Context* ctx, const char* w, const char* m) { return props__clear_shifts(ctx, w, m, true); }
bool clear_map_col_label_shifts(G3Context* ctx, const char* w, const char* m) { return props__clear_shifts(ctx, w, m, false); }

// ---- Copies of the current view --------------------------------------------------------------

void save_current_sorts(G3Context* ctx, const char* ws_id, const char* map_id)
{
    CHECK(ctx, "save_current_sorts: context is NULL");
    Map* m = props__get(ctx, ws_id, map_id, "save_current_sorts: map not found");
    m->rows_sort = ctx->rows_sort;
    m->cols_sort = ctx->cols_sort;
    // Without this the loop would append to the sorts of the previous save: 2 old and 3 current
    // entries would leave 5.
    arrfree(m->heading_sorts);
    for (int64_t i = 0; i < arrlen(ctx->heading_sorts); i++) arrput(m->heading_sorts, ctx->heading_sorts[i]);
}

void save_current_display_settings(G3Context* ctx, const char* ws_id, const char* map_id)
{
    CHECK(ctx, "save_current_display_settings: context is NULL");
    Map* m = props__get(ctx, ws_id, map_id, "save_current_display_settings: map not found");
    for (int64_t i = 0; i < arrlen(m->display_columns); i++) memset(&m->display_columns[i].column_name, 0, sizeof(Text));
    arrfree(m->display_columns);
    for (int64_t i = 0; i < arrlen(ctx->display_columns); i++) {
        DisplayColumn c = ctx->display_columns[i];
        text_set(&c.column_name, &ctx->display_columns[i].column_name);
        arrput(m->display_columns, c);
    }
    // Only a host announces the columns from here. A participant's columns travel in its save
    // batch, staged by map_save__participant_save.
    if (net_role() != NET_ROLE_HOST) return;
    // One static buffer can serve every call because this code runs on the UI thread only and the
    // network layer copies the items before a send returns.
    static uint8_t blob[DISPLAY_COLUMNS_BLOB_CAP];
    NetMutItem item;
    g3_display_columns_mutation(m->display_columns, (int32_t)arrlen(m->display_columns), &item, blob, sizeof blob);
    if (g_net_hooks.host_broadcast_mutations) g_net_hooks.host_broadcast_mutations(0, m->id, 0, &item, 1);
    if (g_net_hooks.host_invalidate_map) g_net_hooks.host_invalidate_map(m->id, 0);
}

void save_current_filters(G3Context* ctx, const char* ws_id, const char* map_id)
{
    CHECK(ctx, "save_current_filters: context is NULL");
    Map* m = props__get(ctx, ws_id, map_id, "save_current_filters: map not found");
    arrfree(m->filters);
    for (int64_t i = 0; i < arrlen(ctx->filters); i++) arrput(m->filters, ctx->filters[i]);
}

void save_current_range_filters(G3Context* ctx, const char* ws_id, const char* map_id)
{
    CHECK(ctx, "save_current_range_filters: context is NULL");
    Map* m = props__get(ctx, ws_id, map_id, "save_current_range_filters: map not found");
    arrfree(m->range_filters);
    for (int64_t i = 0; i < arrlen(ctx->range_filters); i++) arrput(m->range_filters, ctx->range_filters[i]);
}

void save_current_style(G3Context* ctx, const char* ws_id, const char* map_id)
{
    CHECK(ctx, "save_current_style: context is NULL");
    Map* m = props__get(ctx, ws_id, map_id, "save_current_style: map not found");
    // The record takes the style first, since both the participant's message and its mirror update
    // below read it from `m`.
    m->style = ctx->style;
    if (net_role() == NET_ROLE_CLIENT) {
        uint8_t blob[MAP_STYLE_BLOB_BYTES];
        NetMutItem item;
        g3_map_style_mutation(&m->style, m, &item, blob, sizeof blob);
        // Batch 0 keeps this item outside a save batch; the full participant save stages its style
        // under its own batch id.
        if (g_net_hooks.client_send_mutations) g_net_hooks.client_send_mutations(m->id, 0, &item, 1);
        g3_map_style_mirror_replace(m->id, &m->style, m);
        return;
    }
    broadcast_map_style_if_host(ctx, 0, m->id);
}

void save_current_state_filter(G3Context* ctx, const char* ws_id, const char* map_id)
{
    CHECK(ctx, "save_current_state_filter: context is NULL");
    Map* m = props__get(ctx, ws_id, map_id, "save_current_state_filter: map not found");
    // A plain struct assignment would make record and context share one id array, and freeing it
    // through one would leave the other with a dangling pointer. The deep copy gives each its own.
    state_filter_copy(&m->state_filter, &ctx->state_filter);
}

void save_current_filter_options(G3Context* ctx, const char* ws_id, const char* map_id)
{
    Map* m = props__get(ctx, ws_id, map_id, "save_current_filter_options: map not found");
    m->show_non_matching_rows = ctx->show_nonmatching_rows;
    m->show_non_matching_cols = ctx->show_nonmatching_cols;
}

// ---- Data sources ------------------------------------------------------------------------------

void map_axis_config_get(G3Context* ctx, const char* ws_id, const char* map_id, MapAxisConfig* out)
{
    CHECK(ctx && out, "map_axis_config_get: context is NULL");
    // The order matters: the memset would wipe null ids written before it. All defaults are in
    // place before the lookup, so the early return for a missing map still hands back a complete
    // snapshot.
    memset(out, 0, sizeof *out);
    map_id_set_null(out->row_asset_id);
    map_id_set_null(out->col_asset_id);
    map_id_set_null(out->cell_asset_id);
    Map* m = props__find(ctx, ws_id, map_id);
    if (!m) return;
    out->row_name = m->row_name;
    out->col_name = m->col_name;
    memcpy(out->row_asset_id, m->row_asset_id, sizeof(Uuid));
    memcpy(out->col_asset_id, m->col_asset_id, sizeof(Uuid));
    out->row_common_key = m->row_common_key;
    out->col_common_key = m->col_common_key;
    memcpy(out->cell_asset_id, m->cell_asset_id, sizeof(Uuid));
    out->cell_name = m->cell_name;
    out->cell_common_key = m->cell_common_key;
    out->authored_axis = (uint8_t)get_map_authored_axis(m);
}

// An id in either letter case, or the all-zero "none".
static bool props__well_formed_id(const char* id)
{
    Uuid canonical;
    // `canonical` is scratch space; only the success of the parse counts. The second test lets the
    // "none" id through as well.
    return uuid_canonical_from_text(canonical, id) || map_id_is_null(id);
}

bool map_axes_share_source(G3Context* ctx, const char* ws_id, const char* map_id)
{
    CHECK(ctx, "map_axes_share_source: context is NULL");
    Map* m = props__find(ctx, ws_id, map_id);
    if (!m || !props__well_formed_id(m->row_asset_id) || !props__well_formed_id(m->col_asset_id)) return false;
    // 36 is the length of a UUID in text form, so the comparison covers the whole id without its
    // terminator. The ids were checked for form first.
    return memcmp(m->row_asset_id, m->col_asset_id, 36) == 0 && text_equals(&m->row_name, &m->col_name) &&
           m->row_common_key.length > 0;
}

// ---- State filters and the two current-view setters --------------------------------------------

bool has_state_filter(const StateFilter* sf)
{
    CHECK(sf, "has_state_filter: sf is NULL");
    // Both halves are needed. Two state ids with neither axis flag set have no effect, while an
    // empty id list with include_other and apply_cols set does.
    return (arrlen(sf->state_ids) > 0 || sf->include_other) && (sf->apply_rows || sf->apply_cols);
}

bool state_filter_equal(const StateFilter* a, const StateFilter* b)
{
    CHECK(a && b, "has_state_filter: sf is NULL");
    bool ea = has_state_filter(a), eb = has_state_filter(b);
    // Leftover settings do not matter here: a filter with three ids but no axis flag equals an
    // empty one. When just one side has an effect the result is false, because with matching flags
    // the other side must have no ids and the count test below fails.
    if (!ea && !eb) return true;
    if (a->include_other != b->include_other || a->apply_rows != b->apply_rows || a->apply_cols != b->apply_cols)
        return false;
    int64_t n = arrlen(a->state_ids);
    if (n != arrlen(b->state_ids)) return false;
    for (int64_t i = 0; i < n; i++) {
        bool found = false;
        // Order is ignored: {A, B} and {B, A} match, since each id of `a` is searched for in the
        // whole of `b`. The cost grows with the square of the count.
        for (int64_t j = 0; j < n && !found; j++) found = map_id_equal(a->state_ids[i], b->state_ids[j]);
        if (!found) return false;
    }
    return true;
}

void state_filter_copy(StateFilter* dst, const StateFilter* src)
{
    CHECK(dst, "state_filter_copy: dst is NULL");
    // The old list is freed before `src` is read, so `src` must not hold the same id array as
    // `dst`.
    arrfree(dst->state_ids);
    dst->include_other = src ? src->include_other : 0;
    dst->apply_rows = src ? src->apply_rows : 0;
    dst->apply_cols = src ? src->apply_cols : 0;
    if (!src) return;
    for (int64_t i = 0; i < arrlen(src->state_ids); i++) {
        // Uuid is an array type and cannot be assigned, so arrput does not fit. arraddnptr adds
        // one slot and returns its address, which holds only until the next append, as that may
        // move the list.
        Uuid* slot = arraddnptr(dst->state_ids, 1);
        memcpy(*slot, src->state_ids[i], sizeof(Uuid));
    }
}

void set_current_state_filter(const StateFilter* sf)
{
    G3Context* ctx = g3_context();
    if (ctx->state_filter.state_ids != (sf ? sf->state_ids : nullptr)) state_filter_copy(&ctx->state_filter, sf);
    // Counted on every call, also when the filter is the same as before.
    g3_count_view_change(ctx);
}

void set_current_show_non_matching(const uint8_t* pair)
{
    G3Context* ctx = g3_context();
    // `pair` must hold two bytes, rows first: {1, 0} shows non-matching rows and hides
    // non-matching columns.
    ctx->show_nonmatching_rows = pair ? pair[0] : 0;
    ctx->show_nonmatching_cols = pair ? pair[1] : 0;
    g3_count_view_change(ctx);
}
