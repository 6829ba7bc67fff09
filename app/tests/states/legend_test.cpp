// ctest-labels: cellwindows mutations
// The legends on a real application database: the paint order from the two lists and the flags,
// the flag bytes, the legend_order items byte for byte with their apply and host commit in both
// roles, and the join replay's frames read back by a participant.
#include "states/legend.h"

#include "axes/labels.h"
#include "collab/net_mutation.h"
#include "collab/net_mutation_testing.h"
#include "core/arena.h"
#include "maps/maps_open.h"
#include "panels/ui_comp_legend_panel.h"
#include "panels/ui_legend_panel.h"
#include "queries/db_query_workspaces.h"
#include "states/states.h"
#include "states/states_testing.h"
#include "states/view.h"
#include "support/map_mut_fixture.h"

#include <stb/stb_ds.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

// The capture-free lambdas installed in SetUp append here, which is why it is a global. Tests
// compare the whole list, so both the order and the number of refreshes count. Clear it just
// before the step under test, or calls from the setup are included.
std::vector<std::string> g_calls;

// Different numbers give different ids: the number is added to 0x10000000 and printed as the first
// eight hex digits, so 1 gives 10000001-0000-4000-8000-000000000000 and 10 starts with 1000000a.
std::string state_id(int i)
{
    // 36 characters and the terminating null. The length 36 is the 0x24 that stands before each id
    // in the expected hex further down.
    char id[37];
    snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", 0x10000000 + i);
    return id;
}

// The flags are stored as given, not reduced to 0 or 1, so a test can pass 9 and see what the code
// under test makes of it. An id longer than the field is cut by snprintf.
LegendEntry entry(const std::string& id, uint8_t color_hidden = 0, uint8_t count_hidden = 0)
{
    LegendEntry e = {};
    snprintf(e.state_id, sizeof e.state_id, "%s", id.c_str());
    e.color_hidden = color_hidden;
    e.count_hidden = count_hidden;
    return e;
}

// Writes a count byte, then for each entry a length byte, the id bytes, the colour flag and a
// count flag of 0. A `count` of 0 or more replaces the true number in the first byte, which makes
// a blob that promises more or fewer entries than it carries.
std::vector<uint8_t> list_blob(const std::vector<std::pair<std::string, uint8_t>>& entries, int count = -1)
{
    // An entry takes 3 bytes beside its id, so 70 bytes hold ids of up to 67 bytes. The longest id
    // used here has 64. The spare room is cut off at the end by resizing to the write position.
    std::vector<uint8_t> b(1 + entries.size() * 70);
    NetWb wb;
    net_wb_init(&wb, b.data(), b.size());
    net_wb_u8(&wb, (uint8_t)(count < 0 ? (int)entries.size() : count));
    for (const auto& e : entries) {
        net_wb_u8(&wb, (uint8_t)e.first.size());
        net_wb_bytes(&wb, e.first.data(), e.first.size());
        net_wb_u8(&wb, e.second);
        net_wb_u8(&wb, 0);
    }
    b.resize(wb.pos);
    return b;
}

// A null list gives an empty vector, because arrlen of null is 0. Flags are not part of the result
// and need their own checks.
std::vector<std::string> ids_of(const LegendEntry* list)
{
    std::vector<std::string> v;
    for (ptrdiff_t i = 0; i < arrlen(list); i++) v.push_back(list[i].state_id);
    return v;
}

