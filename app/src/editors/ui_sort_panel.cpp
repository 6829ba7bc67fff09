/*
 * Draws and handles the panel that edits the sort returned by sort_edit_get, writing changes back
 * into that spec and applying it as the user clicks and types. The spec is what counts; s_sop
 * holds only what the widgets need between frames: row copies, field texts, scroll offset and
 * drag. Showing the panel fills these from the spec, and the callbacks and band fields carry edits
 * the other way. Init must run first, as it creates the panel and fills the hooks for lower
 * layers. The frame refreshes the state rows only while no drag runs, because a drag refers to row
 * positions.
 */
#include "editors/ui_sort_panel.h"

#include "core/app_string.h"
#include "maps/maps.h"
#include "maps/ui.h"
#include "maps/ui_workspace_hooks.h"
#include "panels/files.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"
#include "states/sort_filter.h"
#include "states/states.h"
#include "toolkit/ui_input_text_pc.h"
#include "toolkit/ui_kit.h"
#include "toolkit/ui_list.h"
#include "toolkit/ui_reorder.h"

#include <math.h>
#include <stb/stb_ds.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(ui_sort_panel, "app/src/editors/ui_sort_panel.cpp")

#define CHECK(cond, msg) OS_CHECK(ui_sort_panel_fatal, cond, msg)

struct SopTypeButton {
    const char* label;
    // Stored as it is in SortSpec.sort_type; sop_type_click accepts 1 to 5 only.
    int32_t type;
};
// The order here is the button order from left to right. The frame loops over five entries and
// divides the width by five, so a new entry also means changing the loop, the width and the range
// check in sop_type_click.
static const SopTypeButton SOP_TYPES[5] = {
    {"Sum", SORT_TYPE_SUM}, {"Rank", SORT_TYPE_RANK}, {"Count", SORT_TYPE_COUNT},
    {"State", MAP_SORT_TYPE_STATE}, {"Group", MAP_SORT_TYPE_COLUMN_VALUE},
};

// A row keeps the state's id rather than a pointer, so the label and the commit look the state up
// again and notice when it is gone.
struct SopStateRow {
    Uuid id;
    uint8_t selected;
};

// The typed texts live apart from the spec because they may differ from it, as when an empty
// number field stands for 0.
static struct {
    UiContext* ctx;
    UiPanel* panel;
    // Whole names: a name cut shorter names no column, and its sort would match nothing.
    char attrs[SOP_ATTR_ROWS_MAX][DATA_FILE_COLUMN_NAME_CAP];
    int32_t attr_count;
    SopStateRow states[SOP_STATE_ROWS_MAX];
    int32_t state_count;
    char numbers[SOP_BAND_COUNT][SOP_BAND_NUMBER_CAP];
    // The input widgets take the length by pointer, so whoever rewrites a text must update its
    // length too; sop__set_field does both.
    uint32_t number_lens[SOP_BAND_COUNT];
    char names[SOP_BAND_COUNT][SOP_BAND_NAME_CAP];
    uint32_t name_lens[SOP_BAND_COUNT];
    float scroll;
    UiReorder drag;
} s_sop = {nullptr, nullptr, {}, 0, {}, 0, {}, {}, {}, {}, 0.0f, UI_REORDER_IDLE};

// Kinds 1 and 2 belong to the rows, 3 and 4 to the columns; 1 and 3 mean the axis itself, 2 and 4
// a heading on it.
static bool sop__axis_target(const SortSpec* s) { return s->label_sort_type == 1 || s->label_sort_type == 3; }

// ---- Rows -------------------------------------------------------------------------------------

static const State* sop__find_state_by_id(const char* id)
{
    // The result points into an stb_ds array, which can move when it grows, so use it at once and
    // store the id instead. Null means no state has this id.
    const G3Context* g3 = g3_context();
    for (int64_t i = 0; i < arrlen(g3->states); i++)
        if (uuid_equals(g3->states[i].id, id)) {
            CHECK(uuid_equals(g3->states[i].id, id), "sop_find_state_by_id: id mismatch");
            return &g3->states[i];
        }
    return nullptr;
}

