// headings (axes and cells): the outlines of the open map (per axis one run of slots holding
// labels and user headings), the mapping between slots and the labels' database indexes, the
// order keys that keep headings and moved labels in place across reloads, the per-label order
// overrides and label shifts, and the heading diff a host's save broadcasts.
// The map layer reaches the outline through `g_headings_hooks` (filled by
// `headings_register_hooks`); an empty hook produces no items, changes nothing and reports
// nothing. The outline reads the resident labels through `g_outline_labels_hooks`, which the
// label buffers fill; while they are empty every label slot has its natural key.
// Axes are 1 (rows) and 2 (columns); any other axis is a programming error.
// Threads: UI thread only.
#pragma once
#include "model/wire.h"
#include "maps/maps.h"
#include "model/ports_axes.h"

// ---- Outline records -------------------------------------------------------------------------

enum {
    ORDER_KEY_SHIFT = 30,               // a label's natural key is its db index << 30
    LABEL_SHIFTS_MAX = 99999,           // label shifts of one axis of a map
    OUTLINE_ITEM_LABEL = 0,
    OUTLINE_ITEM_HEADING = 1,
};
#define ORDER_KEY_STEP ((int64_t)1 << ORDER_KEY_SHIFT)
#define ORDER_KEY_DB_INDEX_LIMIT ((int64_t)1 << 33)  // db indexes and labels_before stay below

// One axis of the open map: its headings sorted by `idx` (strictly ascending, at most
// MAX_HEADINGS_PER_AXIS) and the number of slots (labels plus headings).
struct Outline {
    Heading* headings;  // stb_ds array
    int64_t total_items;
};

// The row (1) or column (2) outline.
Outline* axis_outline(int axis);
void outline_set_total(Outline* o, int64_t total_items);
// Inserts a copy at the lower-bound position of `index` with idx = index; later headings move
// down one slot and total_items grows by one. An interactive insertion (`loading` false) must
// lie within [0, total_items]; loading saved headings may place them past the end. False, and
// nothing changes, when the axis already holds MAX_HEADINGS_PER_AXIS headings.
bool outline_add_heading(Outline* o, const Heading* h, int64_t index, bool loading);
// Removes the heading at `index` (later ones move up, total_items shrinks); none there: nothing.
void outline_delete_heading(Outline* o, int64_t index);
// Takes the heading at `from` out and puts it back at `to`; no heading at `from`: nothing.
void outline_move_heading(int axis, int64_t from, int64_t to);
// Stable insertion sort by idx.
void outline_sort_headings_by_index(Outline* o);
// Frees both outlines' headings and sets their totals to 0.
void outlines_clear(void);
void outline_counts(int axis, int64_t* out_headings, int64_t* out_total);
// The headings of the axis in slot order and their number (NULL, 0 when none).
const Heading* outline_headings(int axis, int64_t* out_count);
bool heading_index_with_id(int axis, const char* heading_id, int32_t* out_index);
bool heading_fields_with_id(int axis, const char* heading_id, Heading* out);

// ---- Slots and db indexes.
// OUTLINE_ITEM_HEADING when a heading sits at the slot, else OUTLINE_ITEM_LABEL.
int outline_get_item_type(int axis, int64_t index);
// The db index of the label at a slot (at a heading: of the label after it).
int64_t visual_to_db_index(int axis, int64_t visual_idx);
// The natural slot of a label; a result at or past total_items means it has no place.
int64_t db_to_visual_index(int axis, int64_t db_idx);
// The last heading whose idx is below the slot; NULL when there is none (slot 0 included).
const Heading* find_heading_for_index(int axis, int64_t visual_index);