// The items of one kind-253 frame, read as the participant's network layer hands them over.
struct Frame {
    // Starts at a value other than the replay's batch 0, so a batch that was never read cannot
    // pass the comparison with 0.
    uint32_t batch = 99;
    std::string scope;
    std::vector<NetMutationItemIn> items;
};
// Reads the frame kind, batch, scope and item count, then kind, op, entity id, blob length and
// blob for each item. True needs every read to succeed, kind 253 and no byte left over. After
// false, the items must not be used, since the last one may reach past the end.
bool read_frame(const std::vector<uint8_t>& bytes, Frame* f)
{
    NetRb rb;
    net_rb_init(&rb, bytes.data(), bytes.size());
    uint8_t kind = 0;
    uint16_t n = 0;
    char scope[64];
    net_rb_u8(&rb, &kind);
    net_rb_u32(&rb, &f->batch);
    net_rb_str8(&rb, scope, sizeof scope);
    net_rb_u16(&rb, &n);
    f->scope = scope;
    for (uint16_t i = 0; i < n && rb.ok; i++) {
        NetMutationItemIn in = {};
        net_rb_u8(&rb, &in.kind);
        net_rb_u8(&rb, &in.op);
        net_rb_str8(&rb, in.entity_id, sizeof in.entity_id);
        net_rb_u16(&rb, &in.blob_len);
        // The blob is not copied: it points into `bytes`, so that vector must stay alive and
        // unchanged for as long as the items are used.
        in.blob = bytes.data() + rb.pos;
        // The position is moved by hand here, past the reader's own checks, so the bound is tested
        // by hand on the next line.
        rb.pos += in.blob_len;
        if (rb.pos > bytes.size()) rb.ok = false;
        f->items.push_back(in);
    }
    return rb.ok && kind == 253 && rb.pos == bytes.size();
}

// Fixture for all tests below: a map database from the base class, with the refresh hooks replaced
// by lambdas that only log their names. A test that needs the real hooks or the registered kinds
// installs them itself.
class Legends : public MapMutDbTest {
protected:
    void SetUp() override
    {
        // The base class goes first and the resets follow, so the hooks set below are not wiped
        // again. TearDown runs the other way round, with the base class last.
        MapMutDbTest::SetUp();
        states_testing_reset();
        net_entity_registry_testing_reset();
        g_calls.clear();
        g_labels_hooks = {};
        g_labels_hooks.cell_window_reset_loaded = [] { g_calls.push_back("cell_window_reset"); };
        g_labels_hooks.set_empty_cell_color_from_states = [] { g_calls.push_back("empty_color"); };
        g_labels_hooks.cell_data_query_refetch = [] { g_calls.push_back("cell_data_refetch"); };
        g_states_hooks.state_counts_refresh = [] { g_calls.push_back("counts"); };
        g_legend_panel_hooks.refresh_rows = [] { g_calls.push_back("legend_rows"); };
        g_comp_legend_panel_hooks.refresh_rows = [] { g_calls.push_back("comp_rows"); };
        // Logs the connection and map as well, so a test can check whose override was cleared, for
        // example "clear_override 5 " followed by the map id.
        g_legend_hooks.clear_legend_view_override = [](uint32_t conn, const char* map) {
            g_calls.push_back("clear_override " + std::to_string(conn) + " " + map);
        };
    }
    void TearDown() override
    {
        arena_free(&ctx->frame_arena);
        states_testing_reset();
        net_entity_registry_testing_reset();
        g_labels_hooks = {};
        g_legend_panel_hooks = {};
        g_comp_legend_panel_hooks = {};
        g_view_hooks = {};
        MapMutDbTest::TearDown();
    }
    // `n` runtime states with the ids state_id(0..n-1).
    void load_states(int n)
    {
        // These states exist in memory only. Tests in which the host saves its lists need rows in
        // the states table too, which store_states makes.
        std::vector<DbStateRow> rows((size_t)n);
        for (int i = 0; i < n; i++) {
            rows[(size_t)i] = {};
            db_uuid_from_str(state_id(i).c_str(), rows[(size_t)i].id);
            rows[(size_t)i].name = (char*)"s";
        }
        ui_load_flat_states(rows.data(), n);
    }
    // Runs the paint order on explicit lists and flags, apart from the lists in ctx. `max_out`
    // must not exceed 128, the size of the local array. The returned pointers are turned into
    // strings before the method ends.
    std::vector<std::string> order(const std::vector<LegendEntry>& legend, const std::vector<LegendEntry>& comp,
                                   uint8_t comp_paint, uint8_t legend_paint, int32_t max_out = 64)
    {
        const char* out[128];
        int32_t n = 0;
        const State* states = states_runtime_list(&n);
        // An empty vector is passed as null with length 0, so the cases with `{}` also cover an
        // absent list.
        int32_t got = g3_build_render_legend_order_from(ctx, states, n, legend.empty() ? nullptr : legend.data(),
                                                        (int32_t)legend.size(), comp.empty() ? nullptr : comp.data(),
                                                        (int32_t)comp.size(), comp_paint, legend_paint, out, max_out);
        return std::vector<std::string>(out, out + got);
    }
    // Rows of the states table for ids the host saves in its legend lists.
    void store_states(int n)
    {
        // Inserts the same ids that load_states would use, 0 to n-1, under the fixture's user. Ids
        // from n upward then stand for states the database does not know.
        for (int i = 0; i < n; i++)
            sqlite_exec("INSERT INTO states (id, user_id, name) VALUES ('" + state_id(i) + "', '" + user_ + "', 's');");
    }
    Map* open_host_map()
    {
        Map* m = new_map(ctx, ws.c_str());
        // The id is copied and the map looked up by it after the open, so the returned pointer
        // does not depend on the one from new_map still being valid.
        std::string id = m->id;
        EXPECT_TRUE(set_current_map(ctx, ws.c_str(), id.c_str()));
        // Drops whatever opening the map logged, so a test sees only the calls of its own steps.
        g_calls.clear();
        return local(id);
    }
};

}  // namespace