static void sop__populate_state_rows(void)
{
    // Chosen rows come first so that reading the table from top to bottom gives the sort's order
    // back. With states A, B, C, D and a sort holding C, A, the rows become C, A, B, D.
    const SortSpec* s = sort_edit_get();
    const G3Context* g3 = g3_context();
    s_sop.state_count = 0;
    // 1. The sort's own states first, in their order.
    for (int32_t i = 0; i < s->state_count && i < MAP_SORT_STATES_MAX; i++) {
        // An id without a state gets no row, but it stays in the spec until the next commit
        // rewrites the list.
        if (!sop__find_state_by_id(s->state_ids[i])) continue;
        // An id held twice by the sort still makes one row, the first.
        bool seen = false;
        for (int32_t k = 0; k < s_sop.state_count && !seen; k++) seen = uuid_equals(s_sop.states[k].id, s->state_ids[i]);
        if (seen || s_sop.state_count >= SOP_STATE_ROWS_MAX) continue;
        SopStateRow* r = &s_sop.states[s_sop.state_count++];
        uuid_set(r->id, s->state_ids[i]);
        r->selected = 1;
    }
    // 2. Then the others in list order, 3. at most 64 rows in all.
    for (int64_t i = 0; i < arrlen(g3->states) && s_sop.state_count < SOP_STATE_ROWS_MAX; i++) {
        bool seen = false;
        for (int32_t k = 0; k < s_sop.state_count && !seen; k++) seen = uuid_equals(s_sop.states[k].id, g3->states[i].id);
        if (seen) continue;
        SopStateRow* r = &s_sop.states[s_sop.state_count++];
        uuid_set(r->id, g3->states[i].id);
        r->selected = 0;
    }
    CHECK(s_sop.state_count <= SOP_STATE_ROWS_MAX, "sop_populate_state_rows: overflow");
    // The rows may have changed places, so positions kept by a drag no longer fit. Calling this
    // during a drag ends it.
    ui_reorder_reset(&s_sop.drag);
}

static void sop__populate_attr_rows(void)
{
    // Reads both label_sort_type and sort_type, so they have to be set before the call.
    SortSpec* s = sort_edit_get();
    s_sop.attr_count = 0;
    // 1.
    const Map* m = get_current_map();
    int32_t kind = s->label_sort_type;
    const DataFile* f = nullptr;
    // Without a map, or with a kind outside 1 to 4, f stays null: the list is then empty and step
    // 3 clears the attribute.
    if (m && kind >= 1 && kind <= 4) f = get_file(kind <= 2 ? m->row_asset_id : m->col_asset_id);
    // 2.
    for (int32_t i = 0; f && i < f->column_count && s_sop.attr_count < SOP_ATTR_ROWS_MAX; i++) {
        const DataFileColumn* c = &f->columns[i];
        // An empty attribute means that no column is chosen, so a nameless column could not be
        // stored as a choice.
        if (!c->name[0]) continue;
        // Grouping takes a column of any type; the other sorts list only columns of type 1.
        if (s->sort_type != MAP_SORT_TYPE_COLUMN_VALUE && c->type != 1) continue;
        snprintf(s_sop.attrs[s_sop.attr_count++], DATA_FILE_COLUMN_NAME_CAP, "%s", c->name);
    }
    // 3. An attribute that names no listed column (a deleted column, a name stored cut) is
    // cleared at once rather than left to match nothing.
    if (s->attribute.buffer[0]) {
        // This changes only the spec; the map follows at the next apply_current_sort.
        bool found = false;
        for (int32_t i = 0; i < s_sop.attr_count && !found; i++) found = strcmp(s_sop.attrs[i], s->attribute.buffer) == 0;
        if (!found) s->attribute = create_text_from_char_string("");
    }
}

static void sop__set_field(char* buf, uint32_t cap, uint32_t* len, const char* text)
{
    // The length is measured in the buffer, because snprintf returns the length before cutting and
    // could exceed the capacity.
    snprintf(buf, cap, "%s", text);
    *len = (uint32_t)strlen(buf);
}

static void sop__load_band_fields(void)
{
    // Overwrites whatever is being typed, so call it only when the spec is newer than the fields.
    // A value of 0 shows as "0", even where the field was empty.
    const SortSpec* s = sort_edit_get();
    for (int32_t b = 0; b < SOP_BAND_COUNT; b++) {
        char num[SOP_BAND_NUMBER_CAP];
        snprintf(num, sizeof num, "%lld", (long long)s->bands[b].value);
        sop__set_field(s_sop.numbers[b], SOP_BAND_NUMBER_CAP, &s_sop.number_lens[b], num);
        sop__set_field(s_sop.names[b], SOP_BAND_NAME_CAP, &s_sop.name_lens[b], s->bands[b].label.buffer);
    }
}

