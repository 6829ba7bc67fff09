// ui_cell_panel (editing panels): the "cell" panel shows what one cell of the open map holds: its
// Data tab lists the dataset rows behind the cell as key/value pairs, its Objects tab the cell's
// objects with their attribute values and the placeholders of the map's object templates. Owns
// the panel, its lists (data items, values, objects, state masks, template labels) and the
// arena its template listing reads into. The context actions (ui_context_panel) and, on a
// participant, the cell_details answer fill it.
// Threads: UI thread only.
#pragma once
#include "queries/db_query_cells.h"
#include "toolkit/ui_lib.h"

#include <stdint.h>
#include "model/ports_editors.h"

// ---- Capacities (bytes include the NUL) ----------------------------------------------------
enum {
    CP_VALUES_MAX = 128,
    CP_OBJECTS_MAX = 64,
    CP_MASKS_MAX = 4096,
    CP_TEMPLATES_MAX = 64,
    CP_TITLE_CAP = 256,
    CP_HASH_TEXT_CAP = 21,
    CP_ID_CAP = 64,
    CP_KEY_CAP = 64,
    CP_VAL_CAP = 512,
    CP_TEXT_CAP = 512,
    CP_FILE_NAME_CAP = 256,
    CP_DATE_PART_CAP = 8,
    CP_TEMPLATE_PRESET_LABEL_BYTES = 64,  // label bytes a template object id is derived from
};

enum { CP_TAB_DATA = 0, CP_TAB_OBJECTS = 1 };
enum { CP_LOADING = 1, CP_LOADED = 2 };
enum { CP_VALUE_TEXT = 0, CP_VALUE_NUMBER = 1, CP_VALUE_DATE = 2, CP_VALUE_FILE = 3 };

// ---- Records -------------------------------------------------------------------------------
struct CellPanelKv {
    char key[CP_KEY_CAP];
    char value[CP_VAL_CAP];
};

// One dataset row behind the cell: side 0 the row side (or the one side), 1 the column side.
struct CellPanelDataItem {
    CellPanelKv* sides[2];  // stb_ds
    char object_id[CP_ID_CAP];
    uint64_t state_mask;    // set by cp_resolve_alignment
    // Layout cache of the Data tab: valid while the width is unchanged.
    float measured_height, key_width, measured_at_width;
};

struct CellPanelDatePart {
    char text[CP_DATE_PART_CAP];
    int32_t len;
};

struct CellPanelValue {
    char id[CP_ID_CAP];  // empty until the flush gives it a new id
    uint8_t kind, stored_kind;
    char name[CP_ID_CAP], stored_name[CP_ID_CAP];
    char text[CP_TEXT_CAP], stored_text[CP_TEXT_CAP];
    char file_id[CP_ID_CAP];
    char file_name[CP_FILE_NAME_CAP];
    CellPanelDatePart day, month, year;
    char object_id[CP_ID_CAP];
    char scope_id[CP_ID_CAP];
    uint8_t is_new, deleted, from_template;
};

struct CellPanelObject {
    char id[CP_ID_CAP];
    char label[CP_ID_CAP], stored_label[CP_ID_CAP];
    int32_t sort_order;
    uint64_t state_mask;  // set by cp_resolve_alignment
    uint8_t unsaved, user_kept, deleted, placeholder;
    uint8_t from_template, is_template_owner;
    uint8_t dirty, expanded;
};

struct CellPanelObjectMask {
    char object_id[CP_ID_CAP];
    uint64_t mask;  // bit i: entry i of the map's legend in paint order
};

// The panel's state, readable by the modules that draw and flush it. Changed only through the
// functions below.
struct CellPanelState {
    UiPanel* panel;
    char title[CP_TITLE_CAP];
    char row_hash_text[CP_HASH_TEXT_CAP], col_hash_text[CP_HASH_TEXT_CAP];
    uint32_t tab;
    uint8_t tab_loaded[2];
    uint8_t lit_only;
    int32_t data_state, objects_state;
    char focus_object_id[CP_ID_CAP];
    uint64_t last_edit_ns;  // 0: no edit waits for the flush
    uint8_t store_refused;  // the last flush was refused: the panel shows edits not stored
    int32_t armed_value_delete;  // -1 none
    double armed_value_delete_s;
    int32_t armed_object_delete;  // -1 none
    double armed_object_delete_s;
    int32_t pending_template_object;  // -1 none
    uint8_t single_side;
    CellPanelDataItem* items;    // stb_ds
    CellPanelValue* values;      // stb_ds, at most CP_VALUES_MAX
    CellPanelObject* objects;    // stb_ds, at most CP_OBJECTS_MAX
    CellPanelObjectMask* masks;  // stb_ds, at most CP_MASKS_MAX
    uint64_t default_mask;
    uint8_t masks_loaded, masks_all_pass;
    int32_t alignment_bit;  // -1 none
    char template_labels[CP_TEMPLATES_MAX][CP_ID_CAP];
    int32_t template_count;
    float scroll[2], content_height[2];
};
const CellPanelState* ui_cell_panel_state(void);

// ---- Lifecycle. init needs the UI library ("ui_cell_panel_init: ui_lib runtime not
// initialised" otherwise); shutdown frees the lists and the icons.
void ui_cell_panel_init(UiContext* ctx);
void ui_cell_panel_shutdown(void);

