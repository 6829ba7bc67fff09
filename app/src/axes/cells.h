// cells (axes and cells): the open map's cell window. Only the cells around the visible part of
// the grid are held: each frame the window over the visible cells plus a margin is kept, what
// fell out is evicted, and the window is asked for again when it no longer covers the margin (a
// cells job on the database worker, or for a joined participant a cell_data query to the host).
// A finished job installs each cell's legend mask, its texts and, in free layout, the masks of
// its objects. Also: the cells request under any view (the open map's, a participant's), the
// participant's fetch of the freely placed cells, the composite pass (the paint order with its
// colours, whose positions number the mask bits) and the empty-cell colour.
// Cells are addressed by the database indexes of their row and column labels, not by slots.
// What the map layer asks of the window goes through `g_cells_hooks` and the label and
// current-state hook slots that cells_register_hooks fills.
// Threads: UI thread only.
#pragma once
#include "core/app_string.h"
#include "model/windows.h"

#include <stdint.h>
#include "model/ports_axes.h"

struct Arena;
struct DbCellsRangeOut;
struct DbCellsRangeReq;
struct DbWorkerCellsJob;
struct DbWorkerJob;
struct G3Context;
struct HostViewState;
struct Map;

// ---- Constants ------------------------------------------------------------------------------
enum {
    CELL_WINDOW_MARGIN = 100,        // database indexes kept before and after the visible range
    CELL_REQUEST_INTERVAL_MS = 30,   // one cells job, and one cell_data query, per interval
    CELL_DATA_TIMEOUT_MS = 2000,     // a cell_data query without an answer is given up
    CELL_OBJECTS_MAX = 64,           // object colour entries of one cell
    CELL_OBJECT_ID_CAP = 48,         // an object id of at most 47 bytes and its NUL
    CELL_SET_BATCH = 96,             // cells per cell_set query
    COMPOSITE_PASS_MAX = 64,         // paint order entries (and mask bits)
    CELL_LEGEND_ENTRIES_MAX = 999,   // entries of one legend list a request reads
    CELL_NEEDED_STATES_MAX = 2048,   // ids a request's state closure collects
    CELL_DATA_PARAMS_CAP = 1 + 255 + 16 + 8,
    CELL_QUERY_CELL_DETAILS = 3,
    CELL_QUERY_CELL_SET = 4,
    CELL_QUERY_CELL_DATA = 5,
};

// ---- Records ----------------------------------------------------------------------------------
// Column index in the low 32 bits, row index in the high 32.
typedef uint64_t CellKey;
// A negative index is fatal.
CellKey make_cell_key(int64_t row, int64_t col);
inline int64_t cell_key_row(CellKey k) { return (int64_t)(k >> 32); }
inline int64_t cell_key_col(CellKey k) { return (int64_t)(k & 0xFFFFFFFFu); }

struct BufferedCell {
    CellKey key;
    uint64_t mask;  // bit i: entry i of the composite pass holds for the cell by its conditions
    uint8_t state;  // 2 when mask is not 0, else 0
};
struct BufferedCellEntry {  // stb_ds hash map entry
    CellKey key;
    BufferedCell value;
};

struct CellObjectColor {
    char object_id[CELL_OBJECT_ID_CAP];  // "" is the cell body
    uint64_t mask;
    uint64_t whole_cell_mask;
};

// The paint order of the open map as the colouring uses it: bit i of a cells mask is entry i.
struct CompositePass {
    Uuid ids[COMPOSITE_PASS_MAX];       // empty unless the id has 36 characters
    uint32_t colours[COMPOSITE_PASS_MAX];  // 0 for a state not in the runtime list
    int32_t count;
};

// The participant's last cell_data request of the open map.
struct LastCellRequest {
    uint8_t params[CELL_DATA_PARAMS_CAP];
    uint32_t len;
    Uuid map_id;  // empty unless 36 characters
    uint8_t valid;
};

// ---- The buffer. A NULL buffer is fatal.
// On opening a map: cells, window, object colours and text overlays dropped; for the record's
// own buffer also both label counts set to 0.
void lazy_cell_buffer_init(LazyCellBuffer* b);
// As init, but the label counts stay and the window is asked for again in the next frame.
void lazy_cell_buffer_clear(LazyCellBuffer* b);
// The resident cell at (row, col) or NULL.
const BufferedCell* cell_buffer_get(int64_t row, int64_t col);
// Grows with every installed cell (the colouring folds it into its signature).
uint64_t cell_revision(void);
void cell_revision_bump(void);

