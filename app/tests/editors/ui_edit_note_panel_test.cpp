// ctest-labels: stylepanels notes
// The edit-note panel headless over a real application database and real note bodies, with the
// session's sends recorded (as host) and a test clock: a body size that is not a positive
// number, the stepper's sends, the two-press delete and its window, the picker's previews and
// commits, a preview no commit followed sent once, and closing once the note's map is not open.
// Two instances on 127.0.0.1, the other one a child process: what the real note sends bring it
// from a drag, a typed hex, a drag cut by Escape, a size step and a delete.
#include "editors/ui_edit_note_panel.h"

#include "editors/ui_color_picker_panel.h"
#include "editors/ui_color_picker_panel_testing.h"
#include "maps/ui_context.h"
#include "mapview/notes.h"
#include "mapview/piece_chain_store.h"
#include "shell/input.h"
#include "shell/input_testing.h"
#include "support/map_context_fixture.h"
#include "support/net_peer_proc.h"
#include "support/net_real_session.h"
#include "support/panel_shape_harness.h"
#include "support/temp_dir.h"
#include "support/test_ids.h"

#include <math.h>
#include <stdio.h>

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

// ---- Two instances on 127.0.0.1 ----------------------------------------------------------------

namespace {

// In the participant: every note item the host sent, "U <bg colour> <body size>" or "D".
std::vector<std::string> g_received;

bool record_note_item(uint8_t, const char*, uint8_t op, const char*, NetRb* rb)
{
    uint8_t surface_kind = 0;
    net_rb_u8(rb, &surface_kind);
    if (op == NET_MUT_OP_DELETE) {
        g_received.push_back("D");
        return true;
    }
    float rect, title_size = 0, body_size = 0;
    uint32_t border = 0, bg = 0, title_color = 0, body_color = 0;
    uint8_t bold = 0;
    for (int i = 0; i < 4; i++) net_rb_f32(rb, &rect);
    net_rb_u32(rb, &border);
    net_rb_u32(rb, &bg);
    net_rb_u32(rb, &title_color);
    net_rb_u32(rb, &body_color);
    net_rb_u8(rb, &bold);
    net_rb_f32(rb, &title_size);
    net_rb_f32(rb, &body_size);
    char line[64];
    snprintf(line, sizeof line, "U %08x %g", bg, body_size);
    g_received.push_back(line);
    return true;
}
const NetEntityOps kRecordNotes = {"note", record_note_item, nullptr, nullptr};

class EditNoteTwoInstances : public EditNote {
protected:
    void SetUp() override
    {
        EditNote::SetUp();
        net_fakes_remove();
        net_real_session_up();
        input_testing_reset();
        input_init();
        g_received.clear();
    }
    void TearDown() override
    {
        net_real_session_down();
        input_testing_reset();
        EditNote::TearDown();
    }
    template <typename Pred>
    static bool pump_until(Pred pred, int ms = NET_PEER_PROC_WAIT_MS)
    {
        return net_session_pump_until({}, pred, ms);
    }
    // A frame, then the session's sends go out.
    void frame()
    {
        p.h.frame();
        net_poll();
    }
    CpTestingState picker() const { return ui_color_picker_panel_testing_state(); }
    void press(float x, float y) { p.h.press(x, y), frame(); }
    void drag(float x, float y) { p.h.mouse(x, y), frame(); }
    void release(float x, float y) { p.h.mouse(x, y), p.h.release(), frame(); }
    std::string upsert(uint32_t bg, float size)
    {
        char line[64];
        snprintf(line, sizeof line, "U %08x %g", bg, size);
        return line;
    }
};

}  // namespace

