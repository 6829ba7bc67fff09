/*
 * Keeps a constant table of default shortcuts beside a live copy that the user can change.
 * keybind_init fills the live copy with the defaults and lets the database overlay it, and has to
 * run before a binding is read, matched or assigned. Key events are then compared with the live
 * copy, and keybind_assign changes it in memory before writing the change to the database.
 * Descriptions, read-only flags and the Markdown table come straight from the constant table, so
 * they work without initialisation and ignore user overrides.
 */
#include "shell/keybind.h"

#include "platform/os/os_crash.h"
#include "shell/g3.h"
#include "shell/keybind_testing.h"

#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(keybind, "app/src/shell/keybind.cpp")

struct KeybindAction {
    KeyBinding binding;
    const char* description;
    bool read_only;
};

// A row's position is its action id, and that id goes to the database with a user's override, so a
// row moved here would no longer fit ids already stored. Defaults may share a key: plain Left
// serves ids 0, 10 and 12, so one event can match several actions and the caller decides which of
// them applies.
static const KeybindAction KB_ACTIONS[KB_ACTION_COUNT] = {
    {{SAPP_KEYCODE_LEFT, 0}, "Pan map left", false},
    {{SAPP_KEYCODE_RIGHT, 0}, "Pan map right", false},
    {{SAPP_KEYCODE_UP, 0}, "Pan map up", false},
    {{SAPP_KEYCODE_DOWN, 0}, "Pan map down", false},
    {{SAPP_KEYCODE_EQUAL, 0}, "Zoom map in", false},
    {{SAPP_KEYCODE_MINUS, 0}, "Zoom map out", false},
    {{'N', KB_MOD_CTRL}, "Create a note", false},
    {{SAPP_KEYCODE_ESCAPE, 0}, "Close the open panel", false},
    {{SAPP_KEYCODE_ENTER, 0}, "Confirm what you've typed", false},
    {{'P', KB_MOD_CTRL | KB_MOD_SHIFT}, "Open the Controls panel", false},
    {{SAPP_KEYCODE_LEFT, 0}, "Edit-state panel: previous date segment", false},
    {{SAPP_KEYCODE_RIGHT, 0}, "Edit-state panel: next date segment", false},
    {{SAPP_KEYCODE_LEFT, 0}, "Filter values panel: previous value", false},
    {{SAPP_KEYCODE_RIGHT, 0}, "Filter values panel: next value", false},
    {{SAPP_KEYCODE_LEFT_SHIFT, KB_MOD_SHIFT}, "Hold Shift to select multiple labels", true},
    {{'C', KB_MOD_CTRL}, "Copy (inside a text field)", true},
    {{'V', KB_MOD_CTRL}, "Paste (inside a text field)", true},
    {{'X', KB_MOD_CTRL}, "Cut (inside a text field)", true},
    {{'A', KB_MOD_CTRL}, "Select all (inside a text field)", true},
    {{'S', KB_MOD_CTRL}, "Save the current map", false},
    {{SAPP_KEYCODE_F11, 0}, "Toggle fullscreen", false},
};

static struct {
    KeyBinding table[KB_ACTION_COUNT];
    // Kept for later writes by keybind_assign and not closed here, so it must stay open as long as
    // bindings can be assigned. NULL means that changes last for this run only.
    Db* db;
    bool initialised;
} s_keybind;

// ---- Loading -------------------------------------------------------------------------------

void keybind_init(Db* db)
{
    OS_CHECK(keybind_fatal, !s_keybind.initialised, "keybind_init: already initialised");
    s_keybind.db = db;
    // The defaults go in before the load, so an action without a stored row still has a key.
    for (int i = 0; i < KB_ACTION_COUNT; i++) s_keybind.table[i] = KB_ACTIONS[i].binding;
    // A table that cannot be read leaves the defaults (the loader printed why).
    if (db) db_keybindings_load_all(db, s_keybind.table, KB_ACTION_COUNT);
    s_keybind.initialised = true;
}

// ---- Reading -------------------------------------------------------------------------------

KeyBinding keybind_current(int id)
{
    OS_CHECK(keybind_fatal, s_keybind.initialised, "keybind_current: keybind_init not called");
    OS_CHECK(keybind_fatal, id >= 0 && id < KB_ACTION_COUNT, "keybind_current: bad id");
    return s_keybind.table[id];
}

const char* keybind_describe(int id)
{
    OS_CHECK(keybind_fatal, id >= 0 && id < KB_ACTION_COUNT, "keybind_describe: bad id");
    return KB_ACTIONS[id].description;
}

bool keybind_is_read_only(int id)
{
    OS_CHECK(keybind_fatal, id >= 0 && id < KB_ACTION_COUNT, "keybind_is_read_only: bad id");
    return KB_ACTIONS[id].read_only;
}

