// What a received mutation frame costs: a full 192-item frame (about 60 KiB) read by the
// dispatcher and applied item by item, beside a plain walk over the same fields with no caps or
// checks; and a participant's batch sent, applied and answered by the host and taken back by
// the participant over an in-process link, beside an echo of the same frame's bytes there and
// back. The session layer is stood in for by that in-process link, so the second ratio measures
// this layer's work against copying the frame, not against a network round trip.
#include "collab/net.h"
#include "collab/net_mutation.h"
#include "collab/net_mutation_testing.h"
#include "collab/net_testing.h"
#include "maps/maps.h"
#include "maps/maps_mutations.h"
#include "shell/g3.h"

#include "bench_medians.h"

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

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

// The link: a participant's frame lands in `to_host`, the host's answers in `to_client`.
std::vector<uint8_t> s_to_host, s_to_client;
bool link_send(uint32_t conn, const uint8_t* bytes, uint32_t len)
{
    std::vector<uint8_t>& dst = conn == 9 ? s_to_host : s_to_client;
    dst.assign(bytes, bytes + len);
    return true;
}
int s_role = NET_ROLE_CLIENT;

void setup(void)
{
    net_entity_registry_testing_reset();
    net_entity_register_kind(KIND, &kBenchOps);
    net_testing_reset();
    g_net_hooks = {};
    g_net_hooks.role = [] { return s_role; };
    g_net_hooks.host_connection = [] { return 9u; };
    g_net_hooks.send_reliable = link_send;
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

void BM_RoundTrip(benchmark::State& st)
{
    for (auto _ : st) {
        net_mutation_testing_reset();
        s_role = NET_ROLE_CLIENT;
        if (!net_client_send_mutations("00000000-0000-4000-8000-00000000aaaa", 0, s_items, ITEMS)) abort();
        s_role = NET_ROLE_HOST;
        if (net_app_dispatch_message(NET_ROLE_HOST, 4, s_to_host[0], s_to_host.data() + 1, (int32_t)s_to_host.size() - 1))
            abort();
        s_role = NET_ROLE_CLIENT;
        if (net_app_dispatch_message(NET_ROLE_CLIENT, 0, s_to_client[0], s_to_client.data() + 1,
                                     (int32_t)s_to_client.size() - 1))
            abort();
    }
}

void BM_RawEcho(benchmark::State& st)
{
    for (auto _ : st) {
        (void)link_send(9, s_frame, s_frame_len);
        (void)link_send(4, s_to_host.data(), (uint32_t)s_to_host.size());
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_DecodeApply)->Unit(benchmark::kMicrosecond)->MinTime(0.3)->UseRealTime();
BENCHMARK(BM_PlainWalk)->Unit(benchmark::kMicrosecond)->MinTime(0.3)->UseRealTime();
BENCHMARK(BM_RoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(0.3)->UseRealTime();
BENCHMARK(BM_RawEcho)->Unit(benchmark::kMicrosecond)->MinTime(0.3)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    setup();
    MedianReporter reporter;
    bench_run_for_medians(argc, argv, &reporter, true);
    const BenchRatio ratios[] = {
        {"192-item frame read and applied / plain field walk", "BM_DecodeApply", "BM_PlainWalk", "<= 2"},
        {"252 sent, applied, answered and taken / the frame echoed", "BM_RoundTrip", "BM_RawEcho", "<= 1.5"},
    };
    bench_print_ratios(reporter, ratios, 2, "us");
    benchmark::Shutdown();
    return 0;
}
