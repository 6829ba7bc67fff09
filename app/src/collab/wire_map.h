// wire_map (collaboration): the map-copy request a participant sends and the note records a host
// broadcasts when a map is copied. The collaboration subsystem is not built yet: the calls go
// through `g_wire_map_hooks`, filled at start-up when it lands; an empty hook sends nothing.
// Threads: UI thread only.
#pragma once
#include "queries/db_query_notes.h"

#include <stdint.h>

struct WireMapHooks {
    // Participant: asks the host to copy a map (message kind 128) and parks the pending request;
    // false when it could not be sent.
    bool (*client_send_map_copy)(const char* workspace_id, const char* source_map_id, const char* new_name);
    // Host: one note-add record to every joined participant but `leave_out`.
    void (*host_broadcast_note_add)(uint32_t leave_out, const Note* note);
    // Host: a note's whole body to every joined participant but `leave_out`.
    void (*host_broadcast_note_body)(uint32_t leave_out, uint8_t surface_kind, const char* surface_id,
                                     const char* note_id, const uint8_t* bytes, uint64_t len);
};
inline WireMapHooks g_wire_map_hooks = {};
