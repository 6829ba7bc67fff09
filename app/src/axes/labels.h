// labels (axes and cells): the label windows of the open map. Each axis keeps the labels around
// its visible slots in a LazyLabelBuffer (by slot and by label hash); every frame the window is
// kept, what fell out is evicted, and the missing range is asked for as a labels job on the
// database worker (or, for a participant, as a query to the host). A finished window becomes
// Labels at their outline slots, with the staged label edits of the map laid over them. Also
// draws both outlines (headings and labels) for the map view.
// What the map layer asks of this module, and what it asks of its neighbours, goes through the
// hook tables below; the start-up fills them (labels_register_hooks).
// Threads: UI thread only.
#pragma once
#include "core/app_string.h"
#include "model/windows.h"

#include <stdint.h>
#include "model/ports_axes.h"

struct G3Context;
struct Outline;
struct UiContext;
struct LabelItem;
struct DbWorkerLabelsJob;
struct DbWorkerJob;

// ---- Remote label windows: the label_data queries (kinds 6 rows, 7 columns). Params: str8 map
// id, i32 start, i32 end, u64 reserved (0).
enum {
    LABEL_QUERY_ROWS = 6,
    LABEL_QUERY_COLS = 7,
    LABEL_DATA_WINDOW_MAX = 8192,   // labels of one window
    LABEL_DATA_MAP_ID_CAP = 64,     // a map id a reader takes: at most 63 bytes and its NUL
};
struct NetRb;
// Reads LabelDataParams. False (outputs unspecified) when they do not read, when end is below
// start or the window spans more than LABEL_DATA_WINDOW_MAX (compared as unsigned).
bool net_rb_label_data_params(NetRb* rb, char map_id[LABEL_DATA_MAP_ID_CAP], int32_t* start, int32_t* end,
                              uint64_t* reserved);
// Participant: asks for the labels [start, end) of the map's rows (is_column 0) or columns (1),
// as the label windows' send slot. The sequence number; 0 when nothing went out (not joined, a
// map id of 256 bytes or more, a failed send). A NULL map id or another axis flag is fatal.
uint32_t net_client_send_label_window(const char* map_id, int32_t is_column, int32_t start, int32_t end,
                                      uint64_t reserved);

// Rows of a label answer (after the total row the labels, then the heading dividers, see
// headings.h): total: u8 0, i32 total; label: u8 1, i32 database index, u64 hash, str8 text
// (at most 255 bytes), u8 non_matching. Writes one label row; false when the text passes 255
// bytes or the writer runs out of room.
struct NetWb;
struct NetQueryEmit;
struct HostViewState;
struct MapAxisConfig;
struct Map;
bool net_wb_label_data_row(NetWb* wb, int32_t index, uint64_t hash, const char* text, uint32_t len,
                           uint8_t non_matching);
// Host: the serve of kind 6 (axis_wire 0) or 7 (1), on the UI thread: 1 for params that do not
// read, NET_QUERY_STATUS_REFUSED without a database or when the labels query failed here, an
// answer of total 0 for a map the host does not have. With a free labels job the window is
// computed and encoded on the serve worker (NET_QUERY_STATUS_DEFERRED); the heading dividers
// are left out when the same divider signature went to that connection and axis less than
// DIVIDER_RESEND_MS before. Answered here, the dividers always come.
uint8_t label_data_query_serve(int32_t axis_wire, uint32_t conn, NetRb* params, NetQueryEmit* out);
// The divider set of one axis of a view, queried and written at once (UI thread).
void host_serve_label_dividers(G3Context* ctx, const Map* map, const MapAxisConfig* cfg, const HostViewState* view,
                               int axis_index, NetQueryEmit* out);
