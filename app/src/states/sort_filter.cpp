/*
 * Sorts the axes of the open map, makes the headings a sort generates, and edits, applies and
 * cleans up the map's filters, including the list of values offered for a filter column. Its state
 * sits in one static struct, s_sf, with per-axis slots at axis - 1. A sort either computes its
 * headings at once or submits a worker job whose completion installs them, provided the map is
 * still open and the axis is still armed. Filter edits change a pending set first; the reload
 * compares it with the view's filters and reopens the map when they differ. The values list is
 * filled from the local database or from a host's answer, which is accepted while the list is
 * loading.
 */
#include "states/sort_filter.h"

#include "axes/headings.h"
#include "axes/labels.h"
#include "model/ports_collab.h"
#include "model/registry.h"
#include "core/arena.h"
#include "model/ports_editors.h"
#include "model/ports_maps.h"
#include "maps/map_labels.h"
#include "maps/map_props.h"
#include "maps/maps_open.h"
#include "model/ports_panels.h"
#include "platform/os/os_crash.h"
#include "queries/db_query_labels.h"
#include "shell/g3.h"
#include "states/db_bridge.h"
#include "states/states.h"
#include "states/view.h"
#include "storage/db_file_records.h"
#include "storage/db_worker_sort_headings.h"
#include "storage/qel_db.h"
#include "toolkit/ui_lib_runtime.h"

#include <stb/stb_ds.h>

#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(sort_filter, "app/src/states/sort_filter.cpp")

#define CHECK(cond, msg) OS_CHECK(sort_filter_fatal, cond, msg)

// A heading-positions request that found the pool busy: asked again on a later frame.
struct SortFilterWanted {
    // Nonzero while a request waits. A newer request for the same axis overwrites kind and sort,
    // so the latest one is the one sent.
    uint8_t wanted;
    int32_t kind;
    SortSpec sort;
};

// What travels with a heading-positions job to its completion (in the job's arena).
struct SortFilterJobCtx {
    SortSpec sort;  // the sort the job was built for
    // Compared with the open map when the job ends; a result for a map that has been left is
    // dropped.
    Uuid map_id;
    // 1 for rows, 2 for columns, as in the sort functions; the per-axis arrays are indexed with
    // axis - 1.
    int32_t axis;
};

// The module's whole state. The sort part counts axes as 1 and 2, while the values list further
// down uses 0 for rows and 1 for columns, so an axis must not be passed from one part to the other
// unchanged.
static struct {
    SortSpec sort_edit;
    uint8_t pending[2];       // generated headings wanted, per axis (index 0 rows)
    // Generated headings restored from the last save but made under other filters, per axis:
    // made again once the axis's first labels give them slots to sit at.
    uint8_t remake_on_first[2];
    // Earliest time, in milliseconds, at which the next sort is accepted; 0 lets the next call
    // through. next_reload_ms does the same for filter reloads.
    double next_sort_ms;
    SortFilterWanted wanted[2];
    // The pending filter set the panels edit.
    MapFilter* filters;  // stb_ds
    MapRangeFilter* ranges;
    StateFilter state_filter;
    uint8_t show_non_matching[2];
    double next_reload_ms;
    // When set, clock_ms replaces the real time, so tests can step through the throttles.
    bool clock_set;
    double clock_ms;
    FvpList fvp;
    FvpTarget target;
    // The column of the host's values answer being received (a participant's list).
    char answer_asset_id[64];
    Text answer_attr;
} s_sf;

static double sf__now_ms(void)
{
    if (s_sf.clock_set) return s_sf.clock_ms;
    return ui_lib_now_seconds() * 1000.0;
}

static void sf__check_axis(int axis, const char* msg) { CHECK(axis == 1 || axis == 2, msg); }

static Map* sf__current_map(G3Context* ctx)
{
    if (uuid_is_none(ctx->current_workspace_id) || uuid_is_none(ctx->current_map_id)) return nullptr;
    return find_map(ctx, ctx->current_workspace_id, ctx->current_map_id);
}

static void sf__status(const char* text)
{
    if (g_net_hooks.status_set) g_net_hooks.status_set(text);
}

static void sf__counts_refresh(void)
{
    if (g_states_hooks.state_counts_refresh) g_states_hooks.state_counts_refresh();
}

// A band counts when it has both a percentage above 0 and a label; a band with just one of them
// makes no heading.
static bool sf__band_enabled(const SortBand* b) { return b->value > 0 && b->label.buffer[0] != 0; }

static bool sf__any_band(const SortSpec* s)
{
    for (int i = 0; i < MAP_SORT_BANDS; i++)
        if (sf__band_enabled(&s->bands[i])) return true;
    return false;
}

// Removes every free-layout position of the open map's cells; true when there were any.
static bool sf__remove_free_positions(G3Context* ctx)
{
    Map* m = sf__current_map(ctx);
    if (!m) return false;
    // Read before the clear, since the caller uses the answer to decide whether to tell the user
    // that positions were lost.
    bool had = arrlen(m->cell_free_positions) > 0;
    if (had) g3_map_clear_cell_free_positions(m);
    return had;
}

// ---- The sort engine ----------------------------------------------------------------------

SortSpec* sort_edit_get(void) { return &s_sf.sort_edit; }

void sort_throttle_clear(void) { s_sf.next_sort_ms = 0; }

bool heading_generate_consume(int axis)
{
    sf__check_axis(axis, "heading_generate_consume: invalid axis");
    // Reads and clears the flag in one step, so one arming leads to at most one set of generated
    // headings, even when two jobs for the axis finish.
    bool was = s_sf.pending[axis - 1] != 0;
    s_sf.pending[axis - 1] = 0;
    return was;
}

// Also installed as the headings_cleared hook, so clearing an axis's headings elsewhere can arm
// their generation too.
void heading_generate_arm(int axis)
{
    sf__check_axis(axis, "heading_generate_arm: invalid axis");
    s_sf.pending[axis - 1] = 1;
}

// Whether the sort has what its type needs: an attribute for Sum, Rank and Group, a state for
// State; Count needs nothing.
static bool sf__sort_complete(const SortSpec* s)
{
    switch (s->sort_type) {
    case SORT_TYPE_SUM:
    case SORT_TYPE_RANK:
    case MAP_SORT_TYPE_COLUMN_VALUE: return s->attribute.buffer[0] != 0;
    case MAP_SORT_TYPE_STATE: return s->state_count > 0;
    case SORT_TYPE_COUNT: return true;
    default: return false;
    }
}

// Whether applying the sort to an axis generates headings.
static bool sf__sort_generates(const SortSpec* s)
{
    // State and Group sorts generate headings whatever their bands hold. Sum and Count do so with
    // at least one enabled band, and Rank does not.
    if (s->sort_type == MAP_SORT_TYPE_STATE || s->sort_type == MAP_SORT_TYPE_COLUMN_VALUE) return true;
    return (s->sort_type == SORT_TYPE_SUM || s->sort_type == SORT_TYPE_COUNT) && sf__any_band(s);
}

static bool sf__submit(G3Context* ctx, int axis, int kind, const SortSpec* sort);

// The generated-headings part of applying a sort to an axis whose headings were just cleared.
static void sf__start_generation(G3Context* ctx, int axis, const SortSpec* sort)
{
    // Three kinds need positions from the database and go out as jobs, whose completion consumes
    // the armed flag. A Count sort needs just the number of labels and is done here at once.
    if (sort->sort_type == MAP_SORT_TYPE_COLUMN_VALUE) {
        sf__submit(ctx, axis, DB_SORT_HEADINGS_GROUP_VALUES, sort);
    } else if (sort->sort_type == MAP_SORT_TYPE_STATE) {
        sf__submit(ctx, axis, DB_SORT_HEADINGS_STATES, sort);
    } else if (sort->sort_type == SORT_TYPE_SUM && sf__any_band(sort)) {
        if (!ctx->viewing_host_workspace) sf__submit(ctx, axis, DB_SORT_HEADINGS_PARETO, sort);
    } else {
        // The flag is consumed before the type is looked at, so a sort that makes no headings,
        // such as Rank, also clears it and leaves nothing armed for a later job.
        bool was = heading_generate_consume(axis);
        if (sort->sort_type == SORT_TYPE_COUNT && was) generate_pareto_headings(axis, sort);
    }
}

