#include "editors/ui_cell_state_panel.h"

#include "axes/cell_state_model.h"
#include "core/app_string.h"
#include "editors/ui_context_panel.h"
#include "maps/ui_workspace_hooks.h"
#include "platform/os/os_crash.h"
#include "queries/db_query_label_states.h"
#include "shell/g3.h"
#include "states/label_states.h"
#include "states/states.h"
#include "storage/qel_db.h"
#include "toolkit/ui_kit.h"
#include "toolkit/utf8_decode.h"

#include <math.h>
#include <stb/stb_ds.h>
#include <string.h>

OS_FATAL_MODULE(csp, "app/src/editors/ui_cell_state_panel.cpp")

#define CHECK(cond, msg) OS_CHECK(csp_fatal, cond, msg)

static const uint32_t CSP_LOOK_ALL_FILL = 0xFF170E0Eu;
static const uint32_t CSP_LOOK_ALL_BORDER = 0xFFA29F9Fu;
static const float CSP_WIDTH_EM = 22.5f;
static const float CSP_SCROLLBAR_DPI_PX = 6.0f;
static const char CSP_HINT[] = "Set the state for the selected cells.";

// stb_ds hash map keyed by 64-bit values: a state's slot in the per-state arrays.
struct CspIndex {
    uint64_t key;
    int32_t value;
};

static struct {
    UiPanel* panel;
    UiContext* ctx;
    uint8_t labels_mode;
    uint64_t cell_row_hash, cell_col_hash;
    int32_t labels_axis;
    uint64_t* label_hashes;  // stb_ds, zeros left out
    // Label hash -> its index in label_hashes, looked up once per listed assignment: open
    // addressing over a power-of-two table (stb_ds arrays), probed linearly from the hash's
    // top bits; 0 marks a free slot, as no panel label hashes to 0.
    uint64_t* ordinal_keys;
    int32_t* ordinals;
    uint32_t ordinal_shift;
    // Which labels carry which state: per state (its slot from the state key) one bit per panel
    // label, so a pair stored twice counts once, and the number of labels whose bit is set (what
    // a row's look reads every frame).
    CspIndex* state_slots;
    uint64_t* pair_bits;  // stb_ds: slots x words_per_slot
    int32_t* counts;      // stb_ds: one per slot
    int32_t words_per_slot;
    char title[CSP_TITLE_CAP];
    float scroll;
} s_csp;

// =============================================================================================
// Pairs
// =============================================================================================
// A state's key: its 16 id bytes folded into 64 bits; an id that is not one keys as all zero
// bytes. Version-4 ids are random in both halves, so the fold keeps them apart.
static uint64_t csp__state_key_from_bytes(const uint8_t id[16])
{
    uint64_t a, b;
    memcpy(&a, id, 8);
    memcpy(&b, id + 8, 8);
    return (a * 0x9E3779B97F4A7C15ull) ^ (b + 0x632BE59BD9B4E019ull + (a << 6) + (a >> 2));
}

static uint64_t csp__state_key(const char* state_id)
{
    uint8_t bytes[16] = {};
    if (db_uuid_from_str(state_id, bytes) != 0) memset(bytes, 0, sizeof bytes);
    return csp__state_key_from_bytes(bytes);
}

static void csp__pairs_free(void)
{
    hmfree(s_csp.state_slots);
    arrfree(s_csp.pair_bits);
    arrfree(s_csp.counts);
}

static void csp__labels_free(void)
{
    arrfree(s_csp.label_hashes);
    arrfree(s_csp.ordinal_keys);
    arrfree(s_csp.ordinals);
}

static uint32_t csp__ordinal_at(uint64_t label_hash)
{
    return (uint32_t)((label_hash * 0x9E3779B97F4A7C15ull) >> s_csp.ordinal_shift);
}

