// ctest-labels: notes mapview loadproof durable
// The note overlay on a real map's notes, real body files and the headless UI library: the
// handle zone, the move threshold and resize floor, where new notes land and a full map, the
// one replace a frame's typing becomes, bodies too large for the frame, overlap layers and the
// edit button, and typed text on disk as soon as the click away ends the edit. The surface is a plain transform: screen = world x 2 + (100, 50).
#include "mapview/note_overlay.h"

#include "editors/ui_edit_note_panel.h"
#include "mapview/note_overlay_testing.h"
#include "mapview/piece_chain_store.h"
#include "shell/input.h"
#include "shell/input_testing.h"
#include "support/map_context_fixture.h"
#include "support/test_ids.h"
#include "support/ui_harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr float S = 2.0f, OX = 100.0f, OY = 50.0f;

std::vector<std::string> g_sent;    // notes sent to peers
std::vector<std::string> g_panel;   // edit-note panel openings
std::string g_status;

void to_screen(void*, float wx, float wy, float* sx, float* sy) { *sx = wx * S + OX, *sy = wy * S + OY; }
void to_world(void*, float sx, float sy, float* wx, float* wy) { *wx = (sx - OX) / S, *wy = (sy - OY) / S; }
float scale_of(void*) { return S; }

std::string id_n(int n) { return test_uuid("0c1b2c3d", n); }

class NoteOverlayTest : public MapContextTest {
protected:
    void SetUp() override
    {
        MapContextTest::SetUp();
        ASSERT_EQ(piece_chain_store_init(dir_.path().c_str()), 0);
        input_testing_reset();
        input_init();
        note_overlay_testing_reset();
        g_sent.clear();
        g_panel.clear();
        g_status.clear();
        g_note_sync_hooks.note_mut_send = [](const Note* n) { g_sent.push_back(n->id); };
        g_edit_note_panel_hooks.show = [](uint8_t kind, const char* surface, const char* note) {
            g_panel.push_back(std::to_string(kind) + " " + surface + " " + note);
        };
        g_net_hooks.status_set = [](const char* text) { g_status = text; };
        Map* m = new_map(ctx, ws.c_str());
        map_id = m->id;
        ASSERT_TRUE(note_resolve_surface(ctx, NOTE_SURFACE_MAP_GRID, map_id.c_str(), false, &surf.ref));
        surf.view = NoteSurfaceView{NOTE_SURFACE_MAP_GRID, to_screen, to_world, scale_of, nullptr};
        surf.base_layer = 0;
        surf.layer_span = 2;
    }
    void TearDown() override
    {
        note_overlay_testing_reset();
        note_overlay_testing_set_window_size(0.0f, 0.0f);
        note_pending_clear_all();
        note_save_all_unsaved();
        g_note_sync_hooks = {};
        g_edit_note_panel_hooks = {};
        input_testing_reset();
        piece_chain_store_shutdown();
        MapContextTest::TearDown();
    }
    Note* add(int n, float wx, float wy, float ww, float wh)
    {
        Note* note = note_add(&surf.ref, id_n(n).c_str(), wx, wy, ww, wh);
        EXPECT_NE(note, nullptr);
        return note;
    }
    static void pointer(float x, float y)
    {
        input_state()->pointer_x = x;
        input_state()->pointer_y = y;
    }
    bool press(UiContext* ui, float x, float y, bool twice = false)
    {
        pointer(x, y);
        input_state()->double_click_left = twice ? 1 : 0;
        UiEvent ev = {};
        bool took = note_overlay_on_left_down(ui, &surf, &ev);
        input_state()->double_click_left = 0;
        return took;
    }
    void move(float x, float y)
    {
        pointer(x, y);
        UiEvent ev = {};
        note_overlay_on_mouse_move(&surf, &ev);
    }
    void release()
    {
        UiEvent ev = {};
        note_overlay_on_mouse_up(&surf, &ev);
    }
    // The stored rectangle of the note's row.
    std::string stored(const std::string& id)
    {
        return sqlite_one("SELECT printf('%g %g %g %g', wx, wy, ww, wh) FROM notes WHERE id = '" + id + "';");
    }
    std::string map_id;
    NoteOverlaySurface surf = {};
    UiHarness ui;
};

}  // namespace

