#include "mapview/notes.h"

#include "mapview/piece_chain_store.h"
#include "queries/db_map_records.h"
#include "shell/g3.h"

#include <stb/stb_ds.h>
#include <stdio.h>

// ---- Body hooks ------------------------------------------------------------------------
// Each call holds the body only for its own length: the store keeps it cached afterwards.

static void notes__destroy_all_remote_chains(G3Context* ctx)
{
    if (!ctx) return;
    for (ptrdiff_t w = 0; w < arrlen(ctx->host_workspaces); w++) {
        Workspace* ws = &ctx->host_workspaces[w];
        for (uint32_t i = 0; i < ws->notes_count && i < NOTES_PER_SURFACE_MAX; i++)
            piece_chain_store_destroy(ws->notes[i].id);
        for (ptrdiff_t m = 0; m < arrlen(ws->maps); m++) {
            Map* map = &ws->maps[m];
            for (uint32_t i = 0; i < map->notes_count && i < NOTES_PER_SURFACE_MAX; i++)
                piece_chain_store_destroy(map->notes[i].id);
        }
    }
}

static uint64_t notes__body_length(const char* note_id)
{
    PieceChain* pc = piece_chain_store_acquire(note_id);
    if (!pc) return 0;
    uint64_t len = piece_chain_len(pc);
    piece_chain_store_release(note_id);
    return len;
}

static uint64_t notes__body_flatten(const char* note_id, uint8_t* out, uint64_t cap)
{
    PieceChain* pc = piece_chain_store_acquire(note_id);
    if (!pc) return 0;
    uint32_t len = piece_chain_len(pc);
    uint32_t n = len < cap ? len : (uint32_t)cap;
    if (piece_chain_read(pc, 0, n, out) != PIECE_CHAIN_OK) n = 0;
    piece_chain_store_release(note_id);
    return n;
}

static void notes__body_load_flat(const char* note_id, const uint8_t* bytes, uint64_t len)
{
    if (len > UINT32_MAX) {
        fprintf(stderr, "notes: body of %s refused: %llu bytes\n", note_id, (unsigned long long)len);
        return;
    }
    PieceChain* pc = piece_chain_store_acquire(note_id);
    if (!pc) return;
    if (piece_chain_load_flat(pc, bytes, (uint32_t)len) != PIECE_CHAIN_OK)
        fprintf(stderr, "notes: body of %s not saved: %s\n", note_id, piece_chain_store_last_error());
    piece_chain_store_release(note_id);
}

// Create and hold; a failed create (an id that is no note id, a file that cannot be made) holds
// nothing, so the matching release must not drop a hold it never got.
static void notes__store_create(const char* note_id) { piece_chain_store_create(note_id); }

static void notes__store_release(const char* note_id)
{
    if (piece_chain_store_holds(note_id) > 0) piece_chain_store_release(note_id);
}

void notes_register_hooks(void)
{
    g_notes_hooks.destroy_all_remote_chains = notes__destroy_all_remote_chains;
    g_notes_hooks.body_length = notes__body_length;
    g_notes_hooks.body_flatten = notes__body_flatten;
    g_notes_hooks.body_load_flat = notes__body_load_flat;
    g_notes_hooks.store_create = notes__store_create;
    g_notes_hooks.store_release = notes__store_release;
}
