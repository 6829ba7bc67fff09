/*
 * Draws the panel that narrows one attribute of a data file, by picked values when it is text and
 * also by a range when it holds numbers or dates, and writes the result to the filter engine's
 * pending set. Its state is one static struct: show fills it for an attribute, the frame function
 * composes the edited fields into a range and commits it after a pause, and refresh copies the
 * pending set back in. The value list belongs to the engine and is fetched through fvp_list_edit;
 * clicks and the two bulk buttons change the pending set first and the list's selected flags along
 * with it. Closing keeps a range that is still waiting, while hiding drops it. Init must run
 * before the panel can be seen.
 */
#include "editors/ui_filter_values_panel.h"

#include "collab/net.h"
#include "core/app_string.h"
#include "maps/ui.h"
#include "maps/ui_workspace_hooks.h"
#include "panels/ui_filter_panel.h"
#include "platform/os/os_crash.h"
#include "platform/window/sapp.h"
#include "shell/keybind.h"
#include "states/sort_filter.h"
#include "toolkit/ui_input_text_pc.h"
#include "toolkit/ui_kit.h"

#include <math.h>
#include <stb/stb_ds.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(ui_filter_values_panel, "app/src/editors/ui_filter_values_panel.cpp")

#define CHECK(cond, msg) OS_CHECK(ui_filter_values_panel_fatal, cond, msg)

static const char* const FVP_FIELD_IDS[FVP_FIELD_COUNT] = {
    "fvp-none",    "fvp-search",    "fvp-min",   "fvp-max",   "fvp-from-dd",
    "fvp-from-mm", "fvp-from-yyyy", "fvp-to-dd", "fvp-to-mm", "fvp-to-yyyy",
};
// The pending set holds the choice of blank cells under this very text, so refresh and the grid
// look it up like a listed value.
static const char* const FVP_NO_DATA = "No Data";

// The single instance starts zeroed, so a NULL panel means init has not run; show, close and hide
// test for that.
static struct {
    UiContext* ctx;
    UiPanel* panel;
    Uuid asset_id;
    char attr[TEXT_SIZE];  // whole: a cut name names no column
    int32_t type;          // 0 text, 1 number, 2 date
    uint8_t depend;
    // Set by Select All and Deselect All. The buttons are drawn after the frame's check of this
    // flag, so it is acted on in the next frame.
    uint8_t reload_requested;
    char fields[FVP_FIELD_COUNT][FVP_FIELD_CAP];
    // Byte lengths without the terminator. The text widgets write them through pointers, so code
    // that changes a field must change its length too.
    uint32_t lens[FVP_FIELD_COUNT];
    UiId field_ids[FVP_FIELD_COUNT];  // in the panel's id scope, known after its first frame
    uint8_t ids_known;
    // Index of the focused field, 0 for none. Each frame derives it again from the toolkit's focus
    // id.
    int32_t focused;
    // The range as the fields last composed it (the countdown's reference) and as the pending
    // set last gave it (what a refresh compares with); the two differ for a stored date that
    // was not a valid date and is shown normalised.
    char seen_min[FVP_FIELD_CAP], seen_max[FVP_FIELD_CAP];
    // Kept as the pending set's own text, not in field form: a shortened copy would differ at each
    // refresh and load the fields again over the user's typing.
    char given_min[TEXT_SIZE], given_max[TEXT_SIZE];
    // Frames left until the range commits; 0 means nothing is waiting.
    int32_t countdown;
    float grid_scroll;
    UiRect date_rects[2];
} s_fvp;

// ---- Text helpers -----------------------------------------------------------------------------

static void fvp__set_field(int32_t i, const char* text)
{
    // Text longer than the field is cut here, which leaves the last byte for the terminator.
    size_t n = strnlen(text, FVP_FIELD_CAP - 1);
    memcpy(s_fvp.fields[i], text, n);
    s_fvp.fields[i][n] = 0;
    s_fvp.lens[i] = (uint32_t)n;
}

static void fvp__clear_field(int32_t i)
{
    s_fvp.fields[i][0] = 0;
    s_fvp.lens[i] = 0;
}

// Leading decimal digits, saturated far above any date part so that 31 digits cannot wrap.
static int64_t fvp__read_int(const char* s)
{
    int64_t v = 0;
    // Once v passes 100000000 the remaining digits are skipped, so the largest result is
    // 1000000009. That still fits the int casts and the 16-byte buffers of the callers. Text
    // without a leading digit reads as 0.
    for (; *s >= '0' && *s <= '9'; s++) v = v > 100000000 ? v : v * 10 + (*s - '0');
    return v;
}

