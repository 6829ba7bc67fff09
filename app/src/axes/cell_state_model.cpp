/*
 * Keeps the states set by hand on cells, in one store for the user's own workspace and one for the
 * host's. Each store maps a key mixed from the row and column hashes to a bucket of cells, and
 * each cell holds an array of state ids. Functions that change a store take it as an argument,
 * while the readers get_manual_state_ids and has_manual_state pick it through
 * manual_state_active_store. Changes update the store's counts and its revision and also call
 * cell_revision_bump. A cell is dropped with its last id, and a bucket with its last cell.
 */
#include "axes/cell_state_model.h"

#include "axes/cells.h"
#include "model/wire.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"

#include <stb/stb_ds.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(cell_state_model, "app/src/axes/cell_state_model.cpp")

#define CHECK(cond, msg) OS_CHECK(cell_state_model_fatal, cond, msg)

static struct {
    // Zeroed at start, which is a valid empty store: stb_ds treats a null map or array as empty.
    ManualStateStore own;
    ManualStateStore remote;
} s_cell_state_model;

static bool cell_state_model__id_ok(const char* id)
{
    return id && id[0] && !uuid_is_none(id);
}

// Two ids are one when both are the same valid id.
static bool cell_state_model__id_equal(const char* a, const char* b)
{
    // Byte comparison, so letter case counts. Text that is not a valid id equals nothing, not even
    // itself.
    return uuid_is_valid(a) && strncmp(a, b, UUID_TEXT_SIZE) == 0;
}

uint64_t manual_state_key(uint64_t row_hash, uint64_t col_hash)
{
    // The multiplication wraps and keeps swapped hashes apart; a plain XOR would give (a, b) and
    // (b, a) one key. Row 5 and column 1 give 0x9E3779B97F4A7C10. Different cells may still share
    // a key, so callers compare both hashes.
    return row_hash ^ (col_hash * 0x9E3779B97F4A7C15ull);
}

ManualStateStore* manual_state_store_own(void) { return &s_cell_state_model.own; }
ManualStateStore* manual_state_store_remote(void) { return &s_cell_state_model.remote; }

ManualStateStore* manual_state_active_store(void)
{
    const G3Context* ctx = g3_context();
    // A participant looking at their own workspace still reads the own store.
    bool joined = net_role() == NET_ROLE_CLIENT && ctx->viewing_host_workspace;
    return joined ? &s_cell_state_model.remote : &s_cell_state_model.own;
}

static ManualStateCell* cell_state_model__find(ManualStateStore* s, uint64_t row_hash, uint64_t col_hash)
{
    uint64_t key = manual_state_key(row_hash, col_hash);
    // An stb_ds lookup may assign the map pointer, so even this search needs a store that is not
    // const.
    ManualStateBucket* b = hmgetp_null(s->map, key);
    if (!b) return nullptr;
    for (ptrdiff_t i = 0; i < arrlen(b->value); i++)
        if (b->value[i].row_hash == row_hash && b->value[i].col_hash == col_hash) return &b->value[i];
    return nullptr;
}

bool manual_state_add_to(ManualStateStore* store, uint64_t row_hash, uint64_t col_hash, const char* state_id)
{
    CHECK(store, "manual_state_add_to: store NULL");
    CHECK(row_hash != 0, "manual_state_add_to: row_hash is 0");
    CHECK(col_hash != 0, "manual_state_add_to: col_hash is 0");
    CHECK(cell_state_model__id_ok(state_id), "manual_state_add_to: state_id is NULL");
    ManualStateCell* c = cell_state_model__find(store, row_hash, col_hash);
    if (!c) {
        uint64_t key = manual_state_key(row_hash, col_hash);
        ManualStateBucket* b = hmgetp_null(store->map, key);
        if (!b) {
            hmput(store->map, key, nullptr);
            // Looked up again because the insert may have moved the map. The new bucket is a null
            // array, which arrput allocates.
            b = hmgetp_null(store->map, key);
        }
        ManualStateCell fresh = {row_hash, col_hash, nullptr};
        arrput(b->value, fresh);
        c = &arrlast(b->value);
        store->cell_count++;
    }
    // A duplicate returns false with counts and revision unchanged. A cell created just above has
    // no ids yet, so this return cannot leave an empty one behind.
    for (ptrdiff_t i = 0; i < arrlen(c->state_ids); i++)
        if (cell_state_model__id_equal(c->state_ids[i], state_id)) return false;
    char* slot = *arraddnptr(c->state_ids, 1);
    snprintf(slot, UUID_TEXT_SIZE, "%.36s", state_id);
    store->id_count++;
    store->revision++;
    cell_revision_bump();
    return true;
}

// Deletes the cell at position i of its bucket (and the bucket when it empties).
static void cell_state_model__drop_cell(ManualStateStore* s, ManualStateBucket* b, ptrdiff_t i)
{
    // Copied first: b points into the map, and its entry goes with hmdel. The caller has already
    // taken the cell's ids off id_count, so only cell_count changes here.
    uint64_t key = b->key;
    arrfree(b->value[i].state_ids);
    arrdel(b->value, i);
    s->cell_count--;
    if (arrlen(b->value) == 0) {
        // hmdel does not free what the value points to, so the bucket's array is freed before it.
        arrfree(b->value);
        (void)hmdel(s->map, key);
    }
}

