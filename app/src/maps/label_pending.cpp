/*
 * Holds staged label edits in one static, fixed-size store with no allocation, one block of lists
 * per wire axis. The staging functions validate their arguments, let label_pending__switch point
 * the store at the map, then append to or amend a list. The readers work by count and index, so a
 * caller takes the count of an axis first and then asks for entries below it. The texts they
 * return point into the store and hold their content just until the next staging, move, removal or
 * clear.
 */
#include "maps/label_pending.h"

#include "model/ports_collab.h"
#include "maps/maps.h"
#include "platform/os/os_crash.h"

#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(label_pending, "app/src/maps/label_pending.cpp")

#define CHECK(cond, msg) OS_CHECK(label_pending_fatal, cond, msg)

namespace {

// The id and number are worked out from the value once, when the insert is staged. The id is the
// handle by which map_label_move_pending_insert_by_hash finds the entry, while removal and rename
// find it by its text.
struct LabelPendingInsert {
    char value[LABEL_PENDING_VALUE_CAP];
    uint64_t id;
    int32_t number;
};
// old_value stays the name the chain of renames began with; a later rename of the same label
// changes just new_value.
struct LabelPendingRename {
    char old_value[LABEL_PENDING_VALUE_CAP];
    char new_value[LABEL_PENDING_VALUE_CAP];
};
// Entries at or beyond a count are leftovers and must not be read. The order of the inserts
// matters, since they can be moved, so removal closes the gap instead of swapping in the last
// entry.
struct LabelPendingAxis {
    LabelPendingInsert inserts[LABEL_PENDING_PER_KIND_MAX];
    int32_t insert_count;
    LabelPendingRename renames[LABEL_PENDING_PER_KIND_MAX];
    int32_t rename_count;
    char deletes[LABEL_PENDING_PER_KIND_MAX][LABEL_PENDING_VALUE_CAP];
    int32_t delete_count;
};

}  // namespace

// Static storage starts zeroed, which is the same state map_label_pending_clear leaves: an empty
// map id and all counts 0.
static struct {
    char map_id[LABEL_PENDING_MAP_ID_CAP];
    LabelPendingAxis axes[2];
} s_label_pending;

// dst must be a full LABEL_PENDING_VALUE_CAP buffer. A longer text is cut to 255 bytes and still
// ends in a NUL.
static void label_pending__copy(char* dst, const char* src)
{
    snprintf(dst, LABEL_PENDING_VALUE_CAP, "%s", src);
}

// The check comes before the array access, as the wire axis is used directly as the index. The
// caller passes the message so that a failure names the public function that was called.
static LabelPendingAxis* label_pending__axis(int32_t wire_axis, const char* fatal_msg)
{
    CHECK(wire_axis == LABEL_WIRE_ROWS || wire_axis == LABEL_WIRE_COLS, fatal_msg);
    return &s_label_pending.axes[wire_axis];
}

static void label_pending__switch(const char* map_id)
{
    // The id is cut to the stored size before the comparison. Comparing the uncut text would make
    // an id over 63 characters differ from its own stored copy, and each staging call would then
    // empty the store.
    char cut[LABEL_PENDING_MAP_ID_CAP];
    snprintf(cut, sizeof cut, "%s", map_id);
    if (strcmp(s_label_pending.map_id, cut) == 0) return;
    // Clearing also blanks the map id, so the new id has to be written after it.
    map_label_pending_clear();
    memcpy(s_label_pending.map_id, cut, sizeof cut);
}

// ---- Axis conversion ---------------------------------------------------------------------

int32_t map_label_axis_to_wire(int32_t axis)
{
    CHECK(axis == 1 || axis == 2, "map_label_axis_to_wire: invalid axis");
    return axis - 1;
}

int32_t map_label_axis_from_wire(int32_t wire_axis)
{
    CHECK(wire_axis == 0 || wire_axis == 1, "map_label_axis_from_wire: invalid wire axis");
    return wire_axis + 1;
}

// ---- Entity id ---------------------------------------------------------------------------

uint64_t label_row_hash_from_value(const char* value)
{
    CHECK(value, "label_row_entity_id_from_value: value NULL");
    // Setting bit 63 means the hash is never 0. strnlen bounds the read at 256 bytes even when no
    // NUL comes earlier.
    return fnv1a64_bytes(FNV1A64_BASIS, value, strnlen(value, 256)) | (1ull << 63);
}

void label_row_entity_id_from_value(char* out, const char* value)
{
    CHECK(out, "label_row_entity_id_from_value: out NULL");
    CHECK(value, "label_row_entity_id_from_value: value NULL");
    // Sixteen lower-case hex digits, written directly: a save formats one per label edit.
    static const char HEX[] = "0123456789abcdef";
    uint64_t v = label_row_hash_from_value(value);
    // Fills from the last digit backwards, taking the low four bits each time: a hash ending in
    // ...2f puts 'f' in out[15] and '2' in out[14]. Leading zeros are thus kept and the length is
    // fixed at 16.
    for (int i = 15; i >= 0; i--, v >>= 4) out[i] = HEX[v & 15];
    out[16] = 0;
}