void apply_current_sort_axis(G3Context* ctx, int axis)
{
    CHECK(ctx, "apply_current_sort_axis: context NULL");
    sf__check_axis(axis, "apply_current_sort_axis: invalid axis");
    // The reset functions take a writable pointer. They get a copy, which then also feeds the
    // generation, so the sort being edited is not changed by applying it.
    SortSpec copy = s_sf.sort_edit;
    if (axis == 1) g3_set_rows_sort_reset(&copy);
    else g3_set_cols_sort_reset(&copy);
    sf__start_generation(ctx, axis, &copy);
    apply_sort(axis, ctx);
}

void apply_current_sort(void)
{
    G3Context* ctx = g3_context();
    const SortSpec* e = &s_sf.sort_edit;
    // 1.-3. Incomplete sorts, a map in free layout and calls within 16 ms are dropped.
    if (!sf__sort_complete(e) || e->label_sort_type == 0) return;
    if (g3_current_map_is_decoupled()) return;
    double now = sf__now_ms();
    if (now < s_sf.next_sort_ms) return;
    // Set after the tests above, so an incomplete sort or a map in free layout does not use up the
    // interval. A sort accepted at 1000 ms sets 1016, and a call at 1010 is dropped.
    s_sf.next_sort_ms = now + SORT_THROTTLE_MS;
    // 4.
    switch (e->label_sort_type) {
    // label_sort_type carries both the axis and the scope: 1 and 3 sort the rows or the columns as
    // a whole, 2 and 4 store a sort for the current heading of the rows or the columns.
    case 1: apply_current_sort_axis(ctx, 1); break;
    case 3: apply_current_sort_axis(ctx, 2); break;
    case 2:
    case 4: {
        SortSpec copy = *e;
        upsert_current_heading_sort(&copy);
        apply_sort(e->label_sort_type == 2 ? 1 : 2, ctx);
        break;
    }
    default: break;
    }
    // 5. Free positions were laid out against the old order.
    if (sf__remove_free_positions(ctx)) sf__status(SORT_FILTER_MSG_SORT_FREE_LAYOUT);
    sf__counts_refresh();
}

void sort_filter_on_first_labels(int axis)
{
    sf__check_axis(axis, "sort_filter_on_first_labels: invalid axis");
    if (!s_sf.remake_on_first[axis - 1]) return;
    // Cleared before the work starts, so the remake happens once for each time the flag was set
    // and not with every label window.
    s_sf.remake_on_first[axis - 1] = 0;
    G3Context* ctx = g3_context();
    // Takes the sort the axis has now and not the one being edited, because this remakes headings
    // for a sort already applied.
    SortSpec sort = axis == 1 ? ctx->rows_sort : ctx->cols_sort;
    if (!sf__sort_generates(&sort)) return;
    // The headings restored from the last save were made under the old filters.
    sort_gesture_clear_axis_headings(ctx, axis);
    // Without the arming, the job's completion would find nothing to consume and drop its
    // headings.
    heading_generate_arm(axis);
    sf__start_generation(ctx, axis, &sort);
}

bool heading_bands_valid(const char* const* names, const int64_t* positions, int32_t count)
{
    // Tests without stopping the program what generate_axis_headings insists on with CHECK.
    // Callers with positions from a query ask here first, so bad data gives a warning instead of a
    // fatal stop.
    if (count < 0 || count > SORT_GENERATED_HEADINGS_MAX) return false;
    if (count == 0) return true;
    if (!names || !positions) return false;
    for (int32_t j = 0; j < count; j++) {
        if (!names[j] || positions[j] < 0) return false;
        // Equal positions are allowed, since a band can be empty: 0, 40, 40 passes and 0, 40, 30
        // does not.
        if (j > 0 && positions[j] < positions[j - 1]) return false;
    }
    return true;
}

void generate_axis_headings(int axis, const char* const* names, const int64_t* positions, int32_t count)
{
    sf__check_axis(axis, "generate_axis_headings: invalid axis");
    CHECK(count >= 0, "generate_axis_headings: count negative");
    CHECK(count <= SORT_GENERATED_HEADINGS_MAX, "generate_axis_headings: band count exceeds per-axis maximum");
    // Returns before the outline is cleared, so a call without bands leaves the present headings
    // in place.
    if (count == 0) return;
    CHECK(names, "generate_axis_headings: names is NULL");
    CHECK(positions, "generate_axis_headings: positions is NULL");
    clear_headings_outline(axis);
    int32_t inserted = 0;
    for (int32_t j = 0; j < count; j++) {
        CHECK(names[j], "generate_axis_headings: band name NULL");
        CHECK(positions[j] >= 0, "generate_axis_headings: band position negative");
        CHECK(j == 0 || positions[j] >= positions[j - 1], "generate_axis_headings: band positions not ascending");
        // A name already used on the axis is skipped and not counted in `inserted`, so the bands
        // after it still land at the right slots.
        if (!heading_name_is_free(axis, names[j], "")) continue;
        // Each heading lands directly above the label at its position.
        if (heading_insert_at(axis, positions[j] + inserted, names[j])) inserted++;
    }
    CHECK(inserted <= count, "generate_axis_headings: minted more bands than asked");
    int64_t n = 0;
    const Heading* hs = outline_headings(axis, &n);
    // Compares each pair of headings on the axis once. Headings with an empty label are let
    // through, as several may be unnamed.
    for (int64_t i = 0; i < n; i++)
        for (int64_t k = i + 1; k < n; k++)
            CHECK(!hs[i].label.buffer[0] || strcmp(hs[i].label.buffer, hs[k].label.buffer) != 0,
                  "generate_axis_headings: two bands share a name");
}

void generate_pareto_headings_from_positions(int axis, const SortSpec* sort, int64_t start2, int64_t start3)
{
    sf__check_axis(axis, "generate_pareto_headings_from_positions: invalid axis");
    if (!sort) return;
    const char* names[3];
    int64_t pos[3];
    int32_t n = 0;
    if (sf__band_enabled(&sort->bands[0])) names[n] = sort->bands[0].label.buffer, pos[n++] = 0;
    // A negative start means that the band has no first label, so it is left out. The first band
    // needs no such test because it starts at 0.
    if (sf__band_enabled(&sort->bands[1]) && start2 >= 0) names[n] = sort->bands[1].label.buffer, pos[n++] = start2;
    if (sf__band_enabled(&sort->bands[2]) && start3 >= 0) names[n] = sort->bands[2].label.buffer, pos[n++] = start3;
    if (n == 0) return;
    // The names point into the caller's sort. On a bad order the function returns before
    // generate_axis_headings clears the outline.
    if (!heading_bands_valid(names, pos, n)) {
        fprintf(stderr, "WARN: sort_filter: percentage band positions out of order; no bands made\n");
        return;
    }
    generate_axis_headings(axis, names, pos, n);
}

void generate_pareto_headings(int axis, const SortSpec* sort)
{
    sf__check_axis(axis, "generate_pareto_headings: invalid axis");
    if (!sort) return;
    G3Context* ctx = g3_context();
    int64_t n = axis == 1 ? ctx->row_label_count : ctx->col_label_count;
    // Before any labels are counted there is nothing to take a percentage of.
    if (n <= 0) return;
    const char* names[3];
    int64_t pos[3];
    int32_t k = 0;
    int64_t e = 0;
    if (sf__band_enabled(&sort->bands[0])) {
        names[k] = sort->bands[0].label.buffer, pos[k++] = 0;
        // Each band starts where the enabled bands before it end. With 200 labels and bands of 20,
        // 30 and 50 percent, the starts are 0, 40 and 40 + 60 = 100. The division drops fractions:
        // 20 percent of 7 labels is 140 / 100 = 1.
        e = n * sort->bands[0].value / 100;
    }
    if (sf__band_enabled(&sort->bands[1])) {
        // When the first band is disabled, e is still 0, so this band begins at the top of the
        // axis.
        names[k] = sort->bands[1].label.buffer, pos[k++] = e;
        e += n * sort->bands[1].value / 100;
    }
    if (sf__band_enabled(&sort->bands[2])) names[k] = sort->bands[2].label.buffer, pos[k++] = e;
    if (k == 0) return;
    generate_axis_headings(axis, names, pos, k);
}

// ---- Heading-positions jobs -----------------------------------------------------------------

static void sf__pareto_done(DbWorkerJob* head, void* user);
static void sf__bands_done(DbWorkerJob* head, void* user);