// The label's index in the panel's list, -1 when it is not a panel label.
static int32_t csp__ordinal(uint64_t label_hash)
{
    if (label_hash == 0 || !s_csp.ordinal_keys) return -1;
    uint32_t mask = (uint32_t)arrlen(s_csp.ordinal_keys) - 1;
    for (uint32_t at = csp__ordinal_at(label_hash);; at = (at + 1) & mask) {
        uint64_t k = s_csp.ordinal_keys[at];
        if (k == label_hash) return s_csp.ordinals[at];
        if (k == 0) return -1;
    }
}

// The panel's labels: the non-zero hashes, each once, in their first order.
static void csp__labels_set(const uint64_t* hashes, int32_t count)
{
    csp__labels_free();
    if (count <= 0) return;
    // At most half full, so that a probe meets a free slot soon.
    uint32_t bits = 4;
    while (bits < 31 && ((uint64_t)1 << bits) < 2 * (uint64_t)count) bits++;
    arrsetlen(s_csp.ordinal_keys, 1u << bits);
    arrsetlen(s_csp.ordinals, 1u << bits);
    memset(s_csp.ordinal_keys, 0, ((size_t)1 << bits) * sizeof(uint64_t));
    s_csp.ordinal_shift = 64 - bits;
    uint32_t mask = (1u << bits) - 1;
    for (int32_t i = 0; i < count; i++) {
        uint64_t h = hashes[i];
        if (h == 0) continue;
        uint32_t at = csp__ordinal_at(h);
        while (s_csp.ordinal_keys[at] != 0 && s_csp.ordinal_keys[at] != h) at = (at + 1) & mask;
        if (s_csp.ordinal_keys[at] == h) continue;
        s_csp.ordinal_keys[at] = h;
        s_csp.ordinals[at] = (int32_t)arrlen(s_csp.label_hashes);
        arrput(s_csp.label_hashes, h);
    }
}

static int32_t csp__state_slot(uint64_t state_key)
{
    ptrdiff_t si = hmgeti(s_csp.state_slots, state_key);
    if (si >= 0) return s_csp.state_slots[si].value;
    int32_t slot = (int32_t)arrlen(s_csp.counts);
    hmput(s_csp.state_slots, state_key, slot);
    arrput(s_csp.counts, 0);
    size_t words = (size_t)s_csp.words_per_slot;
    arraddnptr(s_csp.pair_bits, words);
    memset(&s_csp.pair_bits[(size_t)slot * words], 0, words * sizeof(uint64_t));
    return slot;
}

// The (label, state) pairs of labels carrying one state; those of panel labels are kept. A
// label carrying a state twice (stored once per axis, or twice in a mirror) counts once. A
// state gets its slot with its first pair of a panel label.
static void csp__pairs_add(uint64_t state_key, const uint64_t* label_hashes, uint64_t count)
{
    int32_t slot = -1;
    uint64_t* bits = nullptr;
    int32_t added = 0;
    for (uint64_t i = 0; i < count; i++) {
        int32_t ordinal = csp__ordinal(label_hashes[i]);
        if (ordinal < 0) continue;
        if (slot < 0) {
            slot = csp__state_slot(state_key);
            bits = &s_csp.pair_bits[(size_t)slot * (size_t)s_csp.words_per_slot];
        }
        uint64_t bit = 1ull << (ordinal & 63);
        added += (bits[ordinal >> 6] & bit) == 0;
        bits[ordinal >> 6] |= bit;
    }
    if (slot >= 0) s_csp.counts[slot] += added;
}

static void csp__pairs_add_run(void*, const uint8_t state[16], const uint64_t* label_hashes, uint64_t count)
{
    csp__pairs_add(csp__state_key_from_bytes(state), label_hashes, count);
}

