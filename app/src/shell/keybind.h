// keybind: the program's 21 bindable actions, each with one key and a set of modifiers: their
// defaults, the user's overrides stored in the application database, matching a key event,
// naming a binding for display, and assigning a new key while refusing one already in use.
// Threads: UI thread only.
#pragma once
#include "platform/window/sapp.h"
#include "queries/db_query_keybindings.h"

#include <stdint.h>

struct Db;

// ---- Actions (ids), in table order.
enum {
    KB_PAN_LEFT = 0,
    KB_PAN_RIGHT = 1,
    KB_PAN_UP = 2,
    KB_PAN_DOWN = 3,
    KB_ZOOM_IN = 4,
    KB_ZOOM_OUT = 5,
    KB_NEW_NOTE = 6,
    KB_CLOSE_PANEL = 7,
    KB_CONFIRM = 8,
    KB_OPEN_CONTROLS = 9,
    KB_STATE_PREV_SEGMENT = 10,
    KB_STATE_NEXT_SEGMENT = 11,
    KB_FILTER_PREV_VALUE = 12,
    KB_FILTER_NEXT_VALUE = 13,
    KB_MULTI_SELECT = 14,
    KB_COPY = 15,
    KB_PASTE = 16,
    KB_CUT = 17,
    KB_SELECT_ALL = 18,
    KB_SAVE_MAP = 19,
    KB_FULLSCREEN = 20,
    KB_ACTION_COUNT = 21,
};

// Binding modifier bits (the window layer's own bits differ: keybind_mods_from_event).
enum {
    KB_MOD_CTRL = 1,
    KB_MOD_SHIFT = 2,
    KB_MOD_ALT = 4,
    KB_MOD_SUPER = 8,
    KB_MOD_MASK = 0xF,
};

enum { KB_FORMAT_CAP_MIN = 32 };

// ---- Loading. Once: the defaults, then every stored row of the database (NULL: defaults
// only, nothing persisted). A second call is fatal.
void keybind_init(Db* db);

// ---- Reading. Ids 21 and above are fatal.
KeyBinding keybind_current(int id);
const char* keybind_describe(int id);
bool keybind_is_read_only(int id);
// The event's modifier bits translated to the binding's (Ctrl 1, Shift 2, Alt 4, Super 8).
uint16_t keybind_mods_from_event(uint32_t sapp_modifiers);
// A binding as one 32-bit value: key code low, modifiers high.
uint32_t keybind_pack(uint16_t keycode, uint16_t mods);

// True when the key event triggers the action: same key code (not 0) and exactly the same
// modifiers. Read-only actions never match; while no workspace is current only Escape's and
// Enter's actions (7, 8) can.
bool keybind_matches(int id, const SappEvent* ev);

// Writes the display text of a packed binding ("Ctrl+Shift+P", "F11", "Unassigned").
// cap must be at least 32.
void keybind_format(uint32_t binding, char* out, uint32_t cap);

// The default bindings as a Markdown table, one row per action in table order: the key as
// keybind_format names it, what the action does, and whether the Controls panel reassigns it.
// Writes at most cap bytes (cut tables end in NUL); returns the whole table's length, as
// snprintf does. out may be NULL when cap is 0.
uint32_t keybind_defaults_markdown(char* out, uint32_t cap);

// Assigns a packed binding to an assignable action. false when another assignable action has
// the same key and modifiers (its id goes to *out_conflict when given; nothing changes). A
// failed write to the database is printed and the binding still counts as assigned.
bool keybind_assign(int id, uint32_t binding, int* out_conflict);