static void sop__commit_state_order(void)
{
    // Rows C on, B off, A on give state_ids C, A and a count of 2. Entries past the count keep old
    // ids and carry no meaning.
    SortSpec* s = sort_edit_get();
    int32_t n = 0;
    for (int32_t i = 0; i < s_sop.state_count; i++) {
        if (!s_sop.states[i].selected || !sop__find_state_by_id(s_sop.states[i].id)) continue;
        // sop_state_on_select refuses a selection past this limit and the rebuild marks no more
        // than the limit, so a new way to select rows has to keep to it as well.
        CHECK(n < MAP_SORT_STATES_MAX, "sop_commit_state_order: state_ids overflow");
        uuid_set(s->state_ids[n++], s_sop.states[i].id);
    }
    s->state_count = n;
}

// ---- Bands ------------------------------------------------------------------------------------

int64_t sop_band_value_from_text(const char* text)
{
    CHECK(text, "sop_band_value_from_text: text is NULL");
    // Held as soon as it passes 100: 31 digits would overflow 64 bits, and the sorting code
    // multiplies the value by the label count and sends it as 32 bits.
    int64_t v = 0;
    // Reading stops at the first character that is not a digit, so a minus sign gives 0 and the
    // result is never negative. "250" goes through 2 and 25, then returns 100 on reaching 250;
    // "12a" gives 12 and "" gives 0.
    for (const char* p = text; *p >= '0' && *p <= '9'; p++) {
        v = v * 10 + (*p - '0');
        if (v > SOP_BAND_PERCENT_MAX) return SOP_BAND_PERCENT_MAX;
    }
    return v;
}

void sop_commit_band_fields(void)
{
    // The fields are the source here and the spec the target, so the fields must belong to the
    // sort being edited. Nothing is applied; callers that want the map to follow call
    // apply_current_sort.
    SortSpec* s = sort_edit_get();
    for (int32_t b = 0; b < SOP_BAND_COUNT; b++) {
        int64_t v = sop_band_value_from_text(s_sop.numbers[b]);
        if (v != s->bands[b].value) s->bands[b].value = v;
        // The field shows the value the sort holds.
        char held[SOP_BAND_NUMBER_CAP];
        snprintf(held, sizeof held, "%lld", (long long)v);
        // "007" is stored as 7 and the field becomes "7". An empty field is left empty although
        // the spec gets 0, so that the user can clear it and type a new number.
        if (s_sop.number_lens[b] > 0 && strcmp(held, s_sop.numbers[b]) != 0)
            sop__set_field(s_sop.numbers[b], SOP_BAND_NUMBER_CAP, &s_sop.number_lens[b], held);
        if (strcmp(s->bands[b].label.buffer, s_sop.names[b]) != 0) s->bands[b].label = create_text_from_char_string(s_sop.names[b]);
    }
}

// Compares the typed fields, not the spec, so the warning follows the typing. Empty names never
// clash: "Low", "", "Low" is true, three empty names are false.
bool sop_bands_share_a_name(void)
{
    const char* n1 = s_sop.names[0];
    const char* n2 = s_sop.names[1];
    const char* n3 = s_sop.names[2];
    return (n1[0] && (strcmp(n1, n2) == 0 || strcmp(n1, n3) == 0)) || (n2[0] && strcmp(n2, n3) == 0);
}

// ---- Order by ---------------------------------------------------------------------------------

void sop_type_click(int32_t type)
{
    CHECK(type >= 1 && type <= 5, "on_type_click: type out of range");
    SortSpec* s = sort_edit_get();
    // 1.-2.
    if (s->sort_type == type) {
        // Turning a sort off leaves its bands and states in the spec; only choosing another type
        // clears them.
        s->sort_type = SORT_TYPE_NONE;
    } else {
        s->sort_type = type;
        // A column that suited the old type may not suit the new one: a text column can be grouped
        // by but not summed.
        s->attribute = create_text_from_char_string("");
        // These three types show no bands section, so leftover bands could not be seen or edited.
        // Sum and Count both show it, and switching between them keeps the bands.
        if (type == SORT_TYPE_RANK || type == MAP_SORT_TYPE_STATE || type == MAP_SORT_TYPE_COLUMN_VALUE) {
            for (int32_t b = 0; b < SOP_BAND_COUNT; b++) {
                s->bands[b].label = create_text_from_char_string("");
                s->bands[b].value = 0;
            }
            // The fields must follow the cleared spec, or the commit made on hiding would write
            // the old texts back.
            sop__load_band_fields();
        }
        // Keeps the rule checked below: a grouping sort carries no states.
        if (type == MAP_SORT_TYPE_COLUMN_VALUE) s->state_count = 0;
    }
    // 3.
    sop__populate_attr_rows();
    // Comes after the type change, so that the rows start from the states the spec still holds.
    if (s->sort_type == MAP_SORT_TYPE_STATE) sop__populate_state_rows();
    CHECK(!(s->sort_type == MAP_SORT_TYPE_COLUMN_VALUE && s->state_count > 0),
          "on_type_click: ST_COLUMN_VALUE must not carry states");
    apply_current_sort();
}