// ---- Showing. show copies the title (255 bytes) and the row and column hash texts (decimal,
// 20 characters), resets the tabs to Objects with both loads pending, lit only on, and loads the
// Objects tab; hidden, it is centred first. NULL arguments are fatal; nothing before init.
void ui_cell_panel_show(const char* title, const char* row_hash_text, const char* col_hash_text);
void ui_cell_panel_hide(void);
bool ui_cell_panel_is_visible(void);
bool ui_cell_panel_hit_test(float x, float y);
// The cell's hashes parsed from the hash texts; 0 for a text that is empty or not a number.
void ui_cell_panel_shown_cell(uint64_t* out_row_hash, uint64_t* out_col_hash);
// Both tabs show only this object while the id is not empty (NULL: none); cut to 63 bytes.
void ui_cell_panel_set_focus_object(const char* object_id);

// ---- The Data tab. data_set replaces the data items from the local query's answer: a one-sided
// answer puts its three groups on side 0; otherwise groups one to three go to side 0 and four to
// six to side 1. The caller sets the data state and the alignment.
void ui_cell_panel_data_set(const DbCellDataOut* result);
// Appends a data item for this object (NULL: the cell body), then pairs to its sides (0 row,
// 1 column); keys are cut to 63 bytes and values to 511, at a character boundary.
void ui_cell_panel_data_item_begin(const char* object_id);
void ui_cell_panel_data_item_kv(int side, const char* key, const char* value);
// Empties the data items and sets the single-side flag (a participant's answer begins).
void ui_cell_panel_data_clear(uint8_t single_side);
// The data state becomes loaded (the local query ran or the host's answer ended or failed).
void ui_cell_panel_data_loaded(void);

// ---- State masks. masks_reset empties the list, zeroes the default mask, clears both flags and
// the alignment; masks_finish stores the all-pass flag and marks the list loaded.
void ui_cell_panel_masks_reset(void);
void ui_cell_panel_object_mask_append(const char* object_id, uint64_t mask);
void ui_cell_panel_masks_finish(uint8_t all_pass);

// ---- The Objects tab. values_clear empties values and objects and sets the objects state to
// loading; the appends add nothing at their caps (128 values, 64 objects) or for an empty id.
void ui_cell_panel_values_clear(void);
void ui_cell_panel_value_append(uint8_t kind, const char* id, const char* name, const char* text,
                                const char* file_id, const char* file_name, const char* object_id,
                                const char* scope_id);
void ui_cell_panel_object_append(const char* id, const char* label, int32_t sort_order, uint8_t from_template,
                                 uint8_t is_template_owner);
// Gives ownerless values one default object, lists the map's templates with their placeholders,
// resolves the alignment and marks the objects loaded.
void cp_objects_tab_finish(void);
// Loads the Objects tab of the shown cell again. The store does not know which objects the user
// made or forked here, so those marked user kept before the load are marked again by id: a
// change elsewhere must not hide them outside the lit state.
void cp_objects_tab_reload(void);

// ---- Computations shared by the drawing and the flush.
// The lit state: the lowest bit of the union of every object's and data item's mask.
void cp_resolve_alignment(void);
// The id of a cell's template object: two FNV-1a 64 hashes over the row hash and column hash
// (8 bytes each, little-endian) and the label's first 64 bytes, as UUID text (37 bytes).
void cp_preset_object_id(uint64_t row_hash, uint64_t col_hash, const char* label, char* out);
// A placeholder for a template label (NULL when none is added), and a template value in it.
CellPanelObject* cp_inject_preset_label(const char* label);
void cp_inject_preset_value(const CellPanelObject* object, const char* name, uint8_t kind);
// Whether object `index` is listed; whether value `index` repeats a name earlier in its object.
bool cp_object_passes_filters(int32_t index);
bool cp_value_name_dup_before(int32_t index);
// Year, month and day parts of a date text ("2024-5" gives 2024, 5 and an empty day).
void cp_split_date(const char* text, CellPanelDatePart* year, CellPanelDatePart* month, CellPanelDatePart* day);
void cp_lists_free(void);

// ---- Word wrap of a value. Lines break at line feeds and where a character would overflow
// `width` (after the last space of the line when there was one, else before the character; a
// line takes at least one character); a continuation line skips its leading spaces, a text
// ending in a line feed gets one more empty line, and an empty text is one line. measure gives
// the width of the n bytes at s.
typedef float (*CpMeasureFn)(void* user, const char* s, uint32_t n);
struct CpWrap {
    uint32_t pos;
    uint8_t started, after_lf, done;
};
// The next line: its bytes [*out_start, *out_end); false when no line is left.
bool cp_wrap_next_line(const char* s, uint32_t len, float width, CpMeasureFn measure, void* user, CpWrap* w,
                       uint32_t* out_start, uint32_t* out_end);
int32_t cp_wrap_line_count(const char* s, uint32_t len, float width, CpMeasureFn measure, void* user);

// ---- The panel's icons (made at init, destroyed at shutdown), for the Objects tab's rows:
// UI_ICON_INVALID before init, for an unknown index, or when the backend makes no icons.
enum { CP_ICON_DOWNLOAD = 0, CP_ICON_DELETE = 1, CP_ICON_CHEVRON_DOWN = 2, CP_ICON_CHEVRON_RIGHT = 3, CP_ICON_COUNT = 4 };
uint64_t ui_cell_panel_icon(int which);
// Ends what the pointer was doing in the panel (a scrollbar drag): the object it held has left.
void ui_cell_panel_reset_hover(void);

// ---- Frame. The panel's frame callback (UI library).
void ui_cell_panel_frame(UiContext* ctx, UiPanel* panel, void* user);
// The reload tick of the frame loop: reloads the Objects tab when the contents changed and the
// panel shows it with no edit waiting; consumes the changed flag then.
void ui_cell_panel_reload_tick(void);

