// Mutated blob frames for the blob receiver, shared by the libFuzzer target and the seeded
// test: near-valid BEGIN, CHUNK and END frames of a few ids from a few connections, cut, with
// flipped bytes, interleaved with claims and closed links. `Src` gives below(n) and next().
#pragma once
#include "collab/net.h"
#include "collab/qel_net_blob.h"
#include "core/arena.h"
#include "platform/os/os_sha256.h"

#include <dirent.h>
#include <string.h>

#include <string>
#include <vector>

// Files left in `dir` (names not starting with '.').
inline int net_blob_fuzz_files(const std::string& dir)
{
    int n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') n++;
        closedir(d);
    }
    return n;
}

// One operation; false when the receiver broke its contract (a blob frame not taken).
template <typename Src>
bool net_blob_fuzz_step(Src& in)
{
    const uint32_t conn = in.below(3);
    uint8_t id[16] = {};
    id[0] = (uint8_t)in.below(3);
    uint32_t op = in.below(10);
    if (op == 7) {
        net_blob_conn_closed(conn);
        return true;
    }
    if (op == 8) {
        char path[NET_BLOB_PATH_CAP];
        int cap = in.below(4) == 0 ? 8 : (int)sizeof path;
        if (blob_pending_find(conn, id, nullptr, path, cap, nullptr, nullptr)) remove(path);
        return true;
    }
    if (op == 9) {
        Arena arena = {};
        const uint8_t* bytes = nullptr;
        uint64_t size = 0;
        net_blob_pending_take_buffer(&arena, conn, id, nullptr, &bytes, &size);
        arena_free(&arena);
        return true;
    }
    std::vector<uint8_t> f;
    uint8_t kind = (uint8_t)(NET_MSG_BLOB_BEGIN + op % 3);
    f.insert(f.end(), id, id + 16);
    if (kind == NET_MSG_BLOB_BEGIN) {
        f.push_back((uint8_t)(1 + in.below(3)));
        // Small totals and, half the time, the digest of a single chunk's bytes: some blobs
        // complete and get parked.
        uint64_t total = in.below(8) == 0 ? ((uint64_t)in.next() << 32 | in.next()) : in.below(4) == 0 ? in.below(64) : in.below(4);
        for (int i = 0; i < 8; i++) f.push_back((uint8_t)(total >> (8 * i)));
        uint8_t sha[32] = {};
        if (total < 64 && in.below(2) == 0) {
            uint8_t bytes[64];
            for (uint64_t i = 0; i < total; i++) bytes[i] = (uint8_t)i;
            os_sha256(bytes, (size_t)total, sha);
        }
        f.insert(f.end(), sha, sha + 32);
    } else if (kind == NET_MSG_BLOB_CHUNK) {
        uint32_t seq = in.below(4) == 0 ? in.below(3) : 0;
        uint16_t len = (uint16_t)(in.below(8) == 0 ? in.next() : in.below(4) == 0 ? in.below(64) : in.below(4));
        for (int i = 0; i < 4; i++) f.push_back((uint8_t)(seq >> (8 * i)));
        f.push_back((uint8_t)(len & 0xFF));
        f.push_back((uint8_t)(len >> 8));
        size_t data = len > 8192 ? 8192 : len;
        for (size_t i = 0; i < data; i++) f.push_back((uint8_t)i);
    }
    // Mutations: a cut, a flipped byte.
    if (in.below(4) == 0 && !f.empty()) f.resize(in.below((uint32_t)f.size()));
    if (in.below(4) == 0 && !f.empty()) f[in.below((uint32_t)f.size())] ^= (uint8_t)(1 + in.below(255));
    NetRb rb;
    net_rb_init(&rb, f.data(), f.size());
    return net_recv_blob_frame(conn, &rb, kind);
}