bool manual_state_remove_from(ManualStateStore* store, uint64_t row_hash, uint64_t col_hash, const char* state_id)
{
    CHECK(store, "manual_state_remove_from: store NULL");
    CHECK(row_hash != 0, "manual_state_remove_from: row_hash is 0");
    CHECK(col_hash != 0, "manual_state_remove_from: col_hash is 0");
    CHECK(cell_state_model__id_ok(state_id), "manual_state_remove_from: state_id is NULL");
    uint64_t key = manual_state_key(row_hash, col_hash);
    ManualStateBucket* b = hmgetp_null(store->map, key);
    if (!b) return false;
    for (ptrdiff_t i = 0; i < arrlen(b->value); i++) {
        ManualStateCell* c = &b->value[i];
        if (c->row_hash != row_hash || c->col_hash != col_hash) continue;
        for (ptrdiff_t k = 0; k < arrlen(c->state_ids); k++) {
            if (!cell_state_model__id_equal(c->state_ids[k], state_id)) continue;
            arrdel(c->state_ids, k);
            store->id_count--;
            // After this call c and b may no longer be valid, so the code below uses only the
            // store.
            if (arrlen(c->state_ids) == 0) cell_state_model__drop_cell(store, b, i);
            store->revision++;
            cell_revision_bump();
            return true;
        }
        // A cell stands only once in its bucket, so there is no need to look further.
        return false;
    }
    return false;
}

void manual_state_prune_state(ManualStateStore* store, const char* state_id)
{
    CHECK(store, "manual_state_prune_state: store NULL");
    CHECK(state_id, "manual_state_prune_state: state_id NULL");
    // From the last bucket to the first: a delete moves the last entry into the hole.
    for (ptrdiff_t bi = hmlen(store->map) - 1; bi >= 0; bi--) {
        ManualStateBucket* b = &store->map[bi];
        // Cells and ids are also walked backwards, because arrdel shifts the later ones down into
        // places already visited.
        for (ptrdiff_t i = arrlen(b->value) - 1; i >= 0; i--) {
            ManualStateCell* c = &b->value[i];
            for (ptrdiff_t k = arrlen(c->state_ids) - 1; k >= 0; k--) {
                if (!cell_state_model__id_equal(c->state_ids[k], state_id)) continue;
                arrdel(c->state_ids, k);
                store->id_count--;
            }
            if (arrlen(c->state_ids) == 0) {
                // Read before the drop, which removes the bucket along with its last cell; b must
                // not be used after that.
                bool last = arrlen(b->value) == 1;
                cell_state_model__drop_cell(store, b, i);
                if (last) break;
            }
        }
    }
    // The revision rises even when no cell held the state.
    store->revision++;
    cell_revision_bump();
}

void manual_state_store_clear(ManualStateStore* store)
{
    CHECK(store, "manual_state_store_clear: store NULL");
    for (ptrdiff_t bi = 0; bi < hmlen(store->map); bi++) {
        // Freed from the inside out, since hmfree releases only the map itself. It also resets the
        // pointer to null, so the store can be filled again.
        for (ptrdiff_t i = 0; i < arrlen(store->map[bi].value); i++) arrfree(store->map[bi].value[i].state_ids);
        arrfree(store->map[bi].value);
    }
    hmfree(store->map);
    store->cell_count = 0;
    store->id_count = 0;
    // The revision goes on counting instead of returning to 0, so a reader that kept an older
    // number sees a change.
    store->revision++;
    cell_revision_bump();
}

const Uuid* get_manual_state_ids(uint64_t row_hash, uint64_t col_hash, int32_t* out_count)
{
    CHECK(row_hash != 0 && col_hash != 0, "get_manual_state_ids: hash is 0");
    CHECK(out_count, "get_manual_state_ids: out_count NULL");
    *out_count = 0;
    ManualStateStore* s = manual_state_active_store();
    if (s->cell_count == 0) return nullptr;
    ManualStateCell* c = cell_state_model__find(s, row_hash, col_hash);
    if (!c) return nullptr;
    *out_count = (int32_t)arrlen(c->state_ids);
    // Points into the store: the caller must not free it, nor keep it across a change to the
    // store.
    return c->state_ids;
}

bool has_manual_state(uint64_t row_hash, uint64_t col_hash, const char* state_id)
{
    CHECK(row_hash != 0 && col_hash != 0, "has_manual_state: hash is 0");
    CHECK(cell_state_model__id_ok(state_id), "has_manual_state: state_id is NULL");
    int32_t n = 0;
    const Uuid* ids = get_manual_state_ids(row_hash, col_hash, &n);
    for (int32_t i = 0; i < n; i++)
        if (cell_state_model__id_equal(ids[i], state_id)) return true;
    return false;
}

void manual_state_entity_id(char out[MANUAL_STATE_ENTITY_ID_CAP], uint64_t row_hash, uint64_t col_hash,
                            const char* state_id)
{
    CHECK(out, "manual_state_entity_id: out NULL");
    CHECK(state_id, "manual_state_entity_id: state_id NULL");
    // The standard FNV-1a 64 offset basis (not the one of the instance lock).
    uint64_t h = 14695981039346656037ull;
    auto step = [&h](uint8_t byte) {
        h ^= byte;
        h *= 1099511628211ull;
    };
    // Shifting out the low byte first gives the same id on machines of either byte order. A full
    // state id makes 8 + 8 + 36 = 52 hashed bytes.
    for (int i = 0; i < 8; i++) step((uint8_t)(row_hash >> (8 * i)));
    for (int i = 0; i < 8; i++) step((uint8_t)(col_hash >> (8 * i)));
    for (size_t i = 0; i < 36 && state_id[i]; i++) step((uint8_t)state_id[i]);
    // Padded with zeros to 16 hex digits: a hash of 0x2a becomes 000000000000002a. The cells
    // cannot be read back from this id.
    snprintf(out, MANUAL_STATE_ENTITY_ID_CAP, "%016llx", (unsigned long long)h);
}
