// ctest-labels: uifit shell
// Every kind of panel that was seen off the screen, over what it edits or over its own controls,
// opened in the real program at the 1280 x 800 window it starts with, on the installed demo, with
// the content that broke it: the create-workspace and connection panels (a peer joined under a
// long name) over the home panel, the data panel with eight files, the legend panel beside its
// legend, the customise-map panel, the sort panel over a sum with its bands and their warning, the state
// editor on "Large budget", the edit-heading panel and the display panel. For each, the frame the
// window shows is read back: the panel's four edges are drawn inside the window, the last glyph
// of every text it draws has ink on screen (not cut by a clip, not covered), and the rectangles
// of its controls and texts overlap only where one holds the other.
#include "collab/net.h"
#include "collab/ui_connection_panel.h"
#include "editors/ui_edit_heading_panel.h"
#include "editors/ui_edit_state_panel.h"
#include "editors/ui_sort_panel.h"
#include "editors/ui_states_panel.h"
#include "panels/ui_create_workspace_panel.h"
#include "panels/ui_customise_map_panel.h"
#include "panels/ui_data_panel.h"
#include "panels/ui_display_panel.h"
#include "panels/ui_legend_panel.h"
#include "panels/ui_workspace_panel.h"
#include "states/states.h"
#include "storage/qel_db_sqlgen.h"
#include "support/gl_fixture.h"
#include "support/net_raw_peer.h"
#include "support/program_script.h"

#include <duckdb.h>
#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

const char* kHeading = "a1b2c3d4-0000-4000-8000-0000000000a1";
const char* kPeerName = "Ada Lovelace of the Ventry programme team";

// A panel kind: how the program opens it (steps run one per frame, each true when done), the
// panel, and what of the window it must leave in view.
struct Probe {
    const char* name;
    std::vector<std::function<bool()>> open;
    const char* panel;  // its name
    std::function<std::vector<UiRect>()> keep_clear;
    std::function<void()> close;
};

struct Script : ProgramScript {
    std::string map_id;
    std::vector<Probe> probes;
    size_t probe = 0, open_step = 0;
    bool capture = false;  // the frame just drawn is read back before the next one
    std::vector<std::string> seen;      // the kinds that were opened and checked
    std::vector<std::string> problems;  // what the checks found
    NetRawPeer* peer = nullptr;
    bool hello_sent = false;
} s;

void fail(const std::string& why) { script_fail(&s, why); }

UiPanel* panel_named(const char* name)
{
    UiContext* ui = ui_lib_runtime_context();
    for (uint32_t i = 0; i < ui->panel_count; i++)
        if (strcmp(ui_panel_name(ui_panel_at_index(ui, i)), name) == 0) return ui_panel_at_index(ui, i);
    return nullptr;
}

// ---- What the frame drew --------------------------------------------------------------------

bool same_rect(UiRect a, UiRect b)
{
    return fabsf(a.x - b.x) < 0.5f && fabsf(a.y - b.y) < 0.5f && fabsf(a.w - b.w) < 0.5f && fabsf(a.h - b.h) < 0.5f;
}

UiRect intersect(UiRect a, UiRect b)
{
    float x0 = fmaxf(a.x, b.x), y0 = fmaxf(a.y, b.y);
    float x1 = fminf(a.x + a.w, b.x + b.w), y1 = fminf(a.y + a.h, b.y + b.h);
    return UiRect{x0, y0, fmaxf(0.0f, x1 - x0), fmaxf(0.0f, y1 - y0)};
}

bool holds(UiRect outer, UiRect inner, float slack = 1.0f)
{
    return inner.x >= outer.x - slack && inner.y >= outer.y - slack && inner.x + inner.w <= outer.x + outer.w + slack &&
           inner.y + inner.h <= outer.y + outer.h + slack;
}

// Overlapping by more than a pixel each way, with neither holding the other.
bool cross(UiRect a, UiRect b)
{
    UiRect i = intersect(a, b);
    return i.w > 1.0f && i.h > 1.0f && !holds(a, b) && !holds(b, a);
}