// The labels job's encoder on the serve worker (records the answer in the job's arena) and its
// completion on the UI thread (replays it; records the dividers' send). NULL jobs, and an
// encoder's job without arena, connection, sequence number or recording, are fatal.
void host_serve_label_encode(DbWorkerLabelsJob* job);
void host_serve_label_install(DbWorkerJob* job, void* context);
// Participant, the stream operations of an axis (UI thread). begin with seq 0 is fatal; an
// answer for another map is dropped whole. A label with a negative index or outside the echoed
// window is dropped; a negative total, a row that does not read, a divider entry without its
// head or an unknown row type ends the chunk; entries past 256 are dropped. The end installs
// the staged dividers when they match the axis's current sort and filters (a stale set or one
// out of order leaves the pending heading generation for a later answer), then opens the map
// when both axes have arrived.
void label_data_query_begin_axis(int32_t axis_wire, NetRb* echo, uint32_t seq);
void label_data_query_rows_axis(int32_t axis_wire, NetRb* rows, uint32_t count);
void label_data_query_end_axis(int32_t axis_wire);
// The open map's labels went stale: both buffers emptied, both axes await their labels again
// and the first label of each is asked for.
void label_data_query_invalidate(NetRb* scope);
// Start-up, before the network starts: registers kinds 6 and 7.
void labels_register_query_kinds(void);

// ---- Constants ----------------------------------------------------------------------------
enum {
    LABEL_WINDOW_MARGIN = 100,        // slots kept resident before and after the visible range
    LABEL_WINDOW_SLACK = 50,          // a window reaching less far beyond the view is asked again
    LABEL_REQUEST_INTERVAL_MS = 100,  // one window request per axis per interval
    LABEL_PREFETCH_COUNT = 256,       // slots of each axis asked for when a map opens
    LABEL_STATE_LOOKUP_MAX = 512,     // label hashes of one has-any-state question
    MAX_RESIDENT_LABELS = 1000000,    // labels one buffer may hold
    LABEL_FREE_POSITIONS_MAX = 999999,  // free positions read for the keep list
    LABEL_MEASURE_CACHE_ENTRIES = 8192,
};
// Text colour of a label that no cell of the other axis matches (packed, red lowest).
static const uint32_t LABEL_NON_MATCHING_COLOR = 0xFF857678u;

// ---- Records ------------------------------------------------------------------------------
// One resident label, copied into and out of a buffer by value.
struct Label {
    Text text;
    uint8_t italic;        // moved (an override with the italic flag); drawn and measured italic
    uint8_t non_matching;  // no cell of the other axis matches it
    float width, height;   // ink extent of `text` at `font_size`
    float font_size;       // the style's text size it was measured at
    uint8_t selected;      // mirror of the label selection
    uint64_t hash;         // 0: none; such a label is never found by hash
    int64_t index;         // outline slot it occupies now
    int64_t original_index;  // slot without order overrides
    int64_t db_index;      // position in the database's label order; -1 for a staged insert
};

// stb_ds hash map entries.
struct LabelSlotEntry {
    int64_t key;  // always equal to value.index
    Label value;
};
struct LabelHashEntry {
    uint64_t key;
    int64_t value;  // slot
};

// ---- Buffers. Axis 1 rows, 2 columns; another axis is fatal. Pointers returned stay valid
// until the buffer next changes.
LazyLabelBuffer* label_buffer_of_axis(int axis);
const Label* get_label_with_index(int axis, int64_t slot);  // none for a slot without a label
const Label* get_label_with_hash(int axis, uint64_t hash);  // none for hash 0
// Installs the label at `slot` (its `index` must equal it); a label resident under the same hash
// at another slot leaves that slot.
void label_buffer_put(LazyLabelBuffer* buf, int64_t slot, const Label* label);
void label_buffer_del(LazyLabelBuffer* buf, int64_t slot);
// Takes `by_slot` (an stb_ds map whose keys equal their labels' index) as the buffer's labels
// and rebuilds the hash index. A hash resident at two slots or more than MAX_RESIDENT_LABELS
// labels are fatal.
void label_buffer_adopt(LazyLabelBuffer* buf, LabelSlotEntry* by_slot);
// Empties the buffer; for one of the two axis buffers also the axis's state marks, throttle
// and keep window.
void lazy_label_buffer_clear(LazyLabelBuffer* buf);
// Grows with every put, delete, adopt and clear of either buffer, and whenever the heading marks
// of an axis change.
uint64_t label_generation(void);
// The database label count the last installed window of the axis reported.
int64_t labels_db_total(int axis);

