/*
 * Draws the form that fills in the shared pending map record and holds the rules that say whether
 * that record can become a map. The frame takes the current registry once, hands it to the
 * sections and rules, and passes clicks and typed text on to the record's setters. The rules read
 * the record again when the button is drawn, so a pick counts in the frame it is made. A press on
 * the button raises a flag, and the commit tick later acts on it. The height of the lists is known
 * only after they are drawn, so it sizes the panel for the following frame.
 */
#include "panels/ui_add_map_panel.h"

#include "maps/ui.h"
#include "maps/ui_workspace_hooks.h"
#include "panels/files.h"
#include "panels/ui_map_create.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"
#include "toolkit/ui_kit.h"

#include <stb/stb_ds.h>

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

OS_FATAL_MODULE(ui_add_map_panel, "app/src/panels/ui_add_map_panel.cpp")

#define CHECK(cond, msg) OS_CHECK(ui_add_map_panel_fatal, cond, msg)

static const uint32_t AMP_RED = 0xFF3232C8u;

// The text buffers live here because the fields edit them in place across frames; the pending
// record hears of the text through its setters.
static struct {
    UiContext* ctx;
    UiPanel* panel;
    char name[TEXT_SIZE];
    uint32_t name_len;
    // Passed to the name field by address: show raises it to ask for the focus and hide drops it.
    uint8_t name_focus;
    uint8_t commit_pending;
    // Raised by show and used up by the next frame that gets as far as the lists, since the scroll
    // state is looked up with that frame's context.
    uint8_t scroll_reset;
    // What is typed for an empty row axis; col_name does the same for columns. Choosing "Empty"
    // blanks it.
    char row_name[TEXT_SIZE];
    uint32_t row_name_len;
    char col_name[TEXT_SIZE];
    uint32_t col_name_len;
    char warning[ADD_MAP_WARNING_CAP];
    // Full height of the lists' content as last measured, which may be more than the region that
    // shows it.
    float middle_h;
} s_amp;

// ---- Registry -----------------------------------------------------------------------------------

// The registry of the current workspace: the host's mirror while a host's workspace is current.
static DataFile* amp__files(int32_t* out_count)
{
    // An stb_ds array can move when it grows, so the pointer is fetched for each frame and not
    // kept. An empty registry may be NULL, for which arrlen gives 0.
    DataFile* reg = g3_context()->viewing_host_workspace ? files_host() : files_local();
    *out_count = (int32_t)arrlen(reg);
    return reg;
}

// The first file of the registry with the id (all 36 characters), or NULL.
static const DataFile* amp__file_of(const DataFile* files, int32_t count, const char* id)
{
    // An empty id means no source is chosen; it must not match an entry whose own id happens to be
    // empty.
    if (!id[0]) return nullptr;
    for (int32_t i = 0; i < count; i++)
        if (strncmp(files[i].id, id, UUID_TEXT_SIZE - 1) == 0) return &files[i];
    return nullptr;
}

