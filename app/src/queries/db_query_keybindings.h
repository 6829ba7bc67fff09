// db_query_keybindings: the user's key-binding overrides in table `keybindings`, one row per
// action that differs from its default.
// Threads: UI thread.
#pragma once
#include <stdint.h>

struct Db;

// One bindable action's key: the window layer's key code (0 = unassigned) and the binding's
// modifier bits (1 Ctrl, 2 Shift, 4 Alt, 8 Super). As one 32-bit value: key code in the low
// 16 bits, modifiers in the high 16.
struct KeyBinding {
    uint16_t keycode;
    uint16_t mods;
};

// Reads every row into out[id] for ids 0 to cap - 1 (low 16 bits of key code and modifiers);
// other rows are ignored and entries without a row keep what the caller put there. 0, or -1
// after a failed statement (printed; the rows before it are applied). cap <= 0 or a NULL
// handle or table is fatal.
int db_keybindings_load_all(Db* db, KeyBinding* out, int cap);
// Stores one action's key, replacing its row. 0, or -1 (printed). A negative id is fatal.
int db_keybindings_upsert(Db* db, int id, int keycode, int mods);
