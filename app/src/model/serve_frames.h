// serve_frames: a recording of the frames a background job would send to one participant. A
// worker thread must not send on the network, so the job's query stream captures its frames
// into the job's arena; the UI thread replays them to the connection in one run when the job
// completes, the same bytes a direct answer sends.
// Threads: capture on the job's thread, replay on the UI thread, never both at once (the job
// hands the recording over when it completes).
#pragma once
#include "core/arena.h"

#include <stdint.h>

enum {
    SERVE_FRAMES_FIRST_CAP = 16384,        // bytes of the first buffer
    SERVE_FRAMES_MAX = 16 * 1024 * 1024,   // bytes of a recording, length fields included
};

// One recording, zero but for the arena: records of a u32 little-endian frame length and the
// frame (kind byte first), in the order produced. Buffers live in the arena and go with it.
struct ServeFrames {
    Arena* arena;
    uint8_t* blob;
    int32_t len;
    int32_t cap;
    int32_t records;
    uint8_t overflow;  // once set, nothing more is captured
};

// The query stream's sink (NetQuerySinkFn) with the recording as user data. False once the
// recording would pass SERVE_FRAMES_MAX: the stream then stops. A null frame or recording, a
// length outside 1..65,536 or a recording without an arena is fatal.
bool serve_frames_capture(const uint8_t* frame, uint32_t len, void* frames);
// Sends the recorded frames to `conn` in order through the host's lane-0 send; stops at the
// first failed send. A recording that overflowed sends only its first frame, when that is a
// query's begin frame, turned into a refusal (status 8): the participant learns that no answer
// comes. Nothing for an empty recording. False when a send failed (the participant has left,
// or its link failed): what follows the answer is not for it either. A null recording or
// connection 0 is fatal.
bool serve_frames_replay(const ServeFrames* frames, uint32_t conn);
