// What a received mutation frame costs: a full 192-item frame (about 60 KiB) read by the
// dispatcher and applied item by item, beside a plain walk over the same fields with no caps or
// checks; and a participant's batch of 192 free-position moves sent over the session on
// 127.0.0.1 to a host in a child process, which applies it to its database and answers, until
// the participant has taken the answer, beside what the host cannot do without: the same
// frame's bytes sent on lane 0 over a bare transport instance of the same configuration and
// echoed back by the child, then the same 192 moves committed to a real SQLite file of the
// program (its schema and pragmas, the map's positions stored) in the plainest way, one
// prepared single-row UPDATE stepped per move in one transaction. The round trips and the
// baselines alternate within each repetition, so that load on the machine falls on both.
#include "collab/net.h"
#include "collab/net_mutation.h"
#include "collab/net_mutation_testing.h"
#include "collab/net_testing.h"
#include "collab/qel_net_gns.h"
#include "collab/qel_net_gns_testing.h"
#include "collab/qel_net_testing.h"
#include "maps/maps.h"
#include "maps/maps_mutations.h"
#include "shell/g3.h"

#include "bench_medians.h"
#include "bench_session.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stb/stb_ds.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

enum { ITEMS = 192, BLOB = 300, KIND = 7 };

// The item's apply reads its blob as the real kinds do: a few fixed fields, then a text.
uint64_t s_sum;
bool bench_apply(uint8_t, const char*, uint8_t op, const char* id, NetRb* rb)
{
    uint64_t a = 0, b = 0;
    char text[256];
    net_rb_u64(rb, &a);
    net_rb_u64(rb, &b);
    net_rb_str8(rb, text, sizeof text);
    s_sum += a + b + op + (uint8_t)id[0] + (uint8_t)text[0];
    return rb->ok;
}
const NetEntityOps kBenchOps = {"cell_object", bench_apply, nullptr, nullptr};

std::vector<uint8_t> s_blobs[ITEMS];
NetMutItem s_items[ITEMS];
uint8_t s_frame[NET_FRAME_MAX];
uint32_t s_frame_len;

int s_role = NET_ROLE_CLIENT;

void setup(void)
{
    net_entity_registry_testing_reset();
    net_entity_register_kind(KIND, &kBenchOps);
    net_testing_reset();
    g_net_hooks = {};
    g_net_hooks.role = [] { return s_role; };
    g_net_hooks.host_connection = [] { return 9u; };
    g_net_hooks.send_reliable = [](uint32_t, const uint8_t*, uint32_t) { return true; };
    g_net_hooks.host_broadcast = [](uint32_t, const uint8_t*, uint32_t) {};
    net_register_hooks();
    // The rate mirror stays full: the bench's clock never moves, and it refills on every reset.
    for (int i = 0; i < ITEMS; i++) {
        std::vector<uint8_t>& b = s_blobs[i];
        b.assign(BLOB, 0);
        NetWb wb;
        net_wb_init(&wb, b.data(), b.size());
        net_wb_u64(&wb, (uint64_t)i * 7919);
        net_wb_u64(&wb, (uint64_t)i);
        std::string t(200, (char)('a' + i % 26));
        net_wb_str8(&wb, t.c_str());
        b.resize(wb.pos);
        NetMutItem* it = &s_items[i];
        it->kind = KIND;
        it->op = NET_MUT_OP_UPSERT;
        snprintf(it->entity_id, sizeof it->entity_id, "00000000-0000-4000-8000-%012d", i);
        it->blob = b.data();
        it->blob_len = (uint32_t)b.size();
    }
    NetWb wb;
    net_wb_init(&wb, s_frame, sizeof s_frame);
    net_wb_u8(&wb, NET_MSG_MUTATION_BROADCAST);
    if (!net_wb_mutation_batch(&wb, 0, "00000000-0000-4000-8000-00000000aaaa", s_items, ITEMS)) abort();
    s_frame_len = (uint32_t)wb.pos;
}