// ---- List callbacks ---------------------------------------------------------------------------

#define SOP_ROW_CHECK(row, count, name)                                   \
    do {                                                                  \
        CHECK((row) >= 0, name ": negative index");                       \
        CHECK((row) < (count), name ": index past end");                  \
    } while (0)

static const char* sop__state_label_of(int32_t row, void*)
{
    SOP_ROW_CHECK(row, s_sop.state_count, "sop_state_label_of");
    // A state deleted while a drag runs still has its row, and that row shows an empty label.
    const State* st = sop__find_state_by_id(s_sop.states[row].id);
    return st ? st->name.buffer : "";
}

static bool sop__state_is_selected(int32_t row, void*)
{
    SOP_ROW_CHECK(row, s_sop.state_count, "sop_state_is_selected");
    return s_sop.states[row].selected != 0;
}

void sop_state_on_select(int32_t row, void*)
{
    SOP_ROW_CHECK(row, s_sop.state_count, "sop_state_on_select");
    SopStateRow* r = &s_sop.states[row];
    if (r->selected) {
        r->selected = 0;
    } else {
        // When the limit is reached the click selects nothing, and the commit below writes the
        // same order again.
        int32_t on = 0;
        for (int32_t i = 0; i < s_sop.state_count; i++) on += s_sop.states[i].selected;
        if (on < MAP_SORT_STATES_MAX) r->selected = 1;
    }
    // The new state takes its place by row position. With C and A on and B and D off, selecting D
    // gives C, A, D, and the next rebuild moves D above B.
    sop__commit_state_order();
    apply_current_sort();
}

void sop_state_on_move(int32_t from, int32_t to, void*)
{
    CHECK(from >= 0 && from < s_sop.state_count, "sop_state_on_move: from out of range");
    CHECK(to >= 0 && to < s_sop.state_count, "sop_state_on_move: to out of range");
    ui_reorder_move(s_sop.states, (int32_t)sizeof(SopStateRow), s_sop.state_count, from, to);
    // Only selected rows reach the spec, so moving an unselected one leaves the sort as it was,
    // and the next rebuild puts that row back in list order.
    sop__commit_state_order();
    apply_current_sort();
}

static const char* sop__attr_label_of(int32_t row, void*)
{
    SOP_ROW_CHECK(row, s_sop.attr_count, "sop_attr_label_of");
    return s_sop.attrs[row];
}

static bool sop__attr_is_selected(int32_t row, void*)
{
    SOP_ROW_CHECK(row, s_sop.attr_count, "sop_attr_is_selected");
    return strcmp(s_sop.attrs[row], sort_edit_get()->attribute.buffer) == 0;
}

void sop_attr_on_select(int32_t row, void*)
{
    SOP_ROW_CHECK(row, s_sop.attr_count, "sop_attr_on_select");
    // A click on the chosen column sets it again rather than clearing it, unlike the type buttons.
    sort_edit_get()->attribute = create_text_from_char_string(s_sop.attrs[row]);
    apply_current_sort();
}