// ---- Label state marks: the label hashes of an axis that carry a label state.
void set_label_has_state(int axis, uint64_t hash, uint8_t flag);
bool label_has_state(int axis, uint64_t hash);

// Marks again which resident labels of both axes carry a label state (after a state was
// deleted): up to 512 labels per axis, each set or cleared; a failed look-up clears them.
void refresh_label_states_for_buffers(G3Context* ctx);

// ---- Text. Sets the text (cut to 255 bytes) and measures it again; nothing when unchanged.
void label_apply_text(Label* label, const char* text);
// The Edit Label panel's preview: the resident label of that hash takes the text.
void map_label_set_preview_text(int axis, uint64_t hash, const char* text);

// ---- Windows. Per frame for each axis of the open map with its visible slot range
// [visible_start, visible_end) (a negative start or an empty range is fatal): keeps the window,
// evicts what fell out, and asks for what is missing at most once per 100 ms.
void ensure_map_labels_loaded(int axis, G3Context* ctx, const char* workspace_id, const char* map_id,
                              int64_t visible_start, int64_t visible_end);
// Fills the labels request of the window [start, end) of an axis (is_columns 0 rows, 1 columns)
// from the map's data sources and a view. The request points into `cfg` and `view` (the sorts
// are copies held there), so both must live until the request is copied into a job. NULL
// arguments are fatal.
struct DbLabelsReq;
struct HostViewState;
struct MapAxisConfig;
struct Map;
void bridge_labels_req(DbLabelsReq* req, G3Context* ctx, const Map* m, const MapAxisConfig* cfg, const HostViewState* view,
                       uint8_t is_columns, int32_t start, int32_t end);
// Labels jobs for slots [0, 256) of both axes. The map must exist (fatal otherwise).
void maps_prefetch_initial_labels(G3Context* ctx, const char* workspace_id, const char* map_id);
// Builds and submits one labels job for [start, end) of an axis (is_columns 0 rows, 1 columns)
// with optional pinned hashes; its completion installs the window. False when every labels job
// is busy: nothing was asked for and the caller asks again on a later frame.
bool labels_window_job_submit(G3Context* ctx, const char* workspace_id, const char* map_id, int64_t start,
                              int64_t end, uint8_t is_columns, const uint64_t* pinned, int32_t pinned_count);
// Installs one fetched label at its slot (the database index placed among the headings); a
// label without a place, or with a negative database index, is skipped, and so is a label for a
// new slot once the buffer holds MAX_RESIDENT_LABELS (one warning).
void make_label(G3Context* ctx, int axis, LazyLabelBuffer* buf, const LabelItem* item, int64_t db_index);
// Lays the staged label edits of the current map (renames, inserted labels) over the buffer.
void labels_apply_pending_overlay(int axis);
// Installs a finished window: totals, labels, their state marks, the staged edits, the map-open
// gate and the axis's order overrides. (The labels jobs' own completion first drops a window
// asked for another map or before the buffer was last cleared: it installs nothing.)
struct LabelWindowResult {
    uint8_t axis_wire;  // 0 rows, 1 columns
    int64_t total;      // labels of the axis
    const LabelItem* items;
    uint64_t count;
};
void apply_label_window(G3Context* ctx, const LabelWindowResult* window);

// After a sort of the axis: its label moves and overrides go and its labels and the cells are
// fetched again.
void apply_sort(int axis, G3Context* ctx);

// ---- Outline drawing. Marks, for the map view, which slots of [start, end) hold headings;
// returns the index in the outline's heading list of the first heading at or after `end`.
int64_t outline_update_gaps(int axis, const Outline* outline, int64_t start, int64_t end);
// Draws the slots [start, end) of an axis: headings, labels with their marks, "..." for a label
// not yet resident. Inside a UI frame only.
void outline_emit_range(int axis, const Outline* outline, int64_t start, int64_t end, UiContext* ui);

