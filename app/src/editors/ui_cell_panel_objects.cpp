// [SECTION] State and clock
// [SECTION] Edit flush
// [SECTION] Drawing
// [SECTION] Lifecycle
#include "editors/ui_cell_panel_objects.h"

#include "axes/cell_objects.h"
#include "axes/cells.h"
#include "axes/map_object_presets_net.h"
#include "core/app_string.h"
#include "core/qel_crypto.h"
#include "core/time_mono.h"
#include "collab/net.h"
#include "shell/filedialog_worker.h"
#include "toolkit/ui_input_text_pc.h"
#include "toolkit/ui_kit.h"
#include "maps/maps.h"
#include "editors/ui_cell_panel.h"
#include "editors/ui_cell_panel_internal.h"
#include "editors/ui_cell_panel_objects_testing.h"
#include "editors/ui_context_panel.h"
#include "maps/maps_open.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"

#include <stb/stb_ds.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(cpo, "app/src/editors/ui_cell_panel_objects.cpp")

#define CHECK(cond, msg) OS_CHECK(cpo_fatal, cond, msg)

static const char CPO_MSG_MAP_CLOSED[] = "cell changes not saved: the map was closed";

// =============================================================================================
// [SECTION] State and clock
// =============================================================================================
static struct {
    uint64_t (*now_ns)(void);  // test seam; NULL: the monotonic clock
    // Where the waiting edit was made: its flush stores nothing once either is no longer current.
    Uuid edit_workspace_id, edit_map_id;
    UiContext* ctx;
} s_cpo;

static uint64_t cpo__now_ns(void)
{
    if (s_cpo.now_ns) return s_cpo.now_ns();
    return time_mono_now_ms() * 1000000ull;
}

void cp_objects_testing_set_clock(uint64_t (*now_ns)(void)) { s_cpo.now_ns = now_ns; }

static bool cpo__streq(const char* a, const char* b) { return strcmp(a, b) == 0; }

void cp_stamp_edit(void)
{
    uint64_t now = cpo__now_ns();
    // 0 means "no edit waits": a clock that cannot be read still leaves a waiting edit.
    g_cp.last_edit_ns = now ? now : 1;
    G3Context* g = g3_context();
    uuid_set(s_cpo.edit_workspace_id, g->current_workspace_id);
    uuid_set(s_cpo.edit_map_id, g->current_map_id);
}

bool cp_object_has_content(const char* object_id)
{
    for (ptrdiff_t i = 0; i < arrlen(g_cp.values); i++) {
        const CellPanelValue* v = &g_cp.values[i];
        if (v->deleted || !cpo__streq(v->object_id, object_id)) continue;
        if (v->kind == CP_VALUE_FILE && v->file_id[0]) return true;
        if (v->text[0]) return true;
        if (!v->is_new && !v->from_template) return true;
    }
    return false;
}

static bool cpo__is_template_label(const char* label)
{
    for (int32_t t = 0; t < g_cp.template_count; t++) {
        if (cpo__streq(g_cp.template_labels[t], label)) return true;
    }
    return false;
}

static void cpo__template_label_remove(const char* label)
{
    for (int32_t t = 0; t < g_cp.template_count; t++) {
        if (!cpo__streq(g_cp.template_labels[t], label)) continue;
        for (int32_t k = t + 1; k < g_cp.template_count; k++)
            memcpy(g_cp.template_labels[k - 1], g_cp.template_labels[k], CP_ID_CAP);
        g_cp.template_count--;
        return;
    }
}

// =============================================================================================
// [SECTION] Edit flush
// =============================================================================================
bool cp_flush_due(void)
{
    if (g_cp.last_edit_ns == 0) return false;
    uint64_t now = cpo__now_ns();
    uint64_t elapsed = now > g_cp.last_edit_ns ? now - g_cp.last_edit_ns : 1;
    return elapsed >= (uint64_t)CP_FLUSH_DELAY_NS;
}

// The template values of the edited object, by name and kind, in the fresh placeholder. A cell
// already at the value cap gets what fits: the placeholder then offers fewer attributes.
static void cpo__fork_dup_preset_values(const char* edited_id, const CellPanelObject* placeholder)
{
    ptrdiff_t n = arrlen(g_cp.values);
    for (ptrdiff_t i = 0; i < n; i++) {
        const CellPanelValue v = g_cp.values[i];  // the list may grow under the reference
        if (v.deleted || !v.from_template || !cpo__streq(v.object_id, edited_id)) continue;
        cp_inject_preset_value(placeholder, v.name, v.kind);
    }
}