static bool fvp__all_digits(const char* s, size_t n)
{
    // An empty run is no number, so the month of "2024--05" stays empty instead of becoming 0.
    if (n == 0) return false;
    for (size_t i = 0; i < n; i++)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// Relies on the six date fields being consecutive, From before To and day, month, year within
// each; the dd + 1 and dd + 2 arithmetic needs the same order.
static bool fvp__is_date_part(int32_t i) { return i >= FVP_FIELD_FROM_DD && i <= FVP_FIELD_TO_YYYY; }

// The parts of "Y-M-D" that read as numbers go into the fields, normalised; the rest stay
// empty. A stored or received text that is not a valid date shows what can be read of it.
static void fvp__split_date(const char* text, int32_t dd)
{
    fvp__clear_field(dd);
    fvp__clear_field(dd + 1);
    fvp__clear_field(dd + 2);
    if (!text[0]) return;
    // The text runs year first and the fields day first. "2024-3-7" fills year 2024, month 03 and
    // day 07; "2024-13-40" is pulled into range as month 12 and day 31.
    const int32_t order[3] = {dd + 2, dd + 1, dd};  // year, month, day
    const char* p = text;
    for (int k = 0; k < 3; k++) {
        const char* end = strchr(p, '-');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        if (fvp__all_digits(p, n)) {
            char num[16];
            snprintf(num, sizeof num, "%lld", (long long)fvp__read_int(p));
            fvp__set_field(order[k], num);
            fvp_date_part_clamp(order[k]);
        }
        if (!end) break;
        p = end + 1;
    }
}

static void fvp__compose_date(int32_t dd, char* out, size_t cap)
{
    out[0] = 0;
    // A date with a part missing composes to an empty end, the same as no limit. Only presence is
    // tested: 31, 2, 2024 gives "2024-02-31", which is why callers ask fvp__range_committable
    // before they commit.
    if (!s_fvp.lens[dd] || !s_fvp.lens[dd + 1] || !s_fvp.lens[dd + 2]) return;
    snprintf(out, cap, "%04d-%02d-%02d", (int)fvp__read_int(s_fvp.fields[dd + 2]),
             (int)fvp__read_int(s_fvp.fields[dd + 1]), (int)fvp__read_int(s_fvp.fields[dd]));
}

static void fvp__compose(char* lo, char* hi)
{
    // Both buffers must hold FVP_FIELD_CAP bytes. A text attribute leaves both ends empty.
    lo[0] = hi[0] = 0;
    if (s_fvp.type == 1) {
        snprintf(lo, FVP_FIELD_CAP, "%s", s_fvp.fields[FVP_FIELD_MIN]);
        snprintf(hi, FVP_FIELD_CAP, "%s", s_fvp.fields[FVP_FIELD_MAX]);
    } else if (s_fvp.type == 2) {
        fvp__compose_date(FVP_FIELD_FROM_DD, lo, FVP_FIELD_CAP);
        fvp__compose_date(FVP_FIELD_TO_DD, hi, FVP_FIELD_CAP);
    }
}

static bool fvp__side_invalid(int32_t dd)
{
    return fvp_date_parts_invalid(s_fvp.fields[dd], s_fvp.fields[dd + 1], s_fvp.fields[dd + 2]);
}

// A date end shown invalid (a half-typed day, 31/02) is never committed: the loader and the
// queries could not read it.
static bool fvp__range_committable(void)
{
    // Only dates are checked; number ends go to the engine as typed.
    if (s_fvp.type != 2) return true;
    return !fvp__side_invalid(FVP_FIELD_FROM_DD) && !fvp__side_invalid(FVP_FIELD_TO_DD);
}

static void fvp__commit(const char* lo, const char* hi)
{
    set_range_filter(s_fvp.asset_id, s_fvp.attr, lo, hi, s_fvp.type);
    // Remembering the committed text lets the next refresh find the pending set unchanged and
    // leave the fields alone. The seen pair is not touched, so a caller that changed the fields
    // itself has to update that too.
    snprintf(s_fvp.given_min, sizeof s_fvp.given_min, "%s", lo);
    snprintf(s_fvp.given_max, sizeof s_fvp.given_max, "%s", hi);
    s_fvp.countdown = 0;
}

// The fields from a range of the pending set (or the opening's), with the composed range as
// the reference, so that showing a range never commits it.
static void fvp__load_range(const char* lo, const char* hi)
{
    if (s_fvp.type == 1) {
        fvp__set_field(FVP_FIELD_MIN, lo);
        fvp__set_field(FVP_FIELD_MAX, hi);
    } else if (s_fvp.type == 2) {
        fvp__split_date(lo, FVP_FIELD_FROM_DD);
        fvp__split_date(hi, FVP_FIELD_TO_DD);
    }
    // The given pair keeps the raw text and the seen pair takes the composed form. A stored
    // "2024-3-7" is given as such but seen as "2024-03-07", so neither the next refresh nor the
    // next frame takes it for a change. Composing reads the fields, so it has to follow their
    // filling.
    snprintf(s_fvp.given_min, sizeof s_fvp.given_min, "%s", lo);
    snprintf(s_fvp.given_max, sizeof s_fvp.given_max, "%s", hi);
    fvp__compose(s_fvp.seen_min, s_fvp.seen_max);
    s_fvp.countdown = 0;
}

static void fvp__drop_focus(void)
{
    // The clamp needs the index of the focused field, so it comes before the reset.
    if (fvp__is_date_part(s_fvp.focused)) fvp_date_part_clamp(s_fvp.focused);
    s_fvp.focused = 0;
    if (s_fvp.ctx && s_fvp.panel) ui_input_text_focus_clear(s_fvp.ctx);
}

// ---- Public helpers ---------------------------------------------------------------------------

void fvp_date_part_clamp(int32_t field)
{
    CHECK(fvp__is_date_part(field), "fvp_date_part_clamp: field out of range");
    // An empty part stays empty; clamping it would turn "no day" into day 1.
    if (!s_fvp.lens[field]) return;
    int64_t v = fvp__read_int(s_fvp.fields[field]);
    // Field 8 gives (8 - 4) % 3 = 1, the month of the To date.
    int32_t k = (field - FVP_FIELD_FROM_DD) % 3;  // 0 day, 1 month, 2 year
    int64_t lo = k == 2 ? 1900 : 1, hi = k == 0 ? 31 : k == 1 ? 12 : 2100;
    // A day of 45 becomes "31", a month of 0 becomes "01" and a year of 24 becomes "1900".
    v = v < lo ? lo : v > hi ? hi : v;
    char num[16];
    snprintf(num, sizeof num, k == 2 ? "%d" : "%02d", (int)v);
    fvp__set_field(field, num);
}

// A date with parts still missing is valid as long as the parts present are in range, so it is not
// flagged merely for being unfinished. A part that is present but has no leading digit reads as 0
// and counts as invalid.
bool fvp_date_parts_invalid(const char* day, const char* month, const char* year)
{
    CHECK(day && month && year, "fvp_date_parts_invalid: part is NULL");
    if (!day[0] && !month[0] && !year[0]) return false;
    int64_t d = fvp__read_int(day), m = fvp__read_int(month), y = fvp__read_int(year);
    if (day[0] && (d < 1 || d > 31)) return true;
    if (month[0] && (m < 1 || m > 12)) return true;
    if (year[0] && (y < 1900 || y > 2100)) return true;
    if (!day[0] || !month[0] || !year[0]) return false;
    static const int DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // The month is 1 to 12 by now, since a missing or out-of-range one has returned above, so m -
    // 1 stays inside the table. 29 February passes for 2024 and 2000 but not for 2023 or 1900.
    int64_t days = m == 2 && leap ? 29 : DAYS[m - 1];
    return d > days;
}

// Checks the form YYYY-MM-DD and the range of each part, not the length of the month: "2024-02-31"
// is accepted here, while fvp_date_parts_invalid rejects those parts.
bool fvp_is_empty_or_iso_date(const char* text)
{
    CHECK(text, "fvp_is_empty_or_iso_date: text is NULL");
    if (!text[0]) return true;
    // The length test comes first, so the fixed offsets below stay inside the text.
    if (strlen(text) != 10 || text[4] != '-' || text[7] != '-') return false;
    if (!fvp__all_digits(text, 4) || !fvp__all_digits(text + 5, 2) || !fvp__all_digits(text + 8, 2)) return false;
    int64_t y = fvp__read_int(text), m = fvp__read_int(text + 5), d = fvp__read_int(text + 8);
    return y >= 1900 && y <= 2100 && m >= 1 && m <= 12 && d >= 1 && d <= 31;
}

// Folds ASCII letters only; bytes of other characters compare as they are, so accented capitals do
// not match their small forms.
static char fvp__fold(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

bool fvp_value_passes_search(const char* value, const char* search)
{
    CHECK(value && search, "fvp_value_passes_search: text is NULL");
    size_t n = strlen(search), m = strlen(value);
    if (n == 0) return true;
    // Tries the search text at each offset: "ELL" matches "Hello" at offset 1. Adding n to the
    // offset instead of subtracting it from m avoids unsigned wrap when the search is longer than
    // the value; the loop then does not run.
    for (size_t at = 0; at + n <= m; at++) {
        size_t k = 0;
        while (k < n && fvp__fold(value[at + k]) == fvp__fold(search[k])) k++;
        if (k == n) return true;
    }
    return false;
}

void fvp_cell_label(const char* value, bool (*fits)(const char* text, void* user), void* user, char* out, size_t cap)
{
    // The capacity covers the longest shortened label: FVP_CELL_CHARS_MAX characters of up to four
    // UTF-8 bytes, three dots and the terminator.
    CHECK(value && fits && out && cap >= 4 * FVP_CELL_CHARS_MAX + 4, "fvp_cell_label: bad arguments");
    snprintf(out, cap, "%s", value);
    if (fits(out, user)) return;
    // The byte ends of the first 60 characters; a lead byte starts a character.
    size_t ends[FVP_CELL_CHARS_MAX + 1];
    int32_t chars = 0;
    size_t len = strlen(value);
    for (size_t i = 0; i <= len && chars <= FVP_CELL_CHARS_MAX; i++)
        if (i == len || ((unsigned char)value[i] & 0xC0) != 0x80) {
            // A lead byte marks the end of the character before it, so nothing is recorded at
            // offset 0. A one-byte, a two-byte and a one-byte character give the ends 1, 3 and 4.
            if (i > 0) ends[chars++] = i;
            if (i == len) break;
        }
    // The loop may record one end beyond the limit, which is what the extra array slot holds; it
    // is dropped here.
    if (chars > FVP_CELL_CHARS_MAX) chars = FVP_CELL_CHARS_MAX;
    // Goes from the longest prefix down, one whole character at a time, so a multi-byte character
    // is not split. If nothing fits, the bare dots of k = 0 remain in out.
    for (int32_t k = chars; k >= 0; k--) {
        size_t n = k > 0 ? ends[k - 1] : 0;
        // Copied again on each turn because the dots of the turn before overwrote part of the
        // text.
        memcpy(out, value, n);
        memcpy(out + n, "...", 4);
        if (fits(out, user)) return;
    }
}

const char* fvp_field_text(int32_t field)
{
    // The pointer returned is the live field buffer, so its text changes as the user types or
    // another attribute is shown.
    CHECK(field >= 0 && field < FVP_FIELD_COUNT, "fvp_field_text: field out of range");
    return s_fvp.fields[field];
}
int32_t fvp_focused_field(void) { return s_fvp.focused; }
int32_t fvp_commit_countdown(void) { return s_fvp.countdown; }
bool fvp_depend(void) { return s_fvp.depend != 0; }
const char* fvp_attr_name(void) { return s_fvp.attr; }

// ---- Panel ------------------------------------------------------------------------------------

static float fvp__button_h(const UiTheme* t) { return 2.0f * t->pad + t->icon_px; }

void ui_filter_values_panel_init(UiContext* ctx)
{
    CHECK(ctx, "fvp_init: ui_lib runtime not initialised");
    UiPanelDesc d;
    memset(&d, 0, sizeof d);
    d.name = "filter_values";
    d.flags = UI_PF_RESIZABLE;
    d.frame = filter_values_frame;
    const UiTheme* t = ui_theme(ctx);
    d.size = UiVec2{80.0f * 11.0f + 5.0f * t->gap, 32.0f * 11.0f + ui_kit_header_height(ctx) + t->font_sm_px +
                                                        t->input_h + fvp__button_h(t) + 5.0f * t->gap};
    s_fvp.panel = ui_kit_panel_create(ctx, &d, "fvp_init", "fvp_init");
    s_fvp.ctx = ctx;
    // Static, so the pointer handed over stays valid after init returns.
    static const UiPanelOps ops = {ui_filter_values_panel_is_visible, ui_filter_values_panel_close,
                                   ui_filter_values_panel_hit_test};
    ui_panel_ops_register(UI_PANEL_FILTER_VALUES, &ops);
    // The workspace hook gets hide, which discards a waiting range, while the ops table above gets
    // close, which commits it.
    ui_workspace_hooks_register_hide(ui_filter_values_panel_hide);
    g_filter_panel_hooks.filter_values_panel_show = ui_filter_values_panel_show;
    g_filter_panel_hooks.filter_values_panel_visible = ui_filter_values_panel_is_visible;
    g_filter_panel_hooks.filter_values_panel_refresh = ui_filter_values_panel_refresh;
}

UiPanel* ui_filter_values_panel(void) { return s_fvp.panel; }

void ui_filter_values_panel_show(const char* asset_id, const char* attr_name, int32_t column_type,
                                 const char* range_min, const char* range_max)
{
    // 1.
    CHECK(asset_id, "fvp_show: asset_id NULL");
    CHECK(attr_name, "fvp_show: attr_name NULL");
    CHECK(range_min, "fvp_show: range_min NULL");
    CHECK(range_max, "fvp_show: range_max NULL");
    // 2.
    snprintf(s_fvp.asset_id, sizeof s_fvp.asset_id, "%s", asset_id);
    snprintf(s_fvp.attr, sizeof s_fvp.attr, "%s", attr_name);
    // A type other than 1 or 2 is treated as text.
    s_fvp.type = column_type == 1 || column_type == 2 ? column_type : 0;
    // 3. The value list is the engine's: it empties and fills it with the reload that follows.
    s_fvp.depend = 1;
    s_fvp.reload_requested = 0;
    // All fields are cleared because fvp__load_range fills only those of the current type; a
    // search or range from the last attribute would otherwise stay behind.
    for (int32_t i = 0; i < FVP_FIELD_COUNT; i++) fvp__clear_field(i);
    s_fvp.grid_scroll = 0.0f;
    // 4.
    fvp__load_range(range_min, range_max);
    // 5.
    s_fvp.focused = 0;
    // Without a panel the state is still filled, so the helpers that read it work before init.
    if (!s_fvp.panel) return;
    ui_input_text_focus_clear(s_fvp.ctx);
    // 6.
    const UiTheme* t = ui_theme(s_fvp.ctx);
    ui_panel_set_min_size(s_fvp.panel,
                          UiVec2{80.0f * 11.0f + 5.0f * t->gap, 32.0f * 11.0f + ui_kit_header_height(s_fvp.ctx) +
                                                                    t->font_sm_px + t->input_h + fvp__button_h(t) +
                                                                    5.0f * t->gap});
    ui_kit_panel_show_centred(s_fvp.panel);
}

void ui_filter_values_panel_refresh(void)
{
    if (!ui_filter_values_panel_is_visible()) return;
    FvpList* l = fvp_list_edit();
    CHECK(l->count <= FVP_MAX_VALUES, "fvp_refresh: s_value_count exceeds FVP_MAX_VALUES");
    // A list still loading has no settled values to mark, so the flags and the range both wait for
    // a later refresh.
    if (l->loading) return;
    CHECK(s_fvp.asset_id[0], "fvp_refresh: visible panel has empty asset_id");
    CHECK(s_fvp.attr[0], "fvp_refresh: visible panel has empty attr_name");
    // 1.
    for (int32_t i = 0; i < l->count; i++) l->selected[i] = pending_filter_has(s_fvp.asset_id, s_fvp.attr, l->values[i]);
    if (l->has_blank) l->no_data_selected = pending_filter_has(s_fvp.asset_id, s_fvp.attr, FVP_NO_DATA);
    // 2.
    if (s_fvp.type == 1 || s_fvp.type == 2) {
        // With no matching range both ends stay empty, so a range removed elsewhere also empties
        // the fields here.
        const char* lo = "";
        const char* hi = "";
        const MapRangeFilter* r = pending_range_filters();
        for (int64_t i = 0; i < arrlen(r); i++)
            if (uuid_equals(r[i].asset_id, s_fvp.asset_id) && strcmp(r[i].name.buffer, s_fvp.attr) == 0) {
                lo = r[i].min_value.buffer;
                hi = r[i].max_value.buffer;
            }
        // Compared with what the pending set last gave, not with the fields, so a half-typed range
        // survives a refresh caused by something else. If the stored range did change, it replaces
        // the typing and stops the countdown.
        if (strcmp(lo, s_fvp.given_min) != 0 || strcmp(hi, s_fvp.given_max) != 0) fvp__load_range(lo, hi);
    }
    CHECK(l->count <= FVP_MAX_VALUES, "fvp_refresh: s_value_count exceeds FVP_MAX_VALUES on exit");
}

void ui_filter_values_panel_close(void)
{
    if (!s_fvp.panel) return;
    // Clamped before composing, so that the committed range holds the corrected part: a day typed
    // as 45 is kept as 31.
    if (fvp__is_date_part(s_fvp.focused)) fvp_date_part_clamp(s_fvp.focused);
    // The user leaves the map open: what was typed and is still waiting is kept.
    if (s_fvp.type == 1 || s_fvp.type == 2) {
        char lo[FVP_FIELD_CAP], hi[FVP_FIELD_CAP];
        fvp__compose(lo, hi);
        // The countdown alone is not enough: a key typed since the last frame, or the clamp above,
        // can have changed the fields without a frame having noticed.
        bool waiting = s_fvp.countdown > 0 || strcmp(lo, s_fvp.seen_min) != 0 || strcmp(hi, s_fvp.seen_max) != 0;
        // Clamping works on one part at a time, so 31/02 can still be left over; such a range is
        // dropped.
        if (waiting && fvp__range_committable()) fvp__commit(lo, hi);
    }
    s_fvp.countdown = 0;
    fvp__drop_focus();
    if (ui_kit_panel_is_visible(s_fvp.panel)) ui_kit_panel_hide(s_fvp.ctx, s_fvp.panel);
}

void ui_filter_values_panel_hide(void)
{
    if (!s_fvp.panel) return;
    s_fvp.countdown = 0;  // its map is being left
    fvp__drop_focus();
    if (ui_kit_panel_is_visible(s_fvp.panel)) ui_kit_panel_hide(s_fvp.ctx, s_fvp.panel);
}

bool ui_filter_values_panel_is_visible(void) { return ui_kit_panel_is_visible(s_fvp.panel); }

bool ui_filter_values_panel_hit_test(float x, float y) { return ui_kit_panel_hit(s_fvp.panel, x, y); }

// ---- Keys -------------------------------------------------------------------------------------

static void fvp__move_focus(int32_t to)
{
    // The part being left is clamped first. The clamp is fatal for anything but a date part, so
    // the caller must have checked the focus.
    fvp_date_part_clamp(s_fvp.focused);
    s_fvp.focused = to;
    UiContext* ctx = s_fvp.ctx;
    // The widget ids exist only after the first frame; before that just the index moves.
    if (!ctx || !s_fvp.ids_known) return;
    ctx->focus_id = s_fvp.field_ids[to];
    ctx->text.edit_id = s_fvp.field_ids[to];
    // The caret at the end and the anchor at 0 select the whole part.
    ctx->text.caret = s_fvp.lens[to];
    ctx->text.sel_anchor = 0;
}

// Returns true only for a key it used, so arrow keys that do not leave a part remain available to
// the text field.
bool ui_filter_values_panel_handle_key(const SappEvent* ev)
{
    CHECK(ev, "ui_filter_values_panel_handle_key: ev is NULL");
    if (ev->type != SAPP_EVENTTYPE_KEY_DOWN || !ui_filter_values_panel_is_visible()) return false;
    // 1.
    if (keybind_matches(KB_CLOSE_PANEL, ev)) {
        ui_filter_values_panel_close();
        return true;
    }
    // 2.
    int32_t f = s_fvp.focused;
    if (!fvp__is_date_part(f)) return false;
    uint32_t caret = s_fvp.ctx ? s_fvp.ctx->text.caret : 0;
    if (keybind_matches(KB_FILTER_PREV_VALUE, ev)) {
        // Indexed by f - 5, with 0 for no neighbour: the month (5) goes to the day (4), but the To
        // day (7) does not cross over to the From date.
        static const int32_t PREV[5] = {4, 5, 0, 7, 8};
        int32_t to = f >= 5 ? PREV[f - 5] : 0;
        // The focus moves only from the very start of the text; elsewhere the key is left to move
        // the caret.
        if (!to || caret != 0) return false;
        fvp__move_focus(to);
        return true;
    }
    if (keybind_matches(KB_FILTER_NEXT_VALUE, ev)) {
        // Indexed by f - 4: the day (4) goes to the month (5), and the From year (6) stops. The To
        // year (9) has no entry, hence the test for f <= 8.
        static const int32_t NEXT[5] = {5, 6, 0, 8, 9};
        int32_t to = f <= 8 ? NEXT[f - 4] : 0;
        if (!to || caret < s_fvp.lens[f]) return false;
        fvp__move_focus(to);
        return true;
    }
    return false;
}

// ---- Frame ------------------------------------------------------------------------------------

struct FvpFits {
    UiContext* ctx;
    float width;
};

static bool fvp__fits(const char* text, void* user)
{
    FvpFits* f = (FvpFits*)user;
    return ui_text_measure_width(f->ctx, text, (uint32_t)strlen(text), f->ctx->theme.font_md, 0, 0.0f) <= f->width;
}

static bool fvp__passes(const FvpList* l, int32_t i)
{
    // The search box exists only for text attributes, so with numbers and dates each value passes.
    return s_fvp.type != 0 || fvp_value_passes_search(l->values[i], s_fvp.fields[FVP_FIELD_SEARCH]);
}

static void fvp__set_selected(FvpList* l, int32_t i, bool on)
{
    l->selected[i] = on ? 1 : 0;
    // The blank entry has a second flag of its own, which has to follow the one in the list.
    if (strcmp(l->values[i], FVP_NO_DATA) == 0 && l->has_blank) l->no_data_selected = on ? 1 : 0;
}

// A value shows selected only when its filter is in the pending set after the click.
static void fvp__click_value(FvpList* l, int32_t i)
{
    if (l->selected[i]) {
        remove_filter_value(s_fvp.asset_id, s_fvp.attr, l->values[i]);
    } else {
        // A full pending set refuses only a value it does not hold yet, with a message instead of
        // a silent failure.
        if (pending_filter_count() >= FILTER_PENDING_MAX &&
            !pending_filter_has(s_fvp.asset_id, s_fvp.attr, l->values[i])) {
            net_status_set(FVP_MSG_FULL);
            return;
        }
        add_filter_value(s_fvp.asset_id, s_fvp.attr, l->values[i]);
    }
    // Read back from the pending set rather than assumed, so a refused add does not show as
    // selected.
    fvp__set_selected(l, i, pending_filter_has(s_fvp.asset_id, s_fvp.attr, l->values[i]));
}

static void fvp__select_all(FvpList* l)
{
    for (int32_t i = 0; i < l->count; i++) {
        if (!fvp__passes(l, i) || l->selected[i]) continue;
        // Stops at the first value the engine refuses; those added before it stay selected. The
        // adds are deferred so that one reload after the loop serves them all.
        if (!add_filter_value_deferred(s_fvp.asset_id, s_fvp.attr, l->values[i])) break;
        fvp__set_selected(l, i, true);
    }
    filter_reload_throttle_clear();
    reload_map_after_filter_change();
    s_fvp.reload_requested = 1;
}

static void fvp__deselect_all(FvpList* l)
{
    for (int32_t i = 0; i < l->count; i++) {
        // Only values that pass the search are removed; selected ones hidden by it stay in the
        // filter.
        if (!fvp__passes(l, i) || !l->selected[i]) continue;
        fvp__set_selected(l, i, false);
        remove_filter_value_deferred(s_fvp.asset_id, s_fvp.attr, l->values[i]);
    }
    if (s_fvp.type == 1 || s_fvp.type == 2) {
        for (int32_t i = FVP_FIELD_MIN; i <= FVP_FIELD_TO_YYYY; i++) fvp__clear_field(i);
        fvp__commit("", "");
        // The commit leaves the seen pair alone. With the old range still in it, the next frame
        // would take the emptied fields for an edit and commit a second time.
        s_fvp.seen_min[0] = s_fvp.seen_max[0] = 0;
    } else {
        filter_reload_throttle_clear();
        reload_map_after_filter_change();
    }
    s_fvp.reload_requested = 1;
}

static void fvp__draw_grid(UiContext* ctx, UiRect body)
{
    CHECK(body.w > 0.0f && body.h > 0.0f, "fvp_draw_grid: empty body");
    const UiTheme* t = ui_theme(ctx);
    FvpList* l = fvp_list_edit();
    // No cells are drawn during a load, so a click cannot act on a list that is being replaced.
    if (l->loading) {
        const char* text = "Loading...";
        float w = ui_text_measure_width(ctx, text, (uint32_t)strlen(text), t->font_md, 0, 0.0f);
        ui_kit_body(ctx, UiRect{body.x + (body.w - w) * 0.5f, body.y, w, body.h}, text, t->text_muted);
        return;
    }
    float cell_h = fvp__button_h(t);
    float pitch = cell_h + t->gap;
    int32_t shown = 0;
    for (int32_t i = 0; i < l->count; i++) shown += fvp__passes(l, i) ? 1 : 0;
    // Rounds up: with four columns, nine shown values take (9 + 3) / 4 = 3 rows.
    int32_t rows = (shown + FVP_GRID_COLUMNS - 1) / FVP_GRID_COLUMNS;
    // The last row has no gap below it, and an empty grid must not come out with a negative
    // height.
    float nat_h = rows > 0 ? (float)rows * pitch - t->gap : 0.0f;
    UiScrollArea a = ui_scroll_begin(ctx, "fvp_grid", body, nat_h, 3.0f * pitch, &s_fvp.grid_scroll);
    // Three gaps shared by four cells take 0.75 of a gap from each. The factor is right for four
    // columns only, so it has to change together with FVP_GRID_COLUMNS.
    float cell_w = a.content_w / (float)FVP_GRID_COLUMNS - 0.75f * t->gap;
    CHECK(cell_w > 0.0f, "fvp_draw_grid_items: empty grid");
    // Only the rows inside the visible part are laid out: a list of 4,096 costs one pass and
    // one screenful of drawing.
    int32_t first = (int32_t)floorf(a.scroll_y / pitch);
    // Both bounds are inclusive. With a pitch of 40, a scroll of 100 and a height of 200, rows 2
    // to 8 are laid out, which covers the rows cut at either edge.
    int32_t last = (int32_t)ceilf((a.scroll_y + a.h) / pitch);
    const UiInput* in = ui_input(ctx);
    // A row cut by the edge reaches outside the visible body; a click on that hidden part must not
    // count.
    bool over_grid = in->mouse_x >= body.x && in->mouse_x < body.x + body.w && in->mouse_y >= body.y &&
                     in->mouse_y < body.y + body.h;
    FvpFits fits = {ctx, cell_w - 2.0f * t->gap};
    char label[FVP_VALUE_CAP + 4];
    // k is the position among the values that pass the search and gives the row and column; i
    // stays the index in the full list.
    int32_t k = -1;
    int32_t clicked = -1;
    for (int32_t i = 0; i < l->count; i++) {
        if (!fvp__passes(l, i)) continue;
        k++;
        int32_t row = k / FVP_GRID_COLUMNS;
        if (row < first) continue;
        if (row > last) break;
        float x = a.x + (float)(k % FVP_GRID_COLUMNS) * (cell_w + t->gap);
        float y = a.y - a.scroll_y + (float)row * pitch;
        fvp_cell_label(l->values[i], fvp__fits, &fits, label, sizeof label);
        ui_set_cursor_pos(ctx, UiVec2{x, y});
        // The id comes from the list index, so two values shortened to the same label remain
        // separate buttons.
        ui_push_id_int(ctx, (uint32_t)i);
        if (ui_button_toggle(ctx, label, UiVec2{cell_w, cell_h}, l->selected[i] != 0) && over_grid) clicked = i;
        ui_pop_id(ctx);
    }
    ui_draw_scissor_pop(ctx);
    // Applied after the loop, because a click changes the filter and the list must not change
    // while it is being walked.
    if (clicked >= 0) fvp__click_value(l, clicked);
}

// The "to" between the two range inputs, each of which gets half of what is left.
static void fvp__range_row(UiContext* ctx, float x, float y, float w, UiRect* out_lo, UiRect* out_hi)
{
    const UiTheme* t = ui_theme(ctx);
    float gap = 2.0f * t->font_md_px;
    // With w 500, a font of 16 and a theme gap of 8, each field is (500 - 32 - 16) / 2 = 226 wide,
    // which leaves 48 for the word between them. A narrow row still gets fields as wide as they
    // are high.
    float fw = fmaxf(t->input_h, (w - gap - 2.0f * t->gap) * 0.5f);
    *out_lo = UiRect{x, y, fw, t->input_h};
    *out_hi = UiRect{x + w - fw, y, fw, t->input_h};
    float tw = ui_text_measure_width(ctx, "to", 2, t->font_md, 0, 0.0f);
    ui_kit_body(ctx, UiRect{x + (w - tw) * 0.5f, y, tw, t->input_h}, "to", t->text_muted);
}

static void fvp__text_field(UiContext* ctx, UiRect r, int32_t i, const char* hint)
{
    ui_set_cursor_pos(ctx, UiVec2{r.x, r.y});
    // The widget edits the buffer and its length in place and nothing here reports the edit; the
    // frame finds it by composing the range and comparing.
    ui__input_text_impl(ctx, FVP_FIELD_IDS[i], hint, s_fvp.fields[i], FVP_FIELD_CAP, &s_fvp.lens[i],
                        UiVec2{r.w, r.h}, true, false, false, 0.0f, 0.0f, false, 0, -1.0f);
}

static void fvp__date(UiContext* ctx, UiRect r, int32_t dd)
{
    UiDatePart parts[3];
    for (int k = 0; k < 3; k++)
        parts[k] = UiDatePart{FVP_FIELD_IDS[dd + k], s_fvp.fields[dd + k], FVP_FIELD_CAP, &s_fvp.lens[dd + k]};
    ui_date_widget(ctx, r, fvp__side_invalid(dd), parts[0], parts[1], parts[2]);
}

void filter_values_frame(UiContext* ctx, UiPanel* panel, void*)
{
    CHECK(ctx, "filter_values_frame: ctx is NULL");
    CHECK(panel, "filter_values_frame: panel is NULL");
    const UiTheme* t = ui_theme(ctx);
    // 2.1 The focused field, by widget id in the panel's scope.
    for (int32_t i = 0; i < FVP_FIELD_COUNT; i++) s_fvp.field_ids[i] = ui_get_id(ctx, FVP_FIELD_IDS[i]);
    s_fvp.ids_known = 1;
    s_fvp.focused = 0;
    // Starts at 1 because index 0 stands for no focus.
    for (int32_t i = 1; i < FVP_FIELD_COUNT; i++)
        if (ctx->focus_id == s_fvp.field_ids[i]) s_fvp.focused = i;
    // 2.2-2.3 The range commits once the fields stayed the same for 17 frames; an invalid date
    // end holds the countdown at its last frame until it is mended.
    if (s_fvp.type == 1 || s_fvp.type == 2) {
        char lo[FVP_FIELD_CAP], hi[FVP_FIELD_CAP];
        fvp__compose(lo, hi);
        // Each change restarts the countdown, so a range is not committed while the user is still
        // typing.
        if (strcmp(lo, s_fvp.seen_min) != 0 || strcmp(hi, s_fvp.seen_max) != 0) {
            snprintf(s_fvp.seen_min, sizeof s_fvp.seen_min, "%s", lo);
            snprintf(s_fvp.seen_max, sizeof s_fvp.seen_max, "%s", hi);
            s_fvp.countdown = FVP_COMMIT_FRAMES;
        } else if (s_fvp.countdown > 1 || (s_fvp.countdown == 1 && fvp__range_committable())) {
            // The test above lets 2 fall to 1 even for an invalid date, but 1 falls to 0 only when
            // the range can be committed.
            if (--s_fvp.countdown == 0) fvp__commit(lo, hi);
        }
    }
    // 2.4
    if (s_fvp.reload_requested) {
        s_fvp.reload_requested = 0;
        // Only a text attribute with Depend on fetches its values again; otherwise the request is
        // simply dropped.
        if (s_fvp.depend && s_fvp.type == 0) fvp_reload_values(1);
    }
    // 3.1
    UiRect r = ui_get_content_rect(ctx);
    bool closed = false;
    UiRect body = ui_kit_header(ctx, panel, r, "Filter Values", 0.0f, &closed);
    if (closed) {
        ui_filter_values_panel_close();
        // Close has just hidden the panel and may have committed the range, so the rest is not
        // drawn in this frame.
        return;
    }
    float y = body.y;
    // 3.2
    ui_kit_hint(ctx, UiRect{body.x, y, body.w, t->font_sm_px}, "Pick which values to keep in view.");
    y += t->font_sm_px + t->gap;
    // 3.3
    if (s_fvp.type == 0) {
        fvp__text_field(ctx, UiRect{body.x, y, body.w, t->input_h}, FVP_FIELD_SEARCH, "Search...");
    } else {
        UiRect lo, hi;
        fvp__range_row(ctx, body.x, y, body.w, &lo, &hi);
        if (s_fvp.type == 1) {
            fvp__text_field(ctx, lo, FVP_FIELD_MIN, "Min");
            fvp__text_field(ctx, hi, FVP_FIELD_MAX, "Max");
        } else {
            s_fvp.date_rects[0] = lo;
            s_fvp.date_rects[1] = hi;
            const UiInput* in = ui_input(ctx);
            UiVec2 m = {in->mouse_x, in->mouse_y};
            UiRect pr = ui_panel_rect(panel);
            auto inside = [](UiRect q, UiVec2 p) { return p.x >= q.x && p.x < q.x + q.w && p.y >= q.y && p.y < q.y + q.h; };
            // A press elsewhere in the panel takes the focus off the date; one outside the panel
            // does not. It runs before the date widgets are drawn, so they already see the focus
            // gone in this frame.
            if (in->pressed[0] && fvp__is_date_part(s_fvp.focused) && inside(pr, m) && !inside(lo, m) && !inside(hi, m)) {
                ui_input_text_focus_clear(ctx);
                s_fvp.focused = 0;
            }
            fvp__date(ctx, lo, FVP_FIELD_FROM_DD);
            fvp__date(ctx, hi, FVP_FIELD_TO_DD);
        }
    }
    y += t->input_h + t->gap;
    // 3.4
    FvpList* l = fvp_list_edit();
    float bh = fvp__button_h(t);
    float bw = (body.w - 2.0f * t->gap) / 3.0f;
    ui_set_cursor_pos(ctx, UiVec2{body.x, y});
    if (ui_button_toggle(ctx, "Depend", UiVec2{bw, bh}, s_fvp.depend != 0)) {
        s_fvp.depend = s_fvp.depend ? 0 : 1;
        // Asks for the list at once with the new setting, whatever the attribute's type.
        fvp_reload_values(s_fvp.depend);
    }
    // Both buttons walk the list, so they are left out while it loads. The flag is read after the
    // Depend toggle, which may have started a load in this same frame.
    if (!l->loading) {
        if (ui_kit_button(ctx, UiRect{body.x + bw + t->gap, y, bw, bh}, "Select All", true)) fvp__select_all(l);
        if (ui_kit_button(ctx, UiRect{body.x + 2.0f * (bw + t->gap), y, bw, bh}, "Deselect All", true))
            fvp__deselect_all(l);
    }
    y += bh + t->gap;
    // 3.5
    float grid_h = fmaxf(bh, r.y + r.h - y);
    fvp__draw_grid(ctx, UiRect{body.x, y, body.w, grid_h});
}
