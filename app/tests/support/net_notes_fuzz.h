// Mutated note messages for the note rows, shared by the libFuzzer target and the seeded test:
// near-valid frames of kinds 169, 171-174, 229 and 237-239, each as the role that receives it
// (174 as both), naming the few notes of `net_notes_fuzz_setup`, unknown ones and paths, with
// offsets, totals and edit ranges around the bodies' ends, then cut and with flipped bytes.
// `Src` gives below(n) and next().
#pragma once
#include "collab/net.h"
#include "mapview/notes.h"
#include "shell/g3.h"
#include "support/net_files_fuzz.h"

#include <dirent.h>
#include <stb/stb_ds.h>
#include <string.h>

#include <string>
#include <vector>

namespace net_notes_fuzz {
inline const char* const k_surfaces[] = {"5eed0000-0000-4000-8000-000000000001", "5eed0000-0000-4000-8000-000000000002",
                                         "../../../../tmp", ""};
inline const char* const k_notes[] = {"5eed0000-0000-4000-8000-000000000011", "5eed0000-0000-4000-8000-000000000012",
                                      "5eed0000-0000-4000-8000-000000000099", "../../../../tmp/note",
                                      "00000000-0000-0000-0000-000000000000"};
inline int role = NET_ROLE_NONE;  // the role the rows see
}  // namespace net_notes_fuzz

// A local workspace and a mirrored one, each with one note on its node graph, their bodies
// made in the note store (initialised by the caller). The rows must be registered
// (notes_sync_register_rows). It puts its own role hook in g_net_hooks.
inline void net_notes_fuzz_setup(G3Context* ctx)
{
    using namespace net_notes_fuzz;
    g_net_hooks.role = [] { return net_notes_fuzz::role; };
    for (int mirror = 0; mirror < 2; mirror++) {
        Workspace w = {};
        uuid_set(w.id, k_surfaces[mirror]);
        arrput(mirror ? ctx->host_workspaces : ctx->workspaces, w);
        NoteSurfaceRef s;
        if (note_resolve_surface(ctx, NOTE_SURFACE_WORKSPACE, k_surfaces[mirror], mirror != 0, &s))
            (void)note_add(&s, k_notes[mirror], 0, 0, 10, 10);
    }
}

// Ends every transfer the steps left open; then the files in the note store's content folder
// that are not a body (a temporary file left behind is a finding).
inline int net_notes_fuzz_stray(const std::string& content_dir)
{
    for (uint32_t conn = 0; conn < 3; conn++) note_body_rx_clear(conn);
    int n = 0;
    // The participant's copies of the host's bodies sit in a folder of their own.
    for (const std::string& dir : {content_dir, content_dir + "/session"}) {
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d)) {
                size_t len = strlen(e->d_name);
                if (dir == content_dir && strcmp(e->d_name, "session") == 0) continue;
                if (e->d_name[0] != '.' && (len < 4 || strcmp(e->d_name + len - 4, ".bin") != 0)) n++;
            }
            closedir(d);
        }
    }
    return n;
}

// One frame through the dispatcher.
template <typename Src>
void net_notes_fuzz_step(Src& in)
{
    using namespace net_files_fuzz;
    using namespace net_notes_fuzz;
    static const uint8_t kinds[] = {NET_MSG_NOTE_ADD_BULK, NET_MSG_NOTE_BODY_BULK, NET_MSG_NOTE_BODY_OPS_REQ,
                                    NET_MSG_NOTE_BODY_OPS,  NET_MSG_NOTE_BODY_CHUNK, NET_MSG_NOTE_ADD,
                                    NET_MSG_NOTE_BODY_REQ,  NET_MSG_NOTE_BODY,       NET_MSG_NOTE_BODY_RESP};
    const uint8_t kind = kinds[in.below(9)];
    std::vector<uint8_t> f;
    auto small = [&] { return in.below(8) == 0 ? in.next() : in.below(12); };
    auto head = [&] {
        f.push_back((uint8_t)in.below(4));
        str(f, k_surfaces[in.below(4)]);
        str(f, k_notes[in.below(5)]);
    };
    auto bytes = [&](uint32_t n) {
        u32(f, n);
        for (uint32_t i = 0; i < n && i < 70000; i++) f.push_back((uint8_t)('a' + i % 26));
    };
    auto record = [&] {
        head();
        for (int i = 0; i < 4; i++) u32(f, in.below(6) == 0 ? 0x7FC00000u : 0x41200000u);  // NaN or 10
        for (int i = 0; i < 4; i++) u32(f, in.next());
        f.push_back((uint8_t)in.below(3));
        u32(f, 0x41400000u);
        u32(f, in.below(6) == 0 ? 0xBF800000u : 0x41400000u);  // -1 or 12
        f.push_back((uint8_t)in.below(3));
        u32(f, in.next());
        str(f, "t");
    };
    auto body = [&] {
        head();
        bytes(in.below(8) == 0 ? 16385 : small() % 40);
    };
    auto count = [&](uint32_t usual) {
        uint16_t n = (uint16_t)(in.below(8) == 0 ? 151 : in.below(usual));
        f.push_back((uint8_t)n);
        f.push_back((uint8_t)(n >> 8));
        return n > 3 ? 3 : n;  // the rest is left for the reader to miss
    };
    switch (kind) {
    case NET_MSG_NOTE_ADD_BULK:
        for (uint16_t i = 0, n = count(4); i < n; i++) record();
        break;
    case NET_MSG_NOTE_ADD: record(); break;
    case NET_MSG_NOTE_BODY_BULK:
        for (uint16_t i = 0, n = count(4); i < n; i++) body();
        break;
    case NET_MSG_NOTE_BODY_OPS_REQ:
    case NET_MSG_NOTE_BODY_OPS:
        head();
        for (uint16_t i = 0, n = count(5); i < n; i++) {
            u32(f, small());
            u32(f, small());
            bytes(in.below(8) == 0 ? 16385 : small() % 8);
        }
        break;
    case NET_MSG_NOTE_BODY_CHUNK: {
        head();
        uint64_t total = in.below(8) == 0 ? NOTE_BODY_MAX_BYTES + 1 : small() % 64;
        u64(f, in.below(3) == 0 ? small() % 64 : 0);
        u64(f, total);
        bytes(in.below(8) == 0 ? NOTE_BODY_CHUNK_BYTES + 1 : small() % 64);
        break;
    }
    case NET_MSG_NOTE_BODY_REQ:
        u32(f, in.below(6) == 0 ? 0 : 1 + in.below(3));
        body();
        break;
    case NET_MSG_NOTE_BODY:
        body();
        break;
    default:  // 239
        u32(f, in.below(6) == 0 ? 0 : 1 + in.below(3));
        f.push_back(in.below(2) == 0 ? 0 : 8);
        body();
        break;
    }
    if (in.below(4) == 0 && !f.empty()) f.resize(in.below((uint32_t)f.size()));
    if (in.below(4) == 0 && !f.empty()) f[in.below((uint32_t)f.size())] ^= (uint8_t)(1 + in.below(255));
    int role = net_msg_direction(kind) == NET_MSG_DIR_TO_HOST ? NET_ROLE_HOST : NET_ROLE_CLIENT;
    if (kind == NET_MSG_NOTE_BODY_CHUNK && in.below(2) == 0) role = NET_ROLE_HOST;
    net_notes_fuzz::role = role;
    (void)net_app_dispatch_message(role, role == NET_ROLE_HOST ? 1 + in.below(2) : 0, kind, f.data(), (int32_t)f.size());
}