// 1. An edited template placeholder becomes an object made from the template (keeping its
// derived id) and a fresh placeholder takes its place, so every cell still offers the template.
static void cpo__fork_renamed_presets(void)
{
    ptrdiff_t count = arrlen(g_cp.objects);
    CHECK(count >= 0, "fork: negative object count");
    CHECK(count <= CP_OBJECTS_MAX, "fork: over cap");
    for (ptrdiff_t k = 0; k < arrlen(g_cp.objects); k++) {
        CellPanelObject* o = &g_cp.objects[k];
        if (!o->placeholder || o->deleted) continue;
        if (!cp_object_has_content(o->id) && cpo__streq(o->label, o->stored_label)) continue;
        if (arrlen(g_cp.objects) >= CP_OBJECTS_MAX) break;
        CHECK(o->stored_label[0], "fork: template label empty");
        CellPanelObject ph{};
        qel_uuid_v4(ph.id);
        CHECK(!cpo__streq(ph.id, o->id), "fork: minted id collided");
        cp_copy(ph.label, CP_ID_CAP, o->stored_label);
        cp_copy(ph.stored_label, CP_ID_CAP, o->stored_label);
        ph.placeholder = 1;
        char edited_id[CP_ID_CAP];
        cp_copy(edited_id, CP_ID_CAP, o->id);
        arrins(g_cp.objects, k + 1, ph);
        o = &g_cp.objects[k];
        o->placeholder = 0;
        o->from_template = 1;
        o->unsaved = 1;
        o->user_kept = 1;
        CellPanelObject placeholder = g_cp.objects[k + 1];
        cpo__fork_dup_preset_values(edited_id, &placeholder);
    }
}

// Applies a batch of the cell's object ops to the store (the participant's mirror or the
// database) and sends it; false when the store refused it (nothing is sent then).
static bool cpo__apply_object_ops(uint64_t rh, uint64_t ch, const CellObjectOp* ops, int32_t n)
{
    bool ok = context_panel_is_participant() ? net_client_apply_cell_object_ops(rh, ch, ops, n)
                                             : net_host_apply_cell_object_ops(rh, ch, ops, n);
    if (ok) net_cell_object_send_ops(rh, ch, ops, n);
    g3_context()->cell_panel_refill_armed = 0;
    return ok;
}

// 2. and 3. Object and template ops, then the object records brought up to date. Returns false
// when the store refused a batch: the records then stay as they were so the next flush sends
// them again. *out_deleted tells that a stored object was deleted.
static bool cpo__objects_flush(uint64_t rh, uint64_t ch, bool* out_deleted)
{
    CellObjectOp ops[CP_OBJECT_OPS_MAX];
    MapObjectPresetOp tpl[CP_TEMPLATE_OPS_MAX];
    int32_t n = 0, n_tpl = 0;
    bool deleted = false;
    bool sent[CP_OBJECTS_MAX] = {};
    for (ptrdiff_t k = 0; k < arrlen(g_cp.objects); k++) {
        CellPanelObject* o = &g_cp.objects[k];
        if (o->deleted) {
            if (o->unsaved || o->placeholder) continue;  // never stored
            CHECK(n < CP_OBJECT_OPS_MAX, "cp_objects_flush: overflow");
            ops[n++] = CellObjectOp{CELL_OBJECT_OP_DELETE, o->id, o->label, o->sort_order, nullptr, 0, 0};
            deleted = true;
            // Deleting a stored object deletes the template of its label for the whole map.
            if (o->label[0] && cpo__is_template_label(o->label) && n_tpl < CP_TEMPLATE_OPS_MAX)
                tpl[n_tpl++] = MapObjectPresetOp{MAP_OBJECT_PRESET_OP_DELETE_LABEL, o->label, "", 0};
            continue;
        }
        o->sort_order = (int32_t)k;
        bool send = o->unsaved || !cpo__streq(o->label, o->stored_label) || o->dirty ||
                    (o->placeholder && cp_object_has_content(o->id));
        if (!send) continue;
        CHECK(n < CP_OBJECT_OPS_MAX, "cp_objects_flush: overflow");
        sent[k] = true;
        ops[n++] = CellObjectOp{CELL_OBJECT_OP_UPSERT, o->id,          o->label, o->sort_order,
                                nullptr,                o->from_template, o->is_template_owner};
    }
    bool ok = true;
    if (n > 0) ok = cpo__apply_object_ops(rh, ch, ops, n);
    if (ok && n_tpl > 0) ok = context_panel_apply_object_presets(g3_context()->current_map_id, tpl, n_tpl);
    *out_deleted = ok && deleted;
    if (!ok) return false;
    for (int32_t t = 0; t < n_tpl; t++) cpo__template_label_remove(tpl[t].object_label);
    // 3. From the last object to the first, so that removals keep the indexes still to visit.
    for (ptrdiff_t k = arrlen(g_cp.objects) - 1; k >= 0; k--) {
        CellPanelObject* o = &g_cp.objects[k];
        if (!o->deleted) {
            if (sent[k]) o->placeholder = o->dirty = 0;
            cp_copy(o->stored_label, CP_ID_CAP, o->label);
            o->unsaved = 0;
            continue;
        }
        if (o->id[0]) {
            for (ptrdiff_t i = arrlen(g_cp.values) - 1; i >= 0; i--) {
                if (cpo__streq(g_cp.values[i].object_id, o->id)) arrdel(g_cp.values, i);
            }
        }
        arrdel(g_cp.objects, k);
    }
    return true;
}

