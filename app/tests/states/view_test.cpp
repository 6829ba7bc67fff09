// ctest-labels: views states loadproof
#include "states/view.h"

#include "axes/headings.h"
#include "axes/labels.h"
#include "axes/labels_testing.h"
#include "collab/net.h"
#include "collab/net_testing.h"
#include "states/wire_label_rows.h"
#include "maps/label_pending.h"
#include "maps/map_props.h"
#include "maps/maps_open.h"
#include "editors/ui_filter_panel.h"
#include "editors/ui_filter_values_panel.h"
#include "panels/files.h"
#include "panels/ui_filter_panel.h"
#include "states/legend.h"
#include "states/sort_filter.h"
#include "shell/g3.h"
#include "support/map_context_fixture.h"
#include "support/panel_shape_harness.h"

#include <stb/stb_ds.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

// What the participant sent to the host: every message, and whether the next send fails.
struct SentMessages {
    // The messages as sent, type byte included; conns runs parallel to it, index for index.
    std::vector<std::vector<uint8_t>> messages;
    std::vector<uint32_t> conns;
    // Makes one send report failure, then clears itself. The message is recorded all the same.
    bool fail_next = false;
};
// Global because the hooks are lambdas that capture nothing and so can reach just static data.
SentMessages g_sent;

// Empties the record and puts two fakes in the network hooks: the host is connection 7, and a
// reliable send is copied into g_sent. Tests that call this after sending lose what was recorded.
void record_sends()
{
    g_sent = SentMessages();
    g_net_hooks.host_connection = [] { return 7u; };
    g_net_hooks.send_reliable = [](uint32_t conn, const uint8_t* bytes, uint32_t len) {
        // Recorded before the failure is decided, so a failed attempt counts as a message; the
        // repeat test relies on it.
        g_sent.messages.emplace_back(bytes, bytes + len);
        g_sent.conns.push_back(conn);
        if (!g_sent.fail_next) return true;
        g_sent.fail_next = false;
        return false;
    };
}

// One static record per decode, never on the stack.
MapViewRecord s_decoded;

// Accepts a message only when the type byte fits, the record reads, and no byte is left over. The
// result goes to the shared s_decoded, so the next decode overwrites it. With another type byte
// s_decoded keeps its earlier contents.
bool decode(const std::vector<uint8_t>& msg)
{
    NetRb rb;
    net_rb_init(&rb, msg.data(), msg.size());
    uint8_t kind = 0;
    if (!net_rb_u8(&rb, &kind) || kind != MSG_KIND_MAP_VIEW) return false;
    return net_rb_map_view_message(&rb, &s_decoded) && net_rb_remaining(&rb) == 0;
}

// The zeroing leaves the asset id empty; a test that needs the filter bound to a file sets it
// afterwards.
MapFilter value_filter(const char* name, const char* value)
{
    MapFilter f;
    memset(&f, 0, sizeof f);
    f.name = create_text_from_char_string(name);
    f.value = create_text_from_char_string(value);
    return f;
}

// Fixture for the sending side: two maps, the first one current, and sends recorded instead of
// made. Tests start outside any session and call be_participant() when the view should start to
// travel. The maps are kept by id and looked up again when needed.
class ViewSyncTest : public MapContextTest {
protected:
    void SetUp() override
    {
        MapContextTest::SetUp();
        // Staged deletions are kept outside the context, so one left by another test would enter
        // the views sent here.
        map_label_pending_clear();
        record_sends();
        Map* a = new_map(ctx, ws.c_str());
        ASSERT_NE(a, nullptr);
        map_a = a->id;
        Map* b = new_map(ctx, ws.c_str());
        ASSERT_NE(b, nullptr);
        map_b = b->id;
        uuid_set(ctx->current_map_id, map_a.c_str());
    }
    void TearDown() override
    {
        map_label_pending_clear();
        MapContextTest::TearDown();
    }
    // Both conditions matter: the client role says there is a host, and the flag says the current
    // map is one of the host's.
    void be_participant()
    {
        g_net_fakes.role = NET_ROLE_CLIENT;
        ctx->viewing_host_workspace = 1;
    }
    // Decodes the newest message into s_decoded, so the field checks that follow a call read that
    // message. If nothing was sent or it does not decode, the odd return value makes the caller's
    // comparison fail too.
    uint32_t last_sequence()
    {
        EXPECT_FALSE(g_sent.messages.empty());
        if (g_sent.messages.empty() || !decode(g_sent.messages.back())) return 0xDEADBEEF;
        return s_decoded.sequence;
    }
    std::string map_a, map_b;
};

// Walks the change counter through its life: silent without a host, 0 for a map's first message,
// one message for several changes, a retry, a change of map and the wrap. The steps build on one
// another, so the message counts are running totals.
TEST_F(ViewSyncTest, SendsOncePerChangeRestartsPerMapAndRepeatsAFailedSend)
{
    // Alone, or hosting, a participant's view has nowhere to go.
    const MapFilter f = value_filter("col", "x");
    set_current_filters(&f, 1);
    net_client_sync_map_view(ctx);
    g_net_fakes.role = NET_ROLE_HOST;
    net_client_sync_map_view(ctx);
    EXPECT_TRUE(g_sent.messages.empty());

    // The first message of a map carries sequence 0: the host takes it whatever it held.
    be_participant();
    net_client_sync_map_view(ctx);
    ASSERT_EQ(g_sent.messages.size(), 1u);
    EXPECT_EQ(g_sent.conns[0], 7u);
    EXPECT_EQ(last_sequence(), 0u);
    EXPECT_EQ(std::string(s_decoded.map_id), map_a);
    EXPECT_EQ(s_decoded.value_filter_count, 1u);
    // Nothing changed since the last send, so the call must stay silent; it stands for a frame
    // without edits.
    net_client_sync_map_view(ctx);
    EXPECT_EQ(g_sent.messages.size(), 1u);

    // Two setters in one frame: one message with the later sequence.
    set_current_filters(nullptr, 0);
    SortSpec s;
    memset(&s, 0, sizeof s);
    s.sort_type = MAP_SORT_TYPE_COLUMN_VALUE;
    set_current_rows_sort(&s);
    net_client_sync_map_view(ctx);
    net_client_sync_map_view(ctx);
    ASSERT_EQ(g_sent.messages.size(), 2u);
    // The filter set at the start counted as 1, although the first message carried 0. The two
    // setters here make 2 and 3, and just the last number travels.
    EXPECT_EQ(last_sequence(), 3u);
    EXPECT_EQ(s_decoded.value_filter_count, 0u);
    EXPECT_EQ(s_decoded.rows_sort.sort_type, MAP_SORT_TYPE_COLUMN_VALUE);

    // A failed send is repeated by the next call.
    set_current_filters(&f, 1);
    g_sent.fail_next = true;
    net_client_sync_map_view(ctx);
    net_client_sync_map_view(ctx);
    // Two earlier messages, the failed attempt and its repeat make four. A failed send must not be
    // noted as sent, or the change would be lost until the next edit.
    ASSERT_EQ(g_sent.messages.size(), 4u);
    // The repeat carries the same number 4, because resending is not a new change.
    EXPECT_EQ(last_sequence(), 4u);
    net_client_sync_map_view(ctx);
    EXPECT_EQ(g_sent.messages.size(), 4u);

    // Another map: a setter restarts the sequence and the next message carries 0 again.
    uuid_set(ctx->current_map_id, map_b.c_str());
    set_current_filters(nullptr, 0);
    net_client_sync_map_view(ctx);
    ASSERT_EQ(g_sent.messages.size(), 5u);
    EXPECT_EQ(last_sequence(), 0u);
    EXPECT_EQ(std::string(s_decoded.map_id), map_b);

    // The sequence steps from its largest value to 1, never 0, and the change still goes out.
    ctx->view_sync.seq = 0xFFFFFFFFu;
    // With both numbers equal nothing is waiting to be sent, so the message below is due to the
    // counted change alone.
    ctx->view_sync.last_sent_seq = 0xFFFFFFFFu;
    g3_count_view_change(ctx);
    // Stepping to 0 would make an ordinary change look like a map's first message, which the host
    // takes whatever it held.
    EXPECT_EQ(ctx->view_sync.seq, 1u);
    net_client_sync_map_view(ctx);
    ASSERT_EQ(g_sent.messages.size(), 6u);
    EXPECT_EQ(last_sequence(), 1u);
}