// ---- Order keys.
int64_t order_key_of_db(int64_t db_index);
// Natural key of the heading at `index` that is the `heading_rank`-th heading of its axis.
int64_t heading_key_from_slot(int64_t index, int64_t heading_rank);
// Key of the label at a slot: its override's key when it has one, else its natural key.
int64_t label_key_at_slot(int axis, int64_t slot);
// Heading key or label key; 0 for a slot outside [0, total_items).
int64_t order_key_at_slot(int axis, int64_t slot);
// A key for an item about to be inserted at `index` (in [0, total_items]); respaces the two
// neighbours' run first when no key fits between them. Never 0.
int64_t compute_insert_order_key(int axis, int64_t index);
// A key for the item at `from` moved to `to` (from - 1 with `upward`, from + 1 without); may
// respace a run of neighbours (their headings re-keyed, their saved labels given overrides).
int64_t compute_shift_order_key(int axis, int64_t from, int64_t to, bool upward);
// Recomputes the keys of the axis's headings from their slots and the keys around them.
void heading_rebase_keys_axis(int axis);
// After loading saved headings: rebases the axis when a key is 0 or keys do not increase.
void axis_heading_keys_loaded_valid(int axis);
// True when every heading inside the outline sits between the keys of its two neighbours.
bool axis_heading_keys_settled(int axis);

// ---- Label order overrides and slot shifts -----------------------------------------------------

// The live override of one label of an axis, keyed by its hash (never 0). An override with
// neither flag set is removed, not kept.
struct OrderOverride {
    uint64_t hash;
    int64_t order_key;  // 0 unless has_order
    uint8_t has_order;  // 1: the label is placed by order_key, not by its natural key
    uint8_t italic;
};

// Where a label displaced by headings now sits relative to its natural slot; never saved.
struct SlotShift {
    int64_t original_index;
    int64_t target;
    uint64_t hash;
    uint8_t italic;
};

// NULL for hash 0 or no entry. Valid until the axis's overrides change.
const OrderOverride* find_override(int axis, uint64_t hash);
// Inserts or replaces; the key is kept only with has_order; neither flag removes the entry.
void record_order_override(int axis, uint64_t hash, int64_t order_key, uint8_t has_order, uint8_t italic);
// The override of from_hash, if any, becomes to_hash's (a renamed label's new hash).
void move_order_override(int axis, uint64_t from_hash, uint64_t to_hash);
// The axis's overrides in storage order (the order a save writes them).
int64_t order_override_count(int axis);
const OrderOverride* order_override_at(int axis, int64_t i);
// Discards both axes' slot shifts and overrides, then fills the overrides from the map's label
// shifts (`map`: a `const Map*` or NULL). A list over LABEL_SHIFTS_MAX, or with a zero or repeated
// hash or an empty shift, keeps its first valid distinct shifts and prints one warning.
void rebuild_shift_lookup_maps(const void* map);
// Replaces the map's label shifts of the axis with the live overrides, in storage order.
void save_current_label_shifts(int axis, G3Context* ctx, const char* workspace_id, const char* map_id);
void clear_shifts_axis(int axis);
void clear_shifts_both_axes(void);
void update_shift(int axis, int64_t original_index, int64_t target, uint64_t hash, uint8_t italic);
// NULL when none. Valid until the axis's slot shifts change.
const SlotShift* get_shift(int axis, int64_t original_index);
int64_t slot_shift_count(int axis);
// After a heading was inserted at `slot` / before the heading at `slot` is removed.
void adjust_shifts_for_heading_insert(int axis, int64_t slot);
void adjust_shifts_for_heading_remove(int axis, int64_t slot);
// Re-sorts the resident labels and the headings among them by order key.
void axis_reapply_order_override(int axis);
// Moves the label at `from` one slot to `to` (from - 1 with `upward`, from + 1 without);
// false when it is not moved (hash 0, or an unsaved label that would pass a saved one).
bool shift_label_step(int axis, int64_t from, int64_t to, bool upward);
bool shift_label_down(int axis, int64_t slot);
bool shift_label_up(int axis, int64_t slot);

// The status text shown when an unsaved label would be moved past a saved one.
#define HEADINGS_MSG_SAVE_NEW_LABELS_FIRST "save new labels before reordering them past saved ones"

// ---- The resident labels, as the outline sees them (filled by the label buffers).

struct OutlineLabel {
    int64_t slot;            // where it sits now
    int64_t original_index;  // its natural slot
    int64_t db_index;        // -1: inserted by a staged edit, not saved yet
    uint64_t hash;           // 0: none
    uint8_t italic;
};
// One label of a re-sorted window: the label now at `from_slot` goes to `to_slot` with `italic`.
struct OutlineLabelPlace {
    int64_t from_slot;
    int64_t to_slot;
    uint8_t italic;
};