// The host edits a note in its panel; the participant is a child process that records the note
// items it receives and reports them once the DELETE came.
TEST_F(EditNoteTwoInstances, APeerGetsOneUpsertPerFinishedChangeAndOneDelete)
{
    notes_sync_register();
    char err[128] = "";
    ASSERT_TRUE(net_host_start(err, sizeof err)) << err;
    TempDir dir;
    NetPeerProc peer;
    peer.start("EditNoteTwoInstances.NetPeerChildRecordsNotes", net_join_code(), dir.path());
    ASSERT_TRUE(pump_until([] { return net_host_joined_peer_count() == 1; }));
    open();
    std::vector<std::string> want;

    // A background drag on the ring previews every frame and sends at the release only (the
    // colour is saturated, so every hue shows).
    note()->bg_color = 0xFF0000FFu;
    ui_color_picker_panel_open("edit-note-bg-color", note()->bg_color);
    frame();
    CpTestingState s = picker();
    press(s.cx + s.ri + 1.0f, s.cy);
    drag(s.cx, s.cy - s.ri - 1.0f);
    uint32_t first = note()->bg_color;
    drag(s.cx - s.ri - 1.0f, s.cy);
    uint32_t previewed = note()->bg_color;
    ASSERT_NE(first, 0xFF0000FFu);
    ASSERT_NE(previewed, first);
    pump_until([] { return false; }, 100);
    release(2.0f, 2.0f);
    EXPECT_EQ(note()->bg_color, previewed);
    want.push_back(upsert(previewed, 14.0f));

    // A typed hex: one.
    p.h.click(s.hex_x + 4.0f, s.hex_y + s.hex_h / 2.0f);
    p.h.in.ctrl = 1;
    p.key(UI_KEY_A);
    p.h.in.ctrl = 0;
    p.type("#11223344");
    frame();
    EXPECT_EQ(note()->bg_color, 0x44332211u);
    want.push_back(upsert(0x44332211u, 14.0f));

    // A drag Escape cuts: the picker closes without a commit and the preview goes once.
    s = picker();
    press(s.cx, s.cy + s.ri + 1.0f);
    drag(s.cx + s.ri + 1.0f, s.cy);
    uint32_t cut = note()->bg_color;
    ASSERT_NE(cut, 0x44332211u);
    input_state()->escape_pressed = 1;
    ui_handle_escape();
    EXPECT_FALSE(ui_color_picker_panel_is_visible());
    frame();
    release(2.0f, 2.0f);
    frame();
    want.push_back(upsert(cut, 14.0f));

    // A body-size step: one.
    p.click("+");
    net_poll();
    want.push_back(upsert(cut, 15.0f));

    // The delete: one DELETE.
    p.at(10.0);
    p.click("Delete");
    p.at(11.0);
    p.click("Delete");
    net_poll();
    ASSERT_EQ(note(), nullptr);
    want.push_back("D");

    std::string log;
    ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(dir.path() + "/log.done"); }, NET_PEER_PROC_WAIT_MS));
    log = peer.wait_file("log");
    std::string expected;
    for (const std::string& line : want) expected += line + "\n";
    EXPECT_EQ(log, expected);
    peer.signal("done");
    pump_until([] { return false; }, 300);
    EXPECT_EQ(peer.wait_exit(), 0);
}

// The participant of the test above.
TEST_F(EditNoteTwoInstances, NetPeerChildRecordsNotes)
{
    const char* script = getenv("NET_PEER_SCRIPT");
    if (!script) GTEST_SKIP() << "runs as the child of a two-process test";
    net_entity_register_kind(NET_KIND_NOTE, &kRecordNotes);
    char err[128] = "";
    ASSERT_TRUE(net_client_connect(script, err, sizeof err)) << err;
    ASSERT_TRUE(pump_until([] { return net_client_is_joined(); }));
    ASSERT_TRUE(pump_until([] { return !g_received.empty() && g_received.back() == "D"; }, NET_PEER_PROC_WAIT_MS));
    std::string log;
    for (const std::string& line : g_received) log += line + "\n";
    net_peer_proc_write("log", log);
    ASSERT_TRUE(pump_until([] { return net_peer_proc_wait("done", 0); }));
    net_client_disconnect();
    pump_until([] { return false; }, 200);
}