// Two hooks lead to the same sync, one given the context and one without arguments. The test
// proves that registration fills both.
TEST_F(ViewSyncTest, FrameStepAndMapOpeningReachTheSyncThroughTheHooks)
{
    view_register_hooks();
    be_participant();
    ASSERT_NE(g3_hooks().client_sync_map_view, nullptr);
    g3_hooks().client_sync_map_view(ctx);
    ASSERT_EQ(g_sent.messages.size(), 1u);
    // The first call already sent the view. Without a change in between, the second hook would
    // rightly send nothing and prove nothing.
    set_current_filters(nullptr, 0);
    ASSERT_NE(g_net_hooks.client_sync_map_view, nullptr);
    g_net_hooks.client_sync_map_view();
    EXPECT_EQ(g_sent.messages.size(), 2u);
}

// Deletions staged on the labels but not yet saved travel inside the view, capped per axis. Empty
// values must be skipped before the cap is applied, not after.
TEST_F(ViewSyncTest, PendingDeletionsEnterTheViewAsTheFirst256NonEmptyValues)
{
    char v[32];
    // Staged first on purpose: if the empty value took a slot, slot 0 would be empty and slot 255
    // would hold "row 254".
    ASSERT_TRUE(map_label_stage_pending_delete(LABEL_WIRE_ROWS, map_a.c_str(), ""));
    for (int i = 0; i < 300; i++) {
        snprintf(v, sizeof v, "row %03d", i);
        ASSERT_TRUE(map_label_stage_pending_delete(LABEL_WIRE_ROWS, map_a.c_str(), v));
    }
    ASSERT_TRUE(map_label_stage_pending_delete(LABEL_WIRE_COLS, map_a.c_str(), "col x"));
    be_participant();
    net_client_sync_map_view(ctx);
    ASSERT_EQ(g_sent.messages.size(), 1u);
    ASSERT_TRUE(decode(g_sent.messages[0]));
    ASSERT_EQ(s_decoded.row_delete_count, 256u);
    EXPECT_STREQ(s_decoded.row_delete_values[0], "row 000");
    EXPECT_STREQ(s_decoded.row_delete_values[255], "row 255");
    // The column list is separate, so the overflow on the rows does not push this one out.
    ASSERT_EQ(s_decoded.col_delete_count, 1u);
    EXPECT_STREQ(s_decoded.col_delete_values[0], "col x");

    // Deletions staged for another map stay out of this map's view.
    map_label_pending_clear();
    ASSERT_TRUE(map_label_stage_pending_delete(LABEL_WIRE_ROWS, map_b.c_str(), "row 1"));
    // Makes a countable change, so that a second message goes out whose deletion list can be
    // inspected.
    set_current_filters(nullptr, 0);
    net_client_sync_map_view(ctx);
    ASSERT_EQ(g_sent.messages.size(), 2u);
    ASSERT_TRUE(decode(g_sent.messages[1]));
    EXPECT_EQ(s_decoded.row_delete_count, 0u);
}

TEST_F(ViewSyncTest, StagedOverrideGroupsTravelWithTheirOwnMapOnly)
{
    be_participant();
    // Sends the map's first message now. The second one can then be due to nothing but the staged
    // overrides, which shows that staging counts as a change.
    net_client_sync_map_view(ctx);
    LegendEntry e = {};
    uuid_set(e.state_id, "aaaaaaaa-2222-3333-4444-555555555555");
    e.color_hidden = 1;
    // The 1 after the map id picks the comp legend: its group arrives armed below, while the plain
    // legend's group stays unarmed.
    net_client_stage_legend_view(map_a.c_str(), 1, &e, 1);
    const uint8_t paint[8] = {0, 1, 1, 0, 2, 0, 0, 0};
    net_client_stage_legend_paint_view(map_a.c_str(), paint);
    net_client_sync_map_view(ctx);
    ASSERT_EQ(g_sent.messages.size(), 2u);
    ASSERT_TRUE(decode(g_sent.messages[1]));
    EXPECT_EQ(s_decoded.legend_override.armed, 0);
    ASSERT_EQ(s_decoded.comp_legend_override.armed, 1);
    ASSERT_EQ(s_decoded.comp_legend_override.count, 1u);
    EXPECT_EQ(s_decoded.comp_legend_override.entries[0].color_hidden, 1);
    ASSERT_EQ(s_decoded.paint_override_armed, 1);
    EXPECT_EQ(0, memcmp(s_decoded.paint_override, paint, 8));
    EXPECT_EQ(s_decoded.timeline_override_armed, 0);

    // Another open map's view carries none of them.
    uuid_set(ctx->current_map_id, map_b.c_str());
    // No setter is called here; another current map is reason enough for a message. The groups
    // staged for the first map must not leak into it.
    net_client_sync_map_view(ctx);
    ASSERT_EQ(g_sent.messages.size(), 3u);
    ASSERT_TRUE(decode(g_sent.messages[2]));
    EXPECT_EQ(s_decoded.comp_legend_override.armed, 0);
    EXPECT_EQ(s_decoded.paint_override_armed, 0);
}

// The legend's hook takes no arguments, so it must find the current map's eight paint values by
// itself, and it must do nothing outside a session.
TEST_F(ViewSyncTest, APaintToggleIsStagedThroughTheLegendSlotByAParticipantOnly)
{
    view_register_hooks();
    ASSERT_NE(g_legend_hooks.client_stage_legend_paint_view, nullptr);
    ctx->host_workspaces = ctx->workspaces;  // the participant's mirror of the host's workspace
    g3_map_toggle_legend_paint(map(map_a));
    g_legend_hooks.client_stage_legend_paint_view();  // not a participant: nothing staged
    be_participant();
    net_client_sync_map_view(ctx);
    ASSERT_TRUE(decode(g_sent.messages.back()));
    // The toggle above changed the map before there was a host to tell, and the hook ignored it,
    // so the first message has no paint group.
    EXPECT_EQ(s_decoded.paint_override_armed, 0);
    g3_map_cycle_legend_count_mode(map(map_a), 1);
    g_legend_hooks.client_stage_legend_paint_view();
    net_client_sync_map_view(ctx);
    ASSERT_EQ(g_sent.messages.size(), 2u);
    ASSERT_TRUE(decode(g_sent.messages.back()));
    ASSERT_EQ(s_decoded.paint_override_armed, 1);
    const Map* m = map(map_a);
    // The order of these eight values is the order on the wire: four paint flags, then four count
    // modes, with coupled before decoupled in each pair.
    const uint8_t want[8] = {m->legend_paint_coupled,           m->legend_paint_decoupled,
                             m->comp_legend_paint_coupled,      m->comp_legend_paint_decoupled,
                             m->legend_count_mode_coupled,      m->legend_count_mode_decoupled,
                             m->comp_legend_count_mode_coupled, m->comp_legend_count_mode_decoupled};
    EXPECT_EQ(want[0], 0) << "toggled off in grid layout";
    EXPECT_EQ(want[6], 1) << "the overlay's count mode cycled";
    EXPECT_EQ(0, memcmp(s_decoded.paint_override, want, 8));
    // The mirror was the workspace list itself under a second name, so it is taken away before
    // tear-down. The hooks are reset so that later tests do not run through them.
    ctx->host_workspaces = nullptr;
    g_legend_hooks = {};
    g_view_hooks = {};
}

