// ctest-labels: mutations peerinput testgaps
// Join snapshots of maps: the host's maps snapshot in rounds rebuilt in a participant's mirror (one
// process holds both lists), the per-map wire caps, and the decoupled snapshot of cell frames and
// free positions.
#include "collab/net.h"
#include "maps/maps.h"
#include "maps/maps_mutations.h"
#include "maps/ui_workspace_hooks.h"
#include "shell/g3.h"
#include "shell/g3_testing.h"
#include "support/map_mut_fixture.h"

#include <math.h>
#include <stb/stb_ds.h>
#include <string.h>

#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

// Builds a canonical 36-character id, which with its terminator exactly fills the 37-byte buffer.
// For example id_n(5, 5) gives 00000005-0000-4000-8000-000000000005. Two ids differ as soon as
// either number does, so the tests use the second argument to keep groups of ids apart.
std::string id_n(int n, int tail)
{
    char b[37];
    snprintf(b, sizeof b, "%08d-0000-4000-8000-%012d", n, tail);
    return b;
}

// Context for apply_round. The test sets ws before the call; every round then appends one element
// to each vector, so index i describes round i in all of them.
struct Rounds {
    std::string ws;
    std::vector<int32_t> counts;
    std::vector<int> replace, final;
    std::vector<int32_t> nav_buttons;  // the canvas's buttons after each round, every slot
};

// Plays the network and the participant at once: each round is applied to the mirror while the
// host is still walking its list, so the button count taken after it shows the state between
// rounds, not just the end state.
bool apply_round(const MapSnapshotEntry* entries, int32_t count, bool replace, bool final, void* p)
{
    Rounds* r = (Rounds*)p;
    r->counts.push_back(count);
    r->replace.push_back(replace);
    r->final.push_back(final);
    net_client_apply_map_snapshot(r->ws.c_str(), entries, count, replace, final);
    int32_t n = 0;
    // Summing over every slot also catches a leftover button in a slot the current map does not
    // use.
    for (uint8_t s = 0; s < CANVAS_NAV_SLOTS; s++) n += ui_canvas_nav_count(s);
    r->nav_buttons.push_back(n);
    return true;
}

struct Frames {
    std::vector<std::vector<uint8_t>> frames;
};
// Copies the bytes, so the tests can parse the frames after the send has returned.
bool keep_frame(const uint8_t* bytes, uint32_t len, void* p)
{
    ((Frames*)p)->frames.emplace_back(bytes, bytes + len);
    return true;
}

class Snapshot : public MapMutDbTest {
protected:
    // A map of the host's list only (the snapshot reads memory).
    Map* host_map(int n)
    {
        // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function
        // returning a pointer cannot do.
        EXPECT_TRUE(new_map_with_id(ctx, ws.c_str(), id_n(n, 1).c_str()));
        // Points into a growable array, so the next host_map call may move the map. Finish with
        // one map before adding another.
        return &ctx->workspaces[0].maps[arrlen(ctx->workspaces[0].maps) - 1];
    }
    Workspace* mirror() { return &ctx->host_workspaces[0]; }
};

}  // namespace

