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

#include <stdint.h>

struct Arena;
struct DbCellsRangeOut;
struct DbCellsRangeReq;
struct DbWorkerJob;
struct G3Context;
struct HostViewState;
struct Map;

struct CellsHooks {
    // Bracket the apply of received changes to the open map: the axes and cells refresh once,
    // when the outermost apply ends.
    void (*maps_apply_begin)(void);
    void (*maps_apply_end)(void);
};
inline CellsHooks g_cells_hooks = {};

// What the window hands to neighbours not built here; an empty slot drops the text or answers
// "nothing held".
struct CellTextHooks {
    // The rule value of a cell (bytes, not terminated) / its removal.
    void (*rule_value_put)(int64_t row, int64_t col, const char* text, uint32_t len);
    void (*rule_value_del)(int64_t row, int64_t col);
    // The display values of a cell, in display-column order (each `lens[i]` bytes).
    void (*display_values_put)(int64_t row, int64_t col, const char* const* values, const uint32_t* lens,
                               int32_t count);
    // Participant: true once when a held empty-cell colour is due for release at `now_ms`
    // (the hold is cleared by the call).
    bool (*empty_colour_hold_due)(double now_ms);
};
inline CellTextHooks g_cell_text_hooks = {};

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

// The resident cells and the window last asked for (both ends inclusive; INT64_MAX and
// INT64_MIN when nothing is asked for). The window records what was asked, not what arrived, so
// a window in flight is not asked for again. The label counts that bound the drawn cells are
// the record's row_label_count and col_label_count.
struct LazyCellBuffer {
    BufferedCellEntry* cells;
    int64_t row_lo, row_hi;
    int64_t col_lo, col_hi;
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
// Runs the per-object query of the one cell of those label hashes synchronously on the calling
// thread; the database layer's result code. *out_no_legend is set when the view paints no
// legend entry.
int cells_query_cell_object_masks(G3Context* ctx, const char* workspace_id, const char* map_id, const Map* map,
                                  const HostViewState* view, uint64_t row_hash, uint64_t col_hash, Arena* arena,
                                  DbCellsRangeOut* out, bool* out_no_legend);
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
