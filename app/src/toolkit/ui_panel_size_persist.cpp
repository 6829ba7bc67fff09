#include "toolkit/ui_panel_size_persist.h"

#include "platform/os/os_crash.h"
#include "toolkit/ui_kit.h"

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
        // 2.
        if (w > 0.0f && h > 0.0f) {
            p->preferred_size = UiVec2{w, h};
            ui_panel_set_size(p, UiVec2{w, h});
        }
        // 3. Hidden panels are placed when they are shown.
        if (ui_panel_is_visible(p)) {
            ui_panel_clamp_to_viewport(p, window);
            PSP_CHECK(p->y >= window.y, "ui_panel_sizes_load: restored header above top edge");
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
