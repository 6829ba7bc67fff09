#include "toolkit/ui_panel_size_persist.h"

#include "platform/os/os_crash.h"
#include "toolkit/ui_kit.h"
#include "toolkit/ui_lib_runtime.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(ui_panel_size_persist, "app/src/toolkit/ui_panel_size_persist.cpp")

#define PSP_CHECK(cond, message) OS_CHECK(ui_panel_size_persist_fatal, cond, message)

static struct {
    UiPanelSizeQueries queries;
    bool registered;
} s_ui_panel_size_persist;

void ui_panel_size_persist_register(const UiPanelSizeQueries* queries)
{
    if (!queries) {
        memset(&s_ui_panel_size_persist, 0, sizeof s_ui_panel_size_persist);
        return;
    }
    PSP_CHECK(queries->get && queries->upsert && queries->remove,
              "ui_panel_size_persist_register: every query must be set");
    s_ui_panel_size_persist.queries = *queries;
    s_ui_panel_size_persist.registered = true;
}

static bool ui_panel_size_persist__usable(float w, float h) { return isfinite(w) && isfinite(h) && w > 0.0f && h > 0.0f; }

void ui_panel_sizes_load_in(UiContext* ctx, Db* db)
{
    PSP_CHECK(db, "ui_panel_sizes_load: db is NULL");
    PSP_CHECK(ctx, "ui_panel_sizes_load: ui_lib runtime not initialised");
    if (!s_ui_panel_size_persist.registered) return;
    const UiPanelSizeQueries* q = &s_ui_panel_size_persist.queries;
    UiRect window = ui_kit_window_rect();
    for (uint32_t i = 0; i < ctx->panel_count; i++) {
        UiPanel* p = ui_panel_at_index(ctx, i);
        const char* name = ui_panel_name(p);
        PSP_CHECK(name && name[0], "ui_panel_sizes_load: panel has no name");
        // 1.
        float w = 0.0f, h = 0.0f;
        if (q->get(db, name, &w, &h) != 0) continue;
        // 2. A damaged row (infinite, not a number, one side missing) would put the grip
        //    where the user cannot reach it to reset the size: the declared size stays.
        //    A usable size is kept within the window, and never below what a drag allows.
        float m = ui__resize_grip_min_side(ctx);
        bool restored = ui_panel_size_persist__usable(w, h);
        if (restored) {
            UiVec2 size = {fmaxf(m, fminf(w, window.w)), fmaxf(m, fminf(h, window.h))};
            p->preferred_size = size;
            ui_panel_set_size(p, size);
        } else if (w != 0.0f || h != 0.0f) {
            fprintf(stderr, "WARN: ui_panel_sizes_load: stored size of panel \"%s\" is not usable (%g x %g); "
                            "it keeps its default size\n", name, (double)w, (double)h);
        }
        // 3. Hidden panels are placed when they are shown. A restored size also ends inside
        //    the window where the panel stands, so its grip can be reached.
        if (ui_panel_is_visible(p)) {
            ui_panel_clamp_to_viewport(p, window);
            PSP_CHECK(p->y >= window.y, "ui_panel_sizes_load: restored header above top edge");
            if (restored) {
                UiVec2 size = {fmaxf(m, fminf(p->w, window.x + window.w - p->x)),
                               fmaxf(m, fminf(p->h, window.y + window.h - p->y))};
                p->preferred_size = size;
                ui_panel_set_size(p, size);
            }
        }
    }
}

void ui_panel_sizes_save_dirty_in(UiContext* ctx, Db* db)
{
    PSP_CHECK(db, "ui_panel_sizes_save_dirty: db is NULL");
    if (!ctx || !s_ui_panel_size_persist.registered) return;
    const UiPanelSizeQueries* q = &s_ui_panel_size_persist.queries;
    for (uint32_t i = 0; i < ctx->panel_count; i++) {
        UiPanel* p = ui_panel_at_index(ctx, i);
        // 1.
        UiVec2 pref;
        if (!ui_panel_take_size_dirty(p, &pref)) continue;
        const char* name = ui_panel_name(p);
        PSP_CHECK(name && name[0], "ui_panel_sizes_save_dirty: panel has no name");
        // 2. The query reports a failure itself; the next change of size tries again.
        if (pref.x > 0.0f && pref.y > 0.0f) q->upsert(db, name, pref.x, pref.y);
        else q->remove(db, name);
    }
}

void ui_panel_sizes_load(Db* db) { ui_panel_sizes_load_in(ui_lib_runtime_context(), db); }

void ui_panel_sizes_save_dirty(Db* db) { ui_panel_sizes_save_dirty_in(ui_lib_runtime_context(), db); }