void csp_rebuild_label_pairs(void)
{
    // 1.
    csp__pairs_free();
    if (arrlen(s_csp.label_hashes) == 0) return;
    s_csp.words_per_slot = (int32_t)((arrlen(s_csp.label_hashes) + 63) / 64);
    G3Context* g = g3_context();
    // 2. A participant in the host's workspace reads its mirror of the host's assignments.
    if (g->viewing_host_workspace) {
        for (ptrdiff_t i = 0; i < arrlen(g->label_state_mirror); i++) {
            const LabelStateMirrorEntry* e = &g->label_state_mirror[i];
            csp__pairs_add(csp__state_key(e->state_id), &e->label_hash, 1);
        }
        return;
    }
    // 3. The pairs go from the result straight into the bits. The frame arena is not reset: a
    // toggle rebuilds in the middle of a frame, and the scan keeps nothing there.
    if (!g->db) return;
    DbLabelStateUserReq req{g3_local_user_id()};
    db_scan_label_state_keys(g->db, &g->frame_arena, &req, csp__pairs_add_run, nullptr);
}

int32_t csp_label_pair_contains(const char* state_id)
{
    CHECK(state_id, "csp_label_pair_contains: state_id is NULL");
    uint64_t key = csp__state_key(state_id);
    ptrdiff_t at = hmgeti(s_csp.state_slots, key);
    return at >= 0 ? s_csp.counts[s_csp.state_slots[at].value] : 0;
}

int csp_state_look(const char* state_id)
{
    CHECK(state_id, "csp_state_look: state_id is NULL");
    if (s_csp.labels_mode) {
        int32_t n = (int32_t)arrlen(s_csp.label_hashes);
        int32_t have = csp_label_pair_contains(state_id);
        if (n == 0 || have == 0) return CSP_LOOK_NONE;
        return have >= n ? CSP_LOOK_ALL : CSP_LOOK_SOME;
    }
    // A host's state whose id is no id (its snapshot is peer data) cannot be on a cell.
    if (uuid_is_none(state_id)) return CSP_LOOK_NONE;
    uint64_t rh = 0, ch = 0;
    if (context_panel_cell_state_target(&rh, &ch)) {
        if (multi_cell_all_have_state(state_id)) return CSP_LOOK_ALL;
        return multi_cell_any_have_state(state_id) ? CSP_LOOK_SOME : CSP_LOOK_NONE;
    }
    return has_manual_state(s_csp.cell_row_hash, s_csp.cell_col_hash, state_id) ? CSP_LOOK_ALL : CSP_LOOK_NONE;
}

void csp_toggle_state(const char* state_id)
{
    CHECK(state_id, "csp_toggle_state: state_id is NULL");
    if (!s_csp.labels_mode) {
        if (uuid_is_none(state_id)) return;
        toggle_manual_state_for_cell(state_id);
        refresh_legend();
        refresh_comp_legend();
        if (g_states_hooks.state_counts_refresh) g_states_hooks.state_counts_refresh();
        return;
    }
    int32_t n = (int32_t)arrlen(s_csp.label_hashes);
    if (n == 0) return;
    if (csp_label_pair_contains(state_id) == n)
        remove_label_state_bulk(s_csp.labels_axis, state_id, s_csp.label_hashes, n);
    else
        add_label_state_bulk(s_csp.labels_axis, state_id, s_csp.label_hashes, n);
    csp_rebuild_label_pairs();
}

// =============================================================================================
// Showing
// =============================================================================================
static void csp__show_panel(const char* title)
{
    uint32_t n = utf8_whole_len(title, (uint32_t)strnlen(title, CSP_TITLE_CAP - 1));
    memcpy(s_csp.title, title, n);
    s_csp.title[n] = 0;
    s_csp.scroll = 0.0f;
    if (!ui_kit_panel_is_visible(s_csp.panel))
        ui_kit_panel_show_centred(s_csp.panel);
    else
        ui_panel_raise(s_csp.panel);
}

void ui_cell_state_panel_show(uint64_t row_hash, uint64_t col_hash, const char* title)
{
    CHECK(row_hash, "csp_show: row_hash is 0");
    CHECK(col_hash, "csp_show: col_hash is 0");
    CHECK(title, "csp_show: header is NULL");
    if (!s_csp.panel) return;
    s_csp.labels_mode = 0;
    s_csp.cell_row_hash = row_hash;
    s_csp.cell_col_hash = col_hash;
    csp__show_panel(title);
}

