// ctest-labels: uikit ui gpu toolkit
// Every kit composite and the three list forms in one panel, drawn by the UI runtime through
// the real GPU layer (a hidden GL context under Xvfb) and written as uikit_panel.png in the test
// output folder for a person to look at.
#include "toolkit/ui_kit.h"

#include "platform/window/sapp.h"
#include "support/gl_fixture.h"
#include "support/ui_scale_pixels.h"
#include "toolkit/color.h"
#include "toolkit/gfx_text.h"
#include "toolkit/ui_kit_testing.h"
#include "toolkit/ui_lib_runtime.h"
#include "toolkit/ui_list.h"
#include "toolkit/ui_scale.h"

#include <gtest/gtest.h>
#include <string.h>
#include <functional>
#include <string>
#include <vector>

namespace {

// Draws one panel by hand-laid coordinates, then replays a mouse drag on it and checks and saves
// the resulting pixels. The test's lambda is the panel's whole content: each frame calls it
// through panel_frame, and it moves a running y down two columns. While drawing, it also records
// the rectangles that the test later aims the mouse at and samples, so one frame has to run before
// any input is sent. Mouse events only reach the widgets when the next frame is drawn, which is
// why each step of the drag is followed by a call to frame.
const int W = 960, H = 720;

using PanelFn = std::function<void(UiContext*, UiPanel*)>;
// Bridges the panel's plain function pointer to a capturing lambda. The user pointer must be the
// address of a PanelFn that outlives the last frame drawn.
void panel_frame(UiContext* ctx, UiPanel* p, void* user) { (*static_cast<PanelFn*>(user))(ctx, p); }

Pixels frame()
{
    return gl_fixture_frame([] {
        ui_lib_runtime_begin_frame();
        ui_lib_runtime_end_frame();
        ui_lib_runtime_render();
    });
}

// Zeroing the event first leaves every field but type and position at 0 instead of holding stack
// garbage.
void mouse(SappEventType type, float x, float y)
{
    SappEvent e;
    memset(&e, 0, sizeof e);
    e.type = type;
    e.mouse_x = x, e.mouse_y = y;
    ui_lib_runtime_handle_event(&e);
}

// Model behind the list callbacks, which get it back as the void* user. Rows index both vectors
// without a bounds check, so a list's count must not exceed labels, nor groups when row_group is
// set. A selected of -1 matches no row.
struct Rows {
    std::vector<std::string> labels;
    std::vector<int> groups;
    int selected = -1;
    static Rows* of(void* u) { return static_cast<Rows*>(u); }
    // The pointer goes into the stored string, so labels must not change while a list may still be
    // using it.
    static const char* label(int32_t r, void* u) { return of(u)->labels[(size_t)r].c_str(); }
    static bool is_sel(int32_t r, void* u) { return of(u)->selected == r; }
    static void select(int32_t r, void* u) { of(u)->selected = r; }
    // Leaves the order alone, so dropping a dragged row changes nothing here.
    static void move(int32_t, int32_t, void*) {}
    static int32_t sections(void*) { return 3; }
    static const char* key(int32_t s, void*) { return s == 0 ? "k-north" : s == 1 ? "k-south" : "k-east"; }
    static const char* name(int32_t s, void*) { return s == 0 ? "North" : s == 1 ? "South" : "East"; }
    // Gives a section index from 0 to 2, the same numbering that key and name answer for.
    static int32_t group(int32_t r, void* u) { return of(u)->groups[(size_t)r]; }
};

const uint32_t SWATCHES[] = {color_from_rrggbbaa(0xE8590CFF), color_from_rrggbbaa(0x2F9E44FF),
                             color_from_rrggbbaa(0x1971C2FF)};

TEST(UiKitShowcase, APanelWithEveryCompositeIsWrittenAsAPicture)
{
    ui_scale_init_pixels();
    ui_layout_init();
    gl_fixture_up(gfx_text_hooks(), W, H);
    ui_kit_testing_set_window_size(W, H);
    ui_lib_runtime_init();
    UiContext* ctx = ui_lib_runtime_context();

    char name[64] = "Harbour survey";
    uint32_t name_len = (uint32_t)strlen(name);
    char locked[8] = "";
    uint32_t locked_len = 0;
    UiKitStepper stepper{};
    float columns = 12;
    // The groups stay empty because the flat lists set no row_group. Selected row 1 is "Area".
    Rows select{{"Population", "Area", "Founded", "Mayor"}, {}, 1};
    Rows reorder{{"First heading", "Second heading", "Third heading", "Fourth heading"}, {}, -1};
    UiReorder drag = UI_REORDER_IDLE;
    Rows grouped{{}, {}, 2};
    const char* towns[] = {"Ardmore", "Bellcairn", "Corran", "Dunmore", "Eastwick", "Fairhaven",
                           "Glenrock", "Hollin", "Inverbrae", "Kilbride", "Lochside", "Marwick"};
    // i % 3 deals the towns out in turn, four to a section: rows 0, 3, 6 and 9 (Ardmore, Dunmore,
    // Glenrock, Kilbride) go to North.
    for (int i = 0; i < 12; i++) grouped.labels.push_back(towns[i]), grouped.groups.push_back(i % 3);
    UiListState list_state{};
    // Collapsed sections are stored by key, not by index, so this text has to equal what Rows::key
    // returns for section 2.
    snprintf(list_state.collapsed[0], sizeof list_state.collapsed[0], "k-east");
    list_state.collapsed_count = 1;
    UiRect reorder_rect{}, swatch_row{};

    // Captures by reference: the buffers, list states and rectangles above keep their values from
    // frame to frame and must live as long as the panel is drawn.
    PanelFn fn = [&](UiContext* c, UiPanel* p) {
        const UiTheme* t = ui_theme(c);
        UiRect content = ui_get_content_rect(c);
        float slot_w = ui_kit_header_height(c);
        // The same slot_w goes to the header and to ui_kit_header_slot below; with different
        // widths the title could run under the toggle button.
        UiRect body = ui_kit_header(c, p, content, "Map settings", slot_w, nullptr);
        ui_set_cursor_pos(c, ui_kit_header_slot(c, content, slot_w));
        ui_button_toggle(c, "A", UiVec2{slot_w, slot_w}, true);

        // Left column: text, fields, buttons, stepper, swatches.
        float x = body.x, y = body.y, w = 400, row = t->input_h;
        // A section returns the height it used, so y moves on by that plus a gap.
        y += ui_kit_section(c, {x, y}, w, "Labelled fields", "Name and a field the host locked") + t->gap;
        UiRect label, control;
        ui_kit_row_columns(c, {x, y, w, row}, 250, &label, &control);
        ui_kit_body(c, label, "Name", t->text_normal);
        ui_kit_field(c, control, "name", name, sizeof name, &name_len, true, nullptr, nullptr);
        y += row + t->gap;
        ui_kit_row_columns(c, {x, y, w, row}, 250, &label, &control);
        ui_kit_body(c, label, "Owner", t->text_normal);
        ui_kit_field(c, control, "owner", locked, sizeof locked, &locked_len, false, "Locked by the host", nullptr);
        y += row + t->gap;
        ui_kit_hint(c, {x, y, w, 20}, "Hints are one muted line that never wraps, however long they get");
        y += 20 + 2 * t->gap;
        y += ui_kit_section(c, {x, y}, w, "Buttons and steppers", nullptr) + t->gap;
        ui_kit_button(c, {x, y, 190, row}, "Save", true);
        ui_kit_button(c, {x + 210, y, 190, row}, "Delete", false);
        y += row + 2 * t->gap;
        // The stepper moves y on itself through the pointer, so no row height is added afterwards.
        ui_kit_stepper(c, &stepper, "Columns", x, &y, 300, &columns, 1, 1, 50);
        y += ui_kit_section(c, {x, y}, w, "Swatches", nullptr) + t->gap;
        const char* names[] = {"Open", "Closed", "Under review"};
        for (int i = 0; i < 3; i++) {
            UiRect r = {x, y, w, 32};
            if (i == 0) swatch_row = r;
            ui_kit_swatch(c, r, SWATCHES[i]);
            // The swatch sits one gap inside the row and is icon_px wide; one more gap after it
            // gives this start for the text.
            ui_kit_body(c, {x + t->icon_px + 2 * t->gap, y, w, 32}, names[i], t->text_normal);
            y += 32 + t->gap;
        }

        y += t->gap;
        UiListDesc d{};
        d.panel = p;
        d.row_height = 28;
        d.label_of = Rows::label;
        d.is_selected = Rows::is_sel;
        d.on_select = Rows::select;
        y += ui_kit_section(c, {x, y}, w, "Grouped list", "Search, sections, one collapsed") + t->gap;
        UiListDesc g = d;
        g.rect = {x, y, w, 250};
        g.count = 12;
        g.user = &grouped;
        g.section_count = Rows::sections;
        g.group_key = Rows::key;
        g.group_name = Rows::name;
        g.row_group = Rows::group;
        g.search = 1;
        g.state = &list_state;
        ui_list(c, &g);

        // Right column: the flat list forms.
        x = body.x + 450, y = body.y, w = 400;
        y += ui_kit_section(c, {x, y}, w, "Select list", nullptr) + t->gap;
        // Starts from an empty descriptor so that the flat list has no search, sections or state.
        d = UiListDesc{};
        d.panel = p;
        d.rect = {x, y, w, 0};
        d.count = 4;
        d.row_height = 28;
        d.label_of = Rows::label;
        d.is_selected = Rows::is_sel;
        d.on_select = Rows::select;
        d.user = &select;
        ui_list(c, &d);
        // The rectangle was given height 0, so the space the list takes has to be measured.
        y += ui_list_measure(c, &d) + 2 * t->gap;

        y += ui_kit_section(c, {x, y}, w, "Reorder list", "Dragging the first row") + t->gap;
        // Copies the flat list's setup, including count 4 and the label callback; user must then
        // be switched to reorder, or it would show the select list's rows.
        UiListDesc r = d;
        r.rect = {x, y, w, 0};
        r.reorder = 1;
        r.reorder_state = &drag;
        r.on_move = Rows::move;
        r.is_selected = nullptr;
        r.user = &reorder;
        reorder_rect = r.rect;
        ui_list(c, &r);
        y += ui_list_measure(c, &r) + 2 * t->gap;

    };
    UiPanelDesc pd;
    memset(&pd, 0, sizeof pd);
    pd.name = "Composites";
    pd.size = UiVec2{920, 680};
    pd.flags = UI_PF_RESIZABLE;
    pd.frame = panel_frame;
    pd.user_data = &fn;
    pd.layer_span = 2;
    UiPanel* p = ui_panel_create(ctx, &pd);
    ui_panel_set_pos(p, UiVec2{20, 20});
    ui_panel_show(p);
    // Runs the lambda once so that reorder_rect and swatch_row are filled in before they are used.
    frame();

    // Press the reorder list's first row and drag it below the second.
    float row_y = reorder_rect.y + 14;
    mouse(SAPP_EVENTTYPE_MOUSE_MOVE, reorder_rect.x + 60, row_y);
    mouse(SAPP_EVENTTYPE_MOUSE_DOWN, reorder_rect.x + 60, row_y);
    frame();
    // 14 + 50 = 64 px below the list's top, past the second row's end at 56.
    mouse(SAPP_EVENTTYPE_MOUSE_MOVE, reorder_rect.x + 70, row_y + 50);
    frame();
    Pixels px = frame();
    // The button is still down, so the captured frame shows the drag in progress.
    EXPECT_TRUE(ui_reorder_active(&drag));
    EXPECT_NE(ui_lib_runtime_header_icon(), UI_ICON_INVALID);

    // The first swatch shows its colour.
    const UiTheme* t = ui_theme(ctx);
    // Centre of the swatch: one gap plus half an icon across, and half of the 32 px row down.
    int sx = (int)(swatch_row.x + t->gap + t->icon_px / 2), sy = (int)(swatch_row.y + 16);
    EXPECT_TRUE(px.near(sx, sy, {0xE8, 0x59, 0x0C, 255}, 6));

    std::string path = gl_fixture_output_dir() + "/uikit_panel.png";
    ASSERT_TRUE(gl_fixture_write_png(path, px));
    printf("picture: %s\n", path.c_str());

    mouse(SAPP_EVENTTYPE_MOUSE_UP, reorder_rect.x + 70, row_y + 50);
    frame();
    ui_lib_runtime_shutdown();
    // Keeps the 960 × 720 window from carrying over into later tests.
    ui_kit_testing_set_window_size(0, 0);
}

}  // namespace
