// ctest-labels: stylepanels notes
// The edit-note panel headless over a real application database and real note bodies, with the
// session's sends recorded (as host) and a test clock: a body size that is not a positive
// number, the stepper's sends, the two-press delete and its window, the picker's previews and
// commits, a preview no commit followed sent once, and closing once the note's map is not open.
#include "editors/ui_edit_note_panel.h"

#include "editors/ui_color_picker_panel.h"
#include "maps/ui_context.h"
#include "mapview/notes.h"
#include "mapview/piece_chain_store.h"
#include "support/map_context_fixture.h"
#include "support/panel_shape_harness.h"
#include "support/test_ids.h"

#include <math.h>

#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

std::vector<std::string> g_sent;  // "U <bg colour>" for an UPSERT, "D" for a DELETE

class EditNote : public MapContextTest {
protected:
    void SetUp() override
    {
        MapContextTest::SetUp();
        ASSERT_EQ(piece_chain_store_init(dir_.path().c_str()), 0);
        g_net_fakes.role = NET_ROLE_HOST;
        g_sent.clear();
        g_note_sync_hooks.note_mut_send = [](const Note* n) { g_sent.push_back("U " + std::to_string(n->bg_color)); };
        g_note_sync_hooks.note_mut_send_delete = [](const Note*) { g_sent.push_back("D"); };
        p.init();
        ui_kit_testing_set_window_size(1280, 1400);
        ui_color_picker_panel_init(&p.h.ctx);
        ui_edit_note_panel_init(&p.h.ctx);
        Map* m = new_map(ctx, ws.c_str());
        ASSERT_TRUE(m);
        map_id = m->id;
        uuid_set(ctx->current_map_id, m->id);
        note_id = test_uuid("0e5a0000", 1);
        ASSERT_TRUE(note_add(&surface(), note_id.c_str(), 0, 0, 100, 60));
        note()->body_text_size = 14.0f;
    }
    void TearDown() override
    {
        ui_color_picker_panel_hide();
        g_color_target_hooks = {};
        g_edit_note_panel_hooks = {};
        g_note_sync_hooks = {};
        p.done();
        piece_chain_store_shutdown();
        MapContextTest::TearDown();
    }
    NoteSurfaceRef& surface()
    {
        EXPECT_TRUE(note_resolve_surface(ctx, NOTE_SURFACE_MAP_GRID, map_id.c_str(), false, &surf));
        return surf;
    }
    Note* note() { return note_get(&surface(), note_id.c_str()); }
    std::string stored(const char* column)
    {
        return sqlite_one("SELECT " + std::string(column) + " FROM notes WHERE id = '" + note_id + "';");
    }
    void open()
    {
        // The way the overlay opens it: a press on the selected note's edit button.
        ASSERT_TRUE(g_edit_note_panel_hooks.show);
        g_edit_note_panel_hooks.show(NOTE_SURFACE_MAP_GRID, map_id.c_str(), note_id.c_str());
        p.h.frame();
        p.h.frame();
    }
    std::string map_id, note_id;
    NoteSurfaceRef surf = {};
    PanelShapeHarness p;
};

}  // namespace

TEST_F(EditNote, ABodySizeThatIsNotAPositiveNumberBecomesTwelveStoredAndSentOnce)
{
    for (float bad : {0.0f, -3.0f, NAN, INFINITY}) {
        SCOPED_TRACE(bad);
        note()->body_text_size = bad;
        note()->title_text_size = bad;  // a stored title size passes through unharmed
        g_sent.clear();
        open();
        EXPECT_EQ(note()->body_text_size, 12.0f);
        EXPECT_TRUE(p.shows("12"));
        EXPECT_EQ(stored("body_text_size"), "12.0");
        EXPECT_EQ(g_sent.size(), 1u);
    }
}

TEST_F(EditNote, EveryBodySizeStepIsStoredAndSentWithinTwoToTwoHundred)
{
    open();
    ASSERT_TRUE(g_sent.empty()) << "opening on a good size changes nothing";
    p.click("+");
    EXPECT_EQ(note()->body_text_size, 15.0f);
    EXPECT_EQ(stored("body_text_size"), "15.0");
    EXPECT_EQ(g_sent.size(), 1u);
    note()->body_text_size = 200.0f;
    p.h.frame();
    p.click("+");
    EXPECT_EQ(note()->body_text_size, 200.0f);
    EXPECT_EQ(g_sent.size(), 1u);
    // Alone (no session) the step is stored and nothing is sent.
    g_net_fakes.role = NET_ROLE_NONE;
    p.click("-");
    EXPECT_EQ(stored("body_text_size"), "199.0");
    EXPECT_EQ(g_sent.size(), 1u);
}