// Builds and submits one heading-positions job; false when the pool was busy (the request is
// kept and tried again next frame).
static bool sf__submit(G3Context* ctx, int axis, int kind, const SortSpec* sort)
{
    // These cases answer true because trying again would not help: a participant or a program
    // without a database runs no such job.
    if (ctx->viewing_host_workspace || !ctx->db) return true;
    Map* m = sf__current_map(ctx);
    if (!m) return true;
    DbWorkerSortHeadingsJob* job = db_worker_sort_headings_job_new(ctx->db);
    SortFilterWanted* w = &s_sf.wanted[axis - 1];
    if (!job) {
        // The sort is stored by value, so later edits to the caller's sort do not change the
        // request that waits.
        w->wanted = 1;
        w->kind = kind;
        w->sort = *sort;
        return false;
    }
    // A job has been obtained for the newest request, so an older one waiting for this axis is
    // dropped.
    w->wanted = 0;
    job->kind = kind;
    job->axis = axis;
    Arena* a = job->head.arena;
    // Allocated in the job's arena so that it is still there when the completion runs, after this
    // function has returned.
    SortFilterJobCtx* jc = (SortFilterJobCtx*)arena_alloc(a, sizeof *jc);
    memset(jc, 0, sizeof *jc);
    jc->sort = *sort;
    jc->axis = axis;
    uuid_set(jc->map_id, m->id);
    // The axis settings and the view also go in the job's arena and not on the stack, so a request
    // that points into them stays readable for the worker.
    MapAxisConfig* cfg = (MapAxisConfig*)arena_alloc(a, sizeof *cfg);
    map_axis_config_get(ctx, ctx->current_workspace_id, m->id, cfg);
    HostViewState* view = (HostViewState*)arena_alloc(a, sizeof *view);
    host_view_state_from_current_view(view, ctx);
    view->timeline.active = 0;  // the heading positions carry no timeline
    DbSortHeadingsJobReq* req = db_sort_headings_job_req(job);
    // The request builders count axes from 0, hence axis - 1, while the job and its context keep 1
    // and 2.
    if (kind == DB_SORT_HEADINGS_PARETO) bridge_pareto_req(ctx, m, cfg, view, &jc->sort, axis - 1, &req->pareto);
    else bridge_heading_positions_req(ctx, m, cfg, view, &jc->sort, axis - 1, &req->heading);
    // Has to come before the submit: from then on the worker reads the request while the UI thread
    // may change the map and view its strings came from.
    db_worker_sort_headings_clone_req_strings(job);
    db_worker_sort_headings_submit(job, kind == DB_SORT_HEADINGS_PARETO ? sf__pareto_done : sf__bands_done, jc);
    return true;
}

void sort_headings_job_submit(G3Context* ctx, int axis, int kind)
{
    CHECK(ctx, "sort_headings_job_submit: context NULL");
    sf__check_axis(axis, "sort_headings_job_submit: invalid axis");
    sf__submit(ctx, axis, kind, &s_sf.sort_edit);
}

void sort_filter_frame(G3Context* ctx)
{
    if (!ctx) return;
    for (int axis = 1; axis <= 2; axis++) {
        SortFilterWanted* w = &s_sf.wanted[axis - 1];
        if (!w->wanted) continue;
        // A copy, because sf__submit writes the same slot again when the pool is still busy; its
        // input should not be the slot it is updating.
        SortSpec sort = w->sort;
        sf__submit(ctx, axis, w->kind, &sort);
    }
}

static bool sf__job_is_current(const SortFilterJobCtx* jc)
{
    G3Context* ctx = g3_context();
    // The user may have opened another map while the job ran, and its headings would then land on
    // the wrong axis labels.
    return !uuid_is_none(ctx->current_map_id) && uuid_equals(ctx->current_map_id, jc->map_id);
}

static void sf__pareto_done(DbWorkerJob* head, void* user)
{
    CHECK(head, "install_pareto_headings: job NULL");
    const SortFilterJobCtx* jc = (const SortFilterJobCtx*)user;
    CHECK(jc, "install_pareto_headings: context NULL");
    DbWorkerSortHeadingsJob* job = (DbWorkerSortHeadingsJob*)head;
    // A failed or outdated job returns before the flag is consumed, so it does not use up an
    // arming meant for another job.
    if (job->rc != 0 || !sf__job_is_current(jc)) return;
    if (!heading_generate_consume(jc->axis)) return;
    const ParetoPositions* p = &db_sort_headings_job_out(job)->pareto;
    // The two positions are the starts of the second and third bands, and the names come from the
    // sort the job was built with, not from the one being edited now.
    generate_pareto_headings_from_positions(jc->axis, &jc->sort, p->positions[0], p->positions[1]);
    // Run after the headings are in, since inserting them changes the axis's slots.
    axis_reapply_order_override(jc->axis);
}

static void sf__bands_done(DbWorkerJob* head, void* user)
{
    CHECK(head, "install_state_headings: job NULL");
    const SortFilterJobCtx* jc = (const SortFilterJobCtx*)user;
    CHECK(jc, "install_state_headings: context NULL");
    DbWorkerSortHeadingsJob* job = (DbWorkerSortHeadingsJob*)head;
    if (job->rc != 0 || !sf__job_is_current(jc)) return;
    const DbHeadingBandList* list = &db_sort_headings_job_out(job)->heading;
    // An empty result leaves the axis armed and its headings as they are.
    if (list->count == 0 || !list->bands) return;
    if (!heading_generate_consume(jc->axis)) return;
    int32_t n = list->count > SORT_GENERATED_HEADINGS_MAX ? SORT_GENERATED_HEADINGS_MAX : (int32_t)list->count;
    const char* names[SORT_GENERATED_HEADINGS_MAX];
    int64_t pos[SORT_GENERATED_HEADINGS_MAX];
    for (int32_t i = 0; i < n; i++) {
        const HeadingBand* b = &list->bands[i];
        // The name is taken by its length and given its own terminator below, so it does not have
        // to be NUL-terminated. A missing name becomes an empty string.
        size_t len = b->name ? (size_t)b->name_len : 0;
        // Cuts at a byte count, so that the name and its terminator fit in TEXT_SIZE bytes.
        if (len > TEXT_SIZE - 1) len = TEXT_SIZE - 1;
        // The copies live in the job's arena and `names` holds pointers to them, so they last
        // through the call that makes the headings.
        char* name = (char*)arena_alloc(head->arena, len + 1);
        if (len) memcpy(name, b->name, len);
        name[len] = 0;
        names[i] = name;
        pos[i] = b->first_pos;
    }
    if (!heading_bands_valid(names, pos, n)) {
        fprintf(stderr, "WARN: sort_filter: heading bands out of order; no headings made\n");
        return;
    }
    generate_axis_headings(jc->axis, names, pos, n);
    axis_reapply_order_override(jc->axis);
}

// ---- Filters ----------------------------------------------------------------------------------

static void sf__text(Text* t, const char* s)
{
    // Clearing the whole buffer first supplies the terminator and leaves no old bytes behind. Text
    // longer than TEXT_SIZE - 1 bytes is cut.
    memset(t, 0, sizeof *t);
    size_t n = strnlen(s, TEXT_SIZE - 1);
    memcpy(t->buffer, s, n);
    t->length = n;
}

// Compares the 36 characters of an id's text form; strncmp stops at a terminator, so two empty ids
// are equal.
static bool sf__id_eq(const char* a, const char* b) { return strncmp(a, b, 36) == 0; }

static MapFilter sf__filter(const char* asset_id, const char* name, const char* value)
{
    MapFilter f;
    memset(&f, 0, sizeof f);
    // An invalid id leaves the field empty. Lookups build their key through this same function, so
    // a filter stored that way is found again.
    if (uuid_is_valid(asset_id)) uuid_set(f.asset_id, asset_id);
    sf__text(&f.name, name);
    sf__text(&f.value, value);
    return f;
}

static bool sf__filter_eq(const MapFilter* a, const MapFilter* b)
{
    return sf__id_eq(a->asset_id, b->asset_id) && strcmp(a->name.buffer, b->name.buffer) == 0 &&
           strcmp(a->value.buffer, b->value.buffer) == 0;
}

static bool sf__range_eq(const MapRangeFilter* a, const MapRangeFilter* b)
{
    return sf__id_eq(a->asset_id, b->asset_id) && strcmp(a->name.buffer, b->name.buffer) == 0 &&
           strcmp(a->min_value.buffer, b->min_value.buffer) == 0 &&
           strcmp(a->max_value.buffer, b->max_value.buffer) == 0;
}

// Including "other" counts as a filter even with no state chosen.
static bool sf__state_filter_active(const StateFilter* sf) { return arrlen(sf->state_ids) > 0 || sf->include_other; }