void ui_cell_state_panel_show_labels(int axis, const uint64_t* hashes, int32_t count, const char* title)
{
    CHECK(title, "csp_show_labels: header is NULL");
    CHECK(hashes || count <= 0, "csp_show_labels: hashes NULL with count>0");
    if (!s_csp.panel) return;
    s_csp.labels_mode = 1;
    s_csp.labels_axis = axis;
    csp__labels_set(hashes, count);
    csp_rebuild_label_pairs();
    csp__show_panel(title);
}

void ui_cell_state_panel_hide(void)
{
    if (!s_csp.panel) return;
    csp__labels_free();
    csp__pairs_free();
    if (!ui_kit_panel_is_visible(s_csp.panel)) return;
    ui_kit_panel_hide(s_csp.ctx, s_csp.panel);
    context_panel_multi_cell_drop();
}

bool ui_cell_state_panel_is_visible(void) { return s_csp.panel && ui_kit_panel_is_visible(s_csp.panel); }

bool ui_cell_state_panel_hit_test(float x, float y) { return s_csp.panel && ui_kit_panel_hit(s_csp.panel, x, y); }

bool ui_cell_state_panel_is_labels_mode(void) { return ui_cell_state_panel_is_visible() && s_csp.labels_mode; }

// =============================================================================================
// Frame
// =============================================================================================
static void csp__draw_state_row(UiContext* ctx, UiPanel* panel, const State* st, UiRect row, bool* clicked)
{
    CHECK(st, "csp draw_state_row: st is NULL");
    CHECK(row.h > 0.0f, "csp draw_state_row: empty row");
    const UiTheme* t = ui_theme(ctx);
    const UiInput* in = ui_input(ctx);
    bool hovered = ui_panel_owns_hover(ctx, panel) && in->mouse_x >= row.x && in->mouse_x < row.x + row.w &&
                   in->mouse_y >= row.y && in->mouse_y < row.y + row.h;
    int look = csp_state_look(st->id);
    uint32_t fill, border, text;
    if (look == CSP_LOOK_ALL) {
        fill = hovered ? t->button_hover_bg : CSP_LOOK_ALL_FILL;
        border = CSP_LOOK_ALL_BORDER;
        text = t->panel_border;
    } else {
        fill = hovered ? t->button_hover_bg : t->button_bg;
        border = look == CSP_LOOK_SOME || hovered ? t->button_hover_border : t->panel_border;
        text = t->text_normal;
    }
    ui_draw_rect_rounded_bordered(ctx, row, t->radius, fill, border);
    float gap = t->gap, icon = t->icon_px;
    // The swatch insets itself by a gap: given the row's own edge its square ends where the
    // name's gap begins.
    ui_kit_swatch(ctx, UiRect{row.x, row.y, gap + icon, row.h}, st->color);
    float name_x = row.x + gap + icon + gap;
    float name_w = row.x + row.w - gap - name_x;
    if (st->name.length > 0 && name_w > 1.0f) {
        ui_draw_scissor_push(ctx, UiRect{name_x, row.y, name_w, row.h});
        ui_set_cursor_pos(ctx, UiVec2{name_x, row.y + (row.h - t->font_md) * 0.5f});
        ui_text_colored(ctx, st->name.buffer, text);
        ui_draw_scissor_pop(ctx);
    }
    if (hovered && in->pressed[0] && ui_panel_owns_click(ctx, panel, 0)) *clicked = true;
}