// A template value with no text is stored only once its object is kept: the object was made
// from the template by an edit, or holds something of its own.
static bool cpo__template_value_waits(const CellPanelValue* v)
{
    if (!v->from_template || v->text[0] || v->kind == CP_VALUE_FILE) return false;
    for (ptrdiff_t k = 0; k < arrlen(g_cp.objects); k++) {
        const CellPanelObject* o = &g_cp.objects[k];
        if (cpo__streq(o->id, v->object_id)) return !(o->user_kept || cp_object_has_content(o->id));
    }
    return !cp_object_has_content(v->object_id);
}

// 4. The upsert or delete a value needs, or -1 for none.
static int cpo__value_op(int32_t i)
{
    const CellPanelValue* v = &g_cp.values[i];
    bool stored = !v->is_new && !v->from_template;
    if (v->deleted) return stored ? CELL_VALUE_OP_DELETE : -1;
    bool name_changed = !cpo__streq(v->name, v->stored_name);
    if (v->kind == CP_VALUE_FILE && v->file_id[0]) {
        if (!name_changed) return -1;
        if (!v->name[0]) return CELL_VALUE_OP_UPSERT;
        return cp_value_name_dup_before(i) ? -1 : CELL_VALUE_OP_UPSERT;
    }
    if (!v->name[0]) return stored ? CELL_VALUE_OP_DELETE : -1;
    if (v->from_template && !v->text[0] && v->kind != CP_VALUE_FILE)
        return cpo__template_value_waits(v) || cp_value_name_dup_before(i) ? -1 : CELL_VALUE_OP_UPSERT;
    bool changed = v->is_new || name_changed || !cpo__streq(v->text, v->stored_text) || v->kind != v->stored_kind;
    if (changed) return cp_value_name_dup_before(i) ? -1 : CELL_VALUE_OP_UPSERT;
    return -1;
}

// 4. and 5. Value ops, then the value records brought up to date; false when refused.
static bool cpo__values_flush(uint64_t rh, uint64_t ch, bool object_deleted)
{
    G3Context* g = g3_context();
    CellValueOp ops[CP_VALUE_OPS_MAX];
    int32_t n = 0;
    for (ptrdiff_t i = 0; i < arrlen(g_cp.values); i++) {
        CellPanelValue* v = &g_cp.values[i];
        if (!v->id[0]) qel_uuid_v4(v->id);
        int op = cpo__value_op((int32_t)i);
        if (op < 0) continue;
        CHECK(n < CP_VALUE_OPS_MAX, "cp_values_flush: op overflow");
        bool file = v->kind == CP_VALUE_FILE;
        ops[n++] = CellValueOp{(uint8_t)op,  v->id,      v->name, nullptr, g->current_map_id, v->object_id,
                               v->kind,      v->text,    file ? v->file_id : nullptr,
                               file ? v->file_name : nullptr, 0, nullptr, 0};
    }
    bool ok = true;
    if (n > 0) {
        ok = context_panel_apply_values(rh, ch, ops, n);
        maps_value_serve_resync_and_recolor(g);
    } else if (object_deleted) {
        maps_value_serve_resync_and_recolor(g);
    }
    if (!ok) return false;
    // 5. From the last value to the first; the duplicate test looks only at earlier values.
    for (ptrdiff_t i = arrlen(g_cp.values) - 1; i >= 0; i--) {
        CellPanelValue* v = &g_cp.values[i];
        if (v->deleted) {
            arrdel(g_cp.values, i);
            continue;
        }
        if (!v->name[0] || cpo__template_value_waits(v) || cp_value_name_dup_before((int32_t)i)) continue;
        // A template File value is stored by the file it is given, never by the flush: marked
        // stored, it would give its placeholder content and fork it at the next edit.
        if (v->from_template && v->kind == CP_VALUE_FILE && !v->file_id[0]) continue;
        cp_copy(v->stored_name, CP_ID_CAP, v->name);
        if (v->kind != CP_VALUE_FILE) cp_copy(v->stored_text, CP_TEXT_CAP, v->text);
        v->stored_kind = v->kind;
        v->is_new = 0;
        v->from_template = 0;
    }
    return true;
}

