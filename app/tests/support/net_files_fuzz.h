// Mutated data-file and attachment requests and answers for the rows of the session's file
// transfer, shared by the libFuzzer target and the seeded test: near-valid frames of kinds 83,
// 84, 89, 114 (as a host receives them) and 214, 216, 217 (as a participant does), naming the
// few blob ids and connections the blob steps park under, then cut and with flipped bytes.
// `Src` gives below(n) and next().
#pragma once
#include "collab/net.h"

#include <string.h>

#include <vector>

namespace net_files_fuzz {
inline void u32(std::vector<uint8_t>& f, uint32_t v)
{
    for (int i = 0; i < 4; i++) f.push_back((uint8_t)(v >> (8 * i)));
}
inline void u64(std::vector<uint8_t>& f, uint64_t v)
{
    for (int i = 0; i < 8; i++) f.push_back((uint8_t)(v >> (8 * i)));
}
inline void str(std::vector<uint8_t>& f, const char* s)
{
    f.push_back((uint8_t)strlen(s));
    f.insert(f.end(), s, s + strlen(s));
}
}  // namespace net_files_fuzz

// One frame through the dispatcher; the rows must be registered (net_files_register).
template <typename Src>
void net_files_fuzz_step(Src& in)
{
    using namespace net_files_fuzz;
    static const uint8_t kinds[] = {NET_MSG_ASSET_INGEST_REQ,      NET_MSG_ATTACHMENT_FETCH,
                                    NET_MSG_ASSET_REPLACE_REQ,     NET_MSG_ATTACHMENT_UPLOAD_REQ,
                                    NET_MSG_ATTACHMENT_UPLOAD_RESP, NET_MSG_ASSET_REPLACE_RESP,
                                    NET_MSG_ASSET_INGEST_RESP};
    static const char* const texts[] = {"", "people.csv", "0123abcd-4567-489e-8123-456789abcdef",
                                        "../../../../etc/passwd", "x\xE2\x82"};
    const uint8_t kind = kinds[in.below(7)];
    const uint32_t conn = in.below(3);
    uint8_t id[16] = {};
    id[0] = (uint8_t)in.below(3);
    std::vector<uint8_t> f;
    uint32_t corr = in.below(8) == 0 ? 0 : 1 + in.below(4);
    auto text = [&] { str(f, texts[in.below(5)]); };
    switch (kind) {
    case NET_MSG_ASSET_INGEST_REQ: {
        u32(f, corr);
        f.insert(f.end(), id, id + 16);
        text();
        u64(f, in.below(100));
        uint16_t cols = (uint16_t)(in.below(8) == 0 ? 65 : in.below(4));
        f.push_back((uint8_t)cols);
        f.push_back((uint8_t)(cols >> 8));
        for (uint16_t i = 0; i < cols; i++) {
            text();
            f.push_back((uint8_t)in.below(4));
        }
        break;
    }
    case NET_MSG_ATTACHMENT_FETCH: f.insert(f.end(), id, id + 16); break;
    case NET_MSG_ASSET_REPLACE_REQ:
        u32(f, corr);
        f.insert(f.end(), id, id + 16);
        text();
        text();
        u64(f, in.below(100));
        break;
    case NET_MSG_ATTACHMENT_UPLOAD_REQ:
        u32(f, corr);
        f.insert(f.end(), id, id + 16);
        u64(f, in.next());
        u64(f, in.next());
        for (int i = 0; i < 6; i++) text();
        break;
    default:  // the answers: correlation, status, then an id, a text or an entry
        u32(f, corr);
        f.push_back(in.below(2) == 0 ? 0 : NET_RESP_REFUSED);
        text();
        break;
    }
    if (in.below(4) == 0 && !f.empty()) f.resize(in.below((uint32_t)f.size()));
    if (in.below(4) == 0 && !f.empty()) f[in.below((uint32_t)f.size())] ^= (uint8_t)(1 + in.below(255));
    const int role = net_msg_direction(kind) == NET_MSG_DIR_TO_HOST ? NET_ROLE_HOST : NET_ROLE_CLIENT;
    (void)net_app_dispatch_message(role, role == NET_ROLE_HOST ? conn : 0, kind, f.data(), (int32_t)f.size());
}