// ---- Windows. Per frame with the visible slot ranges (ends exclusive): window upkeep and fetch.
// A negative start or an end before its start is fatal.
void frame_update_cells(G3Context* ctx, int64_t visible_row_start, int64_t visible_row_end,
                        int64_t visible_col_start, int64_t visible_col_end);
// Completion of a local cells job: installs its cells. A window asked for another map, or before
// the buffer was last initialised or cleared, installs nothing.
void apply_cell_window(DbWorkerJob* job, void* context);
// Participant in free layout: sends the cell_set queries for the map's free positions. True when
// nothing is left to ask (or nothing to do); false while a position's labels are not resident.
bool g3_decoupled_fetch_free_pos_cells(G3Context* ctx);
// Participant: the last cell_data request sent for the open map.
const LastCellRequest* cells_last_cell_request(void);
// Participant with a map open: sends the last cell_data request of that map again (the view
// synchronised first), keeping the resident cells; nothing otherwise.
void cell_data_query_resend(void);
// As the resend, and the empty-cell colour is held until the answer comes (at most
// CELL_DATA_TIMEOUT_MS); when nothing went out it is recomputed at once.
void cell_data_query_resend_held(void);
// The answer of request `answered_seq` has ended (0: the map's cells were invalidated): a hold
// on that request or an earlier one ends with the empty-cell colour recomputed.
void cell_data_hold_release(uint32_t answered_seq);

// ---- Remote cell data: the cell_data query (kind 5) between a host and its participants.
// Params: str8 map id, i32 row_start, row_end, col_start, col_end, f64 reserved (0.0). Row:
// i32 db_row, i32 db_col, u8 n (0..8), n x str8 display value, u64 rule mask, u8 has_mask.
enum {
    CELL_DATA_WINDOW_MAX = 4096,      // rows (and columns) of one window
    CELL_DATA_VALUES_MAX = 8,         // display values of one row
    CELL_DATA_VALUE_CAP = 256,        // a display value of at most 255 bytes and its NUL
    CELL_DATA_MAP_ID_CAP = 64,        // a map id of at most 63 bytes and its NUL
    // Cells a participant's buffer holds (it never evicts): one window of the widest params.
    MAX_RESIDENT_CELLS = CELL_DATA_WINDOW_MAX * CELL_DATA_WINDOW_MAX,
};
struct NetRb;
struct NetWb;
struct NetQueryEmit;
// Reads CellDataParams. False (outputs unspecified) when they do not read, when an end is below
// its start or a side spans more than CELL_DATA_WINDOW_MAX (bounds compared as unsigned).
bool net_rb_cell_data_params(NetRb* rb, char map_id[CELL_DATA_MAP_ID_CAP], int32_t* row_start, int32_t* row_end,
                             int32_t* col_start, int32_t* col_end, double* reserved);
// Reads one CellDataRow; false when it does not read or n passes CELL_DATA_VALUES_MAX.
bool net_rb_cell_data_row(NetRb* rb, int32_t* db_row, int32_t* db_col,
                          char values[CELL_DATA_VALUES_MAX][CELL_DATA_VALUE_CAP], uint8_t* n, uint64_t* rule_mask,
                          uint8_t* has_mask);
// Writes one CellDataRow; false when a value passes 255 bytes or the writer runs out of room.
bool net_wb_cell_data_row(NetWb* wb, int32_t db_row, int32_t db_col, const char* const* values, const uint32_t* lens,
                          uint8_t n, uint64_t rule_mask, uint8_t has_mask);

// Participant: one received row into the cell buffer (mask only when has_mask is 1, the
// non-empty lines of the values as the cell's display values, the label counts raised to
// cover it). A negative index or n above CELL_DATA_VALUES_MAX is fatal: callers drop such rows.
// A row for a cell not yet held is skipped once the buffer holds MAX_RESIDENT_CELLS (one warning).
void cell_data_install_row(G3Context* ctx, int32_t db_row, int32_t db_col,
                           const char values[][CELL_DATA_VALUE_CAP], uint8_t n, uint64_t rule_mask,
                           uint8_t has_mask);
