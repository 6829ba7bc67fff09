// db_query_notes: the rows of table `notes`, the sticky notes of maps (grid and free layout)
// and of a workspace's node graph: write one, delete one, load a surface's notes into the
// caller's array, moving a body still kept in an old row into the note's content file.
// Owns nothing. Threads: UI thread only.
#pragma once
#include "core/app_string.h"

#include <stdint.h>

struct Db;

enum {
    NOTES_PER_SURFACE_MAX = 64,  // notes of one map (both layouts together) or one node graph
    NOTE_SURFACE_MAP_GRID = 0,
    NOTE_SURFACE_WORKSPACE = 1,
    NOTE_SURFACE_MAP_FREE = 2,
};

// One sticky note's metadata; its body lives in the note store's content file.
struct Note {
    Uuid id;
    uint8_t surface_kind;  // NOTE_SURFACE_*
    Uuid surface_id;       // the map's or the workspace's id
    Text title;
    float wx, wy, ww, wh;  // rectangle in surface coordinates
    uint32_t border_color;
    uint32_t bg_color;
    uint32_t title_text_color;
    uint32_t body_text_color;
    uint8_t title_bold;
    float title_text_size;
    float body_text_size;
    uint8_t collapsed;
    uint32_t z_rank;
};

// Writes every column of the note's row (replacing an existing one; the legacy body becomes
// empty). The id and surface id must carry their NUL at index 36 (fatal otherwise). 0 or -1.
int db_note_upsert(Db* db, const Note* note);
// 0 also when no row matched; -1 on a database error.
int db_note_delete(Db* db, const char* note_id_str);
// Appends the notes of one surface to slots[*count ..] while *count < cap; rows with a broken
// id are skipped and rows beyond the capacity dropped, each with one line. A title over 255
// bytes is cut at a character boundary. A body still stored in a row is moved into
// "<data dir>/content/<id>.bin" when no such file exists (never overwritten, never left half
// written). 0, or -1 when the select does not prepare; a step error ends the load with 0.
int db_notes_load_for_surface(Db* db, uint8_t surface_kind, const char* surface_id, Note* slots,
                              uint32_t* count, uint32_t cap);
// Start-up: removes "<data dir>/content/<id>.bin.tmp" files last changed before `started_at`
// (seconds since the epoch), left by a body move or write that was killed, and "<id>.bin" body
// files no note row names (a map copy killed before its rows were committed); one line each.
// Returns the number removed.
uint64_t db_notes_sweep_leftovers(Db* db, int64_t started_at);