TEST_F(NoteOverlayTest, TheSelectedNotesHandleZoneReachesOutsideIt)
{
    ui.init();
    // World 20 x 20 at scale 2: a 40 x 40 pixel note at (100, 50); its handle zone is 10 px.
    Note* n = add(1, 0.0f, 0.0f, 20.0f, 20.0f);
    struct Case {
        const char* name;
        bool selected;
        float x, y;
        int part;
    } cases[] = {
        {"corner, selected", true, 140.0f, 90.0f, NOTE_HIT_HANDLE},
        {"10 px outside the corner", true, 150.0f, 100.0f, NOTE_HIT_HANDLE},
        {"11 px outside the corner", true, 151.0f, 100.0f, NOTE_HIT_NONE},
        {"10 px inside the corner", true, 130.0f, 80.0f, NOTE_HIT_HANDLE},
        {"11 px inside the corner is body", true, 129.0f, 80.0f, NOTE_HIT_BODY},
        {"corner, not selected", false, 140.0f, 90.0f, NOTE_HIT_BODY},
        {"outside, not selected", false, 145.0f, 95.0f, NOTE_HIT_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        note_overlay_select(c.selected ? n->id : nullptr);
        Note* hit = nullptr;
        EXPECT_EQ(note_hit_test(&surf, c.x, c.y, &hit), c.part);
        EXPECT_EQ(hit, c.part ? n : nullptr);
    }
    // A press there starts a resize: the hint says so.
    note_overlay_select(n->id);
    EXPECT_TRUE(press(&ui.ctx, 148.0f, 98.0f));
    EXPECT_EQ(note_overlay_cursor_hint(&ui.ctx, &surf), NOTE_HINT_RESIZE);
    release();
}

TEST_F(NoteOverlayTest, AMoveStartsAtFourPixelsAndIsSavedAndSentAtTheRelease)
{
    ui.init();
    g_net_fakes.role = NET_ROLE_HOST;
    Note* n = add(1, 10.0f, 10.0f, 50.0f, 40.0f);
    std::string id = n->id;
    ASSERT_EQ(stored(id), "10 10 50 40");
    // A press and release without movement saves and sends nothing (the note is on top already).
    EXPECT_TRUE(press(&ui.ctx, 150.0f, 90.0f));
    EXPECT_STREQ(note_overlay_selected_id(), id.c_str());
    release();
    EXPECT_TRUE(g_sent.empty());
    // 3 right and 2 down (13 squared pixels) leaves the note; 4 right starts the move, and the
    // note follows the whole world delta since the press.
    EXPECT_TRUE(press(&ui.ctx, 150.0f, 90.0f));
    move(153.0f, 92.0f);
    EXPECT_EQ(n->wx, 10.0f);
    EXPECT_EQ(n->wy, 10.0f);
    EXPECT_EQ(note_overlay_cursor_hint(&ui.ctx, &surf), NOTE_HINT_BODY) << "a pending move is over the body";
    move(154.0f, 90.0f);
    EXPECT_EQ(n->wx, 12.0f);
    EXPECT_EQ(note_overlay_cursor_hint(&ui.ctx, &surf), NOTE_HINT_MOVING);
    move(170.0f, 110.0f);
    EXPECT_EQ(n->wx, 20.0f);
    EXPECT_EQ(n->wy, 20.0f);
    EXPECT_EQ(stored(id), "10 10 50 40") << "nothing is saved while dragging";
    EXPECT_TRUE(g_sent.empty()) << "nor sent";
    release();
    EXPECT_EQ(stored(id), "20 20 50 40");
    EXPECT_EQ(g_sent, std::vector<std::string>{id});
    EXPECT_FALSE(note_overlay_gesture_active());
}

TEST_F(NoteOverlayTest, AResizeStopsAtFortyUnitsAndAGoneNoteEndsTheGesture)
{
    ui.init();
    Note* n = add(1, 0.0f, 0.0f, 100.0f, 80.0f);
    std::string id = n->id;
    note_overlay_select(id.c_str());
    ASSERT_TRUE(press(&ui.ctx, 300.0f, 210.0f));  // the bottom-right corner
    move(10.0f, 5.0f);                             // far past the top-left corner
    EXPECT_EQ(n->ww, 40.0f);
    EXPECT_EQ(n->wh, 40.0f);
    EXPECT_EQ(n->wx, 0.0f) << "the corner stays";
    release();
    EXPECT_EQ(stored(id), "0 0 40 40");
    // The note removed in mid-drag: the gesture ends, nothing is saved.
    ASSERT_TRUE(press(&ui.ctx, 180.0f, 130.0f));
    ASSERT_TRUE(note_remove(&surf.ref, id.c_str()));
    move(300.0f, 300.0f);
    EXPECT_FALSE(note_overlay_gesture_active());
}

TEST_F(NoteOverlayTest, NewNotesLandAtTheCentreThenStepAndAFullMapGetsNone)
{
    note_overlay_testing_set_window_size(800.0f, 600.0f);
    // The window centre (400, 300) is world (150, 125); a new note is centred there.
    const float want[][2] = {{90.0f, 80.0f}, {114.0f, 104.0f}, {138.0f, 128.0f}};
    for (const auto& w : want) {
        note_overlay_create_at_view_center(&surf);
        Note* n = &surf.ref.notes[*surf.ref.count - 1];
        EXPECT_EQ(n->wx, w[0]);
        EXPECT_EQ(n->wy, w[1]);
        EXPECT_EQ(n->ww, 120.0f);
        EXPECT_EQ(n->wh, 90.0f);
        EXPECT_STREQ(note_overlay_selected_id(), n->id) << "the new note is selected";
        EXPECT_STREQ(note_overlay_editing_id(), "") << "editing does not start";
        EXPECT_EQ(stored(n->id), std::to_string((int)w[0]) + " " + std::to_string((int)w[1]) + " 120 90");
    }
    // 40 grid-layout notes and 24 free-layout ones: neither layout gets another.
    NoteSurfaceRef free_ref = surf.ref;
    free_ref.kind = NOTE_SURFACE_MAP_FREE;
    for (int i = 3; i < 40; i++) add(100 + i, (float)i, 0.0f, 10.0f, 10.0f);
    for (int i = 0; i < 24; i++) ASSERT_NE(note_add(&free_ref, id_n(200 + i).c_str(), 0.0f, 0.0f, 10.0f, 10.0f), nullptr);
    ASSERT_EQ(*surf.ref.count, 64u);
    for (uint8_t kind : {NOTE_SURFACE_MAP_GRID, NOTE_SURFACE_MAP_FREE}) {
        NoteOverlaySurface s = surf;
        s.ref.kind = s.view.kind = kind;
        note_overlay_create_at_view_center(&s);
        EXPECT_EQ(*surf.ref.count, 64u) << (int)kind;
    }
}

TEST_F(NoteOverlayTest, SelectingThreeAndTypingOneIsADeleteOfThreeThenAnInsertOfOne)
{
    ui.init();
    g_net_fakes.role = NET_ROLE_HOST;  // edits are queued for peers
    Note* n = add(1, 0.0f, 0.0f, 150.0f, 100.0f);
    ASSERT_EQ(g3_note_body_load_flat(n, (const uint8_t*)"hello world", 11), 0);
    ui_panel_show(ui.panel("surface", UiRect{0, 0, 800, 600}, UI_PF_UNDERLAY, [&](UiContext* c, UiPanel* p) {
        NoteOverlaySurface s = surf;
        s.base_layer = p->layer_base;
        note_overlay_draw(c, &s);
    }, nullptr, 2));
    // A double click on the body opens it; the editor takes the focus at its next draw.
    EXPECT_TRUE(press(&ui.ctx, 150.0f, 100.0f, true));
    EXPECT_STREQ(note_overlay_editing_id(), n->id);
    ui.mouse(150.0f, 100.0f);
    ui.frame();
    ASSERT_NE(ui.ctx.focus_id, UI_ID_NONE);
    // "hel" selected, "J" typed: one delete of 3 and one insert of 1 at 0, in that order.
    ui.ctx.text.sel_anchor = 0;
    ui.ctx.text.caret = 3;
    ui.in.text[0] = 'J';
    ui.in.text_len = 1;
    ui.frame();
    uint8_t out[64];
    uint32_t len = 0;
    ASSERT_EQ(g3_note_body_flatten(n, out, sizeof out, &len), 0);
    EXPECT_EQ(std::string((const char*)out, len), "Jlo world");
    const NotePending* p = note_pending_get(n->id);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->op_count, 2u);
    EXPECT_EQ(p->ops[0].pos, 0u);
    EXPECT_EQ(p->ops[0].del_len, 3u);
    EXPECT_EQ(p->ops[0].ins_len, 0u);
    EXPECT_EQ(p->ops[1].pos, 0u);
    EXPECT_EQ(p->ops[1].del_len, 0u);
    EXPECT_EQ(p->ops[1].ins_len, 1u);
    EXPECT_EQ(p->bytes[p->ops[1].ins_offset], 'J');
    // A frame without typing adds nothing; a press on empty space ends editing and the focus.
    ui.frame();
    EXPECT_EQ(note_pending_get(n->id)->op_count, 2u);
    EXPECT_FALSE(press(&ui.ctx, 700.0f, 500.0f));
    EXPECT_STREQ(note_overlay_editing_id(), "");
    EXPECT_STREQ(note_overlay_selected_id(), "");
}