// An idle window draws no frame of its own: a waiting edit asks for the one that stores it, so
// that it is stored half a second after the last key and not at the next event.
static void cpo__ask_flush_frame(void)
{
    if (g_cp.last_edit_ns == 0) return;
    uint64_t now = cpo__now_ns();
    uint64_t elapsed = now > g_cp.last_edit_ns ? now - g_cp.last_edit_ns : 0;
    uint64_t left = elapsed < (uint64_t)CP_FLUSH_DELAY_NS ? (uint64_t)CP_FLUSH_DELAY_NS - elapsed : 0;
    g3_request_frame_in((double)left / 1e9 + 0.001);
}

void cp_flush_run(void)
{
    G3Context* g = g3_context();
    g_cp.last_edit_ns = 0;
    if (!uuid_equals(s_cpo.edit_workspace_id, g->current_workspace_id) ||
        !uuid_equals(s_cpo.edit_map_id, g->current_map_id) || uuid_is_none(g->current_map_id)) {
        net_status_set("%s", CPO_MSG_MAP_CLOSED);
        return;
    }
    uint64_t rh = 0, ch = 0;
    ui_cell_panel_shown_cell(&rh, &ch);
    cpo__fork_renamed_presets();
    bool object_deleted = false;
    bool ok = cpo__objects_flush(rh, ch, &object_deleted);
    if (ok) ok = cpo__values_flush(rh, ch, object_deleted);
    g_cp.store_refused = ok ? 0 : 1;
    if (!ok) net_status_set("%s", CP_MSG_NOT_SAVED);
}

void cp_flush_waiting_edit(void)
{
    if (g_cp.last_edit_ns == 0 || g_cp.objects_state != CP_LOADED) return;
    cp_flush_run();
}

// =============================================================================================
// [SECTION] Drawing
// =============================================================================================
static const double CPO_ARM_WINDOW_S = 0.75;
static const char* const CPO_KIND_LABELS[4] = {"Text", "Number", "Date", "File"};


// One frame's drawing state: the running y and total, the sections drawn so far.
struct CpoFrame {
    UiContext* ctx;
    CpMetrics m;
    float y, total;
    int32_t drawn;
};

// A one-line text field at rect with `id` as its id and `hint` while empty; true when changed.
static bool cpo__field(UiContext* ctx, UiRect rect, const char* id, const char* hint, char* buf, uint32_t cap)
{
    uint32_t len = (uint32_t)strnlen(buf, cap - 1);
    ui_set_cursor_pos(ctx, UiVec2{rect.x, rect.y});
    return ui__input_text_impl(ctx, id, hint, buf, cap, &len, UiVec2{rect.w, rect.h}, true, false, false, 0.0f, 0.0f,
                               false, 0, -1.0f);
}

static bool cpo__button(UiContext* ctx, UiRect r, const char* label, bool selected)
{
    ui_set_cursor_pos(ctx, UiVec2{r.x, r.y});
    return ui_button_toggle(ctx, label, UiVec2{r.w, r.h}, selected);
}

static bool draw_icon_btn_armed(UiContext* ctx, UiRect r, uint64_t icon, bool armed, const char* name)
{
    CHECK(name, "draw_icon_btn_armed: name is NULL");
    ui_push_id(ctx, name);
    ui_set_cursor_pos(ctx, UiVec2{r.x, r.y});
    bool pressed = ui_button_icon_toggle(ctx, icon, UiVec2{r.w, r.h}, armed);
    ui_pop_id(ctx);
    return pressed;
}

// Two-click delete: the first press arms this index (disarming the other rows of its kind), a
// press on the armed button within the window confirms.
static double cpo__now_s(UiContext* ctx) { return ctx->backend.now_seconds(ctx->backend.user); }

static bool cpo__armed_press(UiContext* ctx, int32_t* armed_index, double* armed_at, int32_t index)
{
    double now = cpo__now_s(ctx);
    if (*armed_index == index && now - *armed_at < CPO_ARM_WINDOW_S) {
        *armed_index = -1;
        return true;
    }
    *armed_index = index;
    *armed_at = now;
    return false;
}