// Fills the heading and label-shift slots of `g_headings_hooks` and `g_labels_hooks`.
void headings_register_hooks(void);

// ---- Heading and label-shift sync -------------------------------------------------------------
// Headings travel as kind-3 items (one per heading, scope = map id, entity = heading id) and
// label shifts as kind-4 items (one per axis, entity "row" or "col", the axis's whole list); a
// joining participant gets each map's headings as one message 146 and its label shifts as one
// kind-253 frame. A shared map keeps at most LABEL_SHIFTS_WIRE_MAX (model/wire.h) shifts per
// axis: that is what one item carries, so a session never holds more than every peer can receive.

enum {
    HEADING_BLOB_FIXED_BYTES = 28,                // an UPSERT blob without its two strings
    HEADING_BLOB_MAX_BYTES = 28 + 63 + 255,       // with the longest id and label
    HEADING_SAVE_ITEMS_MAX = 512,                 // heading items one save or copy sends at least room for
    LABEL_SHIFT_WIRE_RECORD_BYTES = 18,
    LABEL_SHIFT_BLOB_MAX_BYTES = 2 + LABEL_SHIFTS_WIRE_MAX * LABEL_SHIFT_WIRE_RECORD_BYTES,
    HEADINGS_SNAPSHOT_AXIS_MAX = 256,             // headings of one axis in message 146
    HEADINGS_SNAPSHOT_MAX_BYTES = 65536,
    NET_MSG_MAP_HEADINGS = 146,
    HEADINGS_REPLAY_FRAME_BLOB_BYTES = 49152,     // a replay frame is closed once its blobs pass this
};

#define HEADINGS_MSG_SHIFTS_FULL "a shared map keeps at most 1,024 moved labels per axis: reset some first"

// One heading as message 146 carries it (the UPSERT blob without the axis byte).
struct HeadingWire {
    char id[64];
    uint32_t idx;
    uint32_t original_idx;
    uint32_t level;
    char label[256];
    uint32_t color;
    uint8_t bold;
    uint64_t order_key;
};
void heading_wire_from_heading(HeadingWire* out, const Heading* h);
// Writes one wire heading (id cut to 63, label to 255 bytes); false when it does not fit.
bool net_wb_heading(NetWb* wb, const HeadingWire* h);
// Reads one wire heading (id at most 63, label at most 255 bytes); false on a short body.
bool net_rb_heading(NetRb* rb, HeadingWire* out);

// Appends to `items` (from index `count`) and `blob` (from *blob_off) the kind-3 items that
// turn the baseline headings of the axis into the live ones: the DELETEs of baseline ids gone
// from `live`, then the UPSERTs of new or changed ones (a change of slot alone sends nothing).
// Repeated ids count once. Never writes past item_cap or blob_cap: what does not fit is left
// out with one warning. Returns the index after the last item written.
int32_t heading_diff_axis(int axis, const Heading* live, int32_t live_n, const Heading* base, int32_t base_n,
                          NetMutItem* items, int32_t item_cap, uint8_t* blob, uint32_t blob_cap, int32_t count,
                          uint32_t* blob_off);
// Both axes, rows first; a NULL baseline makes every heading an UPSERT (a map copy).
int32_t g3_heading_diff_mutations(const Heading* rows, int32_t rows_n, const Heading* cols, int32_t cols_n,
                                  const Heading* base_rows, int32_t base_rows_n, const Heading* base_cols,
                                  int32_t base_cols_n, NetMutItem* items, int32_t item_cap, uint8_t* blob,
                                  uint32_t blob_cap);
// The "row" and "col" UPSERT items, each with the first LABEL_SHIFTS_WIRE_MAX shifts of its
// list. item_cap below 2 or a blob smaller than the two lists need is a programming error.
// Returns 2.
int32_t g3_label_shift_mutations(const LabelShift* rows, int32_t rows_n, const LabelShift* cols, int32_t cols_n,
                                 NetMutItem* items, int32_t item_cap, uint8_t* blob, uint32_t blob_cap);