int32_t sop_attr_row_count(void) { return s_sop.attr_count; }
// Goes through the list callback to get the same range check.
const char* sop_attr_row(int32_t row) { return sop__attr_label_of(row, nullptr); }
int32_t sop_state_row_count(void) { return s_sop.state_count; }
// The result points into the row table, which the next rebuild overwrites, so copy the id to keep
// it.
const char* sop_state_row_id(int32_t row)
{
    SOP_ROW_CHECK(row, s_sop.state_count, "sop_state_row_id");
    return s_sop.states[row].id;
}
bool sop_state_row_selected(int32_t row) { return sop__state_is_selected(row, nullptr); }
const char* sop_band_number_text(int32_t band)
{
    CHECK(band >= 0 && band < SOP_BAND_COUNT, "sop_band_number_text: band out of range");
    return s_sop.numbers[band];
}
const char* sop_band_name_text(int32_t band)
{
    CHECK(band >= 0 && band < SOP_BAND_COUNT, "sop_band_name_text: band out of range");
    return s_sop.names[band];
}

// ---- Layout -----------------------------------------------------------------------------------

struct SopLayout {
    float button_h, row_pitch, section_h, hint_h;
};

static SopLayout sop__layout(const UiContext* ctx)
{
    // Worked out from the theme on every call, so no size goes stale. With pad 6, icon 16 and gap
    // 4 a button is 28 high and the row pitch is 32.
    const UiTheme* t = ui_theme(ctx);
    SopLayout l;
    l.button_h = 2.0f * t->pad + t->icon_px;
    l.row_pitch = l.button_h + t->gap;
    l.section_h = ui_kit_section_height(ctx);
    l.hint_h = t->font_sm_px + t->gap;
    return l;
}

static bool sop__shows_states(const SortSpec* s) { return s->sort_type == MAP_SORT_TYPE_STATE; }
// With no listed columns the whole section goes, title and hint included. Measuring and drawing
// both ask this function and so agree.
static bool sop__shows_attrs(const SortSpec* s)
{
    return (s->sort_type == SORT_TYPE_SUM || s->sort_type == SORT_TYPE_RANK ||
            s->sort_type == MAP_SORT_TYPE_COLUMN_VALUE) && s_sop.attr_count > 0;
}
// Headings get no bands, nor do the types whose bands sop_type_click clears.
static bool sop__shows_bands(const SortSpec* s)
{
    return sop__axis_target(s) && (s->sort_type == SORT_TYPE_SUM || s->sort_type == SORT_TYPE_COUNT);
}

static float sop__list_h(const SopLayout* l, int32_t rows, bool capped)
{
    // Ten rows at a pitch of 32 take 320, but count as six rows, 192, when capped.
    if (capped && rows > SOP_VISIBLE_ROWS) rows = SOP_VISIBLE_ROWS;
    return rows > 0 ? (float)rows * l->row_pitch : 0.0f;
}

// Has to add up the same sections that the frame draws, or the end of the content could not be
// scrolled to. Capped heights serve the panel's floor, full heights the scroll range.
static float sop__scroll_content_h(const UiContext* ctx, bool capped)
{
    const SortSpec* s = sort_edit_get();
    SopLayout l = sop__layout(ctx);
    const UiTheme* t = ui_theme(ctx);
    float h = 0.0f;
    if (sop__shows_states(s)) h += l.section_h + l.hint_h + sop__list_h(&l, s_sop.state_count, capped);
    if (sop__shows_attrs(s)) h += l.section_h + l.hint_h + sop__list_h(&l, s_sop.attr_count, capped);
    if (sop__shows_bands(s)) {
        h += l.section_h + l.hint_h + (float)SOP_BAND_COUNT * (t->input_h + t->gap);
        // Room for the two warning lines that sop__bands draws under the fields.
        if (sop_bands_share_a_name()) h += 2.0f * (t->font_md_px + t->gap);
    }
    CHECK(h >= 0.0f, "sop_scroll_content_h: negative content height");
    return h;
}

// The part above the scroll area: header, "Order by" title, hint and the row of buttons.
static float sop__fixed_h(const UiContext* ctx)
{
    SopLayout l = sop__layout(ctx);
    return ui_kit_header_block_height(ctx) + l.section_h + l.hint_h + l.row_pitch;
}

static UiVec2 sop__min_size(const UiContext* ctx)
{
    // Depends on the sort type and the row counts, so it has to be asked again after they change.
    // A medium font of 14 gives a width of 315.
    const UiTheme* t = ui_theme(ctx);
    float h = sop__fixed_h(ctx) + sop__scroll_content_h(ctx, true) + 2.0f * (t->pad + t->border);
    return UiVec2{22.5f * t->font_md_px, h};
}

// ---- Panel ------------------------------------------------------------------------------------