static void cpo__arm_expiry(UiContext* ctx)
{
    double now = cpo__now_s(ctx);
    if (g_cp.armed_value_delete >= 0 && now - g_cp.armed_value_delete_s >= CPO_ARM_WINDOW_S)
        g_cp.armed_value_delete = -1;
    if (g_cp.armed_object_delete >= 0 && now - g_cp.armed_object_delete_s >= CPO_ARM_WINDOW_S)
        g_cp.armed_object_delete = -1;
}

static void cpo__date_changed(CellPanelValue* v)
{
    if (v->year.len || v->month.len || v->day.len)
        snprintf(v->text, CP_TEXT_CAP, "%s-%s-%s", v->year.text, v->month.text, v->day.text);
    else
        v->text[0] = 0;
}

// The value editor of the kind on the second line of an attribute row.
static void cpo__value_editor(CpoFrame* f, int32_t i, UiRect line)
{
    UiContext* ctx = f->ctx;
    CellPanelValue* v = &g_cp.values[i];
    char id[32];
    switch (v->kind) {
    case CP_VALUE_TEXT:
    case CP_VALUE_NUMBER:
        snprintf(id, sizeof id, "cpvv%d", i);
        if (cpo__field(ctx, line, id, v->kind == CP_VALUE_TEXT ? "Value" : "Number", v->text, CP_TEXT_CAP))
            cp_stamp_edit();
        break;
    case CP_VALUE_DATE: {
        char dd[16], mm[16], yy[16];
        snprintf(dd, sizeof dd, "cpvdd%d", i);
        snprintf(mm, sizeof mm, "cpvmm%d", i);
        snprintf(yy, sizeof yy, "cpvyy%d", i);
        uint32_t dl = (uint32_t)v->day.len, ml = (uint32_t)v->month.len, yl = (uint32_t)v->year.len;
        bool changed = ui_date_widget(ctx, line, false, UiDatePart{dd, v->day.text, CP_DATE_PART_CAP, &dl},
                                      UiDatePart{mm, v->month.text, CP_DATE_PART_CAP, &ml},
                                      UiDatePart{yy, v->year.text, CP_DATE_PART_CAP, &yl});
        v->day.len = (int32_t)dl;
        v->month.len = (int32_t)ml;
        v->year.len = (int32_t)yl;
        if (changed) {
            cpo__date_changed(v);
            cp_stamp_edit();
        }
        break;
    }
    default: {
        bool dialog_open = filedialog_worker_busy();
        if (v->file_id[0]) {
            const UiTheme* t = ui_theme(ctx);
            UiRect name_r{line.x, line.y, line.w - f->m.R - f->m.G, line.h};
            ui_draw_scissor_push(ctx, name_r);
            ui_set_cursor_pos(ctx, UiVec2{name_r.x, name_r.y + f->m.P});
            ui_text_colored(ctx, v->file_name, t->text_normal);
            ui_draw_scissor_pop(ctx);
            UiRect b{line.x + line.w - f->m.R, line.y, f->m.R, f->m.R};
            bool downloading =
                g_context_panel_net_hooks.download_registered && g_context_panel_net_hooks.download_registered(v->file_id);
            if (downloading || dialog_open) {
                ui_draw_spinner(ctx, b.x + b.w * 0.5f, b.y + b.h * 0.5f, f->m.L * 0.5f);
            } else {
                ui_push_id_int(ctx, (uint32_t)i);
                ui_set_cursor_pos(ctx, UiVec2{b.x, b.y});
                if (ui_button_icon(ctx, ui_cell_panel_icon(CP_ICON_DOWNLOAD), UiVec2{b.w, b.h}))
                    context_panel_download_file(v->file_id, v->file_name);
                ui_pop_id(ctx);
            }
        } else {
            uint64_t rh = 0, ch = 0;
            ui_cell_panel_shown_cell(&rh, &ch);
            // A participant's upload to this cell runs until its job reports.
            if (dialog_open || net_client_attachment_upload_running(rh, ch)) {
                ui_draw_spinner(ctx, line.x + line.w * 0.5f, line.y + line.h * 0.5f, f->m.L * 0.5f);
                break;
            }
            ui_push_id_int(ctx, (uint32_t)i);
            if (cpo__button(ctx, line, "Choose file\xE2\x80\xA6", false))
                filedialog_worker_spawn_cell_attach(rh, ch, v->name, v->id, v->object_id);
            ui_pop_id(ctx);
        }
        break;
    }
    }
}