static void sf__state_filter_clear(StateFilter* sf)
{
    arrfree(sf->state_ids);
    sf->include_other = sf->apply_rows = sf->apply_cols = 0;
}

void load_current_filters_from_map(void)
{
    G3Context* ctx = g3_context();
    arrfree(s_sf.filters);
    arrfree(s_sf.ranges);
    // Entries are copied by value into separate arrays, so editing the pending set does not touch
    // the view's filters until a reload applies it.
    for (int64_t i = 0; i < arrlen(ctx->filters); i++) arrput(s_sf.filters, ctx->filters[i]);
    for (int64_t i = 0; i < arrlen(ctx->range_filters); i++) arrput(s_sf.ranges, ctx->range_filters[i]);
    sf__state_filter_clear(&s_sf.state_filter);
    const StateFilter* cur = &ctx->state_filter;
    // A state filter that applies to neither axis is loaded as no filter, the same rule the reload
    // uses when it passes the pending one on.
    if (sf__state_filter_active(cur) && (cur->apply_rows || cur->apply_cols)) state_filter_copy(&s_sf.state_filter, cur);
    s_sf.show_non_matching[0] = ctx->show_nonmatching_rows;
    s_sf.show_non_matching[1] = ctx->show_nonmatching_cols;
}

bool add_filter_value_deferred(const char* asset_id, const char* name, const char* value)
{
    CHECK(asset_id, "add_filter_value_deferred: filter_asset_id is NULL");
    CHECK(name, "add_filter_value_deferred: filter_name is NULL");
    CHECK(value, "add_filter_value_deferred: filter_value is NULL");
    MapFilter f = sf__filter(asset_id, name, value);
    // Looking for a duplicate comes before the capacity test, so adding a value that is already
    // there succeeds even when the list is full. False means that the value is not in the list.
    for (int64_t i = 0; i < arrlen(s_sf.filters); i++)
        if (sf__filter_eq(&s_sf.filters[i], &f)) return true;
    if (arrlen(s_sf.filters) >= FILTER_PENDING_MAX) return false;
    arrput(s_sf.filters, f);
    return true;
}

void add_filter_value(const char* asset_id, const char* name, const char* value)
{
    CHECK(asset_id, "add_filter_value: filter_asset_id is NULL");
    CHECK(name, "add_filter_value: filter_name is NULL");
    CHECK(value, "add_filter_value: filter_value is NULL");
    // The answer is not used: when the list was full, the pending set is unchanged and the reload
    // finds no difference from this call.
    add_filter_value_deferred(asset_id, name, value);
    reload_map_after_filter_change();
}

void remove_filter_value_deferred(const char* asset_id, const char* name, const char* value)
{
    CHECK(asset_id, "remove_filter_value_deferred: filter_asset_id is NULL");
    CHECK(name, "remove_filter_value_deferred: filter_name is NULL");
    CHECK(value, "remove_filter_value_deferred: filter_value is NULL");
    MapFilter f = sf__filter(asset_id, name, value);
    // Returns right after the deletion, so the loop does not go on over an array whose entries
    // have shifted. A value that is not found changes nothing.
    for (int64_t i = 0; i < arrlen(s_sf.filters); i++)
        if (sf__filter_eq(&s_sf.filters[i], &f)) {
            arrdel(s_sf.filters, i);
            return;
        }
}

void remove_filter_value(const char* asset_id, const char* name, const char* value)
{
    CHECK(asset_id, "remove_filter_value: filter_asset_id is NULL");
    CHECK(name, "remove_filter_value: filter_name is NULL");
    CHECK(value, "remove_filter_value: filter_value is NULL");
    remove_filter_value_deferred(asset_id, name, value);
    reload_map_after_filter_change();
}

void set_range_filter(const char* asset_id, const char* name, const char* min_value, const char* max_value,
                      int32_t column_type)
{
    CHECK(asset_id, "set_range_filter: asset_id is NULL");
    CHECK(name, "set_range_filter: name is NULL");
    CHECK(min_value, "set_range_filter: min_value is NULL");
    CHECK(max_value, "set_range_filter: max_value is NULL");
    // Two empty bounds mean "no range" and remove the filter. One empty bound keeps it, open on
    // that side.
    bool none = !min_value[0] && !max_value[0];
    Uuid id = {};
    if (uuid_is_valid(asset_id)) uuid_set(id, asset_id);
    int64_t found = -1;
    // A column has one range filter, found by file and name. The comparison stops at TEXT_SIZE - 1
    // bytes because the stored name was cut there; a longer name would otherwise not match and be
    // added again.
    for (int64_t i = 0; i < arrlen(s_sf.ranges) && found < 0; i++)
        if (sf__id_eq(s_sf.ranges[i].asset_id, id) && strncmp(s_sf.ranges[i].name.buffer, name, TEXT_SIZE - 1) == 0)
            found = i;
    if (found >= 0 && none) {
        arrdel(s_sf.ranges, found);
    } else if (found >= 0) {
        sf__text(&s_sf.ranges[found].min_value, min_value);
        sf__text(&s_sf.ranges[found].max_value, max_value);
        // The column type is refreshed along with the bounds, so the stored filter follows the
        // latest call.
        s_sf.ranges[found].column_type = column_type;
    } else if (!none) {
        MapRangeFilter r;
        memset(&r, 0, sizeof r);
        uuid_set(r.asset_id, id);
        sf__text(&r.name, name);
        sf__text(&r.min_value, min_value);
        sf__text(&r.max_value, max_value);
        r.column_type = column_type;
        arrput(s_sf.ranges, r);
    }
    reload_map_after_filter_change();
}

void toggle_pending_state_filter(const char* state_id)
{
    CHECK(state_id, "toggle_pending_state_filter: state_id is NULL");
    Uuid id = {};
    // The id goes through the same validation when it is stored and when it is looked up, so a
    // second toggle finds what the first one added.
    if (uuid_is_valid(state_id)) uuid_set(id, state_id);
    StateFilter* sf = &s_sf.state_filter;
    int64_t found = -1;
    for (int64_t i = 0; i < arrlen(sf->state_ids) && found < 0; i++)
        if (sf__id_eq(sf->state_ids[i], id)) found = i;
    if (found >= 0) {
        arrdel(sf->state_ids, found);
    } else {
        Uuid* slot = arraddnptr(sf->state_ids, 1);
        uuid_set(*slot, id);
    }
    reload_map_after_filter_change();
    const FilterPanelHooks* h = &g_filter_panel_hooks;
    // The panel is synchronised after the reload, when the view's filters may have changed, and is
    // then shown if it is not visible. An unset visibility hook counts as not visible.
    if (h->filter_panel_sync_from_map) h->filter_panel_sync_from_map();
    if (h->filter_panel_show && !(h->filter_panel_visible && h->filter_panel_visible())) h->filter_panel_show();
}

// Callers write through this pointer into the pending set, index 0 for rows and 1 for columns; the
// change takes effect at the next reload that is let through.
uint8_t* pending_show_non_matching(void) { return s_sf.show_non_matching; }
StateFilter* pending_state_filter(void) { return &s_sf.state_filter; }
int32_t pending_filter_count(void) { return (int32_t)arrlen(s_sf.filters); }
// Points into an stb_ds array: it may be NULL when there are no filters, and adding or removing
// one can move the data.
const MapFilter* pending_filters(void) { return s_sf.filters; }
const MapRangeFilter* pending_range_filters(void) { return s_sf.ranges; }
void filter_reload_throttle_clear(void) { s_sf.next_reload_ms = 0; }

// Drops just the pending set. The filters held by the current view are not touched, and
// load_current_filters_from_map can fill the set from them again.
void drop_filter_working_copies(void)
{
    arrfree(s_sf.filters);
    arrfree(s_sf.ranges);
    sf__state_filter_clear(&s_sf.state_filter);
    s_sf.show_non_matching[0] = s_sf.show_non_matching[1] = 0;
}

template <typename T>
static bool sf__multiset_equal(const T* a, int64_t na, const T* b, int64_t nb, bool (*eq)(const T*, const T*))
{
    // A NULL list is taken as empty whatever count came with it.
    if (!a) na = 0;
    if (!b) nb = 0;
    if (na != nb) return false;
    // Every entry occurs as often in b as in a: lists can repeat entries.
    for (int64_t i = 0; i < na; i++) {
        // With equal lengths, equal counts for every entry of a prove that the lists match. For a
        // = x, x, y and b = x, y, y the lengths agree, but x occurs twice in a and once in b, so
        // the answer is false.
        int64_t in_a = 0, in_b = 0;
        for (int64_t k = 0; k < na; k++) in_a += eq(&a[i], &a[k]) ? 1 : 0;
        for (int64_t k = 0; k < nb; k++) in_b += eq(&a[i], &b[k]) ? 1 : 0;
        if (in_a != in_b) return false;
    }
    return true;
}