static void sop__reset_edit(void)
{
    // The kind becomes 0, so edits_axis answers false for both axes until the show hook sets one.
    // The listed rows stay as they were until the panel is shown or a type is clicked.
    memset(sort_edit_get(), 0, sizeof(SortSpec));
    // The texts are cleared along with the spec, because hiding the panel commits them and would
    // bring the old bands back.
    memset(s_sop.numbers, 0, sizeof s_sop.numbers);
    memset(s_sop.names, 0, sizeof s_sop.names);
    memset(s_sop.number_lens, 0, sizeof s_sop.number_lens);
    memset(s_sop.name_lens, 0, sizeof s_sop.name_lens);
    ui_reorder_reset(&s_sop.drag);
}

void ui_sort_panel_init(UiContext* ctx)
{
    CHECK(ctx, "ui_sort_panel_init: ui_lib runtime not initialised");
    UiPanelDesc d;
    memset(&d, 0, sizeof d);
    d.name = "sort";
    d.flags = UI_PF_RESIZABLE;
    d.frame = ui_sort_panel_frame;
    d.layer_span = 2;  // the dragged state row is drawn on the top sub-layer
    // Fits the sort held right now; ui_sort_panel_show works the minimum out again for the sort it
    // opens.
    d.size = sop__min_size(ctx);
    s_sop.panel = ui_kit_panel_create(ctx, &d, "ui_sort_panel_init", "sop_init");
    s_sop.ctx = ctx;
    ui_reorder_reset(&s_sop.drag);
    // Static because its address is handed to the registry and has to outlive this call.
    static const UiPanelOps ops = {ui_sort_panel_is_visible, ui_sort_panel_hide, ui_sort_panel_hit_test};
    ui_panel_ops_register(UI_PANEL_SORT, &ops);
    ui_workspace_hooks_register_hide(ui_sort_panel_hide);
    SortPanelHooks* h = &g_sort_panel_hooks;
    h->exists = [] { return s_sop.panel != nullptr; };
    h->commit_band_fields = sop_commit_band_fields;
    h->reset_edit = sop__reset_edit;
    h->is_shown = ui_sort_panel_is_visible;
    h->hide = ui_sort_panel_hide;
    h->edits_axis = [](int axis) {
        int32_t k = sort_edit_get()->label_sort_type;
        // Axis 2 means the columns; any other number is taken as the rows.
        return axis == 2 ? (k == 3 || k == 4) : (k == 1 || k == 2);
    };
    h->show = [](int axis, bool fresh_place) {
        // A heading retarget set its own kind and heading; an axis opening names the axis.
        SortSpec* s = sort_edit_get();
        int32_t heading_kind = axis == 2 ? 4 : 2;
        // For axis 2 a kind of 4 stays and anything else becomes 3; for the rows 2 stays and the
        // rest become 1. This precedes the show call because the kind decides which file's columns
        // are listed.
        if (s->label_sort_type != heading_kind) s->label_sort_type = axis == 2 ? 3 : 1;
        ui_sort_panel_show(fresh_place);
    };
}

UiPanel* ui_sort_panel(void) { return s_sop.panel; }

void ui_sort_panel_show(bool recentre)
{
    if (!s_sop.panel) return;
    s_sop.scroll = 0.0f;
    // Rows and fields are filled before the minimum size is set, since that size depends on the
    // row counts and on whether two band names clash.
    sop__populate_attr_rows();
    sop__populate_state_rows();
    sop__load_band_fields();
    ui_panel_set_min_size(s_sop.panel, sop__min_size(s_sop.ctx));
    if (!recentre && ui_kit_panel_is_visible(s_sop.panel)) {
        ui_panel_raise(s_sop.panel);
        return;
    }
    ui_kit_panel_show_centred(s_sop.panel);
}

void ui_sort_panel_hide(void)
{
    if (!s_sop.panel) return;
    // Comes before the visibility test, so it also runs for a hidden panel. The field texts
    // therefore have to match the sort being edited, which showing or resetting the panel brings
    // about.
    sop_commit_band_fields();
    ui_reorder_reset(&s_sop.drag);
    s_sop.scroll = 0.0f;
    if (ui_kit_panel_is_visible(s_sop.panel)) ui_kit_panel_hide(s_sop.ctx, s_sop.panel);
}

bool ui_sort_panel_is_visible(void) { return ui_kit_panel_is_visible(s_sop.panel); }

bool ui_sort_panel_hit_test(float x, float y) { return ui_kit_panel_hit(s_sop.panel, x, y); }