// One attribute row (two lines) at y, indented to x; returns its height.
static float draw_value_row(CpoFrame* f, int32_t i, float x, float w, float y)
{
    UiContext* ctx = f->ctx;
    const CpMetrics& m = f->m;
    CellPanelValue* v = &g_cp.values[i];
    float kind_w = 4.5f * m.F;
    bool deletable = !v->from_template;
    float name_w = w - kind_w - 2 * m.G - (deletable ? m.R + 2 * m.G : 0.0f);
    CHECK(name_w > 0.0f, "draw_value_row: identity column collapsed");
    char id[32];
    snprintf(id, sizeof id, "cpvk%d", i);
    if (cpo__field(ctx, UiRect{x, y, name_w, m.R}, id, "Name", v->name, CP_ID_CAP)) cp_stamp_edit();
    ui_push_id_int(ctx, (uint32_t)i);
    if (cpo__button(ctx, UiRect{x + name_w + 2 * m.G, y, kind_w, m.R}, CPO_KIND_LABELS[v->kind & 3], false)) {
        uint8_t was = v->kind;
        v->kind = (uint8_t)((v->kind + 1) % 4);
        if (was == CP_VALUE_NUMBER && v->kind == CP_VALUE_DATE) cp_split_date(v->text, &v->year, &v->month, &v->day);
        cp_stamp_edit();
    }
    ui_pop_id(ctx);
    if (deletable) {
        char name[32];
        snprintf(name, sizeof name, "cp:attr%d/delete", i);
        UiRect b{x + w - m.R, y, m.R, m.R};
        if (draw_icon_btn_armed(ctx, b, ui_cell_panel_icon(CP_ICON_DELETE), g_cp.armed_value_delete == i, name) &&
            cpo__armed_press(ctx, &g_cp.armed_value_delete, &g_cp.armed_value_delete_s, i)) {
            if (v->kind == CP_VALUE_FILE && v->file_id[0]) {
                // The value stays until the reload that follows the file's deletion.
                context_panel_delete_file(v->file_id);
            } else {
                v->deleted = 1;
                cp_stamp_edit();
            }
        }
    }
    cpo__value_editor(f, i, UiRect{x, y + m.R + m.G, w, m.R});
    return 2 * m.R + 3 * m.G;
}

static bool cpo__label_is_template(const char* label) { return label[0] && cpo__is_template_label(label); }

static void draw_object_header(CpoFrame* f, int32_t k, float x, float w, float y)
{
    UiContext* ctx = f->ctx;
    const CpMetrics& m = f->m;
    CellPanelObject* o = &g_cp.objects[k];
    CHECK(o->id[0], "draw_object_header: object id empty");
    float icon_y = y + (m.R - m.L) * 0.5f;
    // Chevron column: a click anywhere in it flips the section open or closed. The flip comes
    // before the chevron is drawn: an idle window draws no later frame to show the new state.
    const UiInput* in = ui_input(ctx);
    if (in->pressed[0] && in->mouse_x >= x && in->mouse_x < x + m.G + m.L && in->mouse_y >= y &&
        in->mouse_y < y + m.R && ui_panel_owns_click(ctx, g_cp.panel, 0))
        o->expanded = o->expanded ? 0 : 1;
    uint64_t chevron = ui_cell_panel_icon(o->expanded ? CP_ICON_CHEVRON_DOWN : CP_ICON_CHEVRON_RIGHT);
    ui_draw_icon(ctx, UiRect{x, icon_y, m.L, m.L}, chevron, ui_theme(ctx)->text_normal);
    float lead = m.G + m.L;
    uint32_t swatch = ui_theme(ctx)->text_muted;
    uint64_t rh = 0, ch = 0;
    ui_cell_panel_shown_cell(&rh, &ch);
    uint32_t color = 0;
    uint8_t flags = 0;
    if (o->state_mask && rh && ch && g3_resolve_object_render(rh, ch, o->state_mask, &color, &flags)) swatch = color;
    ui_draw_rect(ctx, UiRect{x + lead, icon_y, m.L, m.L}, swatch);
    lead += m.L + m.G;
    CHECK(w > lead, "draw_object_header: identity column collapsed by lead");
    // The buttons at the right end, right to left.
    float right = x + w;
    bool free_btn = g3_current_map_is_decoupled() && (!o->placeholder || cp_object_pulled_out(o->id));
    bool template_btn = !o->placeholder && !o->from_template;
    bool delete_btn = !o->placeholder;
    ui_push_id(ctx, o->id);
    if (delete_btn) {
        right -= m.R;
        char name[32];
        snprintf(name, sizeof name, "cp:obj%d/delete", k);
        if (draw_icon_btn_armed(ctx, UiRect{right, y, m.R, m.R}, ui_cell_panel_icon(CP_ICON_DELETE),
                                g_cp.armed_object_delete == k, name) &&
            cpo__armed_press(ctx, &g_cp.armed_object_delete, &g_cp.armed_object_delete_s, k)) {
            g_cp.objects[k].deleted = 1;
            cp_stamp_edit();
        }
        right -= 2 * m.G;
    }
    o = &g_cp.objects[k];
    if (template_btn) {
        right -= 3 * m.R;
        if (cpo__button(ctx, UiRect{right, y, 3 * m.R, m.R}, "Template", cpo__label_is_template(o->label))) {
            if (cpo__label_is_template(o->label) && !o->is_template_owner)
                net_status_set("a template named \"%s\" already exists", o->label);
            else if (o->label[0])
                g_cp.pending_template_object = k;
        }
        right -= 2 * m.G;
    }
    if (free_btn) {
        right -= 3 * m.R;
        bool pulled = cp_object_pulled_out(o->id);
        if (cpo__button(ctx, UiRect{right, y, 3 * m.R, m.R}, pulled ? "Return" : "Split", pulled))
            g3_map_object_return(o->id);
        right -= 2 * m.G;
    }
    ui_pop_id(ctx);
    float name_w = right - (x + lead);
    CHECK(name_w > 0.0f, "draw_object_header: name column collapsed");
    char id[CP_ID_CAP + 8];
    snprintf(id, sizeof id, "cpobjn%s", o->id);
    if (cpo__field(ctx, UiRect{x + lead, y, name_w, m.R}, id, "Object name", o->label, CP_ID_CAP)) {
        // Listed perhaps only by a template of its old name: it stays while the user renames it.
        if (!o->placeholder) o->user_kept = 1;
        cp_stamp_edit();
    }
}