uint16_t keybind_mods_from_event(uint32_t m)
{
    // Event bits other than these four are dropped, so they cannot spoil the exact comparison in
    // keybind_matches.
    uint16_t out = 0;
    if (m & SAPP_MODIFIER_CTRL) out |= KB_MOD_CTRL;
    if (m & SAPP_MODIFIER_SHIFT) out |= KB_MOD_SHIFT;
    if (m & SAPP_MODIFIER_ALT) out |= KB_MOD_ALT;
    if (m & SAPP_MODIFIER_SUPER) out |= KB_MOD_SUPER;
    return out;
}

uint32_t keybind_pack(uint16_t keycode, uint16_t mods) { return (uint32_t)keycode | ((uint32_t)mods << 16); }

bool keybind_matches(int id, const SappEvent* ev)
{
    OS_CHECK(keybind_fatal, id >= 0 && id < KB_ACTION_COUNT, "keybind_matches: bad id");
    OS_CHECK(keybind_fatal, s_keybind.initialised, "keybind_matches: keybind_init not called");
    if (!ev || KB_ACTIONS[id].read_only) return false;
    if (id != KB_CLOSE_PANEL && id != KB_CONFIRM && uuid_is_none(g3_context()->current_workspace_id)) return false;
    KeyBinding b = s_keybind.table[id];
    // Key code 0 marks an unassigned action. Without this test, an event carrying code 0 would
    // trigger it.
    if (b.keycode == 0 || (int)b.keycode != ev->key_code) return false;
    // Modifiers must be equal, not merely included: Ctrl+Shift+S does not trigger an action bound
    // to Ctrl+S. The mask discards stored bits above the low four, so stored modifiers of 0x11
    // compare as 1, plain Ctrl.
    return (b.mods & KB_MOD_MASK) == keybind_mods_from_event(ev->modifiers);
}

// ---- Formatting ----------------------------------------------------------------------------

static const char* keybind__named_key(uint32_t code)
{
    // Left and right variants share a display name, yet keybind_matches still tells them apart by
    // key code.
    switch (code) {
    case SAPP_KEYCODE_SPACE: return "Space";
    case SAPP_KEYCODE_ESCAPE: return "Escape";
    case SAPP_KEYCODE_ENTER: return "Enter";
    case SAPP_KEYCODE_TAB: return "Tab";
    case SAPP_KEYCODE_BACKSPACE: return "Backspace";
    case SAPP_KEYCODE_INSERT: return "Insert";
    case SAPP_KEYCODE_DELETE: return "Delete";
    case SAPP_KEYCODE_RIGHT: return "Right";
    case SAPP_KEYCODE_LEFT: return "Left";
    case SAPP_KEYCODE_DOWN: return "Down";
    case SAPP_KEYCODE_UP: return "Up";
    case SAPP_KEYCODE_PAGE_UP: return "PageUp";
    case SAPP_KEYCODE_PAGE_DOWN: return "PageDown";
    case SAPP_KEYCODE_HOME: return "Home";
    case SAPP_KEYCODE_END: return "End";
    case SAPP_KEYCODE_CAPS_LOCK: return "CapsLock";
    case SAPP_KEYCODE_LEFT_SHIFT: case SAPP_KEYCODE_RIGHT_SHIFT: return "Shift";
    case SAPP_KEYCODE_LEFT_CONTROL: case SAPP_KEYCODE_RIGHT_CONTROL: return "Ctrl";
    case SAPP_KEYCODE_LEFT_ALT: case SAPP_KEYCODE_RIGHT_ALT: return "Alt";
    case SAPP_KEYCODE_LEFT_SUPER: case SAPP_KEYCODE_RIGHT_SUPER: return "Super";
    default: return nullptr;
    }
}

// Accepts codes that keybind_format can print directly as their own character, such as 65 for A.
static bool keybind__is_char_key(uint32_t code)
{
    return (code >= '0' && code <= '9') || (code >= 'A' && code <= 'Z') || code == 39 || (code >= 44 && code <= 47) ||
           code == 59 || code == 61 || (code >= 91 && code <= 93) || code == 96;
}