TEST_F(Snapshot, SixHundredMapsArriveWholeInTwoRounds)
{
    // The maps form a ring, each linked to the next and map 599 back to map 0. Map 511 therefore
    // links to map 512, which arrives only in the second round, so a link must survive its target
    // being absent at first.
    for (int i = 0; i < 600; i++) {
        Map* m = host_map(i);
        char name[32];
        snprintf(name, sizeof name, "map %d", i);
        m->name = create_text_from_char_string(name);
        MapConnection c = {};
        snprintf(c.target_map_id, sizeof c.target_map_id, "%s", id_n((i + 1) % 600, 1).c_str());
        c.from_slot = 1;
        arrput(m->connections, c);
    }
    // A map the host does not have. arrput copies the struct, so the mirror's element takes over
    // whatever the local one points to and the local is not freed here.
    Map stale;
    map_init_new(&stale, id_n(9999, 9).c_str());
    arrput(mirror()->maps, stale);
    // The participant looks at the host's map 0 (linked to map 1 from its right side) through a
    // button left from before.
    ctx->viewing_host_workspace = 1;
    uuid_set(ctx->current_workspace_id, ws.c_str());
    uuid_set(ctx->current_map_id, id_n(0, 1).c_str());
    // Put in slot 0, while the real link leaves from slot 1, so a surviving old button cannot be
    // mistaken for the rebuilt one.
    ui_canvas_add_nav_button(id_n(9999, 9).c_str(), "stale", 0);
    Rounds r;
    r.ws = ws;
    ASSERT_TRUE(net_host_maps_snapshot_rounds(ws.c_str(), apply_round, &r));
    // 512 + 88 = 600. Only the first round replaces the mirror and only the last is final; a
    // replace on the second would throw away the first 512 maps.
    EXPECT_EQ(r.counts, (std::vector<int32_t>{512, 88}));
    EXPECT_EQ(r.replace, (std::vector<int>{1, 0}));
    EXPECT_EQ(r.final, (std::vector<int>{0, 1}));
    ASSERT_EQ(arrlen(mirror()->maps), 600) << "the stale mirror map went with the first round";
    // The first and last map, and the two on either side of the round boundary. Map 599 also
    // checks the link that wraps to map 0.
    for (int i : {0, 511, 512, 599}) {
        const Map* m = &mirror()->maps[i];
        EXPECT_STREQ(m->id, id_n(i, 1).c_str());
        EXPECT_EQ(std::string(m->name.buffer), "map " + std::to_string(i));
        ASSERT_EQ(arrlen(m->connections), 1);
        EXPECT_STREQ(m->connections[0].target_map_id, id_n((i + 1) % 600, 1).c_str());
    }
    EXPECT_EQ(r.nav_buttons, (std::vector<int32_t>{0, 1})) << "the first round clears, the last rebuilds";
    ASSERT_EQ(ui_canvas_nav_count(1), 1);
    EXPECT_STREQ(ui_canvas_nav_button(1, 0)->label, "map 1");
}

TEST_F(Snapshot, PerMapWireCapsCutWithOneWarningAndPoolsStartANewRound)
{
    for (int i = 0; i < 70; i++) {
        Map* m = host_map(i);
        // 100 filters against a cap of 64 per map: 64 maps x 64 filters = 4,096 fill one round,
        // and the remaining 6 maps bring 384 in the next.
        for (int k = 0; k < 100; k++) {
            MapFilter f = {};
            f.name = create_text_from_char_string("col");
            f.value = create_text_from_char_string(std::to_string(k).c_str());
            arrput(m->filters, f);
        }
    }
    Rounds r;
    r.ws = ws;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(net_host_maps_snapshot_rounds(ws.c_str(), apply_round, &r));
    std::string err = testing::internal::GetCapturedStderr();
    // 64 maps fill the 4,096-filter pool; the other six go in the next round, none cut short.
    EXPECT_EQ(r.counts, (std::vector<int32_t>{64, 6}));
    ASSERT_EQ(arrlen(mirror()->maps), 70);
    for (int i = 0; i < 70; i++) {
        ASSERT_EQ(arrlen(mirror()->maps[i].filters), 64) << i;
        // The last value kept is "63", so the cut drops the tail and keeps the first 64 in order.
        EXPECT_STREQ(mirror()->maps[i].filters[63].value.buffer, "63");
    }
    EXPECT_NE(err.find("64 value filters"), std::string::npos) << err;
    // Counting newlines counts warnings: all 70 maps are over the cap, yet only one line per round
    // may appear.
    size_t lines = 0;
    for (char c : err) lines += c == '\n';
    EXPECT_EQ(lines, 2u) << "one warning per round: " << err;
}