bool map_filters_equal(const MapFilter* a, int64_t na, const MapFilter* b, int64_t nb)
{
    // Order does not matter, so adding the same values in another order does not reopen the map.
    return sf__multiset_equal(a, na, b, nb, sf__filter_eq);
}

bool map_range_filters_equal(const MapRangeFilter* a, int64_t na, const MapRangeFilter* b, int64_t nb)
{
    return sf__multiset_equal(a, na, b, nb, sf__range_eq);
}

static bool sf__headings_equal(const Heading* a, const Heading* b)
{
    // Compared position by position, so here a changed order counts as a difference. A NULL array
    // has length 0 and equals an empty one.
    int64_t n = arrlen(a);
    if (n != arrlen(b)) return false;
    for (int64_t i = 0; i < n; i++)
        if (!sf__id_eq(a[i].id, b[i].id) || strcmp(a[i].label.buffer, b[i].label.buffer) != 0 || a[i].idx != b[i].idx ||
            a[i].level != b[i].level || a[i].color != b[i].color || a[i].bold != b[i].bold)
            return false;
    return true;
}

static bool sf__cellframes_equal(const Cellframe* a, const Cellframe* b)
{
    int64_t n = arrlen(a);
    if (n != arrlen(b)) return false;
    // Exact comparison, including the fractional corner offsets: any move of a frame since the
    // baseline counts as unsaved.
    for (int64_t i = 0; i < n; i++)
        if (!sf__id_eq(a[i].cellframe_id, b[i].cellframe_id) || strcmp(a[i].name.buffer, b[i].name.buffer) != 0 ||
            a[i].tl_col_idx != b[i].tl_col_idx || a[i].tl_row_idx != b[i].tl_row_idx ||
            a[i].br_col_idx != b[i].br_col_idx || a[i].br_row_idx != b[i].br_row_idx ||
            a[i].tl_frac_x != b[i].tl_frac_x || a[i].tl_frac_y != b[i].tl_frac_y ||
            a[i].br_frac_x != b[i].br_frac_x || a[i].br_frac_y != b[i].br_frac_y ||
            a[i].border_color != b[i].border_color || a[i].bg_color != b[i].bg_color)
            return false;
    return true;
}

// Whether reopening the map from its baseline and clearing its free positions loses anything
// the user sees: unsaved headings or cell frames, or any free-layout position.
static bool sf__reload_resets_layout(G3Context* ctx, const Map* m)
{
    if (!m) return false;
    if (arrlen(m->cell_free_positions) > 0 || arrlen(ctx->baseline_free_positions) > 0) return true;
    return !sf__headings_equal(m->row_headings, ctx->baseline_row_headings) ||
           !sf__headings_equal(m->col_headings, ctx->baseline_col_headings) ||
           !sf__cellframes_equal(m->cellframes, ctx->baseline_cellframes);
}

void reload_map_after_filter_change(void)
{
    G3Context* ctx = g3_context();
    // 1.
    double now = sf__now_ms();
    if (now < s_sf.next_reload_ms) return;
    // A call that comes too early is dropped, but the pending set keeps its change, so the next
    // accepted call finds the difference and applies it.
    s_sf.next_reload_ms = now + SORT_THROTTLE_MS;
    // 2.
    if (uuid_is_none(ctx->current_workspace_id) || uuid_is_none(ctx->current_map_id)) return;
    // Copies of the ids, so that the same map is meant throughout while the context changes during
    // the reopening.
    Uuid ws, map_id;
    uuid_set(ws, ctx->current_workspace_id);
    uuid_set(map_id, ctx->current_map_id);
    // The four comparisons are made before any setter runs, because the setters change the view's
    // filters they compare with.
    bool values_differ = !map_filters_equal(s_sf.filters, arrlen(s_sf.filters), ctx->filters, arrlen(ctx->filters));
    bool state_differs = !state_filter_equal(&s_sf.state_filter, &ctx->state_filter);
    bool snm_differs = s_sf.show_non_matching[0] != ctx->show_nonmatching_rows ||
                       s_sf.show_non_matching[1] != ctx->show_nonmatching_cols;
    bool ranges_differ =
        !map_range_filters_equal(s_sf.ranges, arrlen(s_sf.ranges), ctx->range_filters, arrlen(ctx->range_filters));
    // 3.-6.
    if (values_differ) {
        set_current_filters(s_sf.filters, (int32_t)arrlen(s_sf.filters));
        set_map_dirty(ctx, ws, map_id, 1);
    }
    if (state_differs) {
        const StateFilter* p = &s_sf.state_filter;
        StateFilter empty = {};
        // A pending filter that is inactive or applies to neither axis is passed on as an empty
        // one, which removes the view's filter. The pending copy keeps the user's choice.
        set_current_state_filter(sf__state_filter_active(p) && (p->apply_rows || p->apply_cols) ? p : &empty);
        set_map_dirty(ctx, ws, map_id, 1);
    }
    if (snm_differs) {
        set_current_show_non_matching(s_sf.show_non_matching);
        set_map_dirty(ctx, ws, map_id, 1);
    }
    if (ranges_differ) {
        set_current_range_filters(s_sf.ranges, (int32_t)arrlen(s_sf.ranges));
        set_map_dirty(ctx, ws, map_id, 1);
    }
    Map* m = find_map(ctx, ws, map_id);
    // Nothing to apply, so the costly reopening is skipped. A map that is already dirty is still
    // marked through g3_mark_current_map_dirty.
    if (!values_differ && !state_differs && !snm_differs && !ranges_differ) {
        if (m && m->dirty) g3_mark_current_map_dirty();
        return;
    }
    // Must be worked out before the reopening, which puts the baseline's headings and frames in
    // place of the ones compared here.
    bool resets = sf__reload_resets_layout(ctx, m);
    // 7.-8. The map opens again under the new filters with its axes' sorts already in place, so
    // that the first label windows it asks for come in the sorted order; the headings the sorts
    // generate are made again once each axis's first labels arrive.
    g3_reset_view_caches();
    MapReopen how = {};
    how.keep = MAP_KEEP_ALL;
    how.rows_sort = ctx->rows_sort;
    how.cols_sort = ctx->cols_sort;
    how.remake_generated_headings = true;
    reopen_current_map(ctx, &how);
    sf__counts_refresh();
    // 9.
    CHECK(slot_shift_count(1) == 0, "reload_map_after_filter_change: row overrides survived filter");
    CHECK(slot_shift_count(2) == 0, "reload_map_after_filter_change: col overrides survived filter");
    sf__remove_free_positions(ctx);
    // Looked up again, since the pointer from before the reopening may no longer be valid.
    m = find_map(ctx, ws, map_id);
    if (m && m->dirty) g3_mark_current_map_dirty();
    if (resets) sf__status(SORT_FILTER_MSG_FILTER_RESET);
}

// ---- Sanitisers -------------------------------------------------------------------------------

bool state_id_is_known(G3Context* ctx, const char* id)
{
    if (!ctx || !uuid_is_valid(id)) return false;
    for (int64_t i = 0; i < arrlen(ctx->states); i++)
        if (sf__id_eq(ctx->states[i].id, id)) return true;
    return false;
}

bool sanitize_sort_for_missing_states(G3Context* ctx, SortSpec* sort)
{
    CHECK(ctx, "sanitize_sort_for_missing_states: ctx NULL");
    CHECK(sort, "sanitize_sort_for_missing_states: sort NULL");
    if (sort->sort_type != MAP_SORT_TYPE_STATE || sort->state_count <= 0) return false;
    // Limits the loop to the slots the array has, even when the stored count is larger.
    int32_t n = sort->state_count > MAP_SORT_STATES_MAX ? MAP_SORT_STATES_MAX : sort->state_count;
    int32_t kept = 0;
    for (int32_t i = 0; i < n; i++)
        if (state_id_is_known(ctx, sort->state_ids[i])) {
            // Moves the known states to the front in their old order. From A, X, B with X unknown,
            // the result is A, B with a count of 2 and the remaining slots zeroed.
            if (kept != i) uuid_set(sort->state_ids[kept], sort->state_ids[i]);
            kept++;
        }
    // Compared with the stored count and not the limited one, so an oversized count is also
    // corrected and reported as a change.
    if (kept == sort->state_count) return false;
    for (int32_t i = kept; i < MAP_SORT_STATES_MAX; i++) memset(sort->state_ids[i], 0, sizeof sort->state_ids[i]);
    sort->state_count = kept;
    // A State sort without states cannot run, so it becomes no sort at all.
    if (kept == 0) {
        sort->sort_type = SORT_TYPE_NONE;
        memset(&sort->attribute, 0, sizeof sort->attribute);
    }
    return true;
}