// In a session: cuts each axis list of the map record past LABEL_SHIFTS_WIRE_MAX (storage order
// kept), and the live overrides too when it is the open map, so that what the host keeps and
// saves is what it sends. Shows one status line when anything went. Returns the shifts cut.
int32_t label_shifts_cut_for_session(G3Context* ctx, Map* m);
// True when the label may get a (new) shift on the axis: outside a session always, in one while
// the axis holds fewer than LABEL_SHIFTS_WIRE_MAX shifts or the label has one already. A refusal
// shows HEADINGS_MSG_SHIFTS_FULL on the status line.
bool label_shift_room(int axis, uint64_t hash);

// Mutation apply operations of kinds 3 and 4. is_client: 0 on the host (false refuses the
// item), 1 on a participant (false is ignored).
bool heading_mut_apply(uint8_t is_client, const char* scope_id, uint8_t op, const char* entity_id, NetRb* rb);
bool label_shift_mut_apply(uint8_t is_client, const char* scope_id, uint8_t op, const char* entity_id, NetRb* rb);
// Host, once per applied batch with heading or label-shift items: writes the map (dirty cleared
// on success, kept for a later save on failure) and invalidates the participants' answers.
void heading_mut_commit(const char* scope_id, uint32_t origin_conn);
void headings_register_kinds(void);

// Join replays. The callback sends one message to the joining participant; false stops the
// replay and is returned. Headings: per map one message 146 with as many headings of each axis
// as fit (at most 256), and the rest at once as kind-3 UPSERT frames. Label shifts: per map one
// kind-253 frame with the two items.
typedef bool (*HeadingsSendFn)(const uint8_t* bytes, uint32_t len, void* send_ctx);
bool send_workspace_headings(const char* ws_id, HeadingsSendFn send_fn, void* send_ctx);
bool send_workspace_label_shifts(const char* ws_id, HeadingsSendFn send_fn, void* send_ctx);
// Participant: the map's heading lists become the snapshot's; an open map is opened again.
// An unknown map changes nothing.
void apply_map_headings_snapshot(const char* map_id, const HeadingWire* rows, int32_t rows_n, const HeadingWire* cols,
                                 int32_t cols_n);
// Reads a whole message 146 and applies it; false (nothing applied) when it does not decode.
bool net_read_map_headings_snapshot(NetRb* rb);

// ---- Heading editing ----------------------------------------------------------------------------
// The edits of the open outline's headings. Each keeps the outline and its keys, the resident
// labels (one slot further when a heading lands before them), the slot shifts and, where said,
// the map record's saved copy in step. Out-of-range slots are ignored, not fatal.

// A new heading named `text` (cut to 255 bytes) at `slot`; the labels from there move one slot
// down. False, and nothing changes, for a slot past total_items or an axis already holding
// MAX_HEADINGS_PER_AXIS headings (one warning). Writes the map record and marks the map dirty.
bool heading_insert_at(int axis, int64_t slot, const char* text);
// Removes the heading at `slot`; the labels after it move one slot up; surviving keys stay.
// No heading there: nothing. Writes the map record and marks the map dirty.
void delete_heading_with_index(int axis, int64_t slot);
// The outline side of a heading leaving / arriving at `slot`, without the map record: the
// slot shifts, the resident labels after it, the view's slot counts and the cell window follow.
// Removing where no heading sits does nothing; inserting past total_items or into a full axis
// is refused (false).
void outline_remove_heading_at(int axis, int64_t slot);
bool outline_insert_heading_at(int axis, const Heading* h, int64_t slot);
// Moves the heading at `from` to the adjacent slot `to` (from - 1 with `upward`, from + 1
// without; anything else is fatal); the label there trades places with it. Marks the map dirty;
// the record gets the move at the next save.
void shift_heading_step(int axis, int64_t from, int64_t to, bool upward);
// Forgets the slot shift recorded under `original_index`, if any.
void slot_shift_remove(int axis, int64_t original_index);
// The resident label at `from` goes to `to` for a heading move, its slot shift recorded.
void shift_heading_move_labels(int axis, int64_t from, int64_t to);
// Every resident label at `slot` or later moves one slot towards the end / every one after
// `slot` moves one slot towards 0.
void shift_labels_down(int axis, int64_t slot);
void shift_labels_up(int axis, int64_t slot);
// Removes every heading of the axis from the outline (the map record is left alone).
void clear_headings_outline(int axis);
// True for an empty name, or when no other heading of the axis (another id) is named exactly so.
bool heading_name_is_free(int axis, const char* name, const char* heading_id);
// Renames (when the name is free on the axis), recolours, re-levels and re-bolds the live
// heading and its copy in the map record; a taken name is ignored, the other fields still apply.
void apply_heading_update(int axis, const char* heading_id, const char* label, uint32_t color, int64_t level,
                          uint8_t bold);