TEST_F(Snapshot, TheParticipantRebuildsOnlyWhatItCanUse)
{
    Map* m = host_map(1);
    m->style.cell_width = 40;
    m->style.decoupled_origin_x = 3;
    // Of these three values only the first is expected to reach the mirror as set; the other two
    // must read 0 there.
    m->legend_paint_decoupled = 1;
    m->comp_legend_paint_decoupled = 1;
    m->legend_count_mode_coupled = 9;
    MapConnection bad = {};
    snprintf(bad.target_map_id, sizeof bad.target_map_id, "%s", id_n(2, 1).c_str());
    bad.from_slot = 5;
    arrput(m->connections, bad);
    // Slots are 0 to 3: a slot of 4, at either end, is refused too; 3 to 3 is kept.
    const uint8_t slots[][2] = {{4, 0}, {0, 4}, {3, 3}};
    // With the one above, four connections go in and only the last, 3 to 3, may come out.
    for (const auto& s : slots) {
        bad.from_slot = s[0];
        bad.to_slot = s[1];
        arrput(m->connections, bad);
    }
    DisplayColumn dc = {};
    dc.axis = 1;
    arrput(m->display_columns, dc);
    dc.axis = 0;
    arrput(m->display_columns, dc);
    m->rows_sort.sort_type = 4;
    m->rows_sort.state_count = 2;
    snprintf(m->rows_sort.state_ids[0], 37, "%s", id_n(5, 5).c_str());
    // Not an id, so it must arrive empty while state_count stays 2: the entry is blanked in place
    // and the others keep their positions.
    snprintf(m->rows_sort.state_ids[1], 37, "%s", "short");
    host_map(2)->style.text_size = -1;

    std::vector<MapSnapshotEntry> entries(4);
    std::vector<MapSnapshotConnection> conns(8);
    std::vector<MapSnapshotValueFilter> filters(8);
    std::vector<MapSnapshotRangeFilter> ranges(8);
    std::vector<MapSnapshotDisplayColumn> cols(8);
    // Starts true, so the later check for false proves that the call wrote it.
    bool more = true;
    int32_t n = net_host_get_maps_snapshot(ws.c_str(), 0, entries.data(), 4, conns.data(), 8, filters.data(), 8,
                                           ranges.data(), 8, cols.data(), 8, &more);
    ASSERT_EQ(n, 2);
    EXPECT_FALSE(more);
    // Spoiled after the host built the entry, so the participant's own id check is what gets
    // tested.
    snprintf(entries[1].map_id, sizeof entries[1].map_id, "%s", "NOT-A-MAP-ID");
    net_client_apply_map_snapshot(ws.c_str(), entries.data(), n, true, true);
    ASSERT_EQ(arrlen(mirror()->maps), 1) << "an entry under a non-canonical id is left out";
    const Map* r = &mirror()->maps[0];
    EXPECT_EQ(r->style.cell_width, 40.0f);
    EXPECT_EQ(r->style.decoupled_origin_x, 3.0f);
    EXPECT_EQ(r->legend_paint_decoupled, 1);
    EXPECT_EQ(r->comp_legend_paint_decoupled, 0);
    EXPECT_EQ(r->legend_count_mode_coupled, 0);
    ASSERT_EQ(arrlen(r->connections), 1);
    EXPECT_EQ(r->connections[0].from_slot, 3);
    EXPECT_EQ(r->connections[0].to_slot, 3);
    EXPECT_EQ(arrlen(r->display_columns), 1);
    EXPECT_EQ(r->rows_sort.state_count, 2);
    EXPECT_STREQ(r->rows_sort.state_ids[0], id_n(5, 5).c_str());
    EXPECT_STREQ(r->rows_sort.state_ids[1], "");

    // A style the view cannot take arrives as the new-map numbers.
    entries[1] = entries[0];
    // Needs an id of its own, since the entry was copied from map 1, which is already mirrored.
    snprintf(entries[1].map_id, sizeof entries[1].map_id, "%s", id_n(2, 1).c_str());
    entries[1].cell_width = 5;
    entries[1].horizontal_padding = -7;
    entries[1].decoupled_origin_y = NAN;
    entries[1].node_pos_x = INFINITY;
    entries[1].node_pos_y = NAN;
    // Without replace the map is added beside the one already there, so it lands at index 1.
    net_client_apply_map_snapshot(ws.c_str(), &entries[1], 1, false, false);
    ASSERT_EQ(arrlen(mirror()->maps), 2);
    EXPECT_EQ(mirror()->maps[1].node_pos_x, 0.0f);
    EXPECT_EQ(mirror()->maps[1].node_pos_y, 0.0f);
    EXPECT_EQ(mirror()->maps[1].style.cell_width, 25.0f);
    EXPECT_EQ(mirror()->maps[1].style.horizontal_padding, 10.0f);
    EXPECT_EQ(mirror()->maps[1].style.decoupled_origin_y, 0.0f);

    // A value asset id of 10 characters drops the whole snapshot.
    snprintf(entries[0].value_asset_id, sizeof entries[0].value_asset_id, "0123456789");
    // The replace flag is set with a single entry, so an applied snapshot would leave one map.
    // Still finding two shows that the refusal comes before the mirror is cleared.
    net_client_apply_map_snapshot(ws.c_str(), entries.data(), 1, true, true);
    EXPECT_EQ(arrlen(mirror()->maps), 2);
    EXPECT_STREQ(ctx->host_global_value_asset_id, "");
}

