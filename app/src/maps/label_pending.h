// label_pending: the one store of staged label edits (inserts, renames, deletes per axis) of one
// map, shown over the fetched labels until the save writes them; the wire axis code of the label
// edits; and the entity id of a label-row mutation. Staging for another map discards the store.
// Threads: UI thread only.
#pragma once
#include <stdint.h>

enum {
    LABEL_PENDING_PER_KIND_MAX = 1024,  // entries of each kind per axis
    LABEL_PENDING_VALUE_CAP = 256,      // bytes of a value, at most 255 and a NUL
    LABEL_PENDING_MAP_ID_CAP = 64,      // at most 63 characters
    LABEL_PENDING_NUMBER_MAX = 1000000000,
    LABEL_ROW_ENTITY_ID_CAP = 64,
    LABEL_WIRE_ROWS = 0,
    LABEL_WIRE_COLS = 1,
};

// ---- Axis conversion: axis 1 rows / 2 columns <-> wire axis 0 / 1. Anything else is a
// programming error (callers check peer data before).
int32_t map_label_axis_to_wire(int32_t axis);
int32_t map_label_axis_from_wire(int32_t wire_axis);

// ---- Entity id and insert id. The FNV-1a 64 hash (basis 0xcbf29ce484222325) of the value's
// bytes up to its end or its 256th byte, with bit 63 set.
uint64_t label_row_hash_from_value(const char* value);
// "%016" PRIx64 of that hash into the 64-byte `out`.
void label_row_entity_id_from_value(char* out, const char* value);
// The decimal number after the value's last space; 0 when there is none, anything but digits
// follows it, or it is above 1,000,000,000.
int32_t label_pending_number_from_value(const char* value);

// ---- Staging (wire axis 0 or 1; another axis and NULL texts are programming errors). Each
// first switches the store to `map_id` (emptying it when it held another map's edits). False,
// changing nothing more, when that list of the axis is full.
bool map_label_stage_pending_insert(int32_t wire_axis, const char* map_id, const char* value);
// A staged insert of old_value is renamed in place (id and number stay); a staged rename to
// old_value is extended (A->B then B->C is A->C); otherwise a rename is appended.
bool map_label_stage_pending_rename(int32_t wire_axis, const char* map_id, const char* old_value,
                                    const char* new_value);
bool map_label_stage_pending_delete(int32_t wire_axis, const char* map_id, const char* value);
// Moves the insert with id from_id to the position of the insert with id to_id, shifting the
// ones between (a rotation). False when either is missing or both are one entry.
bool map_label_move_pending_insert_by_hash(int32_t wire_axis, uint64_t from_id, uint64_t to_id);
// Removes the first staged insert with that value (later ones move down); none: nothing.
void map_label_pending_remove_insert(int32_t wire_axis, const char* value);
// Empties the store (map id empty, every count 0).
void map_label_pending_clear(void);

// ---- Readers. Indexes out of range are programming errors.
// The total of the six counts when the store belongs to map_id, else 0.
int32_t map_label_pending_active_for(const char* map_id);
const char* map_label_pending_map_id(void);
int32_t map_label_pending_insert_count(int32_t wire_axis);
const char* map_label_pending_insert_value(int32_t wire_axis, int32_t i);
uint64_t map_label_pending_insert_id(int32_t wire_axis, int32_t i);
int32_t map_label_pending_insert_number(int32_t wire_axis, int32_t i);
int32_t map_label_pending_rename_count(int32_t wire_axis);
void map_label_pending_rename_at(int32_t wire_axis, int32_t i, const char** out_old, const char** out_new);
int32_t map_label_pending_delete_count(int32_t wire_axis);
const char* map_label_pending_delete_value(int32_t wire_axis, int32_t i);