// The live headings of the axis become the map record's heading list (marked dirty).
void save_current_headings(int axis, G3Context* ctx, const char* workspace_id, const char* map_id);
// Fills both (emptied) outlines from the map record. A list over MAX_HEADINGS_PER_AXIS loads its
// first ones, a heading with a negative idx is skipped; each prints one line. Keys that are 0 or
// out of order are rebuilt.
void load_saved_headings(G3Context* ctx, const char* workspace_id, const char* map_id);

// ---- Heading sorts of the current view (one per heading that sorts its own section).
// Replaces the live list with a copy of `count` entries; entries past MAX_HEADINGS_PER_AXIS are
// left out with one warning.
void set_current_heading_sorts(const SortSpec* list, int64_t count);
// Replaces the sort of its heading or adds it, at the end; marks the map dirty and counts a view
// change. False, with one warning, when the list is full and the heading has no sort yet.
bool upsert_current_heading_sort(const SortSpec* sort);

// Fills the heading-editing slots of `g_headings_hooks` and `g_labels_hooks`.
void headings_edit_register_hooks(void);

// ---- Heading dividers of a sorted axis, as a host sends them to a participant with that axis's
// labels (divider rows 2 and 3 of a label answer). The divider signature ties a set to the sort
// and filters it was computed for: a participant installs a set only while its own view gives
// the same signature. FNV-1a (64-bit) over the axis byte, the sort (types, heading id,
// attribute, its first state ids, the three bands), the value filters, the range filters (with
// their column types) and, when given, the state filter; not over the timeline. Every string
// goes in after its u32 length, so ("ab", "c") and ("a", "bc") differ; integers little-endian.
// An empty filter list and none give the same signature.
struct HostViewStateFilter;
struct HostViewState;
struct NetQueryEmit;
enum {
    DIVIDER_KIND_NONE = 0,    // the head row alone
    DIVIDER_KIND_PARETO = 1,  // one entry per enabled percentage band
    DIVIDER_KIND_BANDS = 2,   // the bands of a State or Group sort
    DIVIDER_ENTRIES_MAX = 256,
    DIVIDER_ROW_HEAD = 2,
    DIVIDER_ROW_ENTRY = 3,
};
struct DividerEntry {
    const char* name;  // NULL goes as ""
    int32_t position;  // label position of the heading (-1: never reached)
};
// A NULL sort, an axis index other than 0 or 1, or a sort's state count outside 0..64 is fatal;
// NULL lists with count 0 are fine.
uint64_t heading_divider_signature(const SortSpec* sort, const MapFilter* value_filters, int32_t value_filter_count,
                                   const MapRangeFilter* range_filters, int32_t range_filter_count,
                                   const HostViewStateFilter* state_filter, int axis_index);
// The same over a view: its sort of the axis, its filters and its state filter.
uint64_t heading_divider_signature_of_view(const HostViewState* view, int axis_index);
// Writes one divider set: the head row, then one entry row per item in order (a name over 255
// bytes is left out). False when a row could not be written (the rest is not). A NULL emitter,
// a negative count or NULL entries with a count are fatal.
bool headings_emit_divider_rows(NetQueryEmit* emit, uint8_t kind, uint64_t signature, const DividerEntry* entries,
                                int32_t count);