// ---- Paint order --------------------------------------------------------------------------------

TEST_F(Legends, ThePaintOrderListsVisibleStatesOnceOverlayFirst)
{
    // Loads numbers 0 to 69, so state_id(99) below names a state that does not exist at run time.
    load_states(70);
    std::string a = state_id(0), b = state_id(1), c = state_id(2), d = state_id(3), gone = state_id(99);
    // The overlay yields a and c: b has its colour hidden, `gone` is unknown and the second a is a
    // duplicate. In the legend, b hides only its count and still paints. With both lists on, a is
    // not repeated, and b comes in through the legend although the overlay hides it: a, c, d, b.
    std::vector<LegendEntry> comp = {entry(a), entry(b, 1), entry(gone), entry(a), entry(c)};
    std::vector<LegendEntry> legend = {entry(d), entry(a), entry(b, 0, 1)};
    struct Case {
        const char* name;
        uint8_t comp_paint, legend_paint;
        std::vector<std::string> want;
    } cases[] = {
        {"overlay alone", 1, 0, {a, c}},
        {"legend alone", 0, 1, {d, a, b}},
        {"both", 1, 1, {a, c, d, b}},
        {"neither", 0, 0, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(order(legend, comp, k.comp_paint, k.legend_paint), k.want);
    }
    EXPECT_EQ(order(legend, {}, 1, 0), std::vector<std::string>{}) << "an absent overlay paints nothing";
    std::vector<LegendEntry> seventy;
    // All 70 states are visible, so only the output limit can shorten the list: 64 by default,
    // ending with number 63, and then 3.
    for (int i = 0; i < 70; i++) seventy.push_back(entry(state_id(i)));
    std::vector<std::string> got = order(seventy, {}, 0, 1);
    ASSERT_EQ(got.size(), 64u);
    EXPECT_EQ(got[63], state_id(63));
    EXPECT_EQ(order(seventy, {}, 0, 1, 3).size(), 3u);

    // The open map: its flags for its layout; with no map open both lists paint.
    arrput(ctx->legend_entries, entry(d));
    arrput(ctx->comp_legend_entries, entry(c));
    const char* out[64];
    int32_t n = g3_build_render_legend_order_for_paint(ctx, out, 64);
    EXPECT_EQ(std::vector<std::string>(out, out + n), (std::vector<std::string>{c, d}));
    Map* m = open_host_map();
    arrput(ctx->legend_entries, entry(d));
    arrput(ctx->comp_legend_entries, entry(c));
    // One toggle is enough to leave the overlay painting alone, because turning one list on turns
    // the other off in the same layout. The free layout keeps its starting flags, so switching to
    // it below brings the legend back.
    g3_map_toggle_comp_legend_paint(m);
    n = g3_build_render_legend_order_for_paint(ctx, out, 64);
    EXPECT_EQ(std::vector<std::string>(out, out + n), std::vector<std::string>{c});
    g3_map_set_decoupled(m->id, 1);
    n = g3_build_render_legend_order_for_paint(ctx, out, 64);
    EXPECT_EQ(std::vector<std::string>(out, out + n), std::vector<std::string>{d}) << "free layout has its own flags";
}

// ---- Flags --------------------------------------------------------------------------------------

TEST_F(Legends, FlagsKeepOnePaintingListPerLayoutAndCountModesCycle)
{
    Map* m = new_map(ctx, ws.c_str());
    std::string id = m->id;
    // The map must be stored first, or the UPDATE below would find no row to change.
    ASSERT_TRUE(save_map(ctx, ws.c_str(), id.c_str(), 0));
    // A stored row that breaks the rules loads normalised.
    sqlite_exec("UPDATE maps SET legend_paint_coupled = 1, legend_paint_decoupled = 1, comp_legend_paint_coupled = 1, "
                "comp_legend_paint_decoupled = 1, legend_count_mode_coupled = 7, legend_count_mode_decoupled = 2, "
                "comp_legend_count_mode_coupled = 9, comp_legend_count_mode_decoupled = 0 WHERE id = '" + id + "';");
    ASSERT_TRUE(fetch_all_maps(ctx, ws.c_str()));
    // Looked up again after the reload rather than relying on the old pointer.
    m = local(id);
    uint8_t got[8] = {m->legend_paint_coupled,           m->legend_paint_decoupled,
                      m->comp_legend_paint_coupled,      m->comp_legend_paint_decoupled,
                      m->legend_count_mode_coupled,      m->legend_count_mode_decoupled,
                      m->comp_legend_count_mode_coupled, m->comp_legend_count_mode_decoupled};
    // In the order of `got`: where both lists claim to paint, the legend keeps 1 and the overlay
    // drops to 0, in each layout. Count modes 7 and 9 are out of range and become 0, while 2 and 0
    // stay.
    const uint8_t want[8] = {1, 1, 0, 0, 0, 2, 0, 0};
    EXPECT_EQ(memcmp(got, want, 8), 0);

    // Toggling swaps the painting list of the map's layout only.
    m->dirty = 0;
    // The map is still in the grid layout, so this changes the coupled pair from 1 and 0 to 0 and
    // 1. The second toggle below restores it.
    g3_map_toggle_legend_paint(m);
    EXPECT_EQ(m->dirty, 1);
    EXPECT_EQ(g3_map_legend_paint_enabled(m), 0);
    EXPECT_EQ(g3_map_comp_legend_paint_enabled(m), 1);
    EXPECT_EQ(m->legend_paint_decoupled, 1) << "the other layout is untouched";
    EXPECT_EQ(m->comp_legend_paint_decoupled, 0);
    g3_map_toggle_legend_paint(m);
    EXPECT_EQ(g3_map_legend_paint_enabled(m), 1);
    g3_map_set_decoupled(id.c_str(), 1);
    g3_map_toggle_comp_legend_paint(m);
    EXPECT_EQ(m->comp_legend_paint_decoupled, 1);
    EXPECT_EQ(m->legend_paint_decoupled, 0);
    EXPECT_EQ(m->legend_paint_coupled, 1);
    EXPECT_EQ(m->comp_legend_paint_coupled, 0);

    // Count modes: the free layout's legend mode is 2; four cycles bring 4 to 0.
    EXPECT_EQ(g3_map_legend_count_mode(m, LEGEND_WHICH_LEGEND), 2);
    // Two cycles go from 2 through 3 to 4, and a third wraps to 0, so the valid modes are 0 to 4.
    g3_map_cycle_legend_count_mode(m, LEGEND_WHICH_LEGEND);
    g3_map_cycle_legend_count_mode(m, LEGEND_WHICH_LEGEND);
    EXPECT_EQ(g3_map_legend_count_mode(m, LEGEND_WHICH_LEGEND), 4);
    g3_map_cycle_legend_count_mode(m, LEGEND_WHICH_LEGEND);
    EXPECT_EQ(g3_map_legend_count_mode(m, LEGEND_WHICH_LEGEND), 0);
    g3_map_cycle_legend_count_mode(m, LEGEND_WHICH_COMP);
    EXPECT_EQ(m->comp_legend_count_mode_decoupled, 1);
    EXPECT_EQ(m->legend_count_mode_coupled, 0) << "the grid layout's modes are untouched";
}

// ---- Kind 9 -------------------------------------------------------------------------------------

TEST_F(Legends, TheItemsAndTheReplayFrameAreByteExact)
{
    std::string a = state_id(1), b = state_id(2);
    std::vector<LegendEntry> legend = {entry(a, 1, 0), entry(b, 0, 1)}, comp = {entry(b)};
    NetMutItem items[2];
    static uint8_t blob[LEGEND_ORDER_BLOB_CAP];
    ASSERT_EQ(g3_legend_order_mutations(legend.data(), 2, comp.data(), 1, items, 2, blob, sizeof blob), 2);
    auto hex_text = [](const std::string& t) { return mut_hex((const uint8_t*)t.data(), t.size()); };
    // Count byte 02, then for each entry the length 0x24, the 36 id bytes, the colour flag and the
    // count flag. Entry a hides its colour, 01 00, and entry b its count, 00 01.
    std::string legend_hex = "02" "24" + hex_text(a) + "0100" "24" + hex_text(b) + "0001";
    std::string comp_hex = "01" "24" + hex_text(b) + "0000";
    EXPECT_EQ(items[0].kind, NET_KIND_LEGEND_ORDER);
    EXPECT_EQ(items[0].op, NET_MUT_OP_UPSERT);
    EXPECT_STREQ(items[0].entity_id, "legend");
    EXPECT_STREQ(items[1].entity_id, "comp_legend");
    EXPECT_EQ(mut_hex(items[0].blob, items[0].blob_len), legend_hex);
    EXPECT_EQ(mut_hex(items[1].blob, items[1].blob_len), comp_hex);
    EXPECT_EQ(items[1].blob, items[0].blob + items[0].blob_len) << "the blobs lie one after the other";
    // 70 entries travel as 64, and two full lists fit the caller's buffer.
    std::vector<LegendEntry> seventy;
    for (int i = 0; i < 70; i++) seventy.push_back(entry(state_id(i)));
    ASSERT_EQ(g3_legend_order_mutations(seventy.data(), 70, seventy.data(), 70, items, 2, blob, sizeof blob), 2);
    EXPECT_EQ(items[0].blob[0], 64);
    // One count byte and 64 entries of 39 bytes, each made of a length byte, 36 id bytes and two
    // flags: 2497 bytes.
    EXPECT_EQ(items[1].blob_len, 1u + 64 * 39);

    // The replay: one frame per map, batch 0, the map id as scope, the two items.
    Map* m = new_map(ctx, ws.c_str());
    for (const LegendEntry& e : legend) arrput(m->legend_entries, e);
    for (const LegendEntry& e : comp) arrput(m->comp_legend_entries, e);
    // Copied before the second new_map, so nothing afterwards relies on `m`. The second map has no
    // entries but still gets a frame, hence two frames below.
    std::string map_id = m->id;
    new_map(ctx, ws.c_str());
    // Static, because the send callback is a plain function pointer and its lambda can capture
    // nothing. Both variables are therefore set afresh before use.
    static std::vector<std::vector<uint8_t>> frames;
    static size_t fail_at;
    frames.clear();
    // With two maps the count never reaches 99, so every send succeeds. Setting it to 1 later
    // makes the first send fail.
    fail_at = 99;
    LegendSendFn send = [](const uint8_t* bytes, uint32_t len, void*) {
        frames.emplace_back(bytes, bytes + len);
        return frames.size() != fail_at;
    };
    net_host_send_workspace_legend_orders(ws.c_str(), send, nullptr);
    ASSERT_EQ(frames.size(), 2u);
    // Numbers are little-endian: 0200 is two items, and 4f00 is 79 blob bytes, one count byte and
    // two entries of 39. 2800 is 40 bytes for the single overlay entry. 0900 is two separate
    // bytes, kind 9 and op 0.
    std::string want = "fd" "00000000" "24" + hex_text(map_id) + "0200" "0900" "06" + hex_text("legend") + "4f00" +
                       legend_hex + "0900" "0b" + hex_text("comp_legend") + "2800" + comp_hex;
    std::vector<std::string> got;
    for (const std::vector<uint8_t>& f : frames) got.push_back(mut_hex(f.data(), f.size()));
    // Searched for in both frames, since the test does not fix the order in which the maps are
    // sent.
    EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << got[0] << "\n" << got[1];
    frames.clear();
    fail_at = 1;
    net_host_send_workspace_legend_orders(ws.c_str(), send, nullptr);
    EXPECT_EQ(frames.size(), 1u) << "a failed send ends the replay";
    frames.clear();
    net_host_send_workspace_legend_orders(state_id(5).c_str(), send, nullptr);
    EXPECT_TRUE(frames.empty()) << "no such workspace";
}

TEST_F(Legends, AParticipantsOpenMapTakesTheReplayedPairIntoItsViewAndRefreshes)
{
    // Host side: the frame of one map.
    Map* hm = new_map(ctx, ws.c_str());
    std::string id = hm->id;
    arrput(hm->legend_entries, entry(state_id(1)));
    arrput(hm->legend_entries, entry(state_id(2), 1, 1));
    arrput(hm->comp_legend_entries, entry(state_id(3)));
    static std::vector<uint8_t> frame;
    static uint8_t buf[LEGEND_REPLAY_FRAME_CAP];
    ASSERT_TRUE(send_map_legend_events(hm, buf, sizeof buf,
                                       [](const uint8_t* b, uint32_t n, void*) {
                                           // Copies the bytes into `frame`, which must outlive the
                                           // read below because the items point into it.
                                           frame.assign(b, b + n);
                                           return true;
                                       },
                                       nullptr));
    // Participant side: the mirror of the same map, open.
    legend_register_kinds();
    // From here the same process plays the participant, with a mirror under the host map's id, so
    // the frame's scope finds it.
    g_net_fakes.role = NET_ROLE_CLIENT;
    mirror_map(id);
    ctx->viewing_host_workspace = 1;
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), id.c_str()));
    g_calls.clear();
    Frame f;
    ASSERT_TRUE(read_frame(frame, &f));
    EXPECT_EQ(f.batch, 0u);
    EXPECT_EQ(f.scope, id);
    ASSERT_EQ(net_mutation_client_apply(f.scope.c_str(), f.items.data(), (int32_t)f.items.size()), NET_MUT_STATUS_OK);
    EXPECT_EQ(ids_of(ctx->legend_entries), (std::vector<std::string>{state_id(1), state_id(2)}));
    EXPECT_EQ(ctx->legend_entries[1].color_hidden, 1);
    EXPECT_EQ(ctx->legend_entries[1].count_hidden, 1);
    EXPECT_EQ(ids_of(ctx->comp_legend_entries), std::vector<std::string>{state_id(3)});
    EXPECT_EQ(ids_of(mirrored(id)->legend_entries), ids_of(ctx->legend_entries));
    // Each of the two items runs its own full refresh of five calls, legend first. They differ
    // only in the panel whose rows are rebuilt.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"cell_window_reset", "empty_color", "counts", "legend_rows",
                                                 "cell_data_refetch", "cell_window_reset", "empty_color", "counts",
                                                 "comp_rows", "cell_data_refetch"}));
    // An empty overlay list empties it.
    std::vector<uint8_t> empty = list_blob({});
    // The 1 after the function selects the participant role; the host tests pass 0. The following
    // 0 is the upsert op.
    ASSERT_TRUE(mut_apply(legend_order_mut_apply, 1, id, 0, "comp_legend", empty));
    EXPECT_EQ(arrlen(ctx->comp_legend_entries), 0);
    EXPECT_EQ(arrlen(mirrored(id)->comp_legend_entries), 0);
    // A map the participant does not hold is accepted and changes nothing.
    EXPECT_TRUE(mut_apply(legend_order_mut_apply, 1, state_id(7), 0, "legend", list_blob({{state_id(9), 0}})));
    EXPECT_EQ(arrlen(ctx->legend_entries), 2);
}