TEST_F(NoteOverlayTest, TextTypedIsOnDiskOnceAClickAwayEndsTheEdit)
{
    ui.init();
    Note* n = add(1, 0.0f, 0.0f, 150.0f, 100.0f);
    std::string id = n->id;
    ui_panel_show(ui.panel("surface", UiRect{0, 0, 800, 600}, UI_PF_UNDERLAY, [&](UiContext* c, UiPanel* p) {
        NoteOverlaySurface s = surf;
        s.base_layer = p->layer_base;
        note_overlay_draw(c, &s);
    }, nullptr, 2));
    EXPECT_TRUE(press(&ui.ctx, 150.0f, 100.0f, true));
    ui.mouse(150.0f, 100.0f);
    ui.frame();
    memcpy(ui.in.text, "Kept", 4);
    ui.in.text_len = 4;
    ui.frame();
    note_tick_all_surfaces();
    piece_chain_store_wait_writes();
    EXPECT_EQ(read_file(dir_.file("content/" + id + ".bin")), "") << "written while still typing";
    EXPECT_FALSE(press(&ui.ctx, 700.0f, 500.0f));  // the click away
    note_tick_all_surfaces();
    piece_chain_store_wait_writes();
    note_tick_all_surfaces();
    EXPECT_EQ(read_file(dir_.file("content/" + id + ".bin")), "Kept");
}