std::string str(UiRect r)
{
    char b[96];
    snprintf(b, sizeof b, "(%.0f, %.0f, %.0f x %.0f)", r.x, r.y, r.w, r.h);
    return b;
}

struct Text {
    std::string s;
    UiRect box;       // its ink's extent, as measured
    UiRect clip;      // where it may show
    float size;
    uint32_t color;
    float last_x;     // where its last character starts
};

struct Drawn {
    std::vector<UiRect> boxes;  // controls: bordered and filled rectangles, cut to their clip
    std::vector<std::string> box_of;
    std::vector<Text> texts;
};

// What the panel's frame drew: the commands inside the clip the library pushes for it.
bool drawn_in(UiPanel* panel, Drawn* out)
{
    UiContext* ui = ui_lib_runtime_context();
    const UiTheme* t = ui_theme(ui);
    UiRect pr = ui_panel_rect(panel);
    const UiDrawList& dl = ui->draw_list;
    uint32_t start = dl.count;
    for (uint32_t i = 0; i < dl.count; i++)
        if (dl.cmds[i].kind == UI_CMD_SCISSOR_PUSH && same_rect(dl.cmds[i].as.scissor.rect, pr)) start = i;
    if (start == dl.count) return false;
    std::vector<UiRect> clips = {pr};
    for (uint32_t i = start + 1; i < dl.count && !clips.empty(); i++) {
        const UiCmd& c = dl.cmds[i];
        UiRect clip = clips.back();
        if (c.kind == UI_CMD_SCISSOR_PUSH || c.kind == UI_CMD_SCISSOR_PUSH_OVERLAY) {
            clips.push_back(intersect(clip, c.as.scissor.rect));
        } else if (c.kind == UI_CMD_SCISSOR_POP) {
            clips.pop_back();
        } else if (c.kind == UI_CMD_RECT_ROUNDED) {
            UiRect r = c.as.rect_rounded.rect;
            // The fill inside a border drawn just before it is the same control.
            if (!out->boxes.empty() && i > 0 && dl.cmds[i - 1].kind == UI_CMD_RECT_ROUNDED) {
                UiRect prev = dl.cmds[i - 1].as.rect_rounded.rect;
                float b = t->border;
                if (same_rect(r, UiRect{prev.x + b, prev.y + b, prev.w - 2 * b, prev.h - 2 * b})) continue;
            }
            UiRect seen = intersect(r, clip);
            if (r.w < 3.0f || r.h < 3.0f || seen.w < 1.0f || seen.h < 1.0f || same_rect(r, pr)) continue;
            out->boxes.push_back(seen);
            out->box_of.push_back("box " + str(r));
        } else if (c.kind == UI_CMD_TEXT && c.as.text.len > 0 && !c.as.text.rotated) {
            const auto& tx = c.as.text;
            std::string s(tx.str, tx.len);
            float w = ui_text_measure_width(ui, tx.str, tx.len, tx.size, tx.font_flags, tx.tracking);
            float cap = ui_text_cap_height(ui, tx.size, tx.font_flags);
            uint32_t h = tx.align & 7u;
            float x0 = h == UI_ALIGN_CENTER ? tx.x - 0.5f * w : h == UI_ALIGN_RIGHT ? tx.x - w : tx.x;
            float y0 = tx.align & UI_ALIGN_MIDDLE ? tx.y - 0.5f * cap : tx.align & UI_ALIGN_TOP ? tx.y : tx.y - cap;
            // The last character: back from the end to a UTF-8 lead byte.
            uint32_t k = tx.len - 1;
            while (k > 0 && ((uint8_t)tx.str[k] & 0xC0) == 0x80) k--;
            float head = ui_text_measure_width(ui, tx.str, k, tx.size, tx.font_flags, tx.tracking);
            out->texts.push_back(Text{s, UiRect{x0, y0, w, cap}, clip, tx.size, tx.color, x0 + head});
        }
    }
    return true;
}