TEST_F(Legends, TheHostRefusesWhatItCannotApplyAndForwardsOnlyWhatItApplied)
{
    legend_register_kinds();
    // Numbers 0 to 7 are stored, so state_id(77) and the ids of odd length match no row.
    store_states(8);
    Map* m = open_host_map();
    std::string id = m->id;
    std::string id35 = state_id(1).substr(0, 35);
    struct Case {
        const char* name;
        uint8_t op;
        const char* entity;
        std::vector<uint8_t> blob;
        bool accepted;
    } cases[] = {
        {"upsert", 0, "comp_legend", list_blob({{state_id(1), 0}, {id35, 3}}), true},
        {"delete", 1, "legend", list_blob({}), false},
        {"another entity", 0, "legends", list_blob({}), false},
        {"65 entries", 0, "legend", list_blob(std::vector<std::pair<std::string, uint8_t>>(65, {state_id(1), 0})),
         false},
        {"an id of 64 bytes", 0, "legend", list_blob({{std::string(64, 'a'), 0}}), false},
        {"an id of 63 bytes", 0, "legend", list_blob({{std::string(63, 'a'), 0}}), true},
        {"short", 0, "legend", list_blob({{state_id(1), 0}}, 2), false},
    };
    // The cases share one map, and an accepted one replaces that list. The overlay is left with
    // state 1 from the first case, which the database check at the end relies on.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mut_apply(legend_order_mut_apply, 0, id, c.op, c.entity, c.blob), c.accepted);
    }
    EXPECT_FALSE(mut_apply(legend_order_mut_apply, 0, state_id(8), 0, "legend", list_blob({}))) << "no such map";
    // What was accepted is in the map and the view; entries naming no stored state (the 35- and
    // 63-byte ids) are left out, so the map can still be saved.
    EXPECT_EQ(ids_of(m->comp_legend_entries), std::vector<std::string>{state_id(1)});
    EXPECT_EQ(ids_of(ctx->comp_legend_entries), ids_of(m->comp_legend_entries));
    // The only accepted legend list held nothing but the 63-byte id, so it was applied as an empty
    // list.
    EXPECT_EQ(arrlen(m->legend_entries), 0);
    ASSERT_TRUE(mut_apply(legend_order_mut_apply, 0, id, 0, "legend",
                          list_blob({{state_id(2), 7}, {state_id(77), 0}, {state_id(3), 0}})));
    EXPECT_EQ(ids_of(m->legend_entries), (std::vector<std::string>{state_id(2), state_id(3)}));
    EXPECT_EQ(m->legend_entries[0].color_hidden, 1) << "flags as 0 or 1";

    // A batch whose second item is refused: status 8, the first committed and forwarded alone.
    std::vector<uint8_t> good = list_blob({{state_id(4), 0}}), bad = list_blob({});
    // The items point into `good` and `bad`, so both vectors must live until the batch has been
    // applied.
    NetMutationItemIn items[2] = {};
    items[0] = {NET_KIND_LEGEND_ORDER, 0, "legend", (uint16_t)good.size(), good.data()};
    // Op 1 is a delete, which this kind refuses, so the batch stops at its second item.
    items[1] = {NET_KIND_LEGEND_ORDER, 1, "comp_legend", (uint16_t)bad.size(), bad.data()};
    g_map_mut_fakes.items.clear();
    g_calls.clear();
    EXPECT_EQ(net_mutation_host_apply(5, id.c_str(), 3, items, 2), NET_MUT_STATUS_REFUSED);
    ASSERT_EQ(g_map_mut_fakes.items.size(), 1u);
    EXPECT_STREQ(g_map_mut_fakes.items[0].item.entity_id, "legend");
    // The sending connection, 5, is left out of the forward.
    EXPECT_EQ(g_map_mut_fakes.items[0].leave_out, 5u);
    EXPECT_EQ(g_map_mut_fakes.invalidated, std::vector<std::string>{id});
    EXPECT_EQ(std::count(g_calls.begin(), g_calls.end(), "clear_override 5 " + id), 1);
    // Type 0 is the legend and 1 the overlay. The commit stored the new legend, state 4 in place
    // of 2 and 3, and with it the overlay's state 1, which had only been applied in memory so far.
    EXPECT_EQ(sqlite_one("SELECT group_concat(legend_type || ':' || state_id, ' ') FROM map_legend_entries WHERE "
                         "map_id = '" + id + "';"),
              "0:" + state_id(4) + " 1:" + state_id(1));
    EXPECT_EQ(local(id)->dirty, 0);
}

