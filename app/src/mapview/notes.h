// notes: what the map layer asks of the sticky-note store. The map view subsystem fills
// `NotesHooks` at start-up when it lands; an empty hook does nothing. Threads: UI thread only.
#pragma once

struct G3Context;

struct NotesHooks {
    // Destroys the stored bodies of every note of every workspace and map in the host mirror.
    void (*destroy_all_remote_chains)(G3Context* ctx);
};
inline NotesHooks g_notes_hooks = {};