// The frame just drawn, before the loop presents it. A frame that queued what the window already
// shows is not drawn at all: an exposed window (pushed as the window system sends it) makes the
// next frame draw whole.
void expose_window(void)
{
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = SDL_WINDOWEVENT;
    e.window.event = SDL_WINDOWEVENT_EXPOSED;
    e.window.windowID = (uint32_t)sapp_window_id();
    SDL_PushEvent(&e);
}

Pixels frame_pixels(void)
{
    Pixels px;
    px.w = sapp_width();
    px.h = sapp_height();
    px.rgba.resize((size_t)px.w * px.h * 4);
    std::vector<uint8_t> up(px.rgba.size());
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, px.w, px.h, GL_RGBA, GL_UNSIGNED_BYTE, up.data());
    size_t row = (size_t)px.w * 4;
    for (int y = 0; y < px.h; y++) memcpy(&px.rgba[(size_t)y * row], &up[(size_t)(px.h - 1 - y) * row], row);
    return px;
}

Rgba rgba_of(uint32_t c) { return Rgba{(uint8_t)(c & 0xFF), (uint8_t)(c >> 8 & 0xFF), (uint8_t)(c >> 16 & 0xFF), 255}; }

int dist(Rgba a, Rgba b) { return std::max({abs(a.r - b.r), abs(a.g - b.g), abs(a.b - b.b)}); }

// The panel's border is drawn on each of its four edges, inside the window.
std::vector<std::string> edge_problems(const Pixels& px, UiRect r)
{
    std::vector<std::string> out;
    const Rgba border = rgba_of(ui_theme(ui_lib_runtime_context())->panel_border);
    struct Edge {
        const char* name;
        float x, y;
    };
    const Edge edges[] = {{"top", r.x + 0.5f * r.w, r.y},
                          {"bottom", r.x + 0.5f * r.w, r.y + r.h - 1.0f},
                          {"left", r.x, r.y + 0.5f * r.h},
                          {"right", r.x + r.w - 1.0f, r.y + 0.5f * r.h}};
    for (const Edge& e : edges) {
        bool found = false;
        for (int dy = -1; dy <= 1 && !found; dy++)
            for (int dx = -1; dx <= 1 && !found; dx++) {
                int x = (int)floorf(e.x + 0.5f) + dx, y = (int)floorf(e.y + 0.5f) + dy;
                found = x >= 0 && y >= 0 && x < px.w && y < px.h && px.near(x, y, border, 24);
            }
        if (!found) out.push_back(std::string("its ") + e.name + " edge is not on screen");
    }
    return out;
}

// Ink of the text's colour in its last character's box, against the colour most of the box has.
bool last_glyph_inked(const Pixels& px, const Text& t)
{
    int x0 = (int)floorf(t.last_x), x1 = (int)ceilf(t.box.x + t.box.w);
    int y0 = (int)floorf(t.box.y - 0.3f * t.size), y1 = (int)ceilf(t.box.y + t.box.h + 0.3f * t.size);
    x0 = std::max(x0, 0), y0 = std::max(y0, 0), x1 = std::min(x1, px.w - 1), y1 = std::min(y1, px.h - 1);
    if (x1 < x0 || y1 < y0) return false;
    Rgba ink = rgba_of(t.color);
    Rgba bg = px.at(x1, y0);
    int contrast = dist(ink, bg);
    if (contrast < 60) return true;  // too faint to tell apart from its ground
    // A thin glyph (a full stop, a minus) is smoothed to a lighter shade: a third of the way
    // from the ground to the ink counts.
    for (int y = y0; y <= y1; y++)
        for (int x = x0; x <= x1; x++)
            if (dist(px.at(x, y), bg) * 3 > contrast && dist(px.at(x, y), ink) < contrast) return true;
    return false;
}