// "Row 12" gives 12, while "Row", "Row " and "Row 1x" give 0. A label that really ends in " 0"
// also gives 0, so the result cannot tell it from a label without a number.
int32_t label_pending_number_from_value(const char* value)
{
    const char* sp = strrchr(value, ' ');
    if (!sp || !sp[1]) return 0;
    int64_t n = 0;
    for (const char* p = sp + 1; *p; p++) {
        if (*p < '0' || *p > '9') return 0;
        n = n * 10 + (*p - '0');
        // Testing the limit after each digit keeps n small enough that the next multiplication
        // cannot overflow, however many digits follow.
        if (n > LABEL_PENDING_NUMBER_MAX) return 0;
    }
    return (int32_t)n;
}

// ---- Staging -----------------------------------------------------------------------------

bool map_label_stage_pending_insert(int32_t wire_axis, const char* map_id, const char* value)
{
    LabelPendingAxis* a = label_pending__axis(wire_axis, "map_label_stage_pending_insert: bad axis");
    CHECK(map_id, "map_label_stage_pending_insert: map_id NULL");
    CHECK(value, "map_label_stage_pending_insert: value NULL");
    // The axis pointer taken above stays valid across the switch, because clearing resets the
    // store in place. A switch to another map leaves the lists empty, so the full-list refusal
    // below concerns just edits of the same map.
    label_pending__switch(map_id);
    if (a->insert_count >= LABEL_PENDING_PER_KIND_MAX) return false;
    LabelPendingInsert* e = &a->inserts[a->insert_count++];
    label_pending__copy(e->value, value);
    e->id = label_row_hash_from_value(value);
    e->number = label_pending_number_from_value(value);
    return true;
}

bool map_label_stage_pending_rename(int32_t wire_axis, const char* map_id, const char* old_value,
                                    const char* new_value)
{
    LabelPendingAxis* a = label_pending__axis(wire_axis, "map_label_stage_pending_rename: bad axis");
    CHECK(map_id, "map_label_stage_pending_rename: map_id NULL");
    CHECK(old_value, "map_label_stage_pending_rename: old_value NULL");
    CHECK(new_value, "map_label_stage_pending_rename: new_value NULL");
    label_pending__switch(map_id);
    // A label that exists only as a staged insert is renamed in place: nothing of it is saved yet.
    for (int32_t i = 0; i < a->insert_count; i++) {
        if (strcmp(a->inserts[i].value, old_value) == 0) {
            label_pending__copy(a->inserts[i].value, new_value);
            return true;
        }
    }
    // The search compares new_value, the name the label is shown under now. With A->B staged,
    // renaming B to C finds that entry; appending B->C instead would name a label that was never
    // saved.
    for (int32_t i = 0; i < a->rename_count; i++) {
        if (strcmp(a->renames[i].new_value, old_value) == 0) {
            label_pending__copy(a->renames[i].new_value, new_value);
            return true;
        }
    }
    if (a->rename_count >= LABEL_PENDING_PER_KIND_MAX) return false;
    LabelPendingRename* r = &a->renames[a->rename_count++];
    label_pending__copy(r->old_value, old_value);
    label_pending__copy(r->new_value, new_value);
    return true;
}

// A delete is just appended: staged inserts and renames of the same value are left alone, and
// staging the same value twice makes two entries.
bool map_label_stage_pending_delete(int32_t wire_axis, const char* map_id, const char* value)
{
    LabelPendingAxis* a = label_pending__axis(wire_axis, "map_label_stage_pending_delete: bad axis");
    CHECK(map_id, "map_label_stage_pending_delete: map_id NULL");
    CHECK(value, "map_label_stage_pending_delete: value NULL");
    label_pending__switch(map_id);
    if (a->delete_count >= LABEL_PENDING_PER_KIND_MAX) return false;
    label_pending__copy(a->deletes[a->delete_count++], value);
    return true;
}