TEST_F(EditNote, DeleteNeedsASecondPressWithinTwoSecondsAndSendsOneDelete)
{
    std::vector<double>& requests = panel_capture_frame_requests();
    open();
    p.at(10.0);
    p.click("Delete");
    EXPECT_EQ(requests, std::vector<double>{2.0}) << "an idle window wakes to show the arming end";
    p.at(12.1);
    p.click("Delete");  // too late: arms again
    ASSERT_TRUE(note());
    EXPECT_TRUE(ui_edit_note_panel_is_visible());
    EXPECT_TRUE(g_sent.empty());
    p.at(14.0);
    p.click("Delete");
    EXPECT_EQ(note(), nullptr);
    EXPECT_EQ(rows("notes", "id = '" + note_id + "'"), 0);
    EXPECT_FALSE(ui_edit_note_panel_is_visible());
    EXPECT_EQ(g_sent, std::vector<std::string>{"D"});
}

TEST_F(EditNote, PreviewsStayLocalAndACommitSendsOnce)
{
    open();
    ui_color_picker_panel_open("edit-note-bg-color", note()->bg_color);
    for (uint32_t c : {0xFF000010u, 0xFF000020u, 0xFF000030u}) {
        color_input_received("edit-note-bg-color", c, 0);  // drag frames
        p.h.frame();
    }
    EXPECT_EQ(note()->bg_color, 0xFF000030u);
    EXPECT_EQ(stored("bg_color"), std::to_string(0xFF000030u)) << "previews are stored locally";
    EXPECT_TRUE(g_sent.empty());
    color_input_received("edit-note-bg-color", 0xFF000040u, 1);  // the release
    p.h.frame();
    EXPECT_EQ(g_sent, std::vector<std::string>{"U " + std::to_string(0xFF000040u)});
    color_input_received("edit-note-bg-color", 0xFF000040u, 1);  // a typed hex, even the same colour
    EXPECT_EQ(g_sent.size(), 2u);
    ui_color_picker_panel_hide();
    p.h.frame();
    EXPECT_EQ(g_sent.size(), 2u) << "nothing was left unsent";
}

TEST_F(EditNote, APreviewNoCommitFollowedIsSentOnceAfterwards)
{
    struct Case {
        const char* name;
        void (*cut)(void);
    } cases[] = {
        {"picker hidden mid-drag", [] { ui_color_picker_panel_hide(); }},
        {"picker aimed at another panel", [] { ui_color_picker_panel_open("text-color-input", 0xFF000000u); }},
        {"the note's map closed", [] { uuid_set(g3_context()->current_map_id, "00000000-0000-0000-0000-000000000000"); }},
    };
    uint32_t c = 0xFF000100u;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        uuid_set(ctx->current_map_id, map_id.c_str());
        open();
        g_sent.clear();
        ui_color_picker_panel_open("edit-note-bg-color", note()->bg_color);
        color_input_received("edit-note-bg-color", ++c, 0);
        p.h.frame();
        EXPECT_TRUE(g_sent.empty());
        k.cut();
        p.h.frame();
        p.h.frame();
        EXPECT_EQ(g_sent, std::vector<std::string>{"U " + std::to_string(c)});
    }
}

TEST_F(EditNote, ANoteOnAMapThatIsNotOpenClosesThePanelAndDropsReports)
{
    open();
    Map* other = new_map(ctx, ws.c_str());
    ASSERT_TRUE(other);
    uuid_set(ctx->current_map_id, other->id);
    p.h.frame();
    EXPECT_FALSE(ui_edit_note_panel_is_visible());
    uint32_t before = note()->border_color;
    color_input_received("edit-note-border-color", 0xFF445566u, 1);
    EXPECT_EQ(note()->border_color, before);
    EXPECT_TRUE(g_sent.empty());
}
