// notes (map view): the note bodies, kept by the note store in their own files. The map view is not
// built yet: the calls go through `g_notes_hooks`, filled at start-up when it lands; an empty hook
// holds no body (length 0) and does nothing.
// Threads: UI thread only.
#pragma once
#include <stdint.h>

struct NotesHooks {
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