// Participant, the kind's stream operations (UI thread). begin with seq 0 is fatal. A row with
// a negative index or outside the window its stream's echo names is dropped; a row that does
// not read ends its chunk.
void cell_data_query_begin(NetRb* echo, uint32_t seq);
void cell_data_query_rows(NetRb* rows, uint32_t count);
void cell_data_query_end(uint32_t total_rows);
void cell_data_query_invalidate(NetRb* scope);
// Participant with a map open: drops the resident cells and their object colours and asks for
// the last window of that map again; the query's sequence number, 0 when nothing went out.
uint32_t cell_data_query_refetch(void);

// Host: the serve of kind 5 (UI thread): NET_QUERY_STATUS_* or 1 for params that do not read.
uint8_t cell_data_query_serve(uint32_t conn, NetRb* params, NetQueryEmit* out);
// Emits one row per cell of a cells result: at most 8 display values, a cell with a value over
// 255 bytes or a row over the stream's row bound left out; stops when the stream fails. A NULL
// result is fatal.
void cell_query_emit_range_rows(NetQueryEmit* out, const DbCellsRangeOut* resp);
// The encoder of a host's cells job, on the serve worker: records the answer's frames in the
// job's arena (nothing is sent from the worker). A NULL job or arena, or a job without its
// connection or sequence number, is fatal.
void host_serve_cell_encode(DbWorkerCellsJob* job);
// Its completion on the UI thread: replays the recording to the participant, then pushes the
// state counts at most every CELL_COUNTS_PUSH_MS per connection. A NULL job is fatal.
void host_serve_cell_install(DbWorkerJob* job, void* context);
// Host: forgets a connection that left (its push slot is free again).
void cells_host_forget_conn(uint32_t conn);
enum {
    CELL_COUNTS_PUSH_MS = 200,      // state counts after cell answers, per connection
    CELL_COUNTS_PUSH_SLOTS = 256,   // connections tracked for it
};
// ---- Cell details (kind 3) and cell sets (kind 4).
// Details params: str8 map id, u64 row hash, u64 column hash, str8 row label, str8 column label.
// Their rows, by first byte: 0 data header {u8 layout: 1 one part, 0 row and column parts};
// 1 item {str8 name}; 2 key/value batch {u8 section, u8 n (1..7), n x (str8 key, str8 value)};
// 3 objects header {u8 all_pass: the view paints no legend entry, every object passes}; 4 object
// {str8 id, u64 mask}. Cell set params: str8 map id, u16 count (at most 96), count x (u32 db_row,
// u32 db_col); its rows are CellDataRows.
enum {
    CELL_DETAILS_ROW_DATA_HEADER = 0,
    CELL_DETAILS_ROW_ITEM = 1,
    CELL_DETAILS_ROW_KV = 2,
    CELL_DETAILS_ROW_OBJECTS_HEADER = 3,
    CELL_DETAILS_ROW_OBJECT = 4,
    CELL_DETAILS_TEXT_CAP = 256,     // a label, key or value of at most 255 bytes and its NUL
    CELL_DETAILS_RECORDS_MAX = 128,  // data records of one answer
    CELL_DETAILS_PAIRS_MAX = 512,    // key/value pairs of one batch push, and of one section a record
    CELL_DETAILS_BATCH_PAIRS = 7,    // pairs of one key/value row
    CELL_DETAILS_OBJECTS_MAX = 128,  // object rows of one answer
};
struct CellColumnList;
// Participant: asks the host for the data rows and object masks of one cell of the map. False
// (nothing sent) when an argument is 256 bytes or more or the query did not go out. NULL map id
// or label is fatal.
bool cell_details_query_send(const char* map_id, uint64_t row_hash, uint64_t col_hash, const char* row_label,
                             const char* col_label);
// Reads CellDetailsParams (map id of at most 63 bytes, labels of at most 255); false when they
// do not read.
bool net_rb_cell_details_params(NetRb* rb, char map_id[CELL_DATA_MAP_ID_CAP], uint64_t* row_hash, uint64_t* col_hash,
                                char row_label[CELL_DETAILS_TEXT_CAP], char col_label[CELL_DETAILS_TEXT_CAP]);