TEST_F(Snapshot, DecoupledSnapshotsSendSixtyFourFramesThenTheFreePositions)
{
    Map* m = host_map(1);
    for (int i = 0; i < 70; i++) {
        Cellframe f = {};
        snprintf(f.cellframe_id, sizeof f.cellframe_id, "%s", id_n(100, i).c_str());
        f.br_col_idx = f.br_row_idx = 1;
        arrput(m->cellframes, f);
    }
    g3_map_set_free_pos_indexed_obj(m, 5, 6, "", 1, 1, 0, 0);
    g3_map_set_free_pos_indexed_obj(m, 7, 8, "obj", 2, 2, 0.25f, 0);
    // A map with no cell frames or free positions still sends its kind-160 frame, which makes
    // three frames in all: 160 and 253 for map 1, then 160 for map 2.
    host_map(2);
    Frames out;
    net_host_send_workspace_decoupled_snapshots(ws.c_str(), keep_frame, &out);
    ASSERT_EQ(out.frames.size(), 3u) << "per map a kind-160 frame, then its free positions when it has any";
    NetRb rb;
    net_rb_init(&rb, out.frames[0].data(), out.frames[0].size());
    uint8_t kind = 0;
    char id[64];
    uint32_t count = 0;
    // Fields must be read in wire order: kind, map id, count, then the cell frames. Nothing left
    // over at the end shows that the count matches the payload.
    net_rb_u8(&rb, &kind);
    net_rb_str8(&rb, id, sizeof id);
    net_rb_u32(&rb, &count);
    EXPECT_EQ(kind, 160);
    EXPECT_EQ(id, id_n(1, 1));
    ASSERT_EQ(count, 64u);
    std::vector<CellframeWire> frames(count);
    for (uint32_t i = 0; i < count; i++) ASSERT_TRUE(cellframe_wire_read(&rb, &frames[i]));
    EXPECT_EQ(net_rb_remaining(&rb), 0u);
    EXPECT_EQ(out.frames[1][0], 253);
    EXPECT_EQ(out.frames[2][0], 160);

    // The participant keeps the frames it can draw.
    Map copy;
    map_init_new(&copy, id_n(1, 1).c_str());
    arrput(mirror()->maps, copy);
    // An old free position that the incoming frames must clear.
    g3_map_set_free_pos_indexed_obj(&mirror()->maps[0], 1, 1, "", 0, 0, 0, 0);
    // Frames 1 to 4 each get a fraction that is refused, two of them finite, leaving 64 - 4 = 60.
    // Frame 5 has only a bad id, so it is kept with an empty one and moves up to index 1, right
    // behind frame 0.
    frames[1].tl_frac_x = NAN;
    frames[2].br_frac_y = 0.5f;
    frames[3].tl_frac_y = -0.75f;
    frames[4].br_frac_x = INFINITY;
    snprintf(frames[5].id, sizeof frames[5].id, "short");
    net_client_apply_map_decoupled_snapshot(id_n(1, 1).c_str(), frames.data(), (int32_t)frames.size());
    const Map* r = &mirror()->maps[0];
    EXPECT_EQ(arrlen(r->cellframes), 60);
    EXPECT_STREQ(r->cellframes[0].cellframe_id, id_n(100, 0).c_str());
    EXPECT_STREQ(r->cellframes[1].cellframe_id, "");
    EXPECT_EQ(arrlen(r->cell_free_positions), 0);
    EXPECT_EQ(r->dirty, 1);
    net_client_apply_map_decoupled_snapshot(id_n(77, 7).c_str(), frames.data(), 1);  // not mirrored: nothing
}
