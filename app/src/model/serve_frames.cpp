/*
 * Appends each frame, behind a four-byte length, to one growing arena buffer, then walks that
 * buffer to send the frames through the host's send hook. Capture moves len only after a whole
 * record is written, so replay can treat a leftover or overrunning length as fatal. The overflow
 * flag set by capture switches replay from sending everything to sending at most one refusal.
 */
#include "model/serve_frames.h"

#include "model/registry.h"
#include "model/wire.h"
#include "platform/os/os_crash.h"

#include <string.h>

OS_FATAL_MODULE(serve_frames, "app/src/model/serve_frames.cpp")

#define CHECK(cond, msg) OS_CHECK(serve_frames_fatal, cond, msg)

static bool serve_frames__send(uint32_t conn, const uint8_t* frame, uint32_t len)
{
    // An unset hook counts as a failed send, so a replay stops there and returns false.
    return g_net_hooks.host_send_bytes && g_net_hooks.host_send_bytes(conn, frame, len);
}

bool serve_frames_capture(const uint8_t* frame, uint32_t len, void* user)
{
    CHECK(frame, "serve_frames_capture: msg NULL");
    CHECK(len > 0 && len <= (uint32_t)INT32_MAX, "serve_frames_capture: len must be positive");
    CHECK(len <= NET_MSG_BUF_MAX, "serve_frames_capture: frame exceeds NET_MSG_BUF_MAX");
    CHECK(user, "serve_frames_capture: user NULL");
    ServeFrames* sf = (ServeFrames*)user;
    CHECK(sf->arena, "serve_frames_capture: arena unset");
    // 1-2.
    if (sf->overflow) return false;
    int64_t need = (int64_t)sf->len + 4 + len;
    // A frame that does not fit is dropped whole: len and records still describe complete records,
    // and the refusal path relies on that to read the first one.
    if (need > SERVE_FRAMES_MAX) {
        sf->overflow = 1;
        return false;
    }
    // 3. The old buffer stays in the arena: doubling keeps the copies logarithmic in the size.
    if (need > sf->cap) {
        // With cap 16,384 and len 16,000, a frame of 500 bytes needs 16,504, so cap becomes
        // 32,768.
        int64_t cap = sf->cap > 0 ? sf->cap : SERVE_FRAMES_FIRST_CAP;
        while (cap < need) cap *= 2;
        if (cap > SERVE_FRAMES_MAX) cap = SERVE_FRAMES_MAX;
        uint8_t* grown = (uint8_t*)arena_alloc(sf->arena, (size_t)cap);
        // The first buffer has no old blob to copy from.
        if (sf->len > 0) memcpy(grown, sf->blob, (size_t)sf->len);
        sf->blob = grown;
        sf->cap = (int32_t)cap;
    }
    // 4.
    uint8_t* at = sf->blob + sf->len;
    at[0] = (uint8_t)len;
    at[1] = (uint8_t)(len >> 8);
    at[2] = (uint8_t)(len >> 16);
    at[3] = (uint8_t)(len >> 24);
    memcpy(at + 4, frame, len);
    sf->len = (int32_t)need;
    sf->records++;
    return true;
}

// The recording is cut: the participant would wait for an answer that never comes, so its
// begin frame goes out as a refusal and the kind's error operation runs there.
static bool serve_frames__replay_refusal(const ServeFrames* sf, uint32_t conn)
{
    // True here means that no send failed, not that a refusal went out.
    if (sf->len < 4 || sf->records == 0) return true;
    uint32_t n = (uint32_t)sf->blob[0] | (uint32_t)sf->blob[1] << 8 | (uint32_t)sf->blob[2] << 16 |
                 (uint32_t)sf->blob[3] << 24;
    const uint8_t* first = sf->blob + 4;
    // The status byte sits at index 6, so a frame of 6 bytes or fewer has none to overwrite.
    if (n <= NET_QUERY_BEGIN_STATUS_AT || n > (uint32_t)sf->len - 4 || first[0] != NET_MSG_QUERY_BEGIN) return true;
    uint8_t frame[9 + NET_QUERY_PARAMS_MAX];
    if (n > sizeof frame) return true;
    // The recording is const, so the status is changed in a copy; the bytes around it go out as
    // captured.
    memcpy(frame, first, n);
    frame[NET_QUERY_BEGIN_STATUS_AT] = NET_QUERY_STATUS_REFUSED;
    return serve_frames__send(conn, frame, n);
}

bool serve_frames_replay(const ServeFrames* sf, uint32_t conn)
{
    CHECK(sf, "serve_frames_replay: frames NULL");
    CHECK(conn != 0, "serve_frames_replay: conn 0");
    // 1.
    if (sf->overflow) return serve_frames__replay_refusal(sf, conn);
    if (!sf->blob) return true;
    CHECK(sf->len > 0, "serve_frames_replay: data set but len 0");
    // 2-3.
    int32_t pos = 0, seen = 0;
    while (pos < sf->len) {
        CHECK(sf->len - pos >= 4, "serve_frames_replay: trailing bytes in blob");
        const uint8_t* at = sf->blob + pos;
        uint32_t n = (uint32_t)at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 | (uint32_t)at[3] << 24;
        CHECK(n > 0, "serve_frames_replay: zero-length frame");
        // The check for 4 remaining bytes comes first, so this difference cannot be negative when
        // it turns unsigned.
        CHECK(n <= (uint32_t)(sf->len - pos - 4), "serve_frames_replay: frame overruns blob");
        CHECK(seen < sf->records, "serve_frames_replay: more records than were captured");
        if (!serve_frames__send(conn, at + 4, n)) return false;
        seen++;
        pos += 4 + (int32_t)n;
    }
    return true;
}