TEST_F(Legends, AfterALegendCommitTheHostsDiffSaveStillWorks)
{
    store_states(2);
    Map* m = open_host_map();
    std::string id = m->id;
    // An unsaved free position of the open map: a commit that wrote it without moving the
    // baseline on would make the next diff save insert it a second time.
    g3_map_set_free_pos_indexed_obj(local(id), 5, 6, "", 1, 1, 0, 0);
    ASSERT_TRUE(mut_apply(legend_order_mut_apply, 0, id, 0, "legend", list_blob({{state_id(1), 0}})));
    // mut_apply changes only the map in memory; this separate commit writes it to the database and
    // clears the dirty flag.
    legend_order_mut_commit(id.c_str(), 7);
    EXPECT_EQ(local(id)->dirty, 0);
    EXPECT_EQ(rows("map_decoupled_positions", "map_id = '" + id + "'"), 1);
    // Changes the position that is already stored and adds a second one, so the diff save has one
    // row to update and one to insert. Two rows must result, not three.
    g3_map_set_free_pos_indexed_obj(local(id), 5, 6, "", 2, 2, 0, 0);
    g3_map_set_free_pos_indexed_obj(local(id), 7, 8, "", 3, 3, 0, 0);
    EXPECT_TRUE(save_map(ctx, ws.c_str(), id.c_str(), 0));
    EXPECT_EQ(rows("map_decoupled_positions", "map_id = '" + id + "'"), 2);
    EXPECT_EQ(sqlite_one("SELECT state_id FROM map_legend_entries WHERE map_id = '" + id + "';"), state_id(1));
}

