// A host and a participant of the remote queries in one process: the map database fixture with
// the label windows and the query layer reset, and one map whose rows "L0000".."L0039" (keyed
// k0000..) meet columns "C0".."C9" (keyed like the first ten rows) on the diagonal. A query's
// frames are captured from the host's stream and handed to the participant's query layer as
// the dispatcher would.
#pragma once
#include "axes/headings.h"
#include "axes/labels.h"
#include "axes/labels_testing.h"
#include "collab/net.h"
#include "collab/net_query.h"
#include "collab/net_query_testing.h"
#include "model/serve_frames.h"
#include "queries/db_query_cells.h"
#include "support/axes_reset.h"
#include "support/map_context_fixture.h"
#include "support/ui_gl_runtime.h"

#include <stdint.h>

#include <string>
#include <vector>
#include <gtest/gtest.h>

class RemoteQueryTest : public MapContextTest {
protected:
    static void SetUpTestSuite() { ui_gl_up(720, 560); }
    void SetUp() override
    {
        MapContextTest::SetUp();
        labels_testing_reset();
        net_query_testing_reset();
        db_queries_register_worker_jobs();
        headings_register_hooks();
        labels_register_hooks();
        labels_testing_set_clock(1000.0);
        frames().clear();
        Map* m = new_keyed_map(add_csv("rows.csv", axes_tests_keyed_csv("label", 40, "L%04d")), "label",
                               add_csv("cols.csv", axes_tests_keyed_csv("col", 10, "C%d")), "col");
        ASSERT_NE(m, nullptr);
        a = m->id;
    }
    void TearDown() override
    {
        net_query_testing_reset();
        // Installed cells leave their display values in the context, which no module reset frees.
        display_values_clear(g3_context());
        axes_tests_reset_modules();
        MapContextTest::TearDown();
    }
public:
    // The frames captured by `capture` (a query stream's sink), in order.
    static std::vector<std::vector<uint8_t>>& frames()
    {
        static std::vector<std::vector<uint8_t>> f;
        return f;
    }
    static bool capture(const uint8_t* frame, uint32_t len, void*)
    {
        frames().emplace_back(frame, frame + len);
        return true;
    }
    // Hands the captured frames to the participant's query layer and forgets them.
    static void deliver()
    {
        for (const std::vector<uint8_t>& f : frames()) {
            NetRb rb;
            net_rb_init(&rb, f.data() + 1, f.size() - 1);
            int rc = f[0] == NET_MSG_QUERY_BEGIN  ? net_query_client_apply_begin(&rb)
                     : f[0] == NET_MSG_QUERY_ROWS ? net_query_client_apply_rows(&rb)
                                                  : net_query_client_apply_end(&rb);
            EXPECT_EQ(rc, NET_OK);
        }
        frames().clear();
    }

protected:
    // Runs a host's serve for connection 7 as the stream layer does for a direct answer, into
    // frames(); the serve's status.
    static uint8_t serve_into_frames(uint8_t kind, const std::vector<uint8_t>& params, uint32_t seq,
                                     uint8_t (*serve)(uint32_t conn, NetRb* params, NetQueryEmit* out))
    {
        NetQueryEmit* out = net_query_emit_open(7, kind, seq, params.data(), (uint32_t)params.size(), capture, nullptr);
        NetRb rb;
        net_rb_init(&rb, params.data(), params.size());
        uint8_t status = serve(7, &rb, out);
        net_query_emit_close(out);
        return status;
    }
    // A recording of one row for connection 7 that overflowed, replayed as the host would: the
    // frames that go out (a refusal BEGIN alone).
    static std::vector<std::vector<uint8_t>> overflowed_replay(uint8_t kind, uint32_t seq,
                                                               const std::vector<uint8_t>& params,
                                                               const std::vector<uint8_t>& row)
    {
        Arena arena = {};
        ServeFrames rec = {};
        rec.arena = &arena;
        NetQueryEmit* s = net_query_emit_open(7, kind, seq, params.data(), (uint32_t)params.size(),
                                              serve_frames_capture, &rec);
        EXPECT_TRUE(net_query_emit_row(s, row.data(), (uint32_t)row.size()));
        net_query_emit_close(s);
        rec.overflow = 1;
        static std::vector<std::vector<uint8_t>> sent;
        sent.clear();
        g_net_hooks.host_send_bytes = [](uint32_t, const uint8_t* f, uint32_t len) -> bool {
            sent.emplace_back(f, f + len);
            return true;
        };
        serve_frames_replay(&rec, 7);
        arena_free(&arena);
        return sent;
    }
    // This process becomes a participant showing map `a` (its text size set as opening it would).
    void show_as_participant()
    {
        g_net_fakes.role = NET_ROLE_CLIENT;
        ctx->viewing_host_workspace = 1;
        uuid_set(ctx->current_map_id, a.c_str());
        ctx->style.text_size = 12.0f;
    }
    std::string a;  // the map's id
};