TEST_F(NoteOverlayTest, ABodyLargerThanTheFrameIsDrawnInPartOrWithoutTextAndIsNotOpened)
{
    // A 5 MiB body, as a peer's whole-body replace or an old row may leave it: past the edit cap.
    Note* n = add(1, 0.0f, 0.0f, 200.0f, 150.0f);
    std::string big;
    for (int i = 0; big.size() < 5u * 1024u * 1024u; i++) big += "line " + std::to_string(i) + "\n";
    std::string tmp = dir_.file("big.tmp");
    write_file(tmp, big);
    ASSERT_EQ(piece_chain_store_replace_file(n->id, tmp.c_str()), 0);
    struct Case {
        const char* name;
        uint32_t arena;
        bool text;
    } cases[] = {
        {"16 MiB frame arena: the first lines are drawn", 16u << 20, true},
        {"512 KiB frame arena: the text is left out", 512u << 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UiHarness h;
        h.init(4096, c.arena);
        ui_panel_show(h.panel("surface", UiRect{0, 0, 800, 600}, UI_PF_UNDERLAY, [&](UiContext* ctx, UiPanel* p) {
            NoteOverlaySurface s = surf;
            s.base_layer = p->layer_base;
            note_overlay_draw(ctx, &s);
        }, nullptr, 2));
        h.frame();
        EXPECT_EQ(h.ctx.draw_cut, 0) << "the rest of the frame is drawn";
        EXPECT_EQ(!h.backend.texts.empty(), c.text);
        if (c.text) {
            EXPECT_EQ(h.backend.texts[0], "line 0");
            continue;
        }
        // Past the edit cap the body is not opened for typing: refused with the status text, orderly.
        g_status.clear();
        note_overlay_begin_editing(n->id);
        h.frame();
        EXPECT_EQ(g_status, "note too large to edit here");
        EXPECT_STREQ(note_overlay_editing_id(), "");
    }
}

// Where two notes overlap a press takes the one drawn on top: the later note at first, the
// earlier one once a press on its free part has raised it.
TEST_F(NoteOverlayTest, APressWhereNotesOverlapHitsTheOneOnTop)
{
    ui.init();
    add(1, 0.0f, 0.0f, 60.0f, 60.0f);
    add(2, 30.0f, 30.0f, 60.0f, 60.0f);
    // The surface is drawn between the notes' arrival and the press, as in the program.
    ui_panel_show(ui.panel("surface", UiRect{0, 0, 800, 600}, UI_PF_UNDERLAY,
                           [&](UiContext* ctx, UiPanel* p) {
                               NoteOverlaySurface s = surf;
                               s.base_layer = p->layer_base;
                               note_overlay_draw(ctx, &s);
                           },
                           nullptr, 2));
    ui.frame();
    const float overlap_x = 40.0f * S + OX, overlap_y = 40.0f * S + OY;
    Note* hit = nullptr;
    EXPECT_EQ(note_hit_test(&surf, overlap_x, overlap_y, &hit), NOTE_HIT_BODY);
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->id, id_n(2));
    ASSERT_TRUE(press(&ui.ctx, 10.0f * S + OX, 10.0f * S + OY));
    release();
    EXPECT_EQ(note_overlay_selected_id(), id_n(1)) << "the press on its free part raised note 1";
    ui.frame();
    ASSERT_TRUE(press(&ui.ctx, overlap_x, overlap_y));
    release();
    EXPECT_EQ(note_overlay_selected_id(), id_n(1)) << "raised, it is on top where they overlap";
    EXPECT_EQ(note_hit_test(&surf, overlap_x, overlap_y, &hit), NOTE_HIT_BODY);
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->id, id_n(1));
}