// Everything the checks find about the panel as the last frame drew it and the window shows it.
std::vector<std::string> check_panel(UiPanel* panel, const std::vector<UiRect>& keep_clear)
{
    if (!panel) return {"no such panel"};
    std::vector<std::string> out;
    UiRect r = ui_panel_rect(panel);
    if (r.x < 0.0f || r.y < 0.0f || r.x + r.w > sapp_widthf() + 0.5f || r.y + r.h > sapp_heightf() + 0.5f)
        out.push_back("the panel " + str(r) + " is not inside the window");
    Drawn d;
    if (!drawn_in(panel, &d)) return {"the panel drew nothing"};
    Pixels px = frame_pixels();
    gl_fixture_write_png(s.shots + "/panel_fit_" + std::to_string(s.probe) + ".png", px);
    for (const std::string& e : edge_problems(px, r)) out.push_back(e);
    for (const Text& t : d.texts) {
        UiRect shown = intersect(t.box, t.clip);
        if (shown.h < 1.0f) continue;  // scrolled out of its list
        if (t.box.x < t.clip.x - 0.5f || t.box.x + t.box.w > t.clip.x + t.clip.w + 0.5f)
            out.push_back("\"" + t.s + "\" " + str(t.box) + " is cut by its clip " + str(t.clip));
        else if (!last_glyph_inked(px, t))
            out.push_back("\"" + t.s + "\" shows no ink at its end");
        for (size_t b = 0; b < d.boxes.size(); b++)
            if (cross(t.box, d.boxes[b])) out.push_back("\"" + t.s + "\" " + str(t.box) + " runs into " + d.box_of[b]);
    }
    for (size_t a = 0; a < d.boxes.size(); a++)
        for (size_t b = a + 1; b < d.boxes.size(); b++)
            if (cross(d.boxes[a], d.boxes[b])) out.push_back(d.box_of[a] + " overlaps " + d.box_of[b]);
    for (UiRect k : keep_clear)
        if (intersect(r, k).w > 0.0f && intersect(r, k).h > 0.0f) out.push_back("the panel covers " + str(k));
    return out;
}

// ---- What each panel must leave in view ------------------------------------------------------

// The home panel's controls (its buttons and the selector).
std::vector<UiRect> home_controls(void)
{
    Drawn d;
    UiPanel* home = ui_workspace_panel();
    if (!home || !ui_panel_is_visible(home) || !drawn_in(home, &d)) return {};
    return d.boxes;
}

// The legend's lines beside the map controller ("<state> - <count>"), as the canvas drew them.
std::vector<UiRect> legend_lines(void)
{
    UiContext* ui = ui_lib_runtime_context();
    G3Context* g3 = g3_context();
    std::vector<UiRect> out;
    for (int64_t e = 0; e < arrlen(g3->legend_entries); e++)
        for (int64_t k = 0; k < arrlen(g3->states); k++) {
            if (!uuid_equals(g3->states[k].id, g3->legend_entries[e].state_id)) continue;
            std::string prefix = std::string(g3->states[k].name.buffer) + " - ";
            for (uint32_t i = 0; i < ui->draw_list.count; i++) {
                const UiCmd& c = ui->draw_list.cmds[i];
                if (c.kind != UI_CMD_TEXT || std::string(c.as.text.str, c.as.text.len).rfind(prefix, 0) != 0) continue;
                float w = ui_text_measure_width(ui, c.as.text.str, c.as.text.len, c.as.text.size, 0, 0.0f);
                out.push_back(UiRect{c.as.text.x - w, c.as.text.y - c.as.text.size, w, c.as.text.size});
            }
        }
    return out;
}

// ---- Opening panels as a user does -----------------------------------------------------------

bool click(const char* label, int n = -1) { return script_click_label(label, n); }

// The home panel's selector shows the current workspace's name.
bool click_selector(void)
{
    G3Context* g3 = g3_context();
    for (int64_t w = 0; w < arrlen(g3->workspaces); w++)
        if (uuid_equals(g3->workspaces[w].id, g3->current_workspace_id)) return click(g3->workspaces[w].name.buffer, 0);
    return false;
}

bool click_controller(int col, int row, float rows = 1.0f)
{
    float x, y;
    script_controller_button(col, row, &x, &y, rows);
    script_push_click(x, y);
    return true;
}