// Host, kind 3 (always at once): status 8 for params that do not read, an empty label, no
// database, a map it does not have or a failed query.
uint8_t cell_details_query_serve(uint32_t conn, NetRb* params, NetQueryEmit* out);
// Emits the pairs of up to three lists (NULL: none) as key/value rows of `section`: the first
// CELL_DETAILS_PAIRS_MAX pairs, CELL_DETAILS_BATCH_PAIRS a row, keys and values cut to 255 bytes
// (on a character boundary, and at a zero byte). False when a row failed to go out. A section
// above 1 or a list with pairs but no names is fatal.
bool cdq_kv_batch_push(NetQueryEmit* out, uint8_t section, const CellColumnList* a, const CellColumnList* b,
                       const CellColumnList* c);
// The objects header and the cell's objects with their masks: the two hashes resolved to indexes
// under `view` first; a cell that does not resolve, a failed query or one without objects sends
// the header alone. False when a row failed to go out.
bool host_serve_cell_objects_rows(NetQueryEmit* out, G3Context* ctx, const char* workspace_id, const Map* map,
                                  const HostViewState* view, uint32_t conn, uint64_t row_hash, uint64_t col_hash,
                                  Arena* arena);
// Participant, kind 3's stream operations: only an answer for the cell the panel shows (its
// hashes, the current map) fills the panel, through g_cell_panel_hooks; a row breaking the
// stream's order ends the filling, leaving the panel as far as it got.
bool cell_details_echo_matches(NetRb* echo);
void cell_details_query_begin(NetRb* echo, uint32_t seq);
void cell_details_query_rows(NetRb* rows, uint32_t count);
void cell_details_query_end(uint32_t total_rows);
void cell_details_query_error(uint8_t status, NetRb* echo);
// Host, kind 4 (always at once): status 1 for params that do not read or list more than
// CELL_SET_BATCH cells, 8 without a database or for a failed query; an empty answer for a map it
// does not have or an empty list.
uint8_t cell_set_query_serve(uint32_t conn, NetRb* params, NetQueryEmit* out);
// Participant, kind 4: a stream is installed only when its echo names the current map; rows
// with a negative index are dropped, a row that does not read ends its chunk. Invalidation of the
// current map asks for the free-position cells again.
void cell_set_query_begin(NetRb* echo, uint32_t seq);
void cell_set_query_rows(NetRb* rows, uint32_t count);
void cell_set_query_invalidate(NetRb* scope);

// ---- Host: the legend counts of a participant's view (message 102: u8 102, str8 map id, u32
// reserved 0, u32 pair count, then per pair str8 state id, u32 count (its low 32 bits), u8 panel
// 0 legend / 1 overlay legend; legend pairs first).
struct DbStateCountsOut;
struct DbStateCountsReq;
enum { STATE_COUNTS_MSG_BYTES_MAX = 65536 };
// The visible positions the counted cells leave out go to every pair of the request's remainder
// state (state_counts_remainder_state), when there are any.
void state_counts_add_remainder(const DbStateCountsReq* req, DbStateCountsOut* result);
// Encodes message 102 from the panels' results (NULL: no pairs). False, and nothing to send,
// for a missing map id or one over 255 bytes, a missing state id or one over 255 bytes, or a
// message past min(cap, STATE_COUNTS_MSG_BYTES_MAX) bytes.
bool state_counts_msg_encode(const char* map_id, const DbStateCountsOut* legend, const DbStateCountsOut* overlay,
                             uint8_t* out, uint32_t cap, uint32_t* out_len);
// Counts both legends of the map under `conn`'s view on this (UI) thread and sends message 102;
// nothing without a database, for a map the host does not have, or when a count failed.
void host_serve_state_counts_for(uint32_t conn, const char* map_id);
// Completion of a host's state-counts job: the remainder added to each counted panel, then
// message 102 (a panel whose query failed has no pairs). NULL job or connection 0 is fatal.
void host_serve_state_counts_install(DbWorkerJob* job, void* context);
// Start-up, before the network starts: registers the query kinds this module answers and fills
// the query layer's leave entry and the state-counts push.
void cells_register_query_kinds(void);