TEST_F(NoteOverlayTest, OverlappingNotesTakeLayersWithinTheSpanAndTheButtonTheTop)
{
    for (int i = 0; i < 3; i++) add(i + 1, (float)(i * 10), (float)(i * 10), 60.0f, 60.0f);
    note_overlay_select(surf.ref.notes[0].id);
    struct Case {
        uint32_t span;
        std::vector<uint32_t> layers;  // every layer switch after the panel's own, relative to the base
    } cases[] = {
        {2, {0, 0, 0, 1}},
        {4, {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.span);
        UiHarness h;
        h.init();
        uint32_t base = 0;
        ui_panel_show(h.panel("surface", UiRect{0, 0, 800, 600}, UI_PF_UNDERLAY, [&](UiContext* ctx, UiPanel* p) {
            NoteOverlaySurface s = surf;
            s.base_layer = base = p->layer_base;
            s.layer_span = c.span;
            note_overlay_draw(ctx, &s);
        }, nullptr, c.span));
        h.frame();
        std::vector<UiCmd> switches = h.commands_of(UI_CMD_LAYER);
        ASSERT_FALSE(switches.empty());
        std::vector<uint32_t> got;
        for (size_t i = 1; i < switches.size(); i++) got.push_back(switches[i].as.layer.layer_id - base);
        EXPECT_EQ(got, c.layers);
    }
}

TEST_F(NoteOverlayTest, TheEditButtonOpensThePanelAndKeepsTheSelection)
{
    ui.init();
    Note* a = add(1, 0.0f, 0.0f, 40.0f, 40.0f);
    add(2, 200.0f, 0.0f, 40.0f, 40.0f);
    UiRect r;
    EXPECT_FALSE(note_selected_edit_button_rect(&ui.ctx, &surf, &r)) << "no selection, no button";
    note_overlay_select(a->id);
    ASSERT_TRUE(note_selected_edit_button_rect(&ui.ctx, &surf, &r));
    // Right of the note (80 px wide at x 100), one theme gap away, level with its top.
    EXPECT_EQ(r.x, 100.0f + 80.0f + ui_theme(&ui.ctx)->gap);
    EXPECT_EQ(r.y, 50.0f);
    pointer(r.x + 1.0f, r.y + 1.0f);
    EXPECT_EQ(note_overlay_cursor_hint(&ui.ctx, &surf), NOTE_HINT_EDIT_BUTTON);
    EXPECT_TRUE(press(&ui.ctx, r.x + 1.0f, r.y + 1.0f));
    EXPECT_EQ(g_panel, std::vector<std::string>{"0 " + map_id + " " + a->id});
    EXPECT_STREQ(note_overlay_selected_id(), a->id);
    EXPECT_FALSE(note_overlay_gesture_active());
    // The other layout's view shows no button for it.
    NoteOverlaySurface free_view = surf;
    free_view.view.kind = NOTE_SURFACE_MAP_FREE;
    EXPECT_FALSE(note_selected_edit_button_rect(&ui.ctx, &free_view, &r));
}