bool click_icon_after(const char* name)
{
    float x, y;
    if (!script_icon_after(name, &x, &y)) return false;
    script_push_click(x, y);
    return true;
}

bool click_legend_button(void)
{
    float x, y;
    script_legend_button(&x, &y);
    script_push_click(x, y);
    return true;
}

// A raw peer joins the program's session under a long name.
bool peer_joined(void)
{
    if (!s.peer) {
        s.peer = new NetRawPeer();
        s.peer->open();
        if (s.peer->connect(net_state_get()->port, net_state_get()->session_token) <= 0) return false;
    }
    s.peer->pump();
    if (!s.hello_sent && s.peer->state() == TRANSPORT_STATE_CONNECTED)
        s.hello_sent = s.peer->send(net_hello(net_state_get()->session_token, "a1b2c3d4", kPeerName));
    return s.hello_sent && net_host_joined_peer_count() == 1;
}

void make_probes(void)
{
    auto shown = [](bool (*visible)(void)) { return [visible] { return visible(); }; };
    s.probes = {
        {"create-workspace over home",
         {click_selector, [] { return click("+ Workspace"); },
          shown(ui_create_workspace_panel_is_visible)},
         "create_workspace", home_controls, ui_create_workspace_panel_hide},
        {"connection with a peer over home",
         {[] { return click("Connect", 0); }, shown(ui_connection_panel_is_visible), [] { return click("Start Host"); },
          [] { return net_role() == NET_ROLE_HOST; }, peer_joined},
         "connection", home_controls,
         [] {
             net_host_stop();
             ui_connection_panel_hide();
         }},
        {"data with eight files",
         {[] { return click("Data"); }, shown(ui_data_panel_is_visible)},
         "data", [] { return std::vector<UiRect>{}; }, ui_data_panel_hide},
        {"legend beside its legend",
         {[] {
              script_open_map(s.map_id);
              return true;
          },
          [] { return script_map_shown(&s, 20) && !legend_lines().empty(); }, click_legend_button,
          shown(ui_legend_panel_is_visible)},
         "legend", legend_lines, ui_legend_panel_hide},
        {"edit-heading",
         {[] {
              ui_edit_heading_panel_show(1, kHeading);  // as a click on the heading does
              return true;
          },
          shown(ui_edit_heading_panel_is_visible)},
         "edit_heading", [] { return std::vector<UiRect>{}; }, ui_edit_heading_panel_hide},
        {"customise-map",
         {[] { return click_controller(3, 2); }, shown(ui_customise_map_panel_is_visible)},
         "customise_map", [] { return std::vector<UiRect>{}; }, ui_customise_map_panel_hide},
        {"display",
         {[] { return click_controller(2, 3); }, shown(ui_display_panel_is_visible)},
         "display", [] { return std::vector<UiRect>{}; }, ui_display_panel_hide},
        {"state editor on Large budget",
         {[] { return click_controller(2, 2); }, shown(ui_states_panel_is_visible),
          [] { return click_icon_after("Large budget"); }, shown(ui_edit_state_panel_is_visible)},
         "edit_state", [] { return std::vector<UiRect>{}; },
         [] {
             ui_edit_state_panel_close();
             ui_states_panel_hide();
         }},
        {"sort by a sum with its bands and their warning",
         {[] { return click_controller(1, 0); }, shown(ui_sort_panel_is_visible), [] { return click("Sum"); },
          [] { return click("Name this band", 0); },
          [] {
              script_push_text("Top");
              return true;
          },
          [] { return click("Name this band", 0); },
          [] {
              script_push_text("Top");
              return true;
          }},
         "sort", [] { return std::vector<UiRect>{}; }, ui_sort_panel_hide},
    };
}