// Splits the value as keybind_pack joined it: P with Ctrl and Shift is 80 + (3 << 16) = 196688,
// which prints as "Ctrl+Shift+P". A zero key code gives "Unassigned" even when modifier bits are
// set.
void keybind_format(uint32_t binding, char* out, uint32_t cap)
{
    OS_CHECK(keybind_fatal, out, "keybind_format: out is NULL");
    OS_CHECK(keybind_fatal, cap >= KB_FORMAT_CAP_MIN, "keybind_format: out_cap too small");
    uint32_t code = binding & 0xFFFF;
    uint32_t mods = binding >> 16;
    if (code == 0) {
        snprintf(out, cap, "Unassigned");
        return;
    }
    // The longest prefix, with four modifiers, is 21 characters. The longest key text, "Backspace"
    // or "Key#65535", adds 9, so 31 bytes with the NUL fit the minimum capacity of 32.
    char prefix[32];
    snprintf(prefix, sizeof prefix, "%s%s%s%s", (mods & KB_MOD_CTRL) ? "Ctrl+" : "", (mods & KB_MOD_SHIFT) ? "Shift+" : "",
             (mods & KB_MOD_ALT) ? "Alt+" : "", (mods & KB_MOD_SUPER) ? "Super+" : "");
    const char* name = keybind__named_key(code);
    if (name) snprintf(out, cap, "%s%s", prefix, name);
    else if (keybind__is_char_key(code)) snprintf(out, cap, "%s%c", prefix, (char)code);
    else if (code >= SAPP_KEYCODE_F1 && code <= SAPP_KEYCODE_F25) snprintf(out, cap, "%sF%d", prefix, (int)(code - SAPP_KEYCODE_F1 + 1));
    else snprintf(out, cap, "%sKey#%u", prefix, code);
}

uint32_t keybind_defaults_markdown(char* out, uint32_t cap)
{
    OS_CHECK(keybind_fatal, out || cap == 0, "keybind_defaults_markdown: out is NULL");
    uint32_t len = 0;
    // Appends one row, or just measures it once the buffer is full. With cap 32 the 38-character
    // heading is cut to 31 characters and a NUL, len becomes 38, and later rows are formatted with
    // a null pointer and size 0, so the total stays right.
    auto put = [&](const char* a, const char* b, const char* c) {
        int n = snprintf(cap > len ? out + len : nullptr, cap > len ? cap - len : 0, "| %s | %s | %s |\n", a, b, c);
        OS_CHECK(keybind_fatal, n > 0, "keybind_defaults_markdown: format failed");
        len += (uint32_t)n;
    };
    put("key", "what it does", "reassignable");
    put("---", "---", "---");
    for (int id = 0; id < KB_ACTION_COUNT; id++) {
        char key[KB_FORMAT_CAP_MIN + 2];
        // Two bytes larger than key, to hold the backticks around it.
        char shown[KB_FORMAT_CAP_MIN + 4];
        keybind_format(keybind_pack(KB_ACTIONS[id].binding.keycode, KB_ACTIONS[id].binding.mods), key, sizeof key);
        snprintf(shown, sizeof shown, "`%s`", key);
        put(shown, KB_ACTIONS[id].description, KB_ACTIONS[id].read_only ? "no" : "yes");
    }
    return len;
}

// ---- Assigning -----------------------------------------------------------------------------

bool keybind_assign(int id, uint32_t binding, int* out_conflict)
{
    OS_CHECK(keybind_fatal, s_keybind.initialised, "keybind_assign: keybind_init not called");
    OS_CHECK(keybind_fatal, id >= 0 && id < KB_ACTION_COUNT, "keybind_assign: bad id");
    OS_CHECK(keybind_fatal, !KB_ACTIONS[id].read_only, "keybind_assign: target is read-only");
    KeyBinding b = {(uint16_t)(binding & 0xFFFF), (uint16_t)(binding >> 16)};
    OS_CHECK(keybind_fatal, b.keycode != 0, "keybind_assign: keycode 0 reserved for unassigned");
    // Read-only actions take no part: their keys belong to text fields, not to shortcuts.
    for (int other = 0; other < KB_ACTION_COUNT; other++) {
        // Skipping the action itself lets it be given the binding it already has.
        if (other == id || KB_ACTIONS[other].read_only) continue;
        KeyBinding o = s_keybind.table[other];
        // The bits matching reads: a stored binding may carry others, and still answers the key.
        if (o.keycode == b.keycode && (o.mods & KB_MOD_MASK) == (b.mods & KB_MOD_MASK)) {
            // The scan runs in id order, so the lowest conflicting id is reported. On success
            // *out_conflict is left untouched.
            if (out_conflict) *out_conflict = other;
            return false;
        }
    }
    // Reached after the whole table was searched, so a refusal leaves both the table and the
    // database unchanged.
    s_keybind.table[id] = b;
    if (s_keybind.db) {
        int rc = db_keybindings_upsert(s_keybind.db, id, b.keycode, b.mods);
        if (rc != 0) fprintf(stderr, "keybind_assign: persist failed for id=%d rc=%d\n", id, rc);
    }
    return true;
}

// ---- Testing -------------------------------------------------------------------------------

void keybind_testing_reset(void) { memset(&s_keybind, 0, sizeof s_keybind); }