TEST_F(ViewSyncTest, AStateFilterOverTheCapEntersAsItsFirst64WithOneWarning)
{
    StateFilter sf = {};
    char id[UUID_TEXT_SIZE];
    // The ids are numbered, so the check on slot 63 proves that the first 64 were kept, in order,
    // and the last six dropped.
    for (int i = 0; i < 70; i++) {
        snprintf(id, sizeof id, "aaaaaaaa-2222-3333-4444-%012d", i);
        uuid_set(arraddnptr(sf.state_ids, 1)[0], id);
    }
    set_current_state_filter(&sf);
    // Freed right after the setter, so the current view must hold its own copy of the ids.
    arrfree(sf.state_ids);
    be_participant();
    testing::internal::CaptureStderr();
    net_client_sync_map_view(ctx);
    // A second change brings the oversize filter through the sync again. The cut happens both
    // times, but the warning must not repeat on each message.
    set_current_filters(nullptr, 0);
    net_client_sync_map_view(ctx);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(g_sent.messages.size(), 2u);
    ASSERT_TRUE(decode(g_sent.messages[1]));
    ASSERT_EQ(s_decoded.state_filter_count, 64u);
    EXPECT_STREQ(s_decoded.state_filter_ids[63], "aaaaaaaa-2222-3333-4444-000000000063");
    // The warning is counted by its line break: two messages, one line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// ---- Message 122 ---------------------------------------------------------------------------

MapViewRecord s_view;

// Fills the shared s_view with one short entry in most lists, so a section's bytes can be written
// out by hand. The message tests and the saved-view tests both use it, and a test that alters
// s_view must call this again first.
void small_view()
{
    // Clears the unused array slots as well; the golden test compares the record as raw memory.
    memset(&s_view, 0, sizeof s_view);
    strcpy(s_view.map_id, "ab");
    s_view.rows_sort.sort_type = 2;
    s_view.rows_sort.label_sort_type = 1;
    strcpy(s_view.rows_sort.attribute, "x");
    strcpy(s_view.state_filter_ids[0], "s");
    s_view.state_filter_count = 1;
    s_view.include_other = 1;
    s_view.apply_cols = 1;
    s_view.show_non_matching_cols = 1;
    strcpy(s_view.value_filters[0].asset_id, "a");
    strcpy(s_view.value_filters[0].name, "n");
    strcpy(s_view.value_filters[0].value, "v");
    s_view.value_filter_count = 1;
    s_view.display_columns[0] = {1, 2, "d"};
    s_view.display_column_count = 1;
    s_view.decoupled = 1;
    strcpy(s_view.row_delete_values[0], "r");
    s_view.row_delete_count = 1;
    strcpy(s_view.legend_override.entries[0].state_id, "s");
    s_view.legend_override.entries[0].color_hidden = 1;
    s_view.legend_override.count = 1;
    s_view.legend_override.armed = 1;
    // Eight different values, 1 to 8, so that a swapped pair would show.
    for (int i = 0; i < MAP_VIEW_PAINT_BYTES; i++) s_view.paint_override[i] = (uint8_t)(i + 1);
    s_view.paint_override_armed = 1;
}

// Writes s_view under the given sequence and returns a copy, so a later call does not change an
// earlier result. The buffer is static to keep a full-size message off the stack. A length of 0
// comes out as an empty vector.
std::vector<uint8_t> encode(uint32_t sequence, bool* cut = nullptr)
{
    static uint8_t buf[MAP_VIEW_MSG_CAP];
    uint32_t len = net_write_map_view_message(&s_view, sequence, buf, sizeof buf, cut);
    return std::vector<uint8_t>(buf, buf + len);
}

// Pins the wire layout byte by byte. Both sides of a session must agree on it, so a change that
// breaks this test also breaks talking to a peer built before it.
TEST(MapViewMessage, GoldenBytesOfASmallView)
{
    small_view();
    // Type 122, the map id as a length and two characters, then the sequence 5 in four bytes, low
    // byte first.
    std::vector<uint8_t> want = {122, 2, 'a', 'b', 5, 0, 0, 0};
    // Rows sort: types, empty heading id, attribute "x", no state ids, three empty bands.
    std::vector<uint8_t> rows = {2, 1, 0, 1, 'x', 0, 0};
    std::vector<uint8_t> cols = {0, 0, 0, 0, 0, 0};
    // Both sorts end alike: three empty bands of 9 zero bytes and 4 closing zeros. The rows sort
    // takes 7 + 27 + 4 = 38 bytes; the columns sort, which has no attribute text, takes 37.
    for (std::vector<uint8_t>* s : {&rows, &cols}) {
        for (int b = 0; b < 3; b++) s->insert(s->end(), 9, 0);
        s->insert(s->end(), 4, 0);
    }
    want.insert(want.end(), rows.begin(), rows.end());
    want.insert(want.end(), cols.begin(), cols.end());
    // Lists begin with a two-byte count, low byte first, and texts with one length byte. An
    // override group begins with its armed byte; when that is 0 nothing of the group follows.
    const std::vector<uint8_t> rest = {
        1, 0, 1, 's',                           // state filter
        1, 0, 1, 0, 1,                          // include_other .. show_non_matching_cols
        1, 0, 1, 'a', 1, 'n', 1, 'v',           // value filters
        0, 0,                                   // range filters
        1, 0, 1, 2, 1, 'd',                     // display columns
        1,                                      // decoupled
        1, 0, 1, 'r', 0, 0,                     // deletions
        1, 1, 0, 1, 's', 1, 0,                  // legend group
        0,                                      // overlay-legend group
        1, 1, 2, 3, 4, 5, 6, 7, 8,              // paint group
        0,                                      // timeline group
    };
    want.insert(want.end(), rest.begin(), rest.end());
    std::vector<uint8_t> got = encode(5);
    EXPECT_EQ(got, want);
    ASSERT_TRUE(decode(got));
    EXPECT_EQ(s_decoded.sequence, 5u);
    // Compares the fields that lie before sequence. The sequence must stay out of it: small_view()
    // leaves it 0, while the decoded record holds the 5 passed to encode().
    EXPECT_EQ(0, memcmp(&s_decoded, &s_view, offsetof(MapViewRecord, sequence)));
    EXPECT_EQ(0, memcmp(s_decoded.paint_override, s_view.paint_override, 8));
    EXPECT_STREQ(s_decoded.display_columns[0].column_name, "d");
}

// Where the count of range filters sits in a message of small_view() without value filters.
size_t range_count_offset() { return 1 + 3 + 4 + 2 * 37 + 2 + 2 + 5 + 2; }

// A view is shaped in s_view, encoded, and then damaged on the wire where the case asks for it.
// What the decoder refuses must leave no half-read view behind.
TEST(MapViewMessage, MalformedMessagesAreRefusedWhole)
{
    struct Case {
        const char* name;
        void (*shape)();                                 // the view written
        void (*damage)(std::vector<uint8_t>* msg);       // then changed on the wire
    };
    const Case cases[] = {
        {"range count 33", [] { s_view.value_filter_count = 0; },
         [](std::vector<uint8_t>* m) { (*m)[range_count_offset()] = 33; }},
        {"cut inside the timeline group",
         [] {
             // The timeline group closes the message, so arming it puts its texts at the end,
             // where a cut of three bytes lands.
             s_view.timeline_override_armed = 1;
             strcpy(s_view.timeline_column, "when");
             strcpy(s_view.timeline_value_from, "2020");
             strcpy(s_view.timeline_value_to, "2021");
         },
         [](std::vector<uint8_t>* m) { m->resize(m->size() - 3); }},
        {"an empty deletion", [] { s_view.row_delete_values[0][0] = 0; }, [](std::vector<uint8_t>*) {}},
        {"a 64-byte state id", [] { memset(s_view.state_filter_ids[0], 'i', 63); },
         [](std::vector<uint8_t>* m) {
             const size_t at = 1 + 3 + 4 + 2 * 37 + 2;
             (*m)[at] = 64;
             m->insert(m->begin() + (long)at + 1, 'i');
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilt for each case, because the shapes change the shared s_view.
        small_view();
        c.shape();
        std::vector<uint8_t> msg = encode(9);
        // The encoder does write these views, so the refusal below is the decoder's own.
        ASSERT_FALSE(msg.empty());
        c.damage(&msg);
        // Fills the record with a non-zero pattern first. The empty map id and zero count below
        // can then come only from the failed decode, not from earlier contents.
        memset(&s_decoded, 0x5A, sizeof s_decoded);
        EXPECT_FALSE(decode(msg));
        EXPECT_EQ(s_decoded.map_id[0], 0);
        EXPECT_EQ(s_decoded.state_filter_count, 0u);
    }
}

// A view with its deletion and column lists full of 255-byte texts does not fit one message. The
// sender must trim it and still send, since refusing would leave the host with an outdated view.
TEST(MapViewMessage, AFullCapViewIsFittedAndSentWithOneWarning)
{
    memset(&s_view, 0, sizeof s_view);
    strcpy(s_view.map_id, "11111111-2222-3333-4444-555555555555");
    for (int i = 0; i < MAP_VIEW_DELETES_MAX; i++) {
        memset(s_view.row_delete_values[i], 'r', 255);
        memset(s_view.col_delete_values[i], 'c', 255);
    }
    s_view.row_delete_count = s_view.col_delete_count = MAP_VIEW_DELETES_MAX;
    for (int i = 0; i < MAP_VIEW_DISPLAY_COLUMNS_MAX; i++) {
        s_view.display_columns[i].axis = 1;
        memset(s_view.display_columns[i].column_name, 'd', 255);
    }
    s_view.display_column_count = MAP_VIEW_DISPLAY_COLUMNS_MAX;

    // This test has no fixture, so it installs the recording hooks itself and resets them after
    // the two sends.
    record_sends();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(net_client_send_map_view(&s_view, 3));
    // Sent twice under different sequences: both go out trimmed, and just the first one warns.
    EXPECT_TRUE(net_client_send_map_view(&s_view, 4));
    std::string err = testing::internal::GetCapturedStderr();
    g_net_hooks = {};
    ASSERT_EQ(g_sent.messages.size(), 2u);
    EXPECT_LE(g_sent.messages[0].size(), (size_t)MAP_VIEW_MSG_CAP);
    // The trimmed message must still read as a whole, so the counts written have to match the
    // entries that were kept.
    ASSERT_TRUE(decode(g_sent.messages[0]));
    // Deletions go first; the display columns still fit beside what is left of them.
    EXPECT_EQ(s_decoded.display_column_count, (uint32_t)MAP_VIEW_DISPLAY_COLUMNS_MAX);
    EXPECT_LT(s_decoded.row_delete_count + s_decoded.col_delete_count, 2u * MAP_VIEW_DELETES_MAX);
    // The lower bound keeps the trimming honest: dropping the deletions altogether would also make
    // the message fit.
    EXPECT_GT(s_decoded.row_delete_count + s_decoded.col_delete_count, 100u);
    size_t lines = 0;
    // The comparison adds 1 for a line break and 0 for other characters.
    for (char ch : err) lines += ch == '\n';
    EXPECT_EQ(lines, 1u) << err;
}

}  // namespace

// ---- Host records ----------------------------------------------------------------------------

namespace {

const char* kState = "aaaaaaaa-2222-3333-4444-555555555555";

// Fixture for the host's side. Two maps carry different filter values: "saved" is stored on a map
// that is not current, and "unsaved" lives in the current view of the open map. Whichever value a
// query sees tells where its view came from. Connections 3 and 4 play the participants.
class HostViewTest : public MapContextTest {
protected:
    void SetUp() override
    {
        MapContextTest::SetUp();
        g_net_fakes.role = NET_ROLE_HOST;
        Map* m = new_map(ctx, ws.c_str());
        ASSERT_NE(m, nullptr);
        saved = m->id;
        MapFilter f = value_filter("col", "saved");
        arrput(m->filters, f);
        Map* o = new_map(ctx, ws.c_str());
        ASSERT_NE(o, nullptr);
        open = o->id;
        uuid_set(ctx->current_map_id, open.c_str());
        const MapFilter unsaved = value_filter("col", "unsaved");
        // Goes into the current view, not into the map's stored filters, which stay empty here.
        set_current_filters(&unsaved, 1);
    }
    void TearDown() override
    {
        // The panels go first, while the context they were opened on still exists. The client
        // records are kept outside the fixture, so those of both connections are removed by hand.
        close_filter_panels();
        host_client_views_remove_conn(3);
        host_client_views_remove_conn(4);
        MapContextTest::TearDown();
    }
    // A view of `map` with one value filter `value`.
    void view_of(const std::string& map, const char* value, uint32_t seq)
    {
        // Starts from an empty record, so override groups or deletions that a test added are gone
        // after the next call; tests add them after it.
        memset(&s_view, 0, sizeof s_view);
        snprintf(s_view.map_id, sizeof s_view.map_id, "%s", map.c_str());
        // Needed where the record is applied directly. The message writer takes its sequence as an
        // argument instead.
        s_view.sequence = seq;
        strcpy(s_view.value_filters[0].name, "col");
        snprintf(s_view.value_filters[0].value, sizeof s_view.value_filters[0].value, "%s", value);
        s_view.value_filter_count = 1;
    }
    std::string value_seen(uint32_t conn, const std::string& map)
    {
        // The "-" stands for no record as well as for a record without value filters; tests that
        // must tell them apart look the record up themselves.
        const HostClientView* r = host_client_view_find(conn, map.c_str());
        return r && arrlen(r->value_filters) ? r->value_filters[0].value.buffer : "-";
    }
    // The real filter and filter values panels, open or not, on the current map before its view
    // changes. The map's rows file gets its columns only after the filter panel last looked, so
    // the open panel lists them only once it followed the change; the values panel lists `value`
    // of column "col" in that file unpicked, and picks it only once it followed the pending set.
    void open_filter_panels(bool filter_open, bool values_open, const char* value)
    {
        // The panels and the file are set up once per test. The rest of the function runs on each
        // call, so a test can go through several combinations of open and closed.
        if (!panels_up) {
            panels.init();
            files_register_hooks();
            ui_filter_panel_init(&panels.h.ctx);
            ui_filter_values_panel_init(&panels.h.ctx);
            // Two columns, key and col; panels_followed() counts on that number.
            file = add_csv("f.csv", "key,col\nk1," + std::string(value) + "\n");
            clear_and_get_all_files();
            // A participant reads the host's files: the mirror holds the same one.
            const uint8_t viewing = ctx->viewing_host_workspace;
            // The lookup should find the host's own copy of the file, which the viewing flag would
            // steer away from, so the flag is cleared for one call and then restored.
            ctx->viewing_host_workspace = 0;
            const DataFile* f = get_file(file.c_str());
            ctx->viewing_host_workspace = viewing;
            ASSERT_TRUE(f);
            files_host_upsert(f);
            panels_up = true;
        }
        // Both are hidden first, since a previous case may have left them open.
        ui_filter_panel_hide();
        ui_filter_values_panel_hide();
        Map* m = map(ctx->current_map_id);
        // With no rows file the sync empties the panel's column list. The file is then set behind
        // the panel's back, so columns can appear later only if the panel looked again.
        uuid_set(m->row_asset_id, UUID_NONE_TEXT);
        ui_filter_panel_sync_from_map();
        ASSERT_EQ(fp_attr_count(0), 0);
        uuid_set(m->row_asset_id, file.c_str());
        if (filter_open) ui_filter_panel_show();
        if (values_open) ui_filter_values_panel_show(file.c_str(), "col", 0, "", "");
        // Writes the values list by hand, as if loading had finished: one value, not picked. A
        // refresh that follows the filters is what picks it.
        FvpList* l = fvp_list_edit();
        l->count = 1;
        snprintf(l->values[0], sizeof l->values[0], "%s", value);
        l->selected[0] = 0;
        l->loading = 0;
    }
    // What the panels show after the change: "filter sync" when the filter panel lists the
    // rows file's columns, "values refresh" when the values panel picked its value.
    std::vector<std::string> panels_followed()
    {
        std::vector<std::string> out;
        // Two columns, key and col, are listed once the panel has read the rows file again.
        if (fp_attr_count(0) == 2) out.push_back("filter sync");
        if (fvp_list_edit()->count == 1 && fvp_list_edit()->selected[0]) out.push_back("values refresh");
        return out;
    }
    void close_filter_panels()
    {
        // Tear-down calls this for tests that never opened a panel; there is then nothing to shut
        // down.
        if (!panels_up) return;
        ui_filter_panel_hide();
        ui_filter_values_panel_hide();
        g_filter_panel_hooks = {};
        files_host_free();
        files_shutdown();
        panels.done();
        panels_up = false;
    }
    std::string saved, open, file;
    PanelShapeHarness panels;
    bool panels_up = false;
};

// The heading dividers sent to a connection are left out of its answers for 200 ms, until it
// sends a new view or leaves; other connections keep theirs.
TEST_F(HostViewTest, ANewViewOrALeaveForgetsTheDividersSentToThatConnectionOnly)
{
    // Registering the labels' hooks may replace these, so a copy is kept and put back at the end.
    const G3Hooks hooks = g3_hooks();
    labels_register_hooks();
    EXPECT_EQ(g_view_hooks.serve_headings_reset, host_serve_headings_reset);
    // Two connections with both axes each, signature 77, sent at time 1000. Having four marks lets
    // the test see which of them a reset removes.
    for (uint32_t conn : {3u, 4u})
        for (int axis = 1; axis <= 2; axis++) host_serve_headings_mark(conn, axis, 77, 1000.0);
    // The window excludes its end: 199 ms after the mark it is still recent, 200 ms after it is
    // not.
    EXPECT_TRUE(host_serve_headings_recent(3, 1, 77, 1199.0));
    EXPECT_FALSE(host_serve_headings_recent(3, 1, 77, 1200.0)) << "200 ms passed";
    EXPECT_FALSE(host_serve_headings_recent(3, 1, 78, 1100.0)) << "another signature";
    view_of(saved, "x", 1);
    // A new view can change what the participant shows, so both axes of connection 3 are forgotten
    // and the dividers will be sent to it again.
    net_host_apply_client_view(3, &s_view);
    EXPECT_FALSE(host_serve_headings_recent(3, 1, 77, 1100.0));
    EXPECT_FALSE(host_serve_headings_recent(3, 2, 77, 1100.0));
    EXPECT_TRUE(host_serve_headings_recent(4, 2, 77, 1100.0));
    host_client_views_remove_conn(4);
    EXPECT_FALSE(host_serve_headings_recent(4, 1, 77, 1100.0));
    EXPECT_FALSE(host_serve_headings_recent(4, 2, 77, 1100.0));
    // Every entry taken (participants that never left): a further send is not recorded, with one
    // warning, and its answers simply carry the dividers again.
    for (uint32_t conn = 10; conn < 10 + DIVIDER_SENDS_MAX / 2; conn++)
        for (int axis = 1; axis <= 2; axis++) host_serve_headings_mark(conn, axis, 1, 1000.0);
    testing::internal::CaptureStderr();
    host_serve_headings_mark(900, 1, 1, 1000.0);
    // A second send that finds the table full, to show that the warning is given once and not per
    // send.
    host_serve_headings_mark(901, 1, 1, 1000.0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_FALSE(host_serve_headings_recent(900, 1, 1, 1000.0));
    // A full table must not push out the marks it already holds.
    EXPECT_TRUE(host_serve_headings_recent(10, 2, 1, 1000.0));
    labels_testing_reset();
    g_labels_hooks = {};
    g_outline_labels_hooks = {};
    g_view_hooks = {};
    g3_set_hooks(&hooks);
}

// Follows one record through sequences 7, 5, 0 and 8. The 5 is older than 7 and is ignored. The 0
// is taken whatever came before, since a participant starts a map again at 0. After that 8 is
// newer once more.
TEST_F(HostViewTest, NewerMessagesReplaceTheRecordAndStaleOnesAreIgnored)
{
    view_of(saved, "seven", 7);
    net_host_apply_client_view(3, &s_view);
    view_of(saved, "five", 5);
    net_host_apply_client_view(3, &s_view);
    EXPECT_EQ(value_seen(3, saved), "seven");
    view_of(saved, "zero", 0);
    net_host_apply_client_view(3, &s_view);
    EXPECT_EQ(value_seen(3, saved), "zero");
    view_of(saved, "eight", 8);
    net_host_apply_client_view(3, &s_view);
    EXPECT_EQ(value_seen(3, saved), "eight");
    EXPECT_EQ(host_client_view_find(3, saved.c_str())->version, 8u);
}

// A message that arrives twice (the same sequence, as a resend does) is applied once: the record
// keeps what the first one said and is not counted as applied again.
TEST_F(HostViewTest, ARepeatedSequenceIsNotAppliedAgain)
{
    view_of(saved, "seven", 7);
    net_host_apply_client_view(3, &s_view);
    const uint64_t order = host_client_view_find(3, saved.c_str())->applied_order;
    // Another value under the same sequence, so that applying it by mistake would be visible.
    view_of(saved, "again", 7);
    net_host_apply_client_view(3, &s_view);
    EXPECT_EQ(value_seen(3, saved), "seven");
    EXPECT_EQ(host_client_view_find(3, saved.c_str())->applied_order, order);
}

// Override groups are not merged over time: a message that lacks a group switches it off, so the
// record mirrors the latest message.
TEST_F(HostViewTest, OverrideGroupsFollowTheLatestMessage)
{
    view_of(saved, "x", 1);
    strcpy(s_view.legend_override.entries[0].state_id, kState);
    s_view.legend_override.entries[0].count_hidden = 1;
    s_view.legend_override.count = 1;
    s_view.legend_override.armed = 1;
    // Coupled: both paint; decoupled: neither; count modes 5 and 9 are out of range.
    const uint8_t paint[8] = {1, 0, 1, 0, 5, 2, 0, 9};
    memcpy(s_view.paint_override, paint, 8);
    s_view.paint_override_armed = 1;
    s_view.timeline_override_armed = 1;
    strcpy(s_view.timeline_column, "when");
    strcpy(s_view.timeline_value_from, "2020");
    net_host_apply_client_view(3, &s_view);
    const HostClientView* r = host_client_view_find(3, saved.c_str());
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->legend_override_armed, 1);
    ASSERT_EQ(arrlen(r->legend_override), 1);
    EXPECT_STREQ(r->legend_override[0].state_id, kState);
    EXPECT_EQ(r->legend_override[0].count_hidden, 1);
    // The wire pairs the flags by legend (1, 0, then 1, 0), while the record groups them by
    // layout: both coupled flags first, then both decoupled ones.
    const uint8_t want_paint[4] = {1, 1, 0, 0};
    // The count modes keep the wire's order: 5, 2, 0, 9 become 0, 2, 0, 0, as the two values out
    // of range fall back to 0.
    const uint8_t want_modes[4] = {0, 2, 0, 0};
    EXPECT_EQ(0, memcmp(r->paint, want_paint, 4));
    EXPECT_EQ(0, memcmp(r->count_modes, want_modes, 4));
    EXPECT_STREQ(r->timeline_column, "when");
    // timeline_override_armed says that the group came along; timeline_armed is a separate value,
    // and it is still 0 although the column was taken over.
    EXPECT_EQ(r->timeline_armed, 0);

    // view_of() starts from an empty record, so this newer message carries no group at all.
    view_of(saved, "x", 2);
    net_host_apply_client_view(3, &s_view);
    r = host_client_view_find(3, saved.c_str());
    EXPECT_EQ(r->legend_override_armed, 0);
    EXPECT_EQ(arrlen(r->legend_override), 0);
    EXPECT_EQ(r->paint_armed, 0);
}

TEST_F(HostViewTest, ReceivedMessagesForeignMapsMalformedOnesAndRemoval)
{
    static uint8_t buf[MAP_VIEW_MSG_CAP];
    auto receive = [](uint32_t conn, uint32_t len) {
        NetRb rb;
        // The reader starts after the type byte, which the dispatcher has already used to choose
        // the handler.
        net_rb_init(&rb, buf + 1, len - 1);
        return net_host_recv_map_view(conn, &rb);
    };
    view_of(saved, "kept", 0);
    uint32_t len = net_write_map_view_message(&s_view, 0, buf, sizeof buf, nullptr);
    EXPECT_EQ(receive(3, len), 0);
    EXPECT_EQ(value_seen(3, saved), "kept");
    // Cut off: refused, the record stays as it was.
    view_of(saved, "changed", 4);
    len = net_write_map_view_message(&s_view, 4, buf, sizeof buf, nullptr);
    // Sequence 4 is newer than the stored 0, so a whole message would have replaced the record; it
    // is the missing last byte that keeps "kept" in place.
    EXPECT_EQ(receive(3, len - 1), NET_VIEW_DECODE_FAILED);
    EXPECT_EQ(value_seen(3, saved), "kept");
    // A map this host does not hold leaves no record.
    view_of("99999999-2222-3333-4444-555555555555", "x", 0);
    len = net_write_map_view_message(&s_view, 0, buf, sizeof buf, nullptr);
    // An unknown map is not an error of the connection, since the map may just be gone on the
    // host: the call returns 0 and stores nothing.
    EXPECT_EQ(receive(3, len), 0);
    EXPECT_EQ(host_client_view_find(3, s_view.map_id), nullptr);

    // A save drops every record of the map but the sender's; a leaving peer drops its own.
    view_of(saved, "four", 0);
    net_host_apply_client_view(4, &s_view);
    view_of(open, "four", 0);
    net_host_apply_client_view(4, &s_view);
    // The second argument is the connection whose save this is. Its own record matches what it
    // saved, while the other participants' records of that map are out of date.
    net_host_invalidate_view_overrides_for_map(saved.c_str(), 4);
    EXPECT_EQ(host_client_view_find(3, saved.c_str()), nullptr);
    EXPECT_NE(host_client_view_find(4, saved.c_str()), nullptr);
    // Connection 4 has records of two maps, and leaving must remove both.
    host_client_views_remove_conn(4);
    EXPECT_EQ(host_client_view_find(4, saved.c_str()), nullptr);
    EXPECT_EQ(host_client_view_find(4, open.c_str()), nullptr);
}

// Through the dispatcher as the session hands it over: a participant's view makes its record, a
// participant's label-state request reaches the host's handler, and its leave drops its records.
TEST_F(HostViewTest, TheDispatcherTakesViewsAndTheLeaveOfTheirSenderDropsThem)
{
    static uint8_t buf[MAP_VIEW_MSG_CAP];
    net_testing_reset();
    net_register_hooks();
    view_of(saved, "sent", 0);
    uint32_t len = net_write_map_view_message(&s_view, 0, buf, sizeof buf, nullptr);
    ASSERT_GT(len, 1u);
    // The dispatcher is given the type and the body separately, hence the pointer past the first
    // byte and the length less one.
    EXPECT_EQ(net_app_dispatch_message(NET_ROLE_HOST, 3, buf[0], buf + 1, (int32_t)len - 1), 0);
    EXPECT_EQ(value_seen(3, saved), "sent");
    EXPECT_EQ(net_app_dispatch_message(NET_ROLE_CLIENT, 0, buf[0], buf + 1, (int32_t)len - 1), NET_ERR_NOT_HANDLED)
        << "views travel to the host only";
    // A label-state request too short to read: refused by its row, not "no handler".
    const uint8_t req[2] = {0, 1};
    EXPECT_EQ(net_app_dispatch_message(NET_ROLE_HOST, 3, 49, req, 2), NET_ERR_DECODE);
    EXPECT_EQ(net_app_dispatch_message(NET_ROLE_HOST, 3, 51, req, 2), NET_ERR_DECODE);
    // Connection 4 has no record here; its leave must not touch that of connection 3.
    net_testing_peer_left(4, true);
    EXPECT_EQ(value_seen(3, saved), "sent") << "another peer's leave";
    net_testing_peer_left(3, true);
    EXPECT_EQ(host_client_view_find(3, saved.c_str()), nullptr);
    net_testing_reset();
}

// Checks the order in which the host picks the view for a connection's query: that connection's
// own record, else the host's current view if the map is the open one, else what is stored on the
// map.
TEST_F(HostViewTest, AQueryResolvesThroughTheRecordTheOpenMapOrTheSavedMap)
{
    view_of(saved, "participant", 0);
    strcpy(s_view.legend_override.entries[0].state_id, kState);
    s_view.legend_override.count = 1;
    s_view.legend_override.armed = 1;
    net_host_apply_client_view(3, &s_view);

    struct Case {
        const char* name;
        uint32_t conn;
        bool open_map;
        const char* value;
    };
    const Case cases[] = {
        {"record", 3, false, "participant"},
        {"no record, the host's open map: its unsaved view", 4, true, "unsaved"},
        {"no record, another map: the saved map", 4, false, "saved"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Map* m = map(c.open_map ? open : saved);
        // Gives the open map a stored filter as well. Without it, "unsaved" could not be told from
        // a fallback that happened to find nothing stored.
        if (c.open_map) arrput(map(open)->filters, value_filter("col", "stored"));
        HostViewState v;
        host_view_state_for(&v, ctx, m, c.conn);
        ASSERT_EQ(v.value_filter_count, 1);
        EXPECT_STREQ(v.value_filters[0].value.buffer, c.value);
    }

    // After the map's saved view changes hands, the record's view part falls back to the map's
    // until the next message; its legend override still applies.
    host_client_views_clear_view_part(saved.c_str());
    HostViewState v;
    // The record still exists but its view part was cleared, so the filter comes from the map and
    // the legend from the record: one state put together from two sources.
    host_view_state_for(&v, ctx, map(saved), 3);
    ASSERT_EQ(v.value_filter_count, 1);
    EXPECT_STREQ(v.value_filters[0].value.buffer, "saved");
    ASSERT_EQ(v.legend_count, 1);
    EXPECT_STREQ(v.legend[0].state_id, kState);
}

TEST_F(HostViewTest, PendingDeletionsComeOutAsArenaStrings)
{
    view_of(saved, "x", 0);
    strcpy(s_view.row_delete_values[0], "row a");
    strcpy(s_view.row_delete_values[1], "row b");
    s_view.row_delete_count = 2;
    net_host_apply_client_view(3, &s_view);
    Arena arena = {};
    const char** rows = nullptr;
    const char** cols = nullptr;
    // Started at -1, so the 0 expected for the columns must have been written by the call.
    int32_t nr = -1, nc = -1;
    host_client_view_pending_delete_filters(3, saved.c_str(), &arena, &rows, &nr, &cols, &nc);
    ASSERT_EQ(nr, 2);
    EXPECT_STREQ(rows[0], "row a");
    EXPECT_STREQ(rows[1], "row b");
    EXPECT_EQ(nc, 0);
    // The copies outlive the record.
    host_client_views_remove_conn(3);
    EXPECT_STREQ(rows[1], "row b");
    // Without a record the call still sets the counts, so a caller can loop over them without
    // asking first.
    host_client_view_pending_delete_filters(3, saved.c_str(), &arena, &rows, &nr, &cols, &nc);
    EXPECT_EQ(nr, 0);
    // Frees the copied strings; rows must not be read after this.
    arena_free(&arena);
}

}  // namespace

// ---- The saved view as mutation kind 19 ----------------------------------------------------

namespace {

// Encodes the small view as a mutation item and returns a copy of its blob, or an empty vector
// when the encoder declines. The buffer is static, so the item stays usable after the return.
std::vector<uint8_t> blob_of_small_view(NetMutItem* item)
{
    static uint8_t blob[MAP_VIEW_BLOB_CAP];
    small_view();
    if (!g3_map_view_mutation(&s_view, item, blob, sizeof blob)) return {};
    return std::vector<uint8_t>(item->blob, item->blob + item->blob_len);
}

// Runs the mutation handler over a blob. is_client is 0 for the host's side and 1 for a
// participant's, and the two treat an unknown map differently. Applying changes the map in memory;
// saving it is left to the commit.
bool apply(uint8_t is_client, const std::string& scope, uint8_t op, const char* entity, const std::vector<uint8_t>& b)
{
    NetRb rb;
    net_rb_init(&rb, b.data(), b.size());
    return map_view_mut_apply(is_client, scope.c_str(), op, entity, &rb);
}

// The blob is the middle of message 122: both sorts, state filter, five flags, value filters and
// range filters. Map id, sequence, display columns, deletions and override groups are left out, so
// they do not become part of the saved view.
TEST(MapViewItem, GoldenBlob)
{
    NetMutItem item;
    std::vector<uint8_t> got = blob_of_small_view(&item);
    EXPECT_EQ(item.kind, NET_KIND_MAP_VIEW);
    EXPECT_EQ(item.op, NET_MUT_OP_UPSERT);
    EXPECT_STREQ(item.entity_id, "view");
    std::vector<uint8_t> want = {2, 1, 0, 1, 'x', 0, 0};
    for (int b = 0; b < 3; b++) want.insert(want.end(), 9, 0);
    want.insert(want.end(), 4, 0);
    want.insert(want.end(), {0, 0, 0, 0, 0, 0});
    for (int b = 0; b < 3; b++) want.insert(want.end(), 9, 0);
    want.insert(want.end(), 4, 0);
    want.insert(want.end(), {1, 0, 1, 's', 1, 0, 1, 0, 1, 1, 0, 1, 'a', 1, 'n', 1, 'v', 0, 0});
    EXPECT_EQ(got, want);
}

class MapViewItemTest : public HostViewTest {};

// The host must judge the whole item before it touches the map. Each refused item is followed by a
// look at the stored filter, which has to be "saved" still.
TEST_F(MapViewItemTest, RefusedItemsChangeNothing)
{
    NetMutItem item;
    std::vector<uint8_t> good = blob_of_small_view(&item);
    // Offsets in the small view's blob: the range count closes it; the third band value of the
    // columns sort ends 4 bytes before the columns section does.
    const size_t cols_end = 7 + 27 + 4 + 6 + 27 + 4;
    struct Case {
        const char* name;
        uint8_t op;
        const char* entity;
        std::vector<uint8_t> blob;
    };
    std::vector<uint8_t> range33 = good;
    // The small view has no range filters, so the blob's last two bytes are their count, low byte
    // first: 33 is claimed and nothing follows.
    range33[range33.size() - 2] = 33;
    // The columns section ends at byte 75 and its bands at 71. Keeping 68 bytes cuts three from
    // the third band.
    std::vector<uint8_t> cut_band(good.begin(), good.begin() + (long)cols_end - 4 - 3);
    const Case cases[] = {
        {"entity not view", NET_MUT_OP_UPSERT, "views", good},
        {"op 1", NET_MUT_OP_DELETE, "view", good},
        {"range count 33", NET_MUT_OP_UPSERT, "view", range33},
        {"third band value cut off", NET_MUT_OP_UPSERT, "view", cut_band},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(apply(0, saved, c.op, c.entity, c.blob));
        ASSERT_EQ(arrlen(map(saved)->filters), 1);
        EXPECT_STREQ(map(saved)->filters[0].value.buffer, "saved");
    }
    // The undamaged blob is accepted under the same conditions, which shows that the refusals
    // above were due to the damage.
    EXPECT_TRUE(apply(0, saved, NET_MUT_OP_UPSERT, "view", good));
    EXPECT_STREQ(map(saved)->filters[0].value.buffer, "v");
    EXPECT_EQ(map(saved)->rows_sort.sort_type, 2);
    // A map the host does not hold is refused; a participant accepts one it does not mirror.
    EXPECT_FALSE(apply(0, "99999999-2222-3333-4444-555555555555", NET_MUT_OP_UPSERT, "view", good));
    EXPECT_TRUE(apply(1, "99999999-2222-3333-4444-555555555555", NET_MUT_OP_UPSERT, "view", good));
}

// Every list of the map's view full of its longest texts: the only way past one item's size.
static void fill_every_view_list(Map* m)
{
    // Fills the map itself with 64 value filters, 64 state ids, 32 range filters and both sorts,
    // texts at 255 characters. Existing filters are dropped first, so the counts come out exact.
    arrsetlen(m->filters, 0);
    std::string big(255, 'v');
    for (int i = 0; i < 64; i++) {
        MapFilter f = value_filter(big.c_str(), big.c_str());
        uuid_set(f.asset_id, kState);
        arrput(m->filters, f);
        uuid_set(arraddnptr(m->state_filter.state_ids, 1)[0], kState);
    }
    for (int i = 0; i < 32; i++) {
        MapRangeFilter r = {};
        uuid_set(r.asset_id, kState);
        // One text serves as name, minimum and maximum, since just the length matters here.
        r.name = r.min_value = r.max_value = create_text_from_char_string(big.c_str());
        arrput(m->range_filters, r);
    }
    for (SortSpec* s : {&m->rows_sort, &m->cols_sort}) {
        s->attribute = create_text_from_char_string(big.c_str());
        for (int i = 0; i < MAP_SORT_STATES_MAX; i++) uuid_set(s->state_ids[i], kState);
        s->state_count = MAP_SORT_STATES_MAX;
        for (int b = 0; b < MAP_SORT_BANDS; b++) s->bands[b].label = s->attribute;
    }
}

// A map can hold more than one item carries. The encoder then reports 0, and the broadcast must
// give up with a warning instead of halting the host.
TEST_F(MapViewItemTest, AnOversizeViewIsNotSentAndDoesNotStop)
{
    Map* m = map(saved);
    fill_every_view_list(m);
    net_host_build_view_from_map(m, &s_view);
    NetMutItem item;
    static uint8_t blob[MAP_VIEW_BLOB_CAP];
    EXPECT_EQ(g3_map_view_mutation(&s_view, &item, blob, sizeof blob), 0);
    testing::internal::CaptureStderr();
    broadcast_map_view_if_host(ctx, 0, saved.c_str());
    // Repeated to show that the second attempt is silent; an oversize map would otherwise warn on
    // each save.
    broadcast_map_view_if_host(ctx, 0, saved.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(g_net_fakes.items.empty());
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// The largest view the encoder accepts must still go out in one frame: a view a few bytes
// under the encoder's room but past the frame's stopped the host when it was broadcast.
TEST_F(MapViewItemTest, TheLargestViewThatIsSentFitsOneFrame)
{
    Map* m = map(saved);
    fill_every_view_list(m);
    // Shorten the texts a byte at a time until the view is first accepted: the largest one.
    NetMutItem item = {};
    static uint8_t blob[MAP_VIEW_BLOB_CAP];
    bool accepted = false;
    // Shortens one filter's value from 254 characters down to 1, then goes on to the next filter.
    // A step takes one byte off the blob, so the first view accepted is the largest the encoder
    // lets through.
    for (int32_t f = 0; f < (int32_t)arrlen(m->filters) && !accepted; f++) {
        for (size_t len = 254; len > 0 && !accepted; len--) {
            m->filters[f].value = create_text_from_char_string(std::string(len, 'v').c_str());
            // The encoder reads s_view, not the map, so the view is built again after each
            // shortening.
            net_host_build_view_from_map(m, &s_view);
            accepted = g3_map_view_mutation(&s_view, &item, blob, sizeof blob) != 0;
        }
    }
    ASSERT_TRUE(accepted);
    static uint8_t frame[NET_MSG_BUF_MAX];
    NetWb wb;
    net_wb_init(&wb, frame, sizeof frame);
    net_wb_u8(&wb, NET_MSG_MUTATIONS_HOST);
    net_wb_u32(&wb, 0);
    // A scope of 63 characters takes more room than a real map id of 36, so the check covers a
    // fuller frame than a broadcast of this map would need.
    std::string scope(63, 'a');
    EXPECT_TRUE(net_wb_mutation_batch(&wb, 1, scope.c_str(), &item, 1)) << "blob of " << item.blob_len << " bytes";
}

// Covers a participant's save of a map that has more filters than a shared view can carry. Apply
// changes the map in memory; commit then stores it, tells the other connections and clears the
// view parts of the host's records.
TEST_F(MapViewItemTest, CommitPersistsDropsViewPartsAndKeepsLongHostLists)
{
    // Static so that the lambda, which captures nothing, can reach it; emptied at once because it
    // outlives a single run of the test.
    static std::vector<std::string> invalidated;
    invalidated.clear();
    g_net_hooks.host_invalidate_map = [](const char* map_id, uint32_t) { invalidated.push_back(map_id); };
    // A participant's record of the map with a legend override.
    view_of(saved, "participant", 0);
    strcpy(s_view.legend_override.entries[0].state_id, kState);
    s_view.legend_override.count = 1;
    s_view.legend_override.armed = 1;
    net_host_apply_client_view(3, &s_view);
    // The host's map holds 100 value filters, more than a shared view carries.
    Map* m = map(saved);
    arrsetlen(m->filters, 0);
    char v[16];
    for (int i = 0; i < 100; i++) {
        snprintf(v, sizeof v, "h%d", i);
        arrput(m->filters, value_filter("col", v));
    }
    // The participant's save: 64 filters of its own and a rows sort.
    view_of(saved, "p", 0);
    s_view.value_filter_count = 64;
    // The participant sends a full list of 64. The host cannot tell from it what should become of
    // the filters beyond the cap, so its own list has to win.
    for (int i = 0; i < 64; i++) s_view.value_filters[i] = s_view.value_filters[0];
    s_view.rows_sort.sort_type = MAP_SORT_TYPE_COLUMN_VALUE;
    NetMutItem item;
    static uint8_t blob[MAP_VIEW_BLOB_CAP];
    ASSERT_EQ(g3_map_view_mutation(&s_view, &item, blob, sizeof blob), 1);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(apply(0, saved, NET_MUT_OP_UPSERT, "view", std::vector<uint8_t>(blob, blob + item.blob_len)));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    map_view_mut_commit(saved.c_str(), 3);

    EXPECT_EQ(invalidated, std::vector<std::string>{saved});
    m = map(saved);
    // All 100 filters are still there, in memory and, below, in the database, while the rows sort
    // from the same item was taken. The kept list is what the single warning is about.
    ASSERT_EQ(arrlen(m->filters), 100);
    EXPECT_EQ(m->rows_sort.sort_type, MAP_SORT_TYPE_COLUMN_VALUE);
    EXPECT_EQ(rows("map_filters", "map_id = '" + saved + "'"), 100);
    EXPECT_EQ(sqlite_one("SELECT value FROM map_filters WHERE map_id = '" + saved + "' AND value = 'h99';"), "h99");
    const HostClientView* r = host_client_view_find(3, saved.c_str());
    ASSERT_NE(r, nullptr);
    // The record lives on for its legend override, but its view part is marked empty, so queries
    // now use the map's saved view.
    EXPECT_EQ(r->populated, 0);
    EXPECT_EQ(arrlen(r->value_filters), 0);
    EXPECT_EQ(r->legend_override_armed, 1);
}

TEST_F(MapViewItemTest, OnTheHostsOpenMapTheCommitReopensItAndAFailedSaveKeepsItsOwnEdits)
{
    // Opens the map properly, not just by setting its id as the fixture does, because the commit
    // will open it again.
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), open.c_str()));
    open_filter_panels(true, true, "theirs");
    // Does a participant's whole save on the open map: view, item, apply, commit. An assertion
    // that fails in here leaves the lambda but not the test.
    auto save_of = [&](const char* value) {
        view_of(open, value, 0);
        // Binds the filter to the panel's file; without it the values panel would have no reason
        // to pick the value.
        snprintf(s_view.value_filters[0].asset_id, sizeof s_view.value_filters[0].asset_id, "%s", file.c_str());
        NetMutItem item;
        static uint8_t blob[MAP_VIEW_BLOB_CAP];
        ASSERT_EQ(g3_map_view_mutation(&s_view, &item, blob, sizeof blob), 1);
        ASSERT_TRUE(apply(0, open, NET_MUT_OP_UPSERT, "view", std::vector<uint8_t>(blob, blob + item.blob_len)));
        map_view_mut_commit(open.c_str(), 3);
    };
    save_of("theirs");
    // The filter arrived in the host's live view, not just in the stored map, and both open panels
    // followed it.
    ASSERT_EQ(arrlen(ctx->filters), 1);
    EXPECT_STREQ(ctx->filters[0].value.buffer, "theirs");
    EXPECT_EQ(panels_followed(), (std::vector<std::string>{"filter sync", "values refresh"}));
    EXPECT_EQ(rows("map_filters", "map_id = '" + open + "' AND value = 'theirs'"), 1);
    // The host has moved a heading in without saving, and this save fails: its baselines were
    // not taken again, so they rightly differ from the live list, and nothing stops.
    Heading h = {};
    arrput(map(open)->row_headings, h);
    // Marks the map as not fully loaded, which makes the save fail; storing a partly loaded map
    // could wipe rows it never read.
    map(open)->load_failed = 1;
    testing::internal::CaptureStderr();
    save_of("again");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(rows("map_filters", "map_id = '" + open + "' AND value = 'again'"), 0);
    // The map stays dirty, so the failed save is not mistaken for a finished one.
    EXPECT_EQ(map(open)->dirty, 1);
}

// Sends the item by way of the legend's hook and then feeds the very bytes of the broadcast to the
// participant's side, so that writer and reader are tested against each other.
TEST_F(MapViewItemTest, SaveAndCopyBroadcastTheRealView)
{
    view_register_hooks();
    ASSERT_NE(g_legend_hooks.broadcast_map_view_if_host, nullptr);
    g_legend_hooks.broadcast_map_view_if_host(4, saved.c_str());
    ASSERT_EQ(g_net_fakes.items.size(), 1u);
    const NetFakeItem& it = g_net_fakes.items[0];
    EXPECT_EQ(it.kind, NET_KIND_MAP_VIEW);
    EXPECT_EQ(it.scope, saved);
    // The participant that reads it gets the saved filter.
    NetRb rb;
    net_rb_init(&rb, it.blob.data(), it.blob.size());
    // The context now plays the receiving participant, because the item is applied as a client
    // below.
    g_net_fakes.role = NET_ROLE_CLIENT;
    EXPECT_TRUE(map_view_mut_apply(1, saved.c_str(), it.op, it.entity_id.c_str(), &rb));
    g_legend_hooks = {};
    g_view_hooks = {};
}

}  // namespace

// ---- A participant's open map takes the host's saved view ------------------------------------

namespace {

struct ReconcileLog {
    // The axes in the order they were cleared: 1 for rows, 2 for columns. The order is part of
    // what is checked.
    std::vector<int> label_clears;
    int cell_clears = 0;
    int label_windows = 0;
};
ReconcileLog g_reconcile;

// Fixture for a participant that has the host's map open when a new saved view arrives. One
// workspace list plays both the host's map and its mirror, and the label hooks are replaced by
// counters, so a test sees what was dropped and asked for again.
class ReconcileTest : public HostViewTest {
protected:
    void SetUp() override
    {
        HostViewTest::SetUp();
        // The participant mirrors the host's workspace: here the same list plays the mirror.
        ctx->host_workspaces = ctx->workspaces;
        ctx->viewing_host_workspace = 1;
        g_net_fakes.role = NET_ROLE_CLIENT;
        uuid_set(ctx->current_map_id, saved.c_str());
        const Map* m = map(saved);
        // The current view starts equal to the stored one; otherwise the "identical" case would
        // find a difference and refetch.
        set_current_filters(m->filters, (int32_t)arrlen(m->filters));
        g_reconcile = ReconcileLog();
        g_labels_hooks.lazy_label_buffer_clear = [](int axis) { g_reconcile.label_clears.push_back(axis); };
        g_labels_hooks.lazy_cell_buffer_clear = [] { g_reconcile.cell_clears++; };
        g_label_data_query_hooks.net_client_send_label_window = [](const char*, int32_t, int32_t, int32_t, uint64_t) {
            g_reconcile.label_windows++;
            // Gives back a non-zero request number, as if the request had been sent.
            return 1u;
        };
    }
    void TearDown() override
    {
        // The mirror is the context's own workspace list, so this second reference goes before the
        // base class tears down.
        ctx->host_workspaces = nullptr;
        g_labels_hooks = {};
        g_label_data_query_hooks = {};
        HostViewTest::TearDown();
    }
};

// Label windows are asked for again only when the view differs, and moved labels are dropped just
// on the axis whose order changed, or on both when a filter changed. With labels already on their
// way, nothing is cleared or asked for a second time.
TEST_F(ReconcileTest, OnlyWhatChangedIsDroppedAndFetchedAgainOnce)
{
    struct Case {
        const char* name;
        void (*change)();  // on the host's view of the map
        uint8_t awaiting;
        std::vector<int> label_clears;  // the sort's own axis first, then both for the refetch
        int label_windows;
        bool row_shifts_kept, col_shifts_kept;
    };
    const Case cases[] = {
        {"identical", [] {}, 0, {}, 0, true, true},
        {"rows sort alone", [] { s_view.rows_sort.sort_type = MAP_SORT_TYPE_COLUMN_VALUE; }, 0, {1, 1, 2}, 2, false, true},
        {"columns sort alone", [] { s_view.cols_sort.sort_type = MAP_SORT_TYPE_COLUMN_VALUE; }, 0, {2, 1, 2}, 2, true,
         false},
        {"one value filter",
         [] {
             strcpy(s_view.value_filters[s_view.value_filter_count].name, "col");
             // The name above goes into the first free slot, and the count steps up after the
             // value has been copied into the same slot.
             strcpy(s_view.value_filters[s_view.value_filter_count++].value, "more");
         },
         0, {1, 2}, 2, false, false},
        {"already awaiting labels", [] { s_view.show_non_matching_rows = !s_view.show_non_matching_rows; }, 1, {}, 0,
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_reconcile = ReconcileLog();
        // Set directly to pretend that a label request is still under way.
        ctx->awaiting_host_row_labels = c.awaiting;
        ctx->awaiting_host_col_labels = 0;
        // One moved label on each axis.
        clear_shifts_both_axes();
        // One moved label per axis, 11 on the rows and 22 on the columns, so the checks below can
        // see which axis lost its moves.
        record_order_override(1, 11, 5, 1, 0);
        record_order_override(2, 22, 5, 1, 0);
        // Taken from the map as the previous case left it, so a case differs from the current view
        // by its own change alone, although the changes add up over the loop.
        net_host_build_view_from_map(map(saved), &s_view);
        c.change();
        NetMutItem item;
        static uint8_t blob[MAP_VIEW_BLOB_CAP];
        ASSERT_EQ(g3_map_view_mutation(&s_view, &item, blob, sizeof blob), 1);
        ASSERT_TRUE(apply(1, saved, NET_MUT_OP_UPSERT, "view", std::vector<uint8_t>(blob, blob + item.blob_len)));
        // For a change of the rows sort this reads 1, 1, 2: the axis's own clear, then both axes
        // for the refetch.
        EXPECT_EQ(g_reconcile.label_clears, c.label_clears);
        EXPECT_EQ(g_reconcile.label_windows, c.label_windows);
        EXPECT_EQ(find_override(1, 11) != nullptr, c.row_shifts_kept);
        EXPECT_EQ(find_override(2, 22) != nullptr, c.col_shifts_kept);
        // The participant's current view now is the host's.
        EXPECT_TRUE(sort_spec_equal(&ctx->rows_sort, &map(saved)->rows_sort));
        EXPECT_EQ(arrlen(ctx->filters), arrlen(map(saved)->filters));
    }
}

// An open panel must catch up with filters that came from the host, while a closed one must be
// left alone. What the panels list afterwards shows whether they did.
TEST_F(ReconcileTest, TheFilterPanelsFollowTheHostsViewWhenOpen)
{
    struct Case {
        bool filter_open, values_open;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {false, false, {}},
        {true, false, {"filter sync"}},
        {false, true, {"values refresh"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.filter_open) + std::to_string(c.values_open));
        // The value listed is the one the saved map filters by, so a refresh has something to
        // pick.
        open_filter_panels(c.filter_open, c.values_open, "saved");
        // Written straight into the stored map, so that the view built next names the panel's
        // file.
        uuid_set(map(saved)->filters[0].asset_id, file.c_str());
        net_host_build_view_from_map(map(saved), &s_view);
        NetMutItem item;
        static uint8_t blob[MAP_VIEW_BLOB_CAP];
        ASSERT_EQ(g3_map_view_mutation(&s_view, &item, blob, sizeof blob), 1);
        ASSERT_TRUE(apply(1, saved, NET_MUT_OP_UPSERT, "view", std::vector<uint8_t>(blob, blob + item.blob_len)));
        EXPECT_EQ(panels_followed(), c.calls);
    }
}

}  // namespace
