/*
 * Turns a view's sort, filters, label ownership and staged deletions into the records that
 * database requests carry. One shared template builds the common part of both heading-position
 * requests from the smaller converters here; it clears the record first, so the two public
 * functions add their own fields after it. Lists that go into fixed arrays are cut to the array's
 * size, and a data-file id that does not parse becomes zero bytes. Texts are mostly borrowed from
 * the input, while staged deletions are copied into the caller's arena. The only state kept
 * between calls is what has already been reported on stderr.
 */
#include "states/db_bridge.h"

#include "platform/os/os_crash.h"
#include "queries/db_query_label_states.h"
#include "storage/qel_db.h"
#include "core/arena.h"
#include "maps/label_pending.h"
#include "maps/map_props.h"
#include "maps/maps.h"
#include "queries/db_query_labels.h"
#include "shell/g3.h"

#include <stb/stb_ds.h>

#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(db_bridge, "app/src/states/db_bridge.cpp")

#define CHECK(cond, msg) OS_CHECK(db_bridge_fatal, cond, msg)

// The last unorderable Group sort that was reported, so a view that keeps one does not print a
// line for every request of every frame.
static struct {
    // Fingerprint of that sort, 0 until the first report. There is one slot, so two bad sorts
    // taking turns are each reported again.
    uint64_t warned_group_sort;
} s_db_bridge;

// ---- Helpers ------------------------------------------------------------------------------