static float draw_object_section(CpoFrame* f, int32_t k, float x, float w, float spacing)
{
    CHECK(k >= 0 && k < arrlen(g_cp.objects), "draw_object_section: obj_idx oob");
    const CpMetrics& m = f->m;
    if (f->drawn > 0) {
        f->y += spacing;
        f->total += spacing;
    }
    float y0 = f->y;
    draw_object_header(f, k, x, w, y0);
    ui_draw_rect(f->ctx, UiRect{x, y0 + m.R + m.G, w, m.W}, ui_theme(f->ctx)->panel_border);
    float h = m.R + m.G + m.W;
    if (g_cp.objects[k].expanded) {
        float indent = 3 * m.G + 2 * m.L;
        float rx = x + indent, rw = w - indent;
        char object_id[CP_ID_CAP];
        cp_copy(object_id, CP_ID_CAP, g_cp.objects[k].id);
        for (int32_t i = 0; i < (int32_t)arrlen(g_cp.values); i++) {
            const CellPanelValue* v = &g_cp.values[i];
            if (v->deleted || !cpo__streq(v->object_id, object_id)) continue;
            h += 2 * m.G;
            h += draw_value_row(f, i, rx, rw, y0 + h) - 2 * m.G;
        }
        h += m.G;
        bool room = arrlen(g_cp.values) < CP_VALUES_MAX;
        ui_push_id(f->ctx, object_id);
        if (ui_kit_button(f->ctx, UiRect{rx, y0 + h, rw, m.R}, room ? "+ Add attribute" : "Attributes full", room)) {
            CellPanelValue v{};
            qel_uuid_v4(v.id);
            v.is_new = 1;
            cp_copy(v.object_id, CP_ID_CAP, object_id);
            arrput(g_cp.values, v);
        }
        ui_pop_id(f->ctx);
        h += m.R;
    }
    f->y += h;
    f->total += h;
    f->drawn++;
    return f->y;
}