// ---- Frame ------------------------------------------------------------------------------------

static float sop__section(UiContext* ctx, float x, float y, float w, const char* title, const char* hint)
{
    const UiTheme* t = ui_theme(ctx);
    y += ui_kit_section(ctx, UiVec2{x, y}, w, title, nullptr);
    ui_kit_hint(ctx, UiRect{x, y, w, t->font_sm_px}, hint);
    return y + t->font_sm_px + t->gap;
}

static float sop__bands(UiContext* ctx, float x, float y, float w)
{
    const UiTheme* t = ui_theme(ctx);
    // With a width of 310 and a gap of 8 the field gets 68, as floor(68.2) is above the minimum of
    // 40. The name field takes what the number and the percent sign leave.
    float num_w = fmaxf(5.0f * t->gap, floorf(w * 0.22f));
    float pct_w = ui_text_measure_width(ctx, "%", 1, t->font_md, 0, 0.0f) + t->gap;
    bool changed = false;
    for (int32_t b = 0; b < SOP_BAND_COUNT; b++) {
        // The three bands use the same widget names, and the index keeps their ids apart.
        ui_push_id_int(ctx, (uint32_t)b);
        ui_set_cursor_pos(ctx, UiVec2{x, y});
        // The |= operator runs the right side even when changed is already true; with || the
        // fields after an edited one would not be drawn in that frame.
        changed |= ui__input_text_digits_only_impl(ctx, "sop-band-number", "0", s_sop.numbers[b], SOP_BAND_NUMBER_CAP,
                                                   &s_sop.number_lens[b], UiVec2{num_w, t->input_h}, true, false);
        ui_kit_body(ctx, UiRect{x + num_w + t->gap * 0.5f, y, pct_w, t->input_h}, "%", t->text_normal);
        ui_set_cursor_pos(ctx, UiVec2{x + num_w + pct_w, y});
        changed |= ui__input_text_impl(ctx, "sop-band-name", "Name this band", s_sop.names[b], SOP_BAND_NAME_CAP,
                                       &s_sop.name_lens[b], UiVec2{w - num_w - pct_w, t->input_h}, true, false, false,
                                       0.0f, 0.0f, false, 0, -1.0f);
        ui_pop_id(ctx);
        y += t->input_h + t->gap;
    }
    if (sop_bands_share_a_name()) {
        // Packed with red in the lowest byte and alpha in the highest, giving 0xFF3232C8.
        const uint32_t red = 200u | (50u << 8) | (50u << 16) | (255u << 24);
        ui_kit_body(ctx, UiRect{x, y, w, t->font_md_px}, SOP_MSG_DUPLICATE_1, red);
        y += t->font_md_px + t->gap;
        ui_kit_body(ctx, UiRect{x, y, w, t->font_md_px}, SOP_MSG_DUPLICATE_2, red);
        y += t->font_md_px + t->gap;
    }
    if (changed) {
        // Committing first matters, because applying works from the spec, not from the fields.
        sop_commit_band_fields();
        apply_current_sort();
    }
    return y;
}

static UiListDesc sop__list_desc(UiPanel* panel, UiRect rect, int32_t count, float row_h,
                                 const char* (*label_of)(int32_t, void*), bool (*is_selected)(int32_t, void*),
                                 void (*on_select)(int32_t, void*))
{
    UiListDesc d;
    // Zeroing leaves every option the caller does not set at null or 0; only the state list adds
    // dragging afterwards.
    memset(&d, 0, sizeof d);
    d.panel = panel;
    d.rect = rect;
    d.count = count;
    d.row_height = row_h;
    d.label_of = label_of;
    d.is_selected = is_selected;
    d.on_select = on_select;
    return d;
}