void test_frame(void)
{
    if (!script_frame_begin(&s, 6000)) return;
    if (s.peer) s.peer->pump();
    if (s.frames < 3 || !script_workspace_up(&s)) return;
    if (s.capture) {
        // This frame was drawn whole: its commands and its pixels are checked together.
        s.capture = false;
        Probe& p = s.probes[s.probe];
        s.seen.push_back(p.name);
        for (const std::string& e : check_panel(panel_named(p.panel), p.keep_clear()))
            s.problems.push_back(std::string(p.name) + ": " + e);
        p.close();
        s.probe++;
        s.open_step = 0;
        script_next(&s, (int)s.probe);
        return;
    }
    const uint64_t since = script_since(&s);
    if (s.probe == s.probes.size()) {
        if (since > 5) sapp_request_quit();
        return;
    }
    if (since < 6) return;  // what the last step did is drawn and settled
    Probe& p = s.probes[s.probe];
    if (s.open_step < p.open.size()) {
        if (since > 600) return fail(std::string(p.name) + ": step " + std::to_string(s.open_step) + " never came");
        if (p.open[s.open_step]()) {
            s.open_step++;
            script_next(&s, (int)s.probe);
        }
        return;
    }
    expose_window();
    s.capture = true;
}

}  // namespace

using MainPanelFit = ProgramScriptTest;

TEST_F(MainPanelFit, EveryPanelKindOpensInsideTheWindowWithItsControlsApartAndItsTextsWhole)
{
    script_seed_demo(tmp, &s);
    const std::string db = s.dir + "/brindlecot.db";
    // Eight data files: the demo's three and five more in its registry.
    ASSERT_TRUE(script_exec_sql(db, "INSERT INTO assets (id, user_id, filename, file_size_bytes) SELECT "
                                    "'a1b2c3d4-0000-4000-8000-00000000010' || n, user_id, 'extra_' || n || '.csv', 10 "
                                    "FROM assets, (SELECT 1 AS n UNION SELECT 2 UNION SELECT 3 UNION SELECT 4 UNION "
                                    "SELECT 5) GROUP BY n;"));
    ASSERT_TRUE(script_exec_sql(db, "INSERT INTO map_headings (map_id, axis, heading_id, label, level, idx, "
                                    "original_idx, order_key) SELECT id, 1, '" + std::string(kHeading) +
                                        "', 'North', 0, 0, 0, -536870912 FROM maps WHERE name = 'Regions by priority';"));
    ASSERT_EQ(script_sql_int(db, "SELECT count(*) FROM assets"), 8);
    {
        // Their rows, or the start-up sweep takes them for uploads that never finished.
        duckdb_database duck = nullptr;
        duckdb_connection conn = nullptr;
        ASSERT_EQ(duckdb_open((s.dir + "/data.db").c_str(), &duck), DuckDBSuccess);
        ASSERT_EQ(duckdb_connect(duck, &conn), DuckDBSuccess);
        for (int n = 1; n <= 5; n++) {
            char table[64];
            std::string id = "a1b2c3d4-0000-4000-8000-00000000010" + std::to_string(n);
            ASSERT_TRUE(sql_compose_table_name("d_", id.c_str(), table, sizeof table));
            std::string sql = std::string("CREATE TABLE \"") + table + "\" AS SELECT 'A' AS name;";
            EXPECT_EQ(duckdb_query(conn, sql.c_str(), nullptr), DuckDBSuccess) << sql;
        }
        duckdb_disconnect(&conn);
        duckdb_close(&duck);
    }
    s.map_id = "";
    {
        // The map's id, read before the program starts.
        std::string rows = script_sql_text(db, "SELECT id FROM maps WHERE name = 'Regions by priority'");
        ASSERT_FALSE(rows.empty());
        s.map_id = rows.substr(0, rows.find('\n'));
    }
    make_probes();
    ASSERT_EQ(script_run(&s, test_frame), "");
    delete s.peer;
    s.peer = nullptr;
    std::vector<std::string> kinds;
    for (const Probe& p : s.probes) kinds.push_back(p.name);
    EXPECT_EQ(s.seen, kinds) << "every kind was opened and checked";
    std::string found;
    for (const std::string& e : s.problems) found += "\n  " + e;
    EXPECT_TRUE(s.problems.empty()) << found;
}