// Column names are matched as the storage layer matches them: ASCII letters folded.
static bool amp__same_name(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// ---- Rules --------------------------------------------------------------------------------------

bool amp_one_empty_name_collision(const DataFile* files, int32_t count)
{
    // The name comes from the empty axis but the columns come from the file of the other one. With
    // an empty row axis named "Region" and a column source that has a column "region", the result
    // is true. Two empty axes, or none, leave nothing to compare.
    const AddMapPending* p = add_map_pending();
    if ((p->row_empty != 0) == (p->col_empty != 0)) return false;
    const Text* name = p->row_empty ? &p->row_source_attribute : &p->col_source_attribute;
    if (name->length == 0) return false;
    // A source that has left the registry reports no collision here; amp__axis_ready is what
    // refuses it.
    const DataFile* f = amp__file_of(files, count, p->row_empty ? add_map_col_source() : add_map_row_source());
    if (!f) return false;
    for (int32_t i = 0; i < f->column_count; i++)
        if (amp__same_name(f->columns[i].name, name->buffer)) return true;
    return false;
}

// Applies just to a map with two empty axes, since such a map creates a data source under its own
// name. The file is returned, not a flag, so that the frame can quote its name in the warning.
const DataFile* amp_map_name_collision(const DataFile* files, int32_t count)
{
    const AddMapPending* p = add_map_pending();
    if (!p->row_empty || !p->col_empty || p->name.length == 0) return nullptr;
    for (int32_t i = 0; i < count; i++)
        if (amp__same_name(files[i].name.buffer, p->name.buffer)) return &files[i];
    return nullptr;
}

// An empty axis needs a name; an axis from data needs a source and an attribute. The source must
// still be in the registry: a file deleted after it was picked would give a map over no data.
static bool amp__axis_ready(const DataFile* files, int32_t count, uint8_t empty, const char* source,
                            const Text* attribute)
{
    // For an empty axis the attribute holds the typed name, so one length test serves both kinds
    // of axis.
    if (empty) return attribute->length > 0;
    return amp__file_of(files, count, source) && attribute->length > 0;
}

// Goes from the general needs to the special ones: a map name, two ready axes, no name clash, then
// the join key. The later tests rely on the earlier ones, so by the time keys are looked at both
// axes are known to have a file and an attribute.
bool amp_can_commit(const DataFile* files, int32_t count)
{
    const AddMapPending* p = add_map_pending();
    // 1.-2.
    if (p->name.length == 0) return false;
    if (!amp__axis_ready(files, count, p->row_empty, add_map_row_source(), &p->row_source_attribute)) return false;
    if (!amp__axis_ready(files, count, p->col_empty, add_map_col_source(), &p->col_source_attribute)) return false;
    // 3.-4.
    if (p->row_empty && p->col_empty) return amp_map_name_collision(files, count) == nullptr;
    // With one empty axis a single file is in play, so no join key is asked for.
    if (p->row_empty || p->col_empty) return !amp_one_empty_name_collision(files, count);
    // 5.
    if (add_map_is_matrix()) return p->matrix_common_key.length > 0;
    // Row and column from the same file need no join either. Two different files fall through and
    // need a key on each side.
    if (add_map_is_one_file_two_attributes()) return true;
    return p->row_common_key.length > 0 && p->col_common_key.length > 0;
}

const char* amp_warning(void) { return s_amp.warning; }

// ---- Panel shape --------------------------------------------------------------------------------

static float amp__button_h(const UiTheme* t) { return 2.0f * t->pad + t->icon_px; }

void ui_add_map_panel_init(UiContext* ctx)
{
    UiPanelDesc d;
    memset(&d, 0, sizeof d);
    d.name = "add_map";
    d.flags = 1;
    d.frame = amp_frame;
    // The theme can't be read without a context, so a NULL one skips this line and is left to
    // ui_kit_panel_create, which is given the function's name to report. The size is a start
    // value; the frame asks for the real one.
    if (ctx) d.size = UiVec2{22.5f * ui_theme(ctx)->font_md_px, 8.0f * amp__button_h(ui_theme(ctx))};
    s_amp.panel = ui_kit_panel_create(ctx, &d, "ui_add_map_panel_init", "amp");
    s_amp.ctx = ctx;
    // Static, so the address given to the registry stays valid after init returns.
    static const UiPanelOps ops = {ui_add_map_panel_is_visible, ui_add_map_panel_hide, ui_add_map_panel_hit_test};
    ui_panel_ops_register(UI_PANEL_ADD_MAP, &ops);
    ui_workspace_hooks_register_hide(ui_add_map_panel_hide);
}

UiPanel* ui_add_map_panel(void) { return s_amp.panel; }

// Starts a new form. The buffers and the pending record are cleared together, or the fields would
// show blank while the record still held the old name and empty flags.
void ui_add_map_panel_show(void)
{
    if (!s_amp.panel) return;
    s_amp.name[0] = 0;
    s_amp.name_len = 0;
    s_amp.name_focus = 1;
    // A press left over from the last showing must not commit the form that is about to open.
    s_amp.commit_pending = 0;
    s_amp.scroll_reset = 1;
    s_amp.row_name[0] = 0;
    s_amp.row_name_len = 0;
    s_amp.col_name[0] = 0;
    s_amp.col_name_len = 0;
    AddMapPending* p = add_map_pending();
    p->row_empty = 0;
    p->col_empty = 0;
    set_add_map_name(s_amp.name);
    ui_kit_panel_show_centred(s_amp.panel);
}

void ui_add_map_panel_hide(void)
{
    if (!s_amp.panel) return;
    s_amp.name_focus = 0;
    ui_kit_panel_hide(s_amp.ctx, s_amp.panel);
}

bool ui_add_map_panel_is_visible(void) { return ui_kit_panel_is_visible(s_amp.panel); }

bool ui_add_map_panel_hit_test(float x, float y) { return ui_kit_panel_hit(s_amp.panel, x, y); }

void ui_add_map_panel_commit_tick(void)
{
    if (!s_amp.commit_pending) return;
    // Lowered before the commit, so one press makes one attempt whatever the commit answers.
    s_amp.commit_pending = 0;
    (void)add_map_commit();
}

// ---- Frame --------------------------------------------------------------------------------------

static float amp__label_w(UiContext* ctx, const char* label)
{
    const UiTheme* t = ui_theme(ctx);
    // The text's width with one gap on each side, which is the natural width of a list button.
    return ui_text_measure_width(ctx, label, (uint32_t)strlen(label), t->font_md_px, 0, 0.0f) + 2.0f * t->gap;
}

// The first row of a file's column buttons (its first six columns): what the panel's width allows.
static float amp__first_row_w(UiContext* ctx, const DataFile* f)
{
    if (!f) return 0.0f;
    const UiTheme* t = ui_theme(ctx);
    int32_t n = f->column_count < 6 ? f->column_count : 6;
    float w = 0.0f;
    // Gaps stand between buttons, so the first adds none: widths 50, 60 and 40 with a gap of 8
    // make 166.
    for (int32_t i = 0; i < n; i++) w += amp__label_w(ctx, f->columns[i].name) + (i > 0 ? t->gap : 0.0f);
    return w;
}

// Toggle buttons in a wrapping row; the first clicked index or -1. *y advances by the row's height.
static int32_t amp__button_list(UiContext* ctx, const char* id, const char* const* labels, int32_t count,
                                const char* selected, float x, float* y, float width)
{
    // Draws the buttons from x, *y and leaves *y below them. Selection is by text, so entries with
    // equal labels light up together, while the returned index still tells which was pressed.
    const UiTheme* t = ui_theme(ctx);
    float button_h = amp__button_h(t);
    // A list without entries still takes one row's height, so what follows keeps its distance.
    if (count <= 0 || width <= 0.0f) {
        *y += button_h + t->gap;
        return -1;
    }
    int32_t clicked = -1;
    // The list's id keeps button 0 of one list apart from button 0 of another; inside a list the
    // index is the id, because two files may share a name.
    ui_push_id(ctx, id);
    ui_push_id(ctx, "selbtn");
    ui_set_cursor_pos(ctx, UiVec2{x, *y});
    ui_row_begin_wrap(ctx, t->gap, width);
    for (int32_t i = 0; i < count; i++) {
        // A name wider than the list gets a button as wide as the list, its name cut inside it.
        float label_w = amp__label_w(ctx, labels[i]);
        UiVec2 size{fminf(label_w, width), button_h};
        ui_wrap_item(ctx, size);
        ui_push_id_int(ctx, (uint32_t)i);
        bool on = selected && strcmp(labels[i], selected) == 0;
        // A label too wide for its button is drawn from the left, so that the beginning of the
        // name is what stays readable.
        bool pressed = label_w > width ? ui_button_toggle_left(ctx, labels[i], size, on)
                                       : ui_button_toggle(ctx, labels[i], size, on);
        if (pressed && clicked < 0) clicked = i;
        ui_pop_id(ctx);
    }
    ui_row_end(ctx);
    ui_pop_id(ctx);
    ui_pop_id(ctx);
    *y += ui_flow_consumed(ctx).y + t->gap;
    return clicked;
}

static float amp__section(UiContext* ctx, float x, float y, float w, const char* label)
{
    // Returns the y just below the heading and its gap, where the caller goes on drawing.
    return y + ui_kit_section(ctx, UiVec2{x, y}, w, label, nullptr) + ui_theme(ctx)->gap;
}

// The column names of a file, as list labels.
static int32_t amp__column_labels(const DataFile* f, const char** out)
{
    // The labels point into the file's own columns and are good only while the registry entry
    // stands. The caller's array must have room for column_count entries; a missing file yields
    // none.
    if (!f) return 0;
    for (int32_t i = 0; i < f->column_count; i++) out[i] = f->columns[i].name;
    return f->column_count;
}

// A click on the selected entry empties it; a click on another sets it.
static void amp__pick(const char* clicked, const Text* current, void (*set)(const char*))
{
    set(strcmp(clicked, current->buffer) == 0 ? "" : clicked);
}

// Draws one axis: the source list, then either the name field or the column list. A click changes
// the record halfway through, so the choice is read again before the lower part is drawn, and that
// part fits the new choice in the same frame.
static void amp__axis_section(UiContext* ctx, bool rows, const DataFile* files, int32_t count, float x, float* y,
                              float w)
{
    const UiTheme* t = ui_theme(ctx);
    AddMapPending* p = add_map_pending();
    uint8_t empty = rows ? p->row_empty : p->col_empty;
    const char* source = rows ? add_map_row_source() : add_map_col_source();
    const Text* attribute = rows ? &p->row_source_attribute : &p->col_source_attribute;
    // 1.
    *y = amp__section(ctx, x, *y, w, rows ? "Choose Row Data Source:" : "Choose Column Data Source:");
    // 2.
    const char* labels[1 + ADD_MAP_FILES_OFFERED_MAX];
    // Entry 0 is "Empty", so file i sits at label i + 1 and a hit of 3 means files[2]. Files
    // beyond the limit are not listed, which keeps the label array within its bounds.
    int32_t offered = count < ADD_MAP_FILES_OFFERED_MAX ? count : ADD_MAP_FILES_OFFERED_MAX;
    labels[0] = "Empty";
    for (int32_t i = 0; i < offered; i++) labels[1 + i] = files[i].name.buffer;
    const DataFile* own = amp__file_of(files, count, source);
    // NULL lights no button: nothing is chosen yet, or the chosen file has left the registry.
    const char* selected = empty ? "Empty" : own ? own->name.buffer : nullptr;
    int32_t hit = amp__button_list(ctx, rows ? "amp_row_src" : "amp_col_src", labels, 1 + offered, selected, x, y, w);
    // 3.
    char* name_buf = rows ? s_amp.row_name : s_amp.col_name;
    uint32_t* name_len = rows ? &s_amp.row_name_len : &s_amp.col_name_len;
    if (hit == 0) {
        add_map_set_axis_empty(rows ? 1 : 2);
        name_buf[0] = 0;
        *name_len = 0;
    } else if (hit > 0) {
        const DataFile* f = &files[hit - 1];
        // Pressing the chosen file again takes the choice back. The ids are compared, since
        // another file may carry the same name.
        if (!empty && strncmp(f->id, source, UUID_TEXT_SIZE - 1) == 0) {
            add_map_unset_axis_source(rows ? 1 : 2);
        } else {
            // The old source goes before the new one is set; the other way round would take away
            // the file just chosen.
            add_map_unset_axis_source(rows ? 1 : 2);
            if (rows)
                set_add_map_row_source(f->name.buffer, f->id);
            else
                set_add_map_col_source(f->name.buffer, f->id);
        }
    }
    // The attribute needs no second read: it is a pointer into the record and shows what the
    // setters have changed.
    empty = rows ? p->row_empty : p->col_empty;
    source = rows ? add_map_row_source() : add_map_col_source();
    own = amp__file_of(files, count, source);
    if (empty) {
        // 4.
        float button_h = amp__button_h(t);
        if (ui_kit_field(ctx, UiRect{x, *y, w, button_h}, rows ? "Row name..." : "Column name...", name_buf, TEXT_SIZE,
                         name_len, true, nullptr, nullptr)) {
            if (rows)
                set_add_map_row_source_attribute(name_buf);
            else
                set_add_map_col_source_attribute(name_buf);
        }
        *y += button_h + t->gap;
        if (amp_one_empty_name_collision(files, count)) {
            ui_set_cursor_pos(ctx, UiVec2{x, *y});
            ui_text_colored(ctx, "Name already used by the data source.", AMP_RED);
            *y += t->font_md_px + t->gap;
        }
    } else if (source[0]) {
        // 5.
        *y = amp__section(ctx, x, *y, w, rows ? "Choose Row:" : "Choose Column:");
        const char* cols[DATA_FILE_COLUMNS_MAX];
        // If the file is gone, own is NULL and the list comes out empty, though the source id is
        // still set.
        int32_t n = amp__column_labels(own, cols);
        int32_t c = amp__button_list(ctx, rows ? "amp_row_attr_list" : "amp_col_attr_list", cols, n,
                                     attribute->buffer, x, y, w);
        if (c >= 0)
            amp__pick(cols[c], attribute, rows ? set_add_map_row_source_attribute : set_add_map_col_source_attribute);
    }
}

// Called while neither axis is empty. A matrix takes one key, offered from the row source's
// columns; two different files take one key each; a missing source or the same file twice needs no
// join and draws nothing.
static void amp__key_section(UiContext* ctx, const DataFile* files, int32_t count, float x, float* y, float w)
{
    const UiTheme* t = ui_theme(ctx);
    AddMapPending* p = add_map_pending();
    const char* rs = add_map_row_source();
    const char* cs = add_map_col_source();
    const char* cols[DATA_FILE_COLUMNS_MAX];
    if (add_map_is_matrix()) {
        *y = amp__section(ctx, x, *y, w, "Join these sheets on:");
        int32_t n = amp__column_labels(amp__file_of(files, count, rs), cols);
        int32_t c = amp__button_list(ctx, "matrix_key", cols, n, p->matrix_common_key.buffer, x, y, w);
        if (c >= 0) amp__pick(cols[c], &p->matrix_common_key, set_add_map_matrix_common_key);
        return;
    }
    if (!rs[0] || !cs[0] || strncmp(rs, cs, UUID_TEXT_SIZE - 1) == 0) return;
    *y = amp__section(ctx, x, *y, w, "Select common key:");
    ui_set_cursor_pos(ctx, UiVec2{x, *y});
    ui_text_colored(ctx, "Row Key", t->text_normal);
    *y += t->font_md_px + t->gap;
    int32_t n = amp__column_labels(amp__file_of(files, count, rs), cols);
    int32_t c = amp__button_list(ctx, "amp_row_key", cols, n, p->row_common_key.buffer, x, y, w);
    if (c >= 0) amp__pick(cols[c], &p->row_common_key, set_add_map_row_common_key);
    ui_set_cursor_pos(ctx, UiVec2{x, *y});
    ui_text_colored(ctx, "Column Key", t->text_normal);
    *y += t->font_md_px + t->gap;
    // The label array is filled anew for the column file, so the click in the row list had to be
    // handled before this.
    n = amp__column_labels(amp__file_of(files, count, cs), cols);
    c = amp__button_list(ctx, "amp_col_key", cols, n, p->col_common_key.buffer, x, y, w);
    if (c >= 0) amp__pick(cols[c], &p->col_common_key, set_add_map_col_common_key);
}

// Lays the form out from top to bottom around a middle region that scrolls. The lists' height from
// the last frame plans the region, this frame measures it again, and the end asks for a panel size
// that fits, so the panel settles over a few frames.
void amp_frame(UiContext* ctx, UiPanel* panel, void*)
{
    // 1. Over an open map the panel has nothing to build on.
    if (ui_state == UI_STATE_MAP) return;
    const UiTheme* t = ui_theme(ctx);
    int32_t count = 0;
    const DataFile* files = amp__files(&count);
    float button_h = amp__button_h(t);
    float scale = ui_dpi_scale(ctx);
    // 2. Width: room for the wider first row of column buttons and the scrollbar.
    float rows_w = amp__first_row_w(ctx, amp__file_of(files, count, add_map_row_source()));
    float cols_w = amp__first_row_w(ctx, amp__file_of(files, count, add_map_col_source()));
    // With a 16 px font, a gap of 8, scale 1 and first rows of 400 and 300, this is max(360, 400 +
    // 32 + 6) = 438.
    float want_w = fmaxf(22.5f * t->font_md_px, fmaxf(rows_w, cols_w) + 4.0f * t->gap + 6.0f * scale);
    UiRect r = ui_get_content_rect(ctx);
    UiRect pr = ui_panel_rect(panel);
    float header_h = ui_kit_header_height(ctx);
    float insets = 2.0f * (t->pad + t->border);
    // All the height that is not the middle region, borders and padding included, so that the cap
    // below can hold the whole panel to a share of the window.
    float fixed = insets + header_h + t->font_sm_px + button_h /*field*/ + button_h /*footer*/ + 5.0f * t->gap;
    UiRect win = ui_kit_window_rect();
    // The panel may take 60% of the window: with a height of 1000 and 200 fixed, the lists get 400
    // and scroll beyond that. In a very low window the difference can fall below zero, so two
    // buttons' height is the floor.
    float cap = fmaxf(2.0f * button_h, 0.6f * win.h - fixed);
    float planned = fmaxf(button_h, fminf(s_amp.middle_h, cap));  // from the previous frame
    // 3.
    bool closed = false;
    UiRect body = ui_kit_header(ctx, panel, r, "Add Map", 0.0f, &closed);
    if (closed) {
        ui_add_map_panel_hide();
        return;
    }
    float y = body.y;
    // 4.
    ui_kit_hint(ctx, UiRect{body.x, y, body.w, t->font_sm_px}, "Pick the rows and columns for a new map.");
    y += t->font_sm_px + t->gap;
    // 5.
    if (ui_kit_field(ctx, UiRect{body.x, y, body.w, button_h}, "Name...", s_amp.name, sizeof s_amp.name,
                     &s_amp.name_len, true, nullptr, &s_amp.name_focus))
        set_add_map_name(s_amp.name);
    y += button_h + t->gap;
    // 6.
    s_amp.warning[0] = 0;
    // The warning is written afresh each frame, so it disappears in the first frame without a
    // collision. A long file name is cut by snprintf at the buffer's size.
    float warning_h = 0.0f;
    if (const DataFile* taken = amp_map_name_collision(files, count)) {
        snprintf(s_amp.warning, sizeof s_amp.warning,
                 "A data source named \xE2\x80\x9C%s\xE2\x80\x9D already exists. An empty map creates its own data "
                 "source, so this map needs a different name.",
                 taken->name.buffer);
        warning_h = (body.w > 0.0f ? ui_text_wrap_height(ctx, s_amp.warning, body.w) : 0.0f) + t->gap;
    }
    // 7. The middle region between the name field and the footer.
    float footer_h = warning_h + button_h;
    // Takes the space the panel has left, but at least the planned height: while the panel is
    // still too small, the content is laid out at the size that is being asked for.
    float region_h = fmaxf(body.y + body.h - y - footer_h - t->gap, planned);
    float list_w = body.w - 6.0f * scale - t->gap;
    if (s_amp.scroll_reset) {
        s_amp.scroll_reset = 0;
        // The id must be the one the child region below is opened with, or another scroll state
        // would be reset.
        if (UiScrollState* st = ui__scroll_state(ctx, ui_get_id(ctx, "amp_mid"))) st->scroll_y = 0.0f;
    }
    ui_set_cursor_pos(ctx, UiVec2{body.x, y});
    // The wheel moves the lists three buttons a step.
    if (list_w > 0.0f && ui_begin_child_wheel(ctx, "amp_mid", UiVec2{body.w, region_h}, 3.0f * button_h)) {
        UiVec2 origin = ui_get_cursor_pos(ctx);
        float my = origin.y;
        amp__axis_section(ctx, true, files, count, origin.x, &my, list_w);
        amp__axis_section(ctx, false, files, count, origin.x, &my, list_w);
        const AddMapPending* p = add_map_pending();
        // Looked at after both axis sections, because a click in either may just have made an axis
        // empty.
        if (!p->row_empty && !p->col_empty) amp__key_section(ctx, files, count, origin.x, &my, list_w);
        // A difference from the starting point, so the figure does not depend on where the content
        // begins.
        s_amp.middle_h = my - origin.y;
        ui_set_cursor_pos(ctx, UiVec2{origin.x, my});
        ui_end_child(ctx);
        // The thumb in the room the width keeps at the lists' right.
        ui_scrollbar_v(ctx, "amp_mid", UiRect{body.x + body.w - 6.0f * scale, y, 6.0f * scale, region_h},
                       s_amp.middle_h);
    }
    y += region_h + t->gap;
    // 8.
    if (s_amp.warning[0]) {
        ui_set_cursor_pos(ctx, UiVec2{body.x, y});
        ui_text_wrapped_colored(ctx, s_amp.warning, body.w, AMP_RED);
        y += warning_h;
    }
    // The rules run after the lists are drawn, so the button answers to picks made in this frame.
    if (ui_kit_button(ctx, UiRect{body.x, y, body.w, button_h}, "+ Map", amp_can_commit(files, count)))
        s_amp.commit_pending = 1;
    y += button_h;
    // 2. (applied) The size this content asks for, with the middle region planned from what was
    // just measured, so the next frame fits it; set only when it differs by more than half a pixel.
    float planned_next = fmaxf(button_h, fminf(s_amp.middle_h, cap));
    // Takes the height as laid out and swaps the region drawn for the one planned: 500 laid out
    // plus 20 insets, less a region of 200, plus 260 planned, asks for 580.
    float want_h = (y - r.y) + insets - region_h + planned_next;
    if (fabsf(pr.w - want_w) > 0.5f || fabsf(pr.h - want_h) > 0.5f) ui_panel_set_min_size(panel, UiVec2{want_w, want_h});
    // The panel grows downwards from where it was shown small: when growing would take the
    // footer and its "+ Map" below the window, it moves up as far as the window's top allows.
    float bottom = win.y + win.h;
    // Moves the panel only when it is about to grow past the bottom. In a window 1000 high, a
    // panel at 600 that wants 500 moves up to 500; one that wants 1100 stops at the window's top.
    if (win.h > 0.0f && want_h > pr.h + 0.5f && pr.y + want_h > bottom + 0.5f)
        ui_panel_set_pos(panel, UiVec2{pr.x, fmaxf(win.y, bottom - want_h)});
}