// ---- Host: the heading dividers of each participant's label answers. After the dividers of an
// axis went to a connection, a label answer of that axis with the same divider signature within
// DIVIDER_RESEND_MS leaves them out. Connection 0 or an axis other than 1 or 2 is fatal.
enum { DIVIDER_SENDS_MAX = 512, DIVIDER_RESEND_MS = 200 };
bool host_serve_headings_recent(uint32_t conn, int axis, uint64_t signature, double now_ms);
// Records a send. With all DIVIDER_SENDS_MAX entries taken nothing is recorded (one warning):
// that connection's answers then carry the dividers every time.
void host_serve_headings_mark(uint32_t conn, int axis, uint64_t signature, double now_ms);
// Forgets the connection's sends (it left or sent a new view): its next answers carry them.
void host_serve_headings_reset(uint32_t conn);

// ---- Start-up: fills this module's slots of the hook tables it serves (g_labels_hooks, the
// current-state record's axis slots, the view's divider reset). Once, beside the map layer's own
// registration.
void labels_register_hooks(void);

// ---- Label selection and label operations --------------------------------------------------------
// The user selects labels of one axis at a time: one by one (the explicit set of label hashes)
// or a heading's whole section (its selected headings). A heading's section runs from the slot
// after it up to the next heading of the same or a higher level (a level not above its own), or
// to the end of the outline. The `selected` byte of the resident labels mirrors the selection.
// Axis 1 rows, 2 columns; another axis, a zero hash where one is needed, a nil heading id and a
// NULL text are fatal. Labels that are not resident are skipped.

enum {
    SELECTION_MODE_NONE = 0,
    SELECTION_MODE_WAIT_MODIFIER = 3,  // a multi-label selection waits for the modifier's release
    SELECTION_MODE_ALL_LABELS = 4,     // the select-all action selected the labels
    LABEL_SUFFIX_NUMBER_MAX = 1000000,
};

// Adds the hash to the axis's explicit set, or removes it; ignored while the other axis holds
// the selection.
void toggle_explicit_label_selection(int axis, uint64_t hash);
// Toggles the heading among the axis's selected headings and marks (or unmarks) the resident
// labels of its section.
void select_all_labels_under_heading(int axis, const char* heading_id);
// True when the nearest heading above the slot is selected (only the nearest one counts).
bool is_label_at_index_selected(int axis, int64_t slot);
bool is_label_selected_combined(int axis, int64_t slot, uint64_t hash);
bool has_selection(int axis);
int selection_claimed_axis(void);  // 0 none, 1, 2
int selection_mode(void);
void set_selection_mode(int mode);
// The selected resident labels' hashes: the sections of the selected headings (in selection
// order, each in slot order), then the explicit set. Each hash once: a label selected both ways
// moves one slot and gets one heading. An stb_ds array the caller frees; NULL when none.
uint64_t* collect_selected_labels_for_groups(int axis);
// Turns the axis's heading selection into an explicit selection of the given hashes.
void selection_expand_headings_to_labels(int axis, const uint64_t* hashes, int64_t count);
// Empties the selection of both axes and unmarks every resident label.
void clear_label_selection(void);
// Moves every selected resident label one slot up / down; a selected block moves as one and a
// block already at the end stays.
void shift_all_selected_labels_up(int axis);
void shift_all_selected_labels_down(int axis);
// A heading named "" above each selected resident label.
void add_headings_above_selected_labels(int axis);
// Every explicitly selected label back to its natural slot, not italic.
void reset_all_selected_labels(int axis);
// Drops the label's order override; the label goes back to its natural slot.
void reset_label_with_hash(int axis, uint64_t hash);
// Sets or clears the label's italic mark (a staged inserted label keeps none) and records it.
void set_label_italic(int axis, uint64_t hash, uint8_t flag);
// Recomputes original_index of the resident saved labels (and moves their slot shifts along).
void refresh_buffer_original_indices(int axis);
// True when a resident label of the axis other than `skip_hash` (and hash 0) has the text,
// ignoring surrounding blanks and tabs and ASCII letter case (other bytes compare exactly).
bool label_value_exists_on_axis_except(int axis, const char* text, uint64_t skip_hash);
// n when text is the prefix, one blank and the digits of n (1 <= n <= 1,000,000); else 0.
int32_t label_default_suffix_number(const char* prefix, const char* text);

// Fills the selection slots of `g_labels_hooks` and `g_label_selection_hooks`.
void label_selection_register_hooks(void);