bool sanitize_sort_for_missing_column(G3Context* ctx, const char* workspace_id, const char* map_id, SortSpec* sort)
{
    CHECK(ctx, "sanitize_sort_for_missing_column: ctx NULL");
    CHECK(sort, "sanitize_sort_for_missing_column: sort NULL");
    if (sort->sort_type != MAP_SORT_TYPE_COLUMN_VALUE || sort->label_sort_type < 1 || sort->label_sort_type > 4)
        return false;
    bool changed = false;
    if (sort->state_count != 0) {
        // A stored Group sort cannot carry states; it keeps its column and drops them.
        fprintf(stderr, "WARN: sort_filter: a Group sort carried states; they are dropped\n");
        sort->state_count = 0;
        memset(sort->state_ids, 0, sizeof sort->state_ids);
        changed = true;
    }
    Map* m = workspace_id && map_id ? find_map(ctx, workspace_id, map_id) : nullptr;
    const char* file = "00000000-0000-0000-0000-000000000000";
    // Types 1 and 2 sort rows and take the column from the row file; 3 and 4 sort columns and take
    // it from the column file.
    if (m) file = sort->label_sort_type <= 2 ? m->row_asset_id : m->col_asset_id;
    if (sort->attribute.buffer[0]) {
        uint8_t found = 0;
        // The sort is dropped when the lookup succeeds and the column is absent. Without a
        // database or after a failed query it is kept, as its absence is not proven. A sort
        // without a column name skips the lookup and is dropped.
        if (!ctx->db || db_asset_has_column(ctx->db, file, sort->attribute.buffer, &found) != 0 || found)
            return changed;
    }
    sort->sort_type = SORT_TYPE_NONE;
    memset(&sort->attribute, 0, sizeof sort->attribute);
    return true;
}

bool sanitize_state_filter_for_missing_states(G3Context* ctx, StateFilter* filter)
{
    CHECK(ctx, "sanitize_state_filter_for_missing_states: ctx NULL");
    CHECK(filter, "sanitize_state_filter_for_missing_states: sf NULL");
    bool changed = false;
    // Runs from the end because arrdel shifts the later entries down; going forwards would skip
    // the entry after each deletion.
    for (int64_t i = arrlen(filter->state_ids) - 1; i >= 0; i--)
        if (!state_id_is_known(ctx, filter->state_ids[i])) {
            arrdel(filter->state_ids, i);
            changed = true;
        }
    return changed;
}

bool sanitize_legend_entries_for_missing_states(G3Context* ctx, LegendEntry** entries)
{
    CHECK(ctx, "sanitize_legend_entries: ctx NULL");
    CHECK(entries, "sanitize_legend_entries: arr NULL");
    bool changed = false;
    // Backwards for the same reason. The order of the remaining entries, which is the paint order,
    // does not change.
    for (int64_t i = arrlen(*entries) - 1; i >= 0; i--)
        if (!state_id_is_known(ctx, (*entries)[i].state_id)) {
            arrdel(*entries, i);
            changed = true;
        }
    return changed;
}

// ---- Filter values list ----------------------------------------------------------------------

const FvpList* fvp_list(void) { return &s_sf.fvp; }
FvpList* fvp_list_edit(void) { return &s_sf.fvp; }
FvpTarget* fvp_target(void) { return &s_sf.target; }

bool fvp_value_is_blank(const char* v)
{
    if (!v) return true;
    // Read as unsigned, so that bytes above 127 compare as 160 or 0xC2 and not as negative
    // numbers.
    const uint8_t* p = (const uint8_t*)v;
    while (*p) {
        // Blank means control characters, spaces, a no-break space as a single byte or in UTF-8
        // (C2 A0), and a zero width space (E2 80 8B). The && chains stop at the terminator, so
        // they do not read past a string that ends inside a sequence.
        if (*p <= 32 || *p == 160) p++;
        else if (p[0] == 0xC2 && p[1] == 0xA0) p += 2;
        else if (p[0] == 0xE2 && p[1] == 0x80 && p[2] == 0x8B) p += 3;
        else return false;
    }
    return true;
}

static bool sf__pending_has(const char* asset_id, const char* column, const char* value)
{
    MapFilter f = sf__filter(asset_id, column, value);
    for (int64_t i = 0; i < arrlen(s_sf.filters); i++)
        if (sf__filter_eq(&s_sf.filters[i], &f)) return true;
    return false;
}

bool pending_filter_has(const char* asset_id, const char* name, const char* value)
{
    CHECK(asset_id && name && value, "pending_filter_has: argument is NULL");
    return sf__pending_has(asset_id, name, value);
}

static bool sf__view_has_asset_filter(const HostViewState* view, const char* asset)
{
    CHECK(asset, "fvp_has_asset_filter: asset NULL");
    // Value and range filters are both searched, because either kind on the other file is enough
    // to bring that file into the values request.
    for (int32_t i = 0; i < view->value_filter_count; i++)
        if (sf__id_eq(view->value_filters[i].asset_id, asset)) return true;
    for (int32_t i = 0; i < view->range_filter_count; i++)
        if (sf__id_eq(view->range_filters[i].asset_id, asset)) return true;
    return false;
}

void fvp_build_values_req(DbLabelsReq* out, const char* asset_id, const char* column, int32_t axis,
                          const char* common_key, const char* other_asset_id, const char* other_key, uint8_t depend,
                          const HostViewState* view)
{
    CHECK(out, "fvp_build_values_req: req NULL");
    CHECK(view, "fvp_build_values_req: view NULL");
    memset(out, 0, sizeof *out);
    out->user_id = g3_context()->local_user_id;
    out->axis = (uint8_t)(axis == 1 ? 1 : 0);
    out->values_only = 1;
    // The other axis's file takes part when dependence is asked for, the file is named and is not
    // the column's own, and the view has a filter on it. Otherwise joining it would not narrow the
    // values.
    bool other = depend && other_asset_id && other_asset_id[0] && !sf__id_eq(other_asset_id, asset_id) &&
                 sf__view_has_asset_filter(view, other_asset_id);
    int32_t taken = 0;
    if (depend) {
        for (int32_t i = 0; i < view->value_filter_count; i++) {
            const MapFilter* f = &view->value_filters[i];
            // Filters on any third file are left out; the request has room for just two files.
            if (!sf__id_eq(f->asset_id, asset_id) && !(other && sf__id_eq(f->asset_id, other_asset_id))) continue;
            if (out->filter_count >= DB_FILTERS_MAX) break;
            DbFilter* d = &out->filters[out->filter_count++];
            if (db_uuid_from_str(f->asset_id, d->file_id) != 0) memset(d->file_id, 0, 16);
            // The request borrows these strings, as it does the column and key names below, so the
            // view and the arguments must outlive the query.
            d->column = f->name.buffer;
            d->value = f->value.buffer;
        }
        DbRangeFilter all[DB_RANGE_FILTERS_MAX];
        int32_t n = bridge_view_range_filters(view, all);
        // The converted filters are matched with the view's by index: all[i] is taken for
        // range_filters[i], and just those on the two files are copied.
        for (int32_t i = 0; i < n && i < view->range_filter_count; i++) {
            const MapRangeFilter* f = &view->range_filters[i];
            if (!sf__id_eq(f->asset_id, asset_id) && !(other && sf__id_eq(f->asset_id, other_asset_id))) continue;
            out->range_filters[out->range_filter_count++] = all[i];
        }
        taken = out->filter_count + out->range_filter_count;
    }
    uint8_t own[16];
    if (db_uuid_from_str(asset_id, own) != 0) memset(own, 0, 16);
    if (taken > 0 && other) {
        // depend-multi: the column's file on its own axis's side, the other file opposite.
        uint8_t oth[16];
        if (db_uuid_from_str(other_asset_id, oth) != 0) memset(oth, 0, 16);
        // For a rows column (axis 0) its file goes to the row side and the other file to the
        // column side; for axis 1 they swap. The other side uses its key as both name and common
        // key.
        bool rows = axis == 0;
        memcpy(rows ? out->row_asset_id : out->col_asset_id, own, 16);
        memcpy(rows ? out->col_asset_id : out->row_asset_id, oth, 16);
        (rows ? out->row_name : out->col_name) = column;
        (rows ? out->row_common_key : out->col_common_key) = common_key;
        (rows ? out->col_name : out->row_name) = other_key;
        (rows ? out->col_common_key : out->row_common_key) = other_key;
    } else {
        if (taken == 0) out->filter_count = out->range_filter_count = 0;
        // With one file, both sides name the same file, column and key, so the request reads the
        // same on either axis.
        memcpy(out->row_asset_id, own, 16);
        memcpy(out->col_asset_id, own, 16);
        out->row_name = out->col_name = column;
        out->row_common_key = out->col_common_key = common_key;
    }
}