// The Template toggle's pending request: make the object's label a template, or remove it.
static void cpo__template_toggle(void)
{
    int32_t k = g_cp.pending_template_object;
    g_cp.pending_template_object = -1;
    if (k < 0 || k >= arrlen(g_cp.objects) || !g_cp.objects[k].label[0]) return;
    CellPanelObject* o = &g_cp.objects[k];
    G3Context* g = g3_context();
    if (cpo__is_template_label(o->label)) {
        if (!o->is_template_owner) {
            net_status_set("a template named \"%s\" already exists", o->label);
            return;
        }
        char label[CP_ID_CAP];
        cp_copy(label, CP_ID_CAP, o->label);
        MapObjectPresetOp op{MAP_OBJECT_PRESET_OP_DELETE_LABEL, label, "", 0};
        cpo__template_label_remove(label);
        o->is_template_owner = 0;
        o->dirty = 1;
        cp_stamp_edit();  // the owner mark is stored by the flush
        if (!context_panel_apply_object_presets(g->current_map_id, &op, 1)) net_status_set("%s", CP_MSG_NOT_SAVED);
        return;
    }
    if (g_cp.template_count >= CP_TEMPLATES_MAX) return;
    static MapObjectPresetOp ops[CP_TEMPLATE_CREATE_OPS_MAX];
    int32_t n = 0;
    for (ptrdiff_t i = 0; i < arrlen(g_cp.values) && n < CP_TEMPLATE_CREATE_OPS_MAX; i++) {
        const CellPanelValue* v = &g_cp.values[i];
        if (v->deleted || !v->name[0] || !cpo__streq(v->object_id, o->id)) continue;
        ops[n++] = MapObjectPresetOp{0, o->label, v->name, v->kind};
    }
    if (n == 0) ops[n++] = MapObjectPresetOp{0, o->label, "", 0};
    if (!context_panel_apply_object_presets(g->current_map_id, ops, n)) {
        net_status_set("%s", CP_MSG_NOT_SAVED);
        return;
    }
    cp_copy(g_cp.template_labels[g_cp.template_count++], CP_ID_CAP, o->label);
    o->is_template_owner = 1;
    o->dirty = 1;
    // Stored by the flush: a reload reads the owner from the row and lets it take the template back.
    cp_stamp_edit();
}

float cp_objects_draw(UiContext* ctx, UiRect area, float scroll)
{
    CHECK(ctx, "cp_objects_draw: ctx is NULL");
    // Flush first: the list below then shows what the store holds.
    if (cp_flush_due()) cp_flush_run();
    cpo__arm_expiry(ctx);
    CpoFrame f{};
    f.ctx = ctx;
    f.m = cp_metrics(ctx);
    f.y = area.y - scroll;
    const CpMetrics& m = f.m;
    float spacing = 3 * m.G;
    if (g_cp.focus_object_id[0]) {
        for (int32_t k = 0; k < (int32_t)arrlen(g_cp.objects); k++) {
            if (g_cp.objects[k].deleted || !cpo__streq(g_cp.objects[k].id, g_cp.focus_object_id)) continue;
            g_cp.objects[k].expanded = 1;
            draw_object_section(&f, k, area.x, area.w, spacing);
        }
    } else {
        for (int32_t k = 0; k < (int32_t)arrlen(g_cp.objects); k++) {
            if (g_cp.objects[k].placeholder && cp_object_passes_filters(k))
                draw_object_section(&f, k, area.x, area.w, spacing);
        }
        int32_t placeholders = f.drawn;
        bool divider_done = false;
        for (int32_t k = 0; k < (int32_t)arrlen(g_cp.objects); k++) {
            if (g_cp.objects[k].placeholder || !cp_object_passes_filters(k)) continue;
            if (placeholders > 0 && !divider_done) {
                ui_draw_rect(ctx, UiRect{area.x, f.y + spacing, area.w, m.W}, ui_theme(ctx)->panel_border);
                f.y += spacing + m.W;
                f.total += spacing + m.W;
                divider_done = true;
            }
            draw_object_section(&f, k, area.x, area.w, spacing);
        }
        if (f.drawn > 0) {
            f.y += spacing;
            f.total += spacing;
        }
        bool room = arrlen(g_cp.objects) < CP_OBJECTS_MAX;
        if (ui_kit_button(ctx, UiRect{area.x, f.y, area.w, m.R}, room ? "+ Add object" : "Objects full", room)) {
            CellPanelObject o{};
            qel_uuid_v4(o.id);
            o.unsaved = o.user_kept = o.expanded = 1;
            arrput(g_cp.objects, o);
        }
        f.total += m.R;
    }
    cpo__template_toggle();
    cpo__ask_flush_frame();
    return f.total;
}

// =============================================================================================
// [SECTION] Lifecycle
// =============================================================================================
void ui_cell_panel_objects_init(UiContext* ctx)
{
    CHECK(ctx, "ui_cell_panel_objects_init: ui_lib runtime not initialised");
    s_cpo.ctx = ctx;
    g_cell_panel_objects_hooks.draw = cp_objects_draw;
}

void ui_cell_panel_objects_shutdown(void)
{
    s_cpo.ctx = nullptr;
    g_cell_panel_objects_hooks = {};
}
