// ui_panel_size_persist: the sizes users give panels with their resize grips, kept across runs
// by panel name. Restores them once at start and writes the ones that changed every frame,
// through three query functions the program registers at start-up (the toolkit knows no
// database code; without a registered table nothing is read or written).
// Threads: UI thread only.
#pragma once
#include "toolkit/ui_lib.h"

struct Db;

// The stored-size queries: each returns 0 or a negative code and reports its own failure.
// get leaves 0, 0 when nothing usable is stored.
struct UiPanelSizeQueries {
    int (*get)(Db* db, const char* panel_name, float* out_width, float* out_height);
    int (*upsert)(Db* db, const char* panel_name, float width, float height);
    int (*remove)(Db* db, const char* panel_name);
};

// Copies the table (every slot must be filled); NULL forgets it.
void ui_panel_size_persist_register(const UiPanelSizeQueries* queries);

// ---- On a context. load: every panel in creation order takes its stored size (both values
// positive) as preferred and current size; visible panels are then kept inside the window. A
// failed read leaves the panel at its declared size. save_dirty: every panel whose grip
// changed its size since the last call writes it, or deletes its row when the size was reset;
// a failed write is not retried until the size changes again. Fatal: NULL ctx or db, a panel
// (a dirty one, for save) without a name.
void ui_panel_sizes_load_in(UiContext* ctx, Db* db);
void ui_panel_sizes_save_dirty_in(UiContext* ctx, Db* db);