static uint64_t db_bridge__fnv(uint64_t h, const void* data, size_t n)
{
    const uint8_t* p = (const uint8_t*)data;
    // FNV-1a: xor the byte in, then multiply. Passing the previous result as h chains several
    // fields into one hash.
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

static uint64_t db_bridge__sort_fingerprint(const SortSpec* s)
{
    uint64_t h = 0xcbf29ce484222325ull;
    h = db_bridge__fnv(h, &s->sort_type, sizeof s->sort_type);
    h = db_bridge__fnv(h, &s->label_sort_type, sizeof s->label_sort_type);
    // Texts are hashed up to their terminator, so leftover bytes behind it do not make an equal
    // sort look new. State ids are left out: sorts that differ only in those share a fingerprint
    // and one report.
    h = db_bridge__fnv(h, s->heading_id, strnlen(s->heading_id, sizeof s->heading_id));
    h = db_bridge__fnv(h, s->attribute.buffer, strnlen(s->attribute.buffer, TEXT_SIZE));
    h = db_bridge__fnv(h, &s->state_count, sizeof s->state_count);
    return h | 1;  // never 0, which stands for "nothing reported yet"
}

static int32_t db_bridge__clamp(int64_t count, int32_t cap)
{
    // The comparison is made in 64 bits before narrowing, so a huge count cannot wrap. With a cap
    // of 64, a count of 70 gives 64 and -3 gives 0.
    if (count < 0) return 0;
    return count > cap ? cap : (int32_t)count;
}

// The 16 bytes of a data-file id; zero bytes when the text is not an id.
static void db_bridge__file_id(const char* id, uint8_t out[16])
{
    // A NULL id never reaches the parser, and the memset also wipes anything a failed parse may
    // have written.
    if (!id || db_uuid_from_str(id, out) != 0) memset(out, 0, 16);
}

// ---- Sort ---------------------------------------------------------------------------------

DbSortSpec bridge_sort(Db* db, const SortSpec* sort)
{
    CHECK(sort, "bridge_sort: s is NULL");
    DbSortSpec out = {};
    if (sort->sort_type == MAP_SORT_TYPE_COLUMN_VALUE && (sort->state_count != 0 || !sort->attribute.buffer[0])) {
        // A stored map or a peer's view can hold such a sort; the database cannot group by it,
        // so the axis shows in label order rather than the request being refused.
        uint64_t fp = db_bridge__sort_fingerprint(sort);
        if (fp != s_db_bridge.warned_group_sort) {
            s_db_bridge.warned_group_sort = fp;
            fprintf(stderr, "bridge_sort: group sort %s; the axis is shown unsorted\n",
                    sort->state_count != 0 ? "carries states" : "names no column");
        }
        return out;
    }
    out.ascending = 0;
    out.sort_type = sort->sort_type;
    out.attribute = sort->attribute.buffer;
    if (sort->sort_type == MAP_SORT_TYPE_STATE) {
        CHECK(db, "bridge_sort: state sort without a database");
        out.state_count = db_bridge__clamp(sort->state_count, DB_SORT_STATES_MAX);
        // The ids are copied into the record, unlike the attribute, which stays a pointer into the
        // sort. Ids past the cap are dropped from the end, so the leading ones keep their order.
        for (int32_t i = 0; i < out.state_count; i++) out.state_ids[i] = sort->state_ids[i];
        out.state_assign_generation = db_label_state_generation(db);
    }
    return out;
}

// ---- Range filters ------------------------------------------------------------------------

int32_t bridge_view_range_filters(const HostViewState* view, DbRangeFilter* out)
{
    CHECK(view, "bridge_view_range_filters: view NULL");
    CHECK(out, "bridge_view_range_filters: out NULL");
    const HostViewTimeline* tl = &view->timeline;
    if (tl->active) {
        CHECK(tl->column && tl->column[0], "bridge_view_range_filters: armed override missing column");
        CHECK(tl->value_from && tl->value_from[0], "bridge_view_range_filters: armed override missing value_from");
        CHECK(tl->value_to && tl->value_to[0], "bridge_view_range_filters: armed override missing value_to");
    }
    // The timeline is the range the user is scrubbing right now: with a full request it takes
    // the place of the view's last filter rather than being the one left out.
    int32_t room = DB_RANGE_FILTERS_MAX - (tl->active ? 1 : 0);
    // A NULL list counts as empty whatever its count says. With 16 slots, 20 view filters and an
    // armed timeline, room and n are both 15 and the timeline goes into out[15].
    int32_t n = view->range_filters ? db_bridge__clamp(view->range_filter_count, room) : 0;
    for (int32_t i = 0; i < n; i++) {
        const MapRangeFilter* f = &view->range_filters[i];
        DbRangeFilter* r = &out[i];
        *r = {};
        db_bridge__file_id(f->asset_id, r->file_id);
        r->column = f->name.buffer;
        r->min_value = f->min_value.buffer;
        r->max_value = f->max_value.buffer;
        r->column_type = f->column_type;
        r->inactive = 0;
    }
    if (tl->active) {
        DbRangeFilter* r = &out[n++];
        *r = {};
        db_bridge__file_id(tl->asset_id, r->file_id);
        r->column = tl->column;
        r->min_value = tl->value_from;
        r->max_value = tl->value_to;
        r->column_type = tl->column_type;
        r->inactive = 1;
    }
    return n;
}

// ---- Value filters ------------------------------------------------------------------------

int32_t bridge_view_value_filters(const HostViewState* view, DbFilter* out)
{
    CHECK(view, "bridge_view_value_filters: view NULL");
    CHECK(out, "bridge_view_value_filters: out NULL");
    // As with the ranges, a NULL list gives no filters even when its count is above zero.
    int32_t n = view->value_filters ? db_bridge__clamp(view->value_filter_count, DB_FILTERS_MAX) : 0;
    for (int32_t i = 0; i < n; i++) {
        const MapFilter* f = &view->value_filters[i];
        db_bridge__file_id(f->asset_id, out[i].file_id);
        out[i].column = f->name.buffer;
        out[i].value = f->value.buffer;
    }
    return n;
}

// ---- State filter -------------------------------------------------------------------------

DbStateFilterSpec bridge_state_filter(Db* db, const HostViewState* view)
{
    CHECK(view, "bridge_state_filter: view NULL");
    const HostViewStateFilter* f = &view->state_filter;
    DbStateFilterSpec out = {};
    int32_t n = f->ids ? db_bridge__clamp(f->count, SQL_MAX_STATE_IDS) : 0;
    // The apply flags are dropped here too, so views that differ only in the flags of an empty
    // filter give the same request.
    if (n == 0 && !f->include_other) return out;
    for (int32_t i = 0; i < n; i++) out.state_ids[i] = f->ids[i];
    out.count = n;
    out.include_other = f->include_other ? 1 : 0;
    out.apply_rows = f->apply_rows ? 1 : 0;
    out.apply_cols = f->apply_cols ? 1 : 0;
    out.active = 1;
    // A filter that applies to neither axis keeps generation 0, so label-state writes do not alter
    // its request.
    if ((out.apply_rows || out.apply_cols) && db) out.label_state_generation = db_label_state_generation(db);
    return out;
}

// ---- Staged deletions and label ownership ---------------------------------------------------

void bridge_pending_delete_axis(Arena* arena, const char* map_id, int32_t wire_axis, const char* const** out,
                                int32_t* out_count)
{
    *out = nullptr;
    *out_count = 0;
    // The outputs already say "none", so each early return leaves the caller a valid empty list.
    // Deletions staged for another map must not hide labels of this one.
    if (map_label_pending_active_for(map_id) <= 0) return;
    int32_t n = map_label_pending_delete_count(wire_axis);
    if (n > BRIDGE_PENDING_DELETES_MAX) n = BRIDGE_PENDING_DELETES_MAX;
    if (n <= 0) return;
    // The pointer array and the texts come from the same arena and so live equally long. Copying
    // keeps the request independent of later changes to the staged edits.
    const char** list = (const char**)arena_alloc(arena, sizeof(char*) * (size_t)n);
    for (int32_t i = 0; i < n; i++) {
        const char* v = map_label_pending_delete_value(wire_axis, i);
        size_t len = strlen(v);
        char* copy = (char*)arena_alloc(arena, len + 1);
        memcpy(copy, v, len + 1);
        list[i] = copy;
    }
    *out = list;
    *out_count = n;
}

void bridge_ownership(const LabelOwnership* own, DbOwnershipSpec* out)
{
    memset(out, 0, sizeof *out);
    // arrlen gives 0 for a NULL stb_ds array, so a list that was never filled counts as empty.
    int64_t nr = arrlen(own->ranges), ni = arrlen(own->idx_values), nh = arrlen(own->hash_values);
    if (nr == 0 && ni == 0 && nh == 0) return;
    // Decided from the raw lists, before any entry is dropped. An axis whose only range is out of
    // order is therefore still enabled, with zero ranges, which differs from an axis without
    // ownership.
    out->enabled = 1;
    int64_t skipped = 0;
    for (int64_t i = 0; i < nr; i++) {
        const LabelRange* r = &own->ranges[i];
        // The count test also guards the array write below. A range 5 to 5 is kept, while 7 to 3
        // and -1 to 4 are skipped; a skipped range takes no slot, so later good ones move up.
        if (out->index_ranges_count == SQL_MAX_OWNERSHIP_RANGES || r->range_start < 0 || r->range_end < r->range_start) {
            skipped++;
            continue;
        }
        DbIndexRange* d = &out->index_ranges[out->index_ranges_count++];
        // Both ends are held to the same limit, so start stays at or below end: 10 to
        // 5,000,000,000 becomes 10 to 2,147,483,647.
        d->start = r->range_start > INT32_MAX ? INT32_MAX : (int32_t)r->range_start;
        d->end = r->range_end > INT32_MAX ? INT32_MAX : (int32_t)r->range_end;
    }
    static bool warned_ranges = false, warned_indexes = false;  // every window asks again: one line each
    if (skipped > 0 && !warned_ranges)
        fprintf(stderr, "WARN: %lld label range(s) of an axis left out (out of order or past %d)\n",
                (long long)skipped, SQL_MAX_OWNERSHIP_RANGES);
    warned_ranges = warned_ranges || skipped > 0;
    // Negative indexes select nothing; the database refuses them, so they stay behind.
    out->individual_indices = own->idx_values;
    out->individual_indices_count = (int32_t)(ni > INT32_MAX ? INT32_MAX : ni);
    for (int32_t i = 0; i < out->individual_indices_count; i++) {
        if (own->idx_values[i] >= 0) continue;
        // The list is borrowed, so only a leading part of it can be passed on. For 4, 9, -1, 12
        // the count becomes 2, and 12 is left out along with the negative index.
        out->individual_indices_count = i;
        if (!warned_indexes) fprintf(stderr, "WARN: an axis's label indexes stop at a negative one\n");
        warned_indexes = true;
        break;
    }
    out->explicit_hashes = own->hash_values;
    out->explicit_hashes_count = (int32_t)(nh > INT32_MAX ? INT32_MAX : nh);
}

// ---- Heading-position requests --------------------------------------------------------------

template <typename Req>
static void db_bridge__heading_req(Req* r, G3Context* ctx, const Map* m, const MapAxisConfig* cfg,
                                   const HostViewState* view, const SortSpec* sort, int axis_index)
{
    // Written as a template because both request types have these fields under the same names; a
    // field used here must exist in both.
    CHECK(r && ctx && cfg && view && sort, "bridge_heading_req: argument NULL");
    CHECK(axis_index == 0 || axis_index == 1, "bridge_heading_req: axis out of range");
    // A plain byte clear, so a request type must stay a plain record without owning members.
    memset(r, 0, sizeof *r);
    r->user_id = ctx->local_user_id;
    if (db_uuid_from_str(cfg->row_asset_id, r->row_asset_id) != 0) memset(r->row_asset_id, 0, 16);
    if (db_uuid_from_str(cfg->col_asset_id, r->col_asset_id) != 0) memset(r->col_asset_id, 0, 16);
    r->row_name = cfg->row_name.buffer;
    r->col_name = cfg->col_name.buffer;
    r->row_common_key = cfg->row_common_key.buffer;
    r->col_common_key = cfg->col_common_key.buffer;
    r->authored_axis = cfg->authored_axis;
    // This call and the next write straight into the request's own arrays, which must have room
    // for DB_FILTERS_MAX and DB_RANGE_FILTERS_MAX entries.
    r->filter_count = bridge_view_value_filters(view, r->filters);
    r->range_filter_count = bridge_view_range_filters(view, r->range_filters);
    // A State sort is fatal here when the context has no database, while the state filter below
    // accepts that.
    r->sort = bridge_sort(ctx->db, sort);
    r->axis = (uint8_t)axis_index;
    // Without a map the ownership keeps its cleared state, which reads as not enabled.
    if (m) bridge_ownership(axis_index == 0 ? &m->row_ownership : &m->col_ownership, &r->ownership);
    r->state_filter = bridge_state_filter(ctx->db, view);
    // Slot 0 is rows and slot 1 columns whichever axis is being sorted; these two are not swapped
    // with axis_index.
    r->show_non_matching[0] = view->show_non_matching_rows;
    r->show_non_matching[1] = view->show_non_matching_cols;
}

// Holds the value at the nearest limit where a plain cast would wrap: 3,000,000,000 becomes
// 2,147,483,647 and not -1,294,967,296.
static int32_t db_bridge__band_value(int64_t v) { return (int32_t)(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v); }

void bridge_pareto_req(G3Context* ctx, const Map* map, const MapAxisConfig* cfg, const HostViewState* view,
                       const SortSpec* sort, int axis_index, DbParetoReq* out)
{
    db_bridge__heading_req(out, ctx, map, cfg, view, sort, axis_index);
    // The three bands are read whatever the sort's type is, so they must hold defined values for
    // every sort passed in.
    out->p1 = db_bridge__band_value(sort->bands[0].value);
    out->p2 = db_bridge__band_value(sort->bands[1].value);
    out->p3 = db_bridge__band_value(sort->bands[2].value);
}

void bridge_heading_positions_req(G3Context* ctx, const Map* map, const MapAxisConfig* cfg, const HostViewState* view,
                                  const SortSpec* sort, int axis_index, DbHeadingPositionsReq* out)
{
    db_bridge__heading_req(out, ctx, map, cfg, view, sort, axis_index);
    // The choice is the reverse of the one in the shared part. For rows (0), the row ownership is
    // already in the request and the column ownership is added here.
    if (map) bridge_ownership(axis_index == 0 ? &map->col_ownership : &map->row_ownership, &out->other_ownership);
}