// One value of the column's list: blanks only mark that "No Data" goes last; values past the
// list's capacity are dropped. Whole values (up to 255 bytes) are listed, so that a filter made
// from an entry matches its rows.
static void sf__fvp_take(const char* asset_id, const char* attr, const char* v)
{
    FvpList* l = &s_sf.fvp;
    // Tested before the blank check, so a blank that comes after the list is full is not recorded
    // either.
    if (l->count >= FVP_MAX_VALUES) return;
    if (fvp_value_is_blank(v)) {
        l->has_blank = 1;
        return;
    }
    size_t n = strnlen(v, FVP_VALUE_CAP - 1);
    memcpy(l->values[l->count], v, n);
    l->values[l->count][n] = 0;
    // Looks up the stored text, after any cut, since that is the text a filter made from this
    // entry would carry.
    l->selected[l->count] = sf__pending_has(asset_id, attr, l->values[l->count]);
    l->count++;
}

static void sf__fvp_finish(void)
{
    FvpList* l = &s_sf.fvp;
    // "No Data" is added once, after the real values, however many blanks were seen. It needs a
    // free slot, so a full list goes without it.
    if (l->has_blank && l->count < FVP_MAX_VALUES) {
        snprintf(l->values[l->count], FVP_VALUE_CAP, "No Data");
        l->selected[l->count] = l->no_data_selected;
        l->count++;
    }
    // Ends the waiting state, after which the query callbacks ignore further answers.
    l->loading = 0;
}

void fvp_reload_values(uint8_t depend)
{
    FvpTarget* t = &s_sf.target;
    if (!t->set) return;
    FvpList* l = &s_sf.fvp;
    l->count = 0;
    l->has_blank = 0;
    l->no_data_selected = 0;
    // Set before the request goes out, because the callbacks drop an answer that finds the list
    // not loading.
    l->loading = 1;
    // Remembered separately because the "No Data" entry is created at the end, when its selected
    // mark is filled in from here.
    l->no_data_selected = sf__pending_has(t->asset_id, t->attr_name.buffer, "No Data");
    G3Context* ctx = g3_context();
    if (ctx->viewing_host_workspace) {
        // A participant's values come from the host, computed through its view: the view goes
        // first, then the query; the answer's rows fill the list.
        if (g_net_hooks.client_sync_map_view) g_net_hooks.client_sync_map_view();
        // Room for three strings, each up to TEXT_SIZE - 1 bytes plus a length byte, and two flag
        // bytes.
        uint8_t params[3 * TEXT_SIZE + 2];
        NetWb wb;
        net_wb_init(&wb, params, sizeof params);
        // The order of the fields must stay the same as in net_rb_filter_values_params, which
        // reads them on the host and again from the echoed request.
        bool ok = net_wb_str8(&wb, t->asset_id) && net_wb_str8(&wb, t->attr_name.buffer) &&
                  net_wb_str8(&wb, t->common_key.buffer) && net_wb_u8(&wb, (uint8_t)(t->axis == 1 ? 1 : 0)) &&
                  net_wb_u8(&wb, depend ? 1 : 0);
        uint32_t seq = 0;
        if (ok && g_net_hooks.query_client_send)
            seq = g_net_hooks.query_client_send(FVP_QUERY_KIND, params, (uint32_t)wb.pos);
        // A request that did not go out gets no answer to end the loading.
        if (seq == 0) l->loading = 0;
        return;
    }
    if (!ctx->db) {
        l->loading = 0;
        return;
    }
    // Stays in scope until the query has run, since the request points at its filter strings.
    HostViewState view;
    host_view_state_from_current_view(&view, ctx);
    DbLabelsReq* req = (DbLabelsReq*)arena_alloc(&ctx->frame_arena, sizeof(DbLabelsReq));
    fvp_build_values_req(req, t->asset_id, t->attr_name.buffer, t->axis, t->common_key.buffer, t->other_asset_id,
                         t->other_common_key.buffer, depend, &view);
    DbLabelsOut out;
    memset(&out, 0, sizeof out);
    if (db_get_map_labels(ctx->db, &ctx->frame_arena, req, &out) == 0)
        for (uint64_t i = 0; i < out.count; i++) sf__fvp_take(t->asset_id, t->attr_name.buffer, out.items[i].label);
    // Also reached when the query failed, so the list ends as loaded and empty instead of waiting.
    sf__fvp_finish();
}

void open_filter_attribute_for_axis(const char* column, const char* asset_id, const char* common_key, int32_t axis)
{
    CHECK(column, "open_filter_attribute_for_axis: attribute is NULL");
    const char* file = asset_id ? asset_id : "";
    int32_t type = g_assets_hooks.file_column_type ? g_assets_hooks.file_column_type(file, column) : 0;
    const char* lo = "";
    const char* hi = "";
    // Finds the bounds already set for this column, so that the panel opens with them. They stay
    // empty when the column has no pending range.
    for (int64_t i = 0; i < arrlen(s_sf.ranges); i++)
        if (sf__id_eq(s_sf.ranges[i].asset_id, file) && strcmp(s_sf.ranges[i].name.buffer, column) == 0) {
            lo = s_sf.ranges[i].min_value.buffer;
            hi = s_sf.ranges[i].max_value.buffer;
        }
    if (g_filter_panel_hooks.filter_values_panel_show) g_filter_panel_hooks.filter_values_panel_show(file, column, type, lo, hi);
    FvpTarget* t = &s_sf.target;
    memset(t, 0, sizeof *t);
    if (uuid_is_valid(file)) uuid_set(t->asset_id, file);
    sf__text(&t->attr_name, column);
    sf__text(&t->common_key, common_key ? common_key : "");
    // Anything other than 1 is taken as rows, so the target's axis is 0 or 1.
    t->axis = axis == 1 ? 1 : 0;
    // The other axis's source: the column source for the rows, the row source for the columns.
    G3Context* ctx = g3_context();
    const Map* m = sf__current_map(ctx);
    uuid_set(t->other_asset_id, "00000000-0000-0000-0000-000000000000");
    if (m) {
        uuid_set(t->other_asset_id, t->axis == 0 ? m->col_asset_id : m->row_asset_id);
        text_set(&t->other_common_key, t->axis == 0 ? &m->col_common_key : &m->row_common_key);
    }
    // Marks the target as complete; fvp_reload_values does nothing until this is set.
    t->set = 1;
    fvp_reload_values(1);
}

bool net_rb_filter_values_params(NetRb* rb, FilterValuesParams* out)
{
    CHECK(rb && out, "net_rb_filter_values_params: reader or output NULL");
    memset(out, 0, sizeof *out);
    // Read into a larger buffer than the output field and cut to fit below, so a long id text is
    // shortened and not refused.
    char asset[TEXT_SIZE];
    bool ok = net_rb_str8(rb, asset, sizeof asset) && net_rb_str8(rb, out->attribute, sizeof out->attribute) &&
              net_rb_str8(rb, out->key_column, sizeof out->key_column) && net_rb_u8(rb, &out->is_column) &&
              net_rb_u8(rb, &out->depend) && out->is_column < 2 && out->depend < 2;
    if (!ok) {
        // Clears fields that were read before the failure, so a caller does not see half a
        // request.
        memset(out, 0, sizeof *out);
        return false;
    }
    size_t n = strnlen(asset, sizeof out->asset_id - 1);
    memcpy(out->asset_id, asset, n);
    out->asset_id[n] = 0;
    return true;
}