// The same fields read straight from the bytes, trusting every length.
uint64_t plain_walk(const uint8_t* p, uint32_t len)
{
    const uint8_t* end = p + len;
    uint64_t sum = 0;
    p += 1 + 4;
    p += 1 + p[0];
    uint16_t n;
    memcpy(&n, p, 2);
    p += 2;
    for (uint16_t i = 0; i < n && p < end; i++) {
        uint8_t kind = p[0], op = p[1];
        p += 2;
        char id[64];
        memcpy(id, p + 1, p[0]);
        id[p[0]] = 0;
        p += 1 + p[0];
        uint16_t bl;
        memcpy(&bl, p, 2);
        p += 2;
        uint64_t a, b;
        memcpy(&a, p, 8);
        memcpy(&b, p + 8, 8);
        char text[256];
        memcpy(text, p + 17, p[16]);
        text[p[16]] = 0;
        sum += a + b + kind + op + (uint8_t)id[0] + (uint8_t)text[0];
        p += bl;
    }
    return sum;
}

void BM_DecodeApply(benchmark::State& st)
{
    s_role = NET_ROLE_CLIENT;
    for (auto _ : st) {
        int r = net_app_dispatch_message(NET_ROLE_CLIENT, 0, s_frame[0], s_frame + 1, (int32_t)s_frame_len - 1);
        if (r != NET_OK) abort();
    }
    benchmark::DoNotOptimize(s_sum);
}