void ui_sort_panel_frame(UiContext* ctx, UiPanel* panel, void*)
{
    CHECK(ctx && panel, "ui_sort_panel_frame: ctx or panel is NULL");
    const UiTheme* t = ui_theme(ctx);
    SortSpec* s = sort_edit_get();
    SopLayout l = sop__layout(ctx);
    UiRect r = ui_get_content_rect(ctx);
    // 1.
    bool closed = false;
    bool cols = s->label_sort_type == 3 || s->label_sort_type == 4;
    UiRect body = ui_kit_header(ctx, panel, r, cols ? "Sort columns" : "Sort rows", 0.0f, &closed);
    if (closed) {
        // Hiding commits the band fields, and returning at once keeps the rest of the frame from
        // drawing into a hidden panel.
        ui_sort_panel_hide();
        return;
    }
    float y = sop__section(ctx, body.x, body.y, body.w, "Order by", "How to order the labels.");
    // 2.
    float bw = (body.w - 4.0f * t->gap) / 5.0f;
    // The click is handled after the loop, so all five buttons are drawn from the same sort_type.
    // Types start at 1, which leaves 0 to mean no click.
    int32_t clicked = 0;
    for (int32_t i = 0; i < 5; i++) {
        ui_set_cursor_pos(ctx, UiVec2{body.x + (float)i * (bw + t->gap), y});
        if (ui_button_toggle(ctx, SOP_TYPES[i].label, UiVec2{bw, l.button_h}, s->sort_type == SOP_TYPES[i].type))
            clicked = SOP_TYPES[i].type;
    }
    // Done before any height is measured, so the floor and the sections below already fit the new
    // type.
    if (clicked) sop_type_click(clicked);
    y += l.row_pitch;
    // 3. The floor: everything with lists counted at six rows, within 0.6 of the window.
    UiRect win = ui_kit_window_rect();
    // In a window 1000 high a minimum of 750 is held to 600. The inner fmaxf keeps the floor above
    // zero when the window reports no height.
    float floor_h = fminf(sop__min_size(ctx).y, 0.6f * fmaxf(1.0f, win.h));
    UiRect pr = ui_panel_rect(panel);
    // Differences of up to half a pixel are ignored, so rounding does not set the height anew.
    if (fabsf(pr.h - floor_h) > 0.5f) ui_panel_set_min_height(panel, floor_h);
    // 4.
    float content_h = sop__scroll_content_h(ctx, false);
    // A panel shorter than its fixed part would give a negative height, so the area stops at zero.
    UiRect area = {body.x, y, body.w, fmaxf(0.0f, r.y + r.h - y)};
    UiScrollArea a = ui_scroll_begin(ctx, "sop_var", area, content_h, l.row_pitch, &s_sop.scroll);
    // Starts above the area by the distance scrolled; every section below is placed from cy and
    // moves along with it.
    float cy = a.y - a.scroll_y;
    if (sop__shows_states(s)) {
        // Rebuilding in each idle frame picks up states that were added or deleted elsewhere.
        // During a drag the rows stay put, because the drag and its callbacks work with row
        // positions.
        if (ui_reorder_idle(&s_sop.drag)) sop__populate_state_rows();
        CHECK(!(ui_reorder_idle(&s_sop.drag) && s_sop.drag.drop_slot >= 0), "ui_reorder_idle: idle but drop slot armed");
        cy = sop__section(ctx, a.x, cy, a.content_w, "State order", "Drag states into the grouping order.");
        UiListDesc d = sop__list_desc(panel, UiRect{a.x, cy, a.content_w, 0.0f}, s_sop.state_count, l.button_h,
                                      sop__state_label_of, sop__state_is_selected, sop_state_on_select);
        d.reorder = 1;
        d.reorder_state = &s_sop.drag;
        d.on_move = sop_state_on_move;
        ui_list(ctx, &d);
        // Uncapped, as the scroll area does the scrolling and the list is laid out at its full
        // length.
        cy += sop__list_h(&l, s_sop.state_count, false);
    }
    if (sop__shows_attrs(s)) {
        bool group = s->sort_type == MAP_SORT_TYPE_COLUMN_VALUE;
        cy = sop__section(ctx, a.x, cy, a.content_w, group ? "Group by column" : "Value",
                          group ? "Which column's value to cluster by." : "Which number to use.");
        UiListDesc d = sop__list_desc(panel, UiRect{a.x, cy, a.content_w, 0.0f}, s_sop.attr_count, l.button_h,
                                      sop__attr_label_of, sop__attr_is_selected, sop_attr_on_select);
        ui_list(ctx, &d);
        cy += sop__list_h(&l, s_sop.attr_count, false);
    }
    if (sop__shows_bands(s)) {
        cy = sop__section(ctx, a.x, cy, a.content_w, "Percentage bands", "Tag ranges by percent.");
        cy = sop__bands(ctx, a.x, cy, a.content_w);
    }
    // Ends the clipping to the scroll area, so a return added after ui_scroll_begin would have to
    // do this too.
    ui_draw_scissor_pop(ctx);
}