// The list takes an answer only while it waits for one: an answer arriving after the list was
// made (repeated, or after the participant made a local list meanwhile) would add its values
// to another list. A BEGIN starts the list over, so a repeated one does not list values twice.
void filter_values_query_begin(const uint8_t* echo, uint32_t len)
{
    FvpList* l = &s_sf.fvp;
    if (!l->loading) return;
    l->count = 0;
    l->has_blank = 0;
    NetRb rb;
    // A NULL echo is read as zero bytes, which fails to parse and leaves the answer's column
    // empty.
    net_rb_init(&rb, echo, echo ? len : 0);
    FilterValuesParams p;
    bool ok = net_rb_filter_values_params(&rb, &p);
    // Kept apart from the current target: the rows that follow are checked against the pending
    // filters of the column this answer was asked for.
    snprintf(s_sf.answer_asset_id, sizeof s_sf.answer_asset_id, "%s", ok ? p.asset_id : "");
    sf__text(&s_sf.answer_attr, ok ? p.attribute : "");
}

void filter_values_query_rows(const uint8_t* rows, uint32_t len, uint32_t count)
{
    if (!s_sf.fvp.loading) return;
    NetRb rb;
    net_rb_init(&rb, rows, rows ? len : 0);
    char v[FVP_VALUE_CAP];
    // Stops at the first value that does not decode and keeps the ones before it, so a count
    // larger than the data does no more than end the loop.
    for (uint32_t i = 0; i < count && net_rb_str8(&rb, v, sizeof v); i++)
        sf__fvp_take(s_sf.answer_asset_id, s_sf.answer_attr.buffer, v);
}

void filter_values_query_end(void)
{
    if (s_sf.fvp.loading) sf__fvp_finish();
}

// The map a participant's values request is answered under: the one its latest view message
// was about (what it shows now), else the map the host has open.
static Map* sf__values_map_for(G3Context* ctx, uint32_t conn)
{
    // A participant that has sent no view yet, or whose map is no longer found, falls back to the
    // host's open map, which can also be none.
    const HostClientView* v = host_client_view_last_applied(conn);
    Map* m = v ? find_map_any_workspace(ctx, v->map_id) : nullptr;
    return m ? m : sf__current_map(ctx);
}

uint8_t filter_values_query_serve(uint32_t conn, NetRb* params, NetQueryEmit* out)
{
    CHECK(params && out, "filter_values_query_serve: argument NULL");
    G3Context* ctx = g3_context();
    // 1.
    FilterValuesParams p;
    if (!net_rb_filter_values_params(params, &p) || !ctx->db) return NET_QUERY_STATUS_REFUSED;
    // 2. Without a map no view filters apply and the other axis names no file.
    const Map* m = sf__values_map_for(ctx, conn);
    // Left zeroed when there is no map, so its filter counts are 0 and the values are not
    // narrowed.
    HostViewState view = {};
    if (m) host_view_state_for(&view, ctx, m, conn);
    const char* other_asset = "00000000-0000-0000-0000-000000000000";
    const char* other_key = "";
    if (m) {
        // The opposite side from the column asked for: a column-side request takes the map's row
        // file and key as the other ones.
        other_asset = p.is_column ? m->row_asset_id : m->col_asset_id;
        other_key = p.is_column ? m->row_common_key.buffer : m->col_common_key.buffer;
    }
    // 3.-4.
    Arena arena = {};
    // A local arena holds the request and the query's results, so all of it is released when the
    // answer has been sent and does not stay until the end of the frame.
    DbLabelsReq* req = (DbLabelsReq*)arena_alloc(&arena, sizeof(DbLabelsReq));
    fvp_build_values_req(req, p.asset_id, p.attribute, p.is_column, p.key_column, other_asset, other_key, p.depend,
                         &view);
    DbLabelsOut got = {};
    // A failed query is answered with status OK and no rows, so the participant's list still comes
    // to an end.
    if (db_get_map_labels(ctx->db, &arena, req, &got) != 0) got.count = 0;
    // 5. A value over 255 bytes has no str8 form: left out, the rest still listed.
    uint8_t row[1 + 255];
    for (uint64_t i = 0; i < got.count; i++) {
        const char* v = got.items[i].label ? got.items[i].label : "";
        size_t n = got.items[i].label ? got.items[i].label_len : 0;
        if (n > 255) continue;
        // Builds the str8 form that filter_values_query_rows reads: "ab" becomes the bytes 2, 'a',
        // 'b', sent as 3 bytes.
        row[0] = (uint8_t)n;
        memcpy(row + 1, v, n);
        if (!net_query_emit_row(out, row, (uint32_t)(n + 1))) break;
    }
    // Goes after the last row, because the labels being sent lie in this arena.
    arena_free(&arena);
    return NET_QUERY_STATUS_OK;
}

void sort_filter_register_query_kinds(void)
{
    // Latest-only: a list reloaded before the previous answer arrived takes only the new one.
    static const NetQueryKind values = {
        "filter_values",
        1,
        filter_values_query_serve,
        [](NetRb* echo, uint32_t) { filter_values_query_begin(echo->p + echo->pos, (uint32_t)net_rb_remaining(echo)); },
        [](NetRb* r, uint32_t n) { filter_values_query_rows(r->p + r->pos, (uint32_t)net_rb_remaining(r), n); },
        [](uint32_t) { filter_values_query_end(); },
        [](uint8_t, NetRb*) { filter_values_query_end(); },
        nullptr,
    };
    // The handlers turn the reader's remaining bytes into a pointer and a length. The refusal
    // handler also finishes the list, so it does not stay in the loading state after a refused
    // request.
    net_query_register(FVP_QUERY_KIND, &values);
}

// ---- Registration and tests -------------------------------------------------------------------

static void sf__remake_generated_headings(G3Context* ctx)
{
    // Just records which axes need new headings. The work waits for sort_filter_on_first_labels,
    // since headings are placed by label position.
    s_sf.remake_on_first[0] = sf__sort_generates(&ctx->rows_sort);
    s_sf.remake_on_first[1] = sf__sort_generates(&ctx->cols_sort);
}

static void sf__map_made_current(void)
{
    // Armings, remakes and waiting requests belong to the map that was open before; carried over,
    // they would make headings on the new one.
    s_sf.pending[0] = s_sf.pending[1] = 0;
    s_sf.remake_on_first[0] = s_sf.remake_on_first[1] = 0;
    s_sf.wanted[0].wanted = s_sf.wanted[1].wanted = 0;
}

void sort_filter_register_hooks(void)
{
    g_sort_filter_hooks.sanitize_sort_for_missing_states = sanitize_sort_for_missing_states;
    g_sort_filter_hooks.sanitize_sort_for_missing_column = sanitize_sort_for_missing_column;
    // Wrapped in lambdas that drop the bool result of the functions behind them; the two sort
    // sanitisers above are assigned directly.
    g_sort_filter_hooks.sanitize_state_filter_for_missing_states = [](G3Context* ctx, StateFilter* f) {
        sanitize_state_filter_for_missing_states(ctx, f);
    };
    g_sort_filter_hooks.sanitize_legend_entries_for_missing_states = [](G3Context* ctx, LegendEntry** e) {
        sanitize_legend_entries_for_missing_states(ctx, e);
    };
    g_sort_filter_hooks.drop_filter_working_copies = drop_filter_working_copies;
    // Ties clearing to generation: whoever clears an axis's headings through this hook arms it for
    // the next result.
    g_sort_filter_hooks.headings_cleared = heading_generate_arm;
    g_sort_filter_hooks.map_made_current = sf__map_made_current;
    g_sort_filter_hooks.remake_generated_headings = sf__remake_generated_headings;
    g_first_labels_hooks.sort_filter_on_first_labels = sort_filter_on_first_labels;
    g_map_save_hooks.load_current_filters_from_map = load_current_filters_from_map;
}

void sort_filter_testing_set_clock(double ms)
{
    // Stays in force until sort_filter_testing_reset, and time stands still at this value between
    // calls.
    s_sf.clock_set = true;
    s_sf.clock_ms = ms;
}

void sort_filter_testing_reset(void)
{
    // Frees the pending arrays through their own function; the plain records below hold no arrays
    // to free and are just zeroed.
    drop_filter_working_copies();
    memset(&s_sf.sort_edit, 0, sizeof s_sf.sort_edit);
    sf__map_made_current();
    s_sf.next_sort_ms = s_sf.next_reload_ms = 0;
    s_sf.clock_set = false;
    s_sf.clock_ms = 0;
    memset(&s_sf.fvp, 0, sizeof s_sf.fvp);
    memset(&s_sf.target, 0, sizeof s_sf.target);
    s_sf.answer_asset_id[0] = 0;
    memset(&s_sf.answer_attr, 0, sizeof s_sf.answer_attr);
}