// ---- Object colour lists (free layout). Negative indexes or a NULL id are fatal.
// The cell's list and its length (at most 64); NULL and 0 when none or an index is negative.
const CellObjectColor* cell_object_colors_get(int64_t row, int64_t col, int32_t* out_count);
void cell_object_colors_reset_cell(int64_t row, int64_t col);
// Appends one entry (id cut to 47 bytes); a list of 64 stays as it is.
void cell_object_colors_append(int64_t row, int64_t col, const char* object_id, uint64_t mask,
                               uint64_t whole_cell_mask);
// Drops the lists of cells outside [row_lo, row_hi) x [col_lo, col_hi) not among the keep keys.
void cell_object_colors_evict_outside_with_keep(int64_t row_lo, int64_t row_hi, int64_t col_lo, int64_t col_hi,
                                                const CellKey* keep, int32_t keep_n);

// ---- Requests. The request's strings live in this module's request arena (emptied by the next
// build) or in the context's frame arena: a job copies them before the frame ends.
// Fills `out` from the map and the view; the index windows as given. A NULL view is fatal.
void build_cell_range_request(G3Context* ctx, const char* workspace_id, const char* map_id, const Map* map,
                              const HostViewState* view, int64_t row_start, int64_t row_end, int64_t col_start,
                              int64_t col_end, DbCellsRangeReq* out);
// Runs the per-object query of the one cell at database indexes (row, col) under `view`
// synchronously on the calling thread; the database layer's result code. The labels staged for
// deletion are left out as the label order leaves them: this instance's own for conn 0, else
// those of participant `conn`. *out_no_legend is set when the view paints no legend entry. A
// negative index is fatal.
int cells_query_cell_object_masks(G3Context* ctx, const char* workspace_id, const char* map_id, const Map* map,
                                  const HostViewState* view, uint32_t conn, int64_t row, int64_t col, Arena* arena,
                                  DbCellsRangeOut* out, bool* out_no_legend);
// The database index of the label with `hash` on an axis (is_columns 0 rows, 1 columns) of `map`
// under `view`, the staged deletions of `conn` left out as above; -1 when the axis has no such
// label or the query failed.
int64_t cells_resolve_label_index(G3Context* ctx, const char* workspace_id, const Map* map, const HostViewState* view,
                                  uint32_t conn, uint8_t is_columns, uint64_t hash, Arena* arena);
// The request for the data rows behind one cell, by its label texts, of a map under `view`;
// strings in `arena` or the view. NULL arguments are fatal.
struct DbCellDataReq;
void cells_build_cell_data_request(G3Context* ctx, const char* workspace_id, const char* map_id,
                                   const HostViewState* view, const char* row_label, const char* col_label, Arena* arena,
                                   DbCellDataReq* out);
// The local request of the open map for the keep window [row_lo, row_hi) x [col_lo, col_hi)
// (the one a cells job of the window upkeep carries, staged deletions aside).
void cells_fill_local_request(G3Context* ctx, const Map* map, int64_t row_lo, int64_t row_hi, int64_t col_lo,
                              int64_t col_hi, DbCellsRangeReq* out);

// ---- Colouring inputs.
// Recomputes the empty-cell colour from the legend lists (the first visible entry whose state
// has a fallback tree gives its colour, else the theme's) and invalidates the composite pass.
void set_empty_cell_color_from_states(void);
// Brings the pass up to date (cheap when current) and returns it.
const CompositePass* composite_pass_rebuild(G3Context* ctx);
uint64_t coloring_generation(void);

// ---- Start-up: fills the cell slots of the current-state, label and cells hook tables. Once,
// after labels_register_hooks.
void cells_register_hooks(void);

// =============================================================================================
// Colouring, cell texts and manual cell states
// =============================================================================================
// The colour of a cell: the states it carries by condition (its mask) and by hand (the manual
// states of the active store), laid front to back in paint order over a base colour. Each frame
// the visible part of the grid is recoloured into the map view's viewport grid when anything it
// depends on changed; the free layout asks per cell and per object. Cells also show lines of
// text: their display values, their cell values of the selected value names and their rule
// value, broken to the cell's width and drawn as one text batch per frame.
struct Arena;
struct DbStateCountsReq;
struct MapStyle;
struct NetRb;
struct UiContext;