TEST_F(Legends, AParticipantsMirrorTakesTheFirst64EntriesOfEachList)
{
    // Installs the real hooks in place of the logging ones, since this test calls the mirror
    // through its hook.
    states_register_hooks();
    std::string id = state_id(40);
    mirror_map(id);
    std::vector<LegendEntry> seventy;
    // Entry 1 gets the colour flag 9, which the mirror must store as 1.
    for (int i = 0; i < 70; i++) seventy.push_back(entry(state_id(i), (uint8_t)(i == 1 ? 9 : 0)));
    LegendEntry odd = entry("short-id");
    ASSERT_NE(g_view_hooks.legend_order_mirror_replace, nullptr);
    g_view_hooks.legend_order_mirror_replace(id.c_str(), seventy.data(), 70, &odd, 1);
    ASSERT_EQ(arrlen(mirrored(id)->legend_entries), 64);
    EXPECT_EQ(mirrored(id)->legend_entries[1].color_hidden, 1);
    // An id that is not a full 36-character one leaves its entry in the list with an empty id.
    EXPECT_STREQ(mirrored(id)->comp_legend_entries[0].state_id, "");
    g_view_hooks.legend_order_mirror_replace(state_id(41).c_str(), seventy.data(), 70, nullptr, 0);
    EXPECT_EQ(local(state_id(41)), nullptr) << "no mirrored map, nothing happens";
    EXPECT_EQ(g_legend_hooks.legend_order_mutations, g3_legend_order_mutations);
    EXPECT_EQ(g_states_hooks.reload_states_from_db, reload_states_from_db);
    const NetEntityOps* ops = net_entity_lookup(NET_KIND_LEGEND_ORDER);
    ASSERT_NE(ops, nullptr);
    EXPECT_STREQ(ops->name, "legend_order");
    EXPECT_NE(ops->commit, nullptr);
    // This kind has a commit step for the host only; a participant finishes with the apply.
    EXPECT_EQ(ops->client_commit, nullptr);
    // TearDown does not assign these two hook tables itself, so the test sets the pointers it
    // checked back to null.
    g_states_hooks.reload_states_from_db = nullptr;
    g_legend_hooks.legend_order_mutations = nullptr;
}
