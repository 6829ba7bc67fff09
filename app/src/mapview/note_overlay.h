// note_overlay: the sticky notes of one surface on screen. Draws them in stacking order with
// their bodies, marks the selected note (outline, resize handle, edit button), moves and resizes
// notes by dragging, raises a pressed note, opens a body for typing on a double click, creates
// a note in the middle of the view and names the cursor that fits the pointer. It knows nothing
// of maps or node graphs: a surface lends itself through three view operations. One module
// state (selection, editing, gesture) serves whatever surface is shown.
// Threads: UI thread only, inside the UI library's frame (drawing) or event (input) callbacks.
#pragma once
#include "mapview/notes.h"

#include <stdint.h>

struct UiContext;
struct UiEvent;
struct UiRect;

enum {
    NOTE_NEW_W = 120,
    NOTE_NEW_H = 90,
    NOTE_NEW_STEP = 24,       // a new note moves by this while its spot is taken
    NOTE_MIN_SIDE = 40,       // a resize stops here (world units)
    NOTE_MOVE_THRESHOLD_SQ = 16,  // squared pixels a press travels before a move starts
    NOTE_DRAW_LINES_MAX = 128,
    NOTE_EDITOR_SPARE_BYTES = 4096,
    // Drawing shows at most this much of a body: a note is read on screen, and every drawn body
    // is flattened into the frame arena each frame.
    NOTE_DRAW_BODY_MAX_BYTES = 256 * 1024,
};

// Cursor hints.
enum {
    NOTE_HINT_NONE = 0,
    NOTE_HINT_RESIZE = 1,
    NOTE_HINT_BODY = 2,
    NOTE_HINT_MOVING = 3,
    NOTE_HINT_EDIT_BUTTON = 4,
};

// Hit parts.
enum { NOTE_HIT_NONE = 0, NOTE_HIT_BODY = 1, NOTE_HIT_HANDLE = 2 };

// What a surface lends the overlay. `kind` is the kind of the NoteSurfaceRef it goes with.
struct NoteSurfaceView {
    uint8_t kind;
    void (*world_to_screen)(void* user, float wx, float wy, float* out_sx, float* out_sy);
    void (*screen_to_world)(void* user, float sx, float sy, float* out_wx, float* out_wy);
    float (*scale)(void* user);  // screen pixels per world unit
    void* user;
};

struct NoteOverlaySurface {
    NoteSurfaceRef ref;
    NoteSurfaceView view;
    int32_t base_layer;   // read by the draw only
    uint32_t layer_span;  // at least 2 for the draw
};

// ---- Life. init once after the UI runtime: the edit button's icon. shutdown destroys it while
// the UI library runs and forgets selection, editing and gesture.
void note_overlay_init(void);
void note_overlay_shutdown(void);

// ---- Drawing: the notes on layers base + overlap layer, then the editor and the edit button on
// base + span - 1. A body too large for the frame arena is drawn without its text (one warning);
// a body past the edit cap ends editing with the status text "note too large to edit here".
void note_overlay_draw(UiContext* ctx, const NoteOverlaySurface* s);

// ---- Input. The pointer comes from the input state, not the event. on_left_down returns true
// when the press belongs to the notes. Moving and resizing save and send only at the release.
bool note_overlay_on_left_down(UiContext* ctx, const NoteOverlaySurface* s, const UiEvent* ev);
void note_overlay_on_mouse_move(const NoteOverlaySurface* s, const UiEvent* ev);
void note_overlay_on_mouse_up(const NoteOverlaySurface* s, const UiEvent* ev);
// A 120 x 90 note centred in the window, moved by (24, 24) while a note of the kind has its
// corner there; none when the array holds 64 notes or 64 of the kind. The new note is selected.
void note_overlay_create_at_view_center(const NoteOverlaySurface* s);
// The same with the note centred on a world point.
void note_overlay_create_at(const NoteOverlaySurface* s, float world_cx, float world_cy);
int note_overlay_cursor_hint(UiContext* ctx, const NoteOverlaySurface* s);

// ---- Queries.
// NOTE_HIT_*: the topmost note of the view's kind under (px, py); the selected note's handle zone
// reaches outside it.
int note_hit_test(const NoteOverlaySurface* s, float px, float py, Note** out_note);
bool note_selected_edit_button_rect(UiContext* ctx, const NoteOverlaySurface* s, UiRect* out);
// Ends body editing and drops the UI library's keyboard focus; queued edits stay queued.
void note_edit_focus_drop(void);
// A note gesture (move pending, move or resize) is under way: hover marks start nothing then.
bool note_overlay_gesture_active(void);
const char* note_overlay_selected_id(void);  // "" when none
const char* note_overlay_editing_id(void);   // "" when none
// Starts editing a note's body, as a double click on it does (the editor opens at the next draw).
void note_overlay_begin_editing(const char* note_id);
void note_overlay_select(const char* note_id);
