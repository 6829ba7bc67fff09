// notes: what the map layer asks of the sticky-note store: the note bodies, kept in their own
// files. The map view subsystem fills `NotesHooks` at start-up when it lands; an empty hook does
// nothing and holds no body (length 0). Threads: UI thread only.
#pragma once
#include <stdint.h>

struct G3Context;

struct NotesHooks {
    // Destroys the stored bodies of every note of every workspace and map in the host mirror.
    void (*destroy_all_remote_chains)(G3Context* ctx);
    // Bytes of the note's body (0 when it has none or is unknown).
    uint64_t (*body_length)(const char* note_id);
    // Copies at most `cap` bytes of the body out flat; the number of bytes copied.
    uint64_t (*body_flatten)(const char* note_id, uint8_t* out, uint64_t cap);
    // Replaces the body of the note by the bytes.
    void (*body_load_flat)(const char* note_id, const uint8_t* bytes, uint64_t len);
    // Creates an empty body file for a new note id and holds it; release drops the hold.
    void (*store_create)(const char* note_id);
    void (*store_release)(const char* note_id);
};
inline NotesHooks g_notes_hooks = {};

// Fills g_notes_hooks with the note body store (piece_chain_store, initialised at start-up).
void notes_register_hooks(void);