void BM_PlainWalk(benchmark::State& st)
{
    uint64_t sum = 0;
    for (auto _ : st) {
        sum += plain_walk(s_frame, s_frame_len);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(sum);
}

// ---- The round trip over the session on 127.0.0.1, beside a bare lane-0 echo.

enum { RT_POSITIONS = 1000, RT_PAIRS = 150, RT_WARMUP = 5 };
const uint8_t ECHO_SECRET[5] = {9, 8, 7, 6, 5};

// Two batches of the first 192 free positions of the host's map: every entry 5,000 columns
// right, and back; batch n of a run is batch n % 2.
std::vector<uint8_t> s_rt_blobs[2];
std::vector<NetMutItem> s_rt_items[2];
void rt_make_batches(void)
{
    for (int k = 0; k < 2; k++) {
        s_rt_blobs[k].assign((size_t)ITEMS * 98, 0);
        s_rt_items[k].clear();
        size_t off = 0;
        for (int j = 0; j < ITEMS; j++) {
            NetMutItem it = {};
            it.kind = NET_KIND_FREE_POS;
            it.op = NET_MUT_OP_UPSERT;
            it.blob = s_rt_blobs[k].data() + off;
            it.blob_len = bench_free_position_move(j, k == 0 ? 5000 : 0, s_rt_blobs[k].data() + off, it.entity_id,
                                                   sizeof it.entity_id);
            s_rt_items[k].push_back(it);
            off += it.blob_len;
        }
    }
}

// Empty rows, registry, outbox and hooks, and no session instance.
void rt_fresh_modules(void)
{
    net_gns_testing_reset();
    net_app_hook_testing_replace(nullptr);
    net_testing_reset();
    net_entity_registry_testing_reset();
    net_mutation_testing_reset();
    g_net_hooks = {};
}

// The child: a real database with one map of RT_POSITIONS free positions, the program's session
// wiring and map kinds, hosting on 127.0.0.1; and a bare instance of the session's configuration
// that echoes lane 0. Writes "code port map_id" to `out`, serves until `in` closes, then exits 0
// when the map holds the moves of the last batch (`batches` were sent), 3 when it does not.
[[noreturn]] void rt_child(int in, int out, int batches)
{
    rt_fresh_modules();
    net_testing_set_local_ipv4(LOOPBACK);
    Arena arena = {};
    std::string dir, ws_id, map_id;
    Db* db = bench_map_db_create(&arena, &dir, &ws_id, &map_id);
    bench_map_load_saved(db, ws_id.c_str(), map_id.c_str(), RT_POSITIONS);
    snprintf(g3_context()->local_display_name, sizeof g3_context()->local_display_name, "%s", "Bench Host");
    net_app_register();
    net_entity_register();
    net_register_hooks();
    char err[128];
    if (!net_host_start(err, sizeof err)) {
        fprintf(stderr, "host: %s\n", err);
        _exit(2);
    }
    Bare echo;
    echo.open();
    echo.echo = true;
    echo.idle_us = 0;
    int64_t l = transport_listen_open(echo.t, LOOPBACK, 0, ECHO_SECRET, 5);
    uint16_t port = 0;
    transport_listen_address(echo.t, (TransportListen)l, nullptr, &port);
    echo.start_reader();
    char line[256];
    int n = snprintf(line, sizeof line, "%s %u %s\n", net_join_code(), (unsigned)port, map_id.c_str());
    if (write(out, line, (size_t)n) != n) _exit(2);
    fcntl(in, F_SETFL, O_NONBLOCK);
    for (;;) {
        net_poll();
        char c;
        if (read(in, &c, 1) == 0) break;
        std::this_thread::yield();
    }
    Map* m = find_map_in_workspaces(g3_context()->workspaces, map_id.c_str());
    int moved = 0, want = (batches - 1) % 2 == 0 ? 5000 : 0;
    for (int i = 0; m && i < (int)arrlen(m->cell_free_positions); i++) {
        const CellFreePos& p = m->cell_free_positions[i];
        for (int j = 0; j < ITEMS; j++)
            if (p.row_hash == bench_free_position(j).row_hash && p.col_idx == j % 1000 + want) moved++;
    }
    echo.close();
    // _exit runs no destructors: the host's data directory goes here, or every run leaves one
    // (its files may still be open; the process ends next).
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    _exit(moved == ITEMS ? 0 : 3);
}

// The baseline's store: a database of the program in this process with a map holding the
// child's RT_POSITIONS free positions, written the plainest way.
struct PlainStore {
    Db* db = nullptr;
    Arena arena = {};
    std::string dir, ws_id, map_id;
    sqlite3_stmt* update = nullptr;
};
PlainStore s_store;

void plain_store_open(void)
{
    s_store.db = bench_map_db_create(&s_store.arena, &s_store.dir, &s_store.ws_id, &s_store.map_id);
    CellFreePos* positions = nullptr;
    for (int i = 0; i < RT_POSITIONS; i++) arrput(positions, bench_free_position(i));
    sqlite3* conn = db_sqlite_conn(s_store.db);
    bench_plain_insert_positions(conn, s_store.map_id.c_str(), positions);
    arrfree(positions);
    if (sqlite3_prepare_v2(conn,
                           "UPDATE map_decoupled_positions SET col_idx=?, row_idx=?, frac_x=?, frac_y=? WHERE "
                           "map_id=? AND row_hash=? AND col_hash=? AND object_id=?;",
                           -1, &s_store.update, nullptr) != SQLITE_OK)
        abort();
}

void plain_store_close(void)
{
    if (!s_store.db) return;
    sqlite3_finalize(s_store.update);
    arena_free(&s_store.arena);
    db_destroy(s_store.db);
    std::filesystem::remove_all(s_store.dir);
    s_store = PlainStore{};
}

// Batch n's 192 moves committed in one transaction, a row each.
void plain_commit(int n)
{
    sqlite3* conn = db_sqlite_conn(s_store.db);
    if (sqlite3_exec(conn, "BEGIN;", nullptr, nullptr, nullptr) != SQLITE_OK) abort();
    sqlite3_stmt* st = s_store.update;
    for (int j = 0; j < ITEMS; j++) {
        CellFreePos p = bench_free_position(j);
        sqlite3_bind_int64(st, 1, p.col_idx + (n % 2 == 0 ? 5000 : 0));
        sqlite3_bind_int64(st, 2, p.row_idx);
        sqlite3_bind_double(st, 3, 0.0);
        sqlite3_bind_double(st, 4, 0.0);
        sqlite3_bind_text(st, 5, s_store.map_id.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(st, 6, (int64_t)p.row_hash);
        sqlite3_bind_int64(st, 7, (int64_t)p.col_hash);
        sqlite3_bind_text(st, 8, p.object_id, -1, SQLITE_STATIC);
        if (sqlite3_step(st) != SQLITE_DONE || sqlite3_changes(conn) != 1) abort();
        sqlite3_reset(st);
    }
    if (sqlite3_exec(conn, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) abort();
}

// Every sample of every repetition, in microseconds: the round trip, the echo alone and the
// echo followed by the commit.
std::vector<double> s_rt_us, s_echo_us, s_base_us;
bool s_rt_failed;  // a repetition did not complete or the host did not apply the batches
// The first frame the participant's session sends after joining: the batch's own bytes.
std::vector<uint8_t> s_rt_frame;
bool (*s_rt_send)(uint32_t, const uint8_t*, uint32_t);

double median_of(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void rt_fail(benchmark::State& st, const char* why)
{
    s_rt_failed = true;
    st.SkipWithError(why);
}

void BM_RoundTripBesideRawEcho(benchmark::State& st)
{
    const int batches = RT_WARMUP + RT_PAIRS;
    for (auto _ : st) {
        int to_child[2], from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) abort();
        pid_t pid = fork();
        if (pid == 0) {
            close(to_child[1]);
            close(from_child[0]);
            rt_child(to_child[0], from_child[1], batches);
        }
        close(to_child[0]);
        close(from_child[1]);
        // Opened after the fork and closed before the next: a child starts without this
        // process's database threads.
        plain_store_open();
        char line[256] = {};
        FILE* f = fdopen(from_child[0], "r");
        if (!f || !fgets(line, sizeof line, f)) {
            rt_fail(st, "the host did not start");
            break;
        }
        fclose(f);
        char code[64], map_id[64];
        unsigned port = 0;
        if (sscanf(line, "%63s %u %63s", code, &port, map_id) != 3) abort();

        // The participant: the program's session wiring, joined by code.
        rt_fresh_modules();
        net_app_register();
        net_register_hooks();
        snprintf(g3_context()->local_display_name, sizeof g3_context()->local_display_name, "%s", "Bench Participant");
        char err[128];
        if (!net_init(err, sizeof err) || !net_client_connect(code, err, sizeof err)) {
            rt_fail(st, err);
            break;
        }
        double end = now_s() + 10;
        while (!net_client_is_joined() && now_s() < end) {
            net_poll();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        s_rt_send = g_net_hooks.send_reliable;
        g_net_hooks.send_reliable = [](uint32_t conn, const uint8_t* bytes, uint32_t len) {
            if (s_rt_frame.empty()) s_rt_frame.assign(bytes, bytes + len);
            return s_rt_send(conn, bytes, len);
        };
        s_rt_frame.clear();

        // The bare participant: same configuration, connected to the child's echo.
        Bare bare;
        bare.open();
        int64_t c = transport_connect(bare.t, LOOPBACK, (uint16_t)port, ECHO_SECRET, 5);
        transport_conn_set_poll_group(bare.t, (TransportConn)c, bare.group);
        TransportConnInfo info = {};
        while (now_s() < end && !(transport_conn_info(bare.t, (TransportConn)c, &info) && info.state == TRANSPORT_STATE_CONNECTED)) {
            transport_run_callbacks(bare.t);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (!net_client_is_joined() || info.state != TRANSPORT_STATE_CONNECTED) {
            rt_fail(st, "no link to the host");
            bare.close();
            break;
        }

        // One round trip: the batch sent, and the session polled until its pending entry is gone.
        auto round_trip = [&](int n) {
            double t0 = now_s();
            const std::vector<NetMutItem>& items = s_rt_items[n % 2];
            if (!net_client_send_mutations(map_id, (uint32_t)n + 1, items.data(), (int32_t)items.size())) return -1.0;
            double stop = t0 + 5;
            while (g3_client_pending_inflight_count() > 0) {
                if (now_s() > stop) return -1.0;
                net_poll();
                std::this_thread::yield();
            }
            return (now_s() - t0) * 1e6;
        };
        // One echo: the same bytes on lane 0, and the bare instance read until they are back.
        auto echo = [&]() {
            double t0 = now_s();
            if (transport_send(bare.t, (TransportConn)c, s_rt_frame.data(), (uint32_t)s_rt_frame.size(),
                               TRANSPORT_SEND_RELIABLE, nullptr) != 0)
                return -1.0;
            double stop = t0 + 5;
            for (;;) {
                if (now_s() > stop) return -1.0;
                transport_run_callbacks(bare.t);
                TransportMessage* m[4];
                int got = transport_receive_on_poll_group(bare.t, bare.group, m, 4);
                bool back = false;
                for (int i = 0; i < got; i++) {
                    back = back || m[i]->size == s_rt_frame.size();
                    transport_message_release(m[i]);
                }
                if (back) break;
                std::this_thread::yield();
            }
            return (now_s() - t0) * 1e6;
        };
        // The baseline: the echo, then batch n committed; its time and the echo's alone.
        auto echo_commit = [&](int n, double* echo_only) {
            double t0 = now_s();
            *echo_only = echo();
            if (*echo_only < 0) return -1.0;
            plain_commit(n);
            return (now_s() - t0) * 1e6;
        };
        bool ok = true;
        double e = 0;
        for (int n = 0; n < RT_WARMUP && ok; n++) ok = round_trip(n) >= 0 && echo_commit(n, &e) >= 0;
        for (int n = RT_WARMUP; n < batches && ok; n++) {
            // Alternating which goes first.
            double a, b;
            if (n % 2) {
                a = round_trip(n);
                b = echo_commit(n, &e);
            } else {
                b = echo_commit(n, &e);
                a = round_trip(n);
            }
            ok = a >= 0 && b >= 0;
            s_rt_us.push_back(a);
            s_echo_us.push_back(e);
            s_base_us.push_back(b);
        }
        bare.close();
        net_client_disconnect();
        close(to_child[1]);
        int status = 0;
        waitpid(pid, &status, 0);
        plain_store_close();
        rt_fresh_modules();
        setup();  // the decode benchmark's registry and hooks again
        if (!ok) {
            rt_fail(st, "a round trip or an echo did not complete");
            break;
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            rt_fail(st, "the host's map does not hold the batches");
            break;
        }
    }
    plain_store_close();
    st.counters["round_trip_us"] = median_of(s_rt_us);
    st.counters["echo_us"] = median_of(s_echo_us);
    st.counters["echo_commit_us"] = median_of(s_base_us);
    st.counters["frame_bytes"] = (double)s_rt_frame.size();
}

void print_round_trip(void)
{
    double rt = median_of(s_rt_us), echo = median_of(s_echo_us), base = median_of(s_base_us);
    if (s_rt_failed) printf("252 round trip / lane-0 echo + commit: not measured (see the error above)\n");
    else if (rt > 0 && echo > 0 && base > 0) {
        printf("252 sent, applied, answered and taken / the frame echoed on lane 0 and its rows committed: %.2f "
               "(target <= 1.5; median %.1f / %.1f us over %zu pairs, frame %zu bytes; the echo alone %.1f us, "
               "round trip / echo %.2f)\n",
               rt / base, rt, base, s_rt_us.size(), s_rt_frame.size(), echo, rt / echo);
        bench_table_row("mutation round trip / lane-0 echo + SQLite commit", rt / base, 1.5);
    }
}

BENCHMARK(BM_DecodeApply)->Unit(benchmark::kMicrosecond)->MinTime(0.3)->UseRealTime();
BENCHMARK(BM_PlainWalk)->Unit(benchmark::kMicrosecond)->MinTime(0.3)->UseRealTime();
BENCHMARK(BM_RoundTripBesideRawEcho)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    setup();
    rt_make_batches();
    MedianReporter reporter;
    bench_run_for_medians(argc, argv, &reporter, true);
    const BenchRatio ratios[] = {
        {"192-item frame read and applied / plain field walk", "BM_DecodeApply", "BM_PlainWalk", "<= 2"},
    };
    bench_print_ratios(reporter, ratios, 1, "us");
    print_round_trip();
    benchmark::Shutdown();
    return 0;
}