void csp_frame(UiContext* ctx, UiPanel* panel, void*)
{
    CHECK(ctx, "csp_frame: ctx is NULL");
    const UiTheme* t = ui_theme(ctx);
    UiRect r = ui_get_content_rect(ctx);
    // 1.
    bool closed = false;
    UiRect body = ui_kit_header(ctx, panel, r, s_csp.title, 0.0f, &closed);
    if (closed) {
        ui_cell_state_panel_hide();
        return;
    }
    // 2.
    ui_kit_hint(ctx, UiRect{body.x, body.y, body.w, t->font_sm_px}, CSP_HINT);
    // 3.
    float rows_top = body.y + t->font_sm_px + 2.0f * t->gap;
    float row_h = 2.0f * t->pad + t->icon_px;
    float pitch = row_h + t->gap;
    // 4.
    CHECK(rows_top >= r.y, "csp_frame: draw advanced upward");
    float fit_rows_h = (float)CSP_FIT_ROWS * pitch - t->gap;
    float floor_h = 2.0f * (t->pad + t->border) + (rows_top - r.y) + fit_rows_h;
    if (fabsf(ui_panel_rect(panel).h - floor_h) > 0.5f)
        ui__panel_apply_floor(panel, ui_panel_rect(panel).w, floor_h);
    // 5.
    int32_t n = 0;
    const State* states = states_runtime_list(&n);
    float area_h = fmaxf(r.y + r.h - rows_top, fit_rows_h);
    float content_h = n > 0 ? (float)n * pitch - t->gap : 0.0f;
    float bar_w = roundf(CSP_SCROLLBAR_DPI_PX * ui_dpi_scale(ctx));
    bool overflow = content_h > area_h;
    float row_w = body.w - t->gap - (overflow ? bar_w : 0.0f);
    UiRect area{body.x, rows_top, body.w, area_h};
    s_csp.scroll = fminf(fmaxf(s_csp.scroll, 0.0f), fmaxf(0.0f, content_h - area_h));
    // 6.
    int32_t clicked = -1;
    ui_draw_scissor_push(ctx, area);
    for (int32_t i = 0; i < n; i++) {
        float y = rows_top + (float)i * pitch - s_csp.scroll;
        if (y + row_h < area.y || y > area.y + area.h) continue;
        bool hit = false;
        csp__draw_state_row(ctx, panel, &states[i], UiRect{body.x, y, row_w, row_h}, &hit);
        if (hit && clicked < 0) clicked = i;
    }
    ui_draw_scissor_pop(ctx);
    if (overflow) {
        UiRect track{body.x + body.w - bar_w, rows_top, bar_w, area_h};
        ui_scrollbar_v_external(ctx, "csp_rows", track, area, content_h, pitch, &s_csp.scroll);
    }
    // 7.
    if (clicked >= 0) {
        Uuid id;
        uuid_set(id, states[clicked].id);
        csp_toggle_state(id);
    }
}

// =============================================================================================
// Lifecycle
// =============================================================================================
static void csp__hook_show(const char* title)
{
    uint64_t rh = 0, ch = 0;
    context_panel_cell_state_target(&rh, &ch);
    if (rh == 0 || ch == 0) return;
    ui_cell_state_panel_show(rh, ch, title);
}

void ui_cell_state_panel_init(UiContext* ctx)
{
    CHECK(ctx, "ui_cell_state_panel_init: ui_lib runtime not initialised");
    const UiTheme* t = ui_theme(ctx);
    UiPanelDesc d;
    memset(&d, 0, sizeof d);
    d.name = "cell_state";
    d.flags = UI_PF_RESIZABLE;
    d.frame = csp_frame;
    float pitch = 2.0f * t->pad + t->icon_px + t->gap;
    d.size = UiVec2{CSP_WIDTH_EM * t->font_md_px,
                    9.0f * pitch + 4.0f * t->gap + 2.0f * t->pad + 3.0f * t->border + t->font_sm_px};
    csp__labels_free();
    csp__pairs_free();
    s_csp = {};
    s_csp.panel = ui_kit_panel_create(ctx, &d, "ui_cell_state_panel_init", "csp");
    s_csp.ctx = ctx;
    g_cell_state_panel_hooks.show = csp__hook_show;
    g_cell_state_panel_hooks.show_labels = ui_cell_state_panel_show_labels;
    g_cell_state_panel_hooks.hide = ui_cell_state_panel_hide;
    g_cell_state_panel_hooks.is_visible = ui_cell_state_panel_is_visible;
    g_cell_state_panel_hooks.is_labels_mode = ui_cell_state_panel_is_labels_mode;
    ui_workspace_hooks_register_hide(ui_cell_state_panel_hide);
}