enum {
    VIEWPORT_PASS_SLOTS = 510,           // visible slots per axis the colour pass covers (plus 2)
    VIEWPORT_TEXTURE_SIZE = 512,
    CELL_TEXT_READ_BYTES = 1020,         // bytes of a display value read before splitting
    CELL_TEXT_LINE_BYTES = 255,          // bytes kept per line and per name
    CELL_VALUE_LINES_MAX = 128,          // cell-value lines per cell
    CELL_TEXT_LINES_MAX = 100,           // lines collected per cell
    CELL_TEXT_BREAK_LINES_MAX = 32,      // lines one text may be broken into
    CELL_TEXT_MIN_PX = 8,                // smaller cells show no text; the inset of the text area
    CELL_TEXT_BATCH_MAX = 4096,          // text batch entries per frame
    CELL_TEXT_VISIBLE_MAX = 512,         // visible rows and columns the text pass handles
    CELL_TEXT_FREE_POS_MAX = 999999,     // free positions the text pass reads
    CELL_VALUE_NAMES_MAX = 256,
    CELL_VALUES_MAX = 99999999,          // cell values one listing may hold
};

// How a cell or one object of a cell classifies for selection by state.
enum { CELL_STATE_KEY_NONE = 0, CELL_STATE_KEY_PLAIN = 1, CELL_STATE_KEY_STATED = 2 };
struct CellStateKey {
    uint8_t kind;
    uint64_t mask;  // the applied mask
};

// One line of a cell's display values; width -1 until measured at the display text size.
struct DisplayValue {
    Text text;
    float width;
};
struct DisplayValueEntry {  // stb_ds hash map entry of G3Context.display_values
    CellKey key;
    DisplayValue* value;  // stb_ds
};

// A joined participant's copy of one of the host's cell values (filled by the cell value sync).
struct CellValueMirror {
    char id[37];
    uint64_t row_hash;
    uint64_t col_hash;
    char object_id[37];
    uint8_t kind;
    const char* value_name;  // texts in the mirror's arena
    const char* value_text;
    const char* file_id;
    const char* file_name;
    int64_t file_size_bytes;
    const char* mime_type;
    uint8_t show_as_cell_text;
};

// ---- Compositing. The pass as last rebuilt (composite_pass_rebuild brings it up to date).
const CompositePass* composite_pass_get(void);
// The mask of the pass's entries that colour the cell: the rule mask plus, with has_manual, the
// pass positions of the cell's manual states; bits at or past the pass count dropped. A pass
// count above 64 is fatal.
uint64_t compute_applied_mask(const CompositePass* pass, uint64_t rule_mask, uint64_t row_hash, uint64_t col_hash,
                              bool has_manual);
// The applied layers over `base`, front (lowest bit) to back, in single precision; `base`
// unchanged when nothing applies, else opaque. A NULL out_applied is fatal.
uint32_t composite_cell_color(uint64_t rule_mask, uint64_t row_hash, uint64_t col_hash, bool has_manual,
                              uint32_t base, uint64_t* out_applied);

// ---- The viewport colour pass runs at the end of frame_update_cells. Clearing the valid flag
// makes the next frame rebuild the grid whatever its signature.
void cells_viewport_invalidate(void);
bool cells_viewport_valid(void);
// The signature of the pass's inputs for that visible range (also what a still frame costs).
uint64_t cells_viewport_signature(const G3Context* ctx, int64_t row_start, int64_t row_end, int64_t col_start,
                                  int64_t col_end);

// ---- Free layout. Zero hashes or NULL outputs are fatal. False when the cell body (or the
// object) is not drawn; else true with its colour and flags 2. A label resident as a staged
// insert counts as not resident.
bool g3_resolve_cell_render(uint64_t row_hash, uint64_t col_hash, uint32_t* out_color, uint8_t* out_flags);
bool g3_resolve_object_render(uint64_t row_hash, uint64_t col_hash, uint64_t object_mask, uint32_t* out_color,
                              uint8_t* out_flags);
// Selection by state: kind 2 with the applied mask, else `plain_kind` (or 1 / 0 for objects).
void g3_classify_cell_mask(CellStateKey* out, uint64_t row_hash, uint64_t col_hash, uint64_t rule_mask,
                           uint8_t plain_kind);