bool map_label_move_pending_insert_by_hash(int32_t wire_axis, uint64_t from_id, uint64_t to_id)
{
    LabelPendingAxis* a = label_pending__axis(wire_axis, "map_label_move_pending_insert_by_hash: bad axis");
    int32_t from = -1, to = -1;
    // Both positions are found in one pass without an early exit, so among entries sharing an id
    // the last one counts.
    for (int32_t i = 0; i < a->insert_count; i++) {
        if (a->inserts[i].id == from_id) from = i;
        if (a->inserts[i].id == to_id) to = i;
    }
    if (from < 0 || to < 0 || from == to) return false;
    LabelPendingInsert moved = a->inserts[from];
    // The moved entry is held in a copy while its neighbours shift by one. In A B C D, moving A to
    // C's place gives B C A D, and moving D to B's place gives A D B C.
    if (from < to)
        memmove(&a->inserts[from], &a->inserts[from + 1], (size_t)(to - from) * sizeof moved);
    else
        memmove(&a->inserts[to + 1], &a->inserts[to], (size_t)(from - to) * sizeof moved);
    a->inserts[to] = moved;
    return true;
}

void map_label_pending_remove_insert(int32_t wire_axis, const char* value)
{
    LabelPendingAxis* a = label_pending__axis(wire_axis, "map_label_pending_remove_insert: bad axis");
    CHECK(value, "map_label_pending_remove_insert: value NULL");
    for (int32_t i = 0; i < a->insert_count; i++) {
        if (strcmp(a->inserts[i].value, value) != 0) continue;
        memmove(&a->inserts[i], &a->inserts[i + 1], (size_t)(a->insert_count - i - 1) * sizeof a->inserts[0]);
        a->insert_count--;
        return;
    }
}

void map_label_pending_clear(void)
{
    s_label_pending.map_id[0] = '\0';
    for (LabelPendingAxis& a : s_label_pending.axes) a.insert_count = a.rename_count = a.delete_count = 0;
}

// ---- Readers -----------------------------------------------------------------------------

int32_t map_label_pending_active_for(const char* map_id)
{
    // An empty stored id means that no map owns the store, so even an empty map_id gets 0.
    if (!map_id || !s_label_pending.map_id[0] || strcmp(s_label_pending.map_id, map_id) != 0) return 0;
    int32_t total = 0;
    for (const LabelPendingAxis& a : s_label_pending.axes) total += a.insert_count + a.rename_count + a.delete_count;
    CHECK(total >= 0, "map_label_pending_active_for: negative total");
    return total;
}

const char* map_label_pending_map_id(void) { return s_label_pending.map_id; }

int32_t map_label_pending_insert_count(int32_t wire_axis)
{
    LabelPendingAxis* a = label_pending__axis(wire_axis, "map_label_pending_insert_count: bad axis");
    CHECK(a->insert_count >= 0 && a->insert_count <= LABEL_PENDING_PER_KIND_MAX, "insert count out of range");
    return a->insert_count;
}

static const LabelPendingInsert* label_pending__insert_at(int32_t wire_axis, int32_t i)
{
    LabelPendingAxis* a = label_pending__axis(wire_axis, "map_label_pending_insert_value: bad axis");
    CHECK(i >= 0 && i < a->insert_count, "insert index out of range");
    return &a->inserts[i];
}

const char* map_label_pending_insert_value(int32_t wire_axis, int32_t i)
{
    return label_pending__insert_at(wire_axis, i)->value;
}
uint64_t map_label_pending_insert_id(int32_t wire_axis, int32_t i) { return label_pending__insert_at(wire_axis, i)->id; }
int32_t map_label_pending_insert_number(int32_t wire_axis, int32_t i)
{
    return label_pending__insert_at(wire_axis, i)->number;
}

int32_t map_label_pending_rename_count(int32_t wire_axis)
{
    LabelPendingAxis* a = label_pending__axis(wire_axis, "map_label_pending_rename_count: bad axis");
    CHECK(a->rename_count >= 0 && a->rename_count <= LABEL_PENDING_PER_KIND_MAX, "rename count out of range");
    return a->rename_count;
}

// Either output pointer may be null when the caller wants just one of the two names.
void map_label_pending_rename_at(int32_t wire_axis, int32_t i, const char** out_old, const char** out_new)
{
    LabelPendingAxis* a = label_pending__axis(wire_axis, "map_label_pending_rename_at: bad axis");
    CHECK(i >= 0 && i < a->rename_count, "rename index out of range");
    if (out_old) *out_old = a->renames[i].old_value;
    if (out_new) *out_new = a->renames[i].new_value;
}

int32_t map_label_pending_delete_count(int32_t wire_axis)
{
    LabelPendingAxis* a = label_pending__axis(wire_axis, "map_label_pending_delete_count: bad axis");
    CHECK(a->delete_count >= 0 && a->delete_count <= LABEL_PENDING_PER_KIND_MAX, "delete count out of range");
    return a->delete_count;
}

const char* map_label_pending_delete_value(int32_t wire_axis, int32_t i)
{
    LabelPendingAxis* a = label_pending__axis(wire_axis, "map_label_pending_delete_value: bad axis");
    CHECK(i >= 0 && i < a->delete_count, "delete index out of range");
    return a->deletes[i];
}