void g3_classify_cell_object_state(CellStateKey* out, uint64_t row_hash, uint64_t col_hash, const char* object_id);
// Same kind; for stated keys the same lowest set bit (the same top legend entry).
bool g3_cell_state_key_equal(const CellStateKey* a, const CellStateKey* b);

// ---- Cell texts. Negative indexes are fatal.
// Splits the first 1020 bytes at line feeds; every non-empty line (cut to 255 bytes on a
// character boundary) is appended with width -1.
void display_value_list_append(const char* text, uint32_t len, DisplayValue** list);
// Replaces the cell's display values with `list` (taken over; the old list freed).
void display_values_put(G3Context* ctx, int64_t row, int64_t col, DisplayValue* list);
// Frees every display-value list and the rule values. A NULL context is fatal.
void display_values_clear(G3Context* ctx);
// An empty text keeps the cell's earlier rule value.
void rule_value_overlay_put(int64_t row, int64_t col, const char* text, uint32_t len);
void rule_value_overlay_del(int64_t row, int64_t col);
// The cell's rule value or NULL.
const DisplayValue* rule_value_overlay_get(int64_t row, int64_t col);
// Brings the overlay of selected cell values up to date; true when it holds a cell.
bool kv_filter_set_rebuild(G3Context* ctx);
void kv_overlay_add(uint64_t row_hash, uint64_t col_hash, const char* name, const char* value);
// Every change of cell values, of the selected names or of the text size calls this.
void kv_filter_set_invalidate(void);
// Rebuilds ctx->value_names when stale: the names of the user's cell values (the host's mirror
// when joined), then the map's value presets; at most 256, sorted by bytes. A NULL ctx is fatal.
void cell_value_names_ensure(G3Context* ctx);
// The per-frame text pass: one text batch for every visible cell's lines. NULL args are fatal.
void frame_render_cell_text_overlay(G3Context* ctx, UiContext* uic);

// ---- Manual cell states: writes, sync and loading (the stores are cell_state_model's).
// A hash of 0 or the nil id is fatal. False when the database refused the write (nothing else
// changed, nothing sent).
bool add_manual_state(uint64_t row_hash, uint64_t col_hash, const char* state_id);
bool remove_manual_state(uint64_t row_hash, uint64_t col_hash, const char* state_id);
// One state over `count` cells; cells with a zero hash are skipped. NULL arrays are fatal.
bool manual_state_bulk(uint8_t assign, const uint64_t* rows, const uint64_t* cols, uint32_t count,
                       const char* state_id);
// Rebuilds the own store from the database (at most 9,999,999 rows, one line past that).
void cells_load_manual_states_from_db(G3Context* ctx);
// One kind-20 item to the host or, as host, to every participant; nothing without a session.
void net_manual_state_send(uint8_t op, uint64_t row_hash, uint64_t col_hash, const char* state_id);
void net_manual_state_send_bulk(uint8_t op, const uint64_t* rows, const uint64_t* cols, uint32_t count,
                                const char* state_id);
// Reads a kind-20 blob; false (text empty) when it does not read or its id is 64 bytes or more.
bool net_rb_manual_state_blob(NetRb* rb, uint64_t* out_row_hash, uint64_t* out_col_hash, char out_text[64]);
bool manual_state_mut_apply(uint8_t is_client, const char* scope_id, uint8_t op, const char* entity_id, NetRb* rb);
void manual_state_mut_commit(const char* scope_id, uint32_t sender);
// Host: every assignment of the host's user to one peer (65,535 at most); false when a send
// failed.
bool net_manual_state_send_initial_sync_to(uint32_t conn);
// Copies every (row hash, column hash, id) of the active store into the request (arena memory);
// at most 9,999,999, one line past that. NULL args are fatal.
void cells_fill_req_manual_states(Arena* arena, DbStateCountsReq* req);
// Participant: the frames the host's table of outstanding requests could not take yet wait
// here in order; each call sends what it now takes. The items waiting.
void cells_manual_state_outbox_pump(void);
int64_t cells_manual_state_outbox_count(void);

// ---- Start-up. Fills the cell text and colouring hook slots (labels, cell texts, the frame
// loop's empty viewport); may run again. Registers the cell_manual_state mutation kind, once
// before the network starts.
void cells_register_colouring(void);
void cells_register_kinds(void);
