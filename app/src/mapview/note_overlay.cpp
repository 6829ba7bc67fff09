// note_overlay: drawing, hit testing and the pointer gestures of the sticky notes of a surface.

#include "mapview/note_overlay.h"

#include "model/wire.h"
#include "core/qel_crypto.h"
#include "model/ports_editors.h"
#include "mapview/note_overlay_testing.h"
#include "mapview/piece_chain_store.h"
#include "platform/os/os_crash.h"
#include "platform/window/sapp.h"
#include "shell/input.h"
#include "toolkit/ui_input_text_pc.h"
#include "toolkit/ui_lib.h"
#include "toolkit/ui_lib_runtime.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(note_overlay, "app/src/mapview/note_overlay.cpp")

#define CHECK(cond, msg) OS_CHECK(note_overlay_fatal, cond, msg)

namespace {
constexpr float DEFAULT_BODY_TEXT_SIZE = 14.0f;
constexpr float LINE_PITCH_FACTOR = 1.4f;
// Smallest size in pixels at which the body field is opened. It is applied to the note's box, to
// the text size and to the box left after padding.
constexpr float HANDLE_ZONE_MAX_PX = 14.0f;
// The drawn handle grows with the view: 8.4 px at scale 1, 16.8 px at scale 2. The draw never asks
// for less than 4 px, and half the note's side caps it on a small note.
constexpr float HANDLE_SIDE_PER_SCALE = 8.400001f;
constexpr float EDITOR_MIN_PX = 4.0f;

// A wrench, drawn as an open ring on a handle, turned 45 degrees.
const char* const WRENCH_SVG =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 -960 960 960\">"
    "<g transform=\"rotate(45 480 -480)\" fill=\"none\" stroke=\"#000\" stroke-linecap=\"round\">"
    "<path d=\"M405 -885 A145 145 0 1 0 555 -885\" stroke-width=\"95\"/>"
    "<path d=\"M480 -610 L480 -110\" stroke-width=\"120\"/>"
    "</g></svg>";
}  // namespace

// Notes are held here by id, not by pointer. Each use looks the id up again in the surface it is
// given, so a note that was deleted or belongs to another surface simply is not found.
static struct {
    Uuid selected;
    Uuid editing;
    uint8_t focus_pending;  // editing began: the field takes the keyboard focus at its next draw
    // A press on the handle sets resize_active at once. A press on the body sets only
    // move_pending, which turns into move_active once the pointer has travelled far enough, so a
    // plain click never shifts a note.
    uint8_t resize_active, move_pending, move_active;
    // Id of the note being dragged. It is kept apart from `selected`, because a resize does not
    // set the selection and the selection can change during a drag.
    Uuid gesture;
    // The press in world units, the origin of every drag distance. The screen pair below it serves
    // only the move threshold and is set only for a move.
    float press_wx, press_wy;
    float press_sx, press_sy;
    // The note's rectangle at the press, in world units. Drags are computed from it, not from the
    // note's current place.
    float rect_x, rect_y, rect_w, rect_h;
    // 0 while no icon exists. It is the one field a testing reset keeps, since the handle must
    // still reach ui_icon_destroy.
    uint64_t icon;
    uint8_t draw_warned;  // a body too large for the frame arena was reported
    // Window size override; a value of 0 or less means the real window is asked.
    float test_w, test_h;
} s_no;

// ---- Helpers ---------------------------------------------------------------------------

static bool no__is(const char* held, const char* id) { return held[0] && id && uuid_equals(held, id); }

// Each size on screen is multiplied by this and some are divided by it, so a zero, negative, tiny
// or NaN scale is replaced by 1. `v == v` is false only for NaN.
static float no__scale(const NoteOverlaySurface* s)
{
    CHECK(s->view.scale, "sn_scale: scale fn NULL");
    float v = s->view.scale(s->view.user);
    return v < 0.000001f || !(v == v) ? 1.0f : v;
}

static void no__to_screen(const NoteOverlaySurface* s, float wx, float wy, float* sx, float* sy)
{
    s->view.world_to_screen(s->view.user, wx, wy, sx, sy);
}

// Tells only that the surface lends an array and a counter. The counter may still be 0.
static bool no__has_notes(const NoteOverlaySurface* s) { return s->ref.notes && s->ref.count; }

static void no__pointer(float* px, float* py) { input_get_mouse_pos(px, py); }

// The right and bottom edges are outside, unlike in the note hit test, where they count as inside.
static bool no__in(const UiRect& r, float px, float py)
{
    return px >= r.x && px < r.x + r.w && py >= r.y && py < r.y + r.h;
}

static float no__body_size(const Note* n) { return n->body_text_size > 0.0f ? n->body_text_size : DEFAULT_BODY_TEXT_SIZE; }

// Inner padding: the theme's padding on the surface's scale, shrunk to 1 on a note too small.
static float no__padding(UiContext* ctx, float s, float w, float h)
{
    // Width is tested first, then height with the result. With d = 8, a note 20 wide and 12 high
    // passes the width test (20 > 16) but fails the height test (12 > 16 is false), so the padding
    // becomes 1 on all sides.
    float d = floorf(ui_theme(ctx)->pad) * s;
    if (d < 1.0f) d = 1.0f;
    float p = w > 2.0f * d ? d : 1.0f;
    return h > 2.0f * p ? p : 1.0f;
}

// Cap height c and a line pitch of whole world units: lines stay put while the view zooms.
static void no__line_metrics(UiContext* ctx, float t, float s, float* out_c, float* out_pitch)
{
    float c = ui_text_cap_height(ctx, t, 0);
    // A font that reports no usable cap height falls back to the text size, so the pitch does not
    // collapse to zero for that reason. As an example of the rounding, c = 9 at scale 1 gives
    // 12.6, cut to 12; at scale 2, c = 18 gives 12 world units again, so 24 px.
    if (c < 1.0f) c = t;
    *out_c = c;
    *out_pitch = truncf(c / s * LINE_PITCH_FACTOR) * s;
}

static void no__window_size(float* w, float* h)
{
    float ww = s_no.test_w > 0.0f ? s_no.test_w : sapp_widthf();
    float hh = s_no.test_h > 0.0f ? s_no.test_h : sapp_heightf();
    *w = ww < 2.0f ? 1.0f : ww;
    *h = hh < 2.0f ? 1.0f : hh;
}

static void no__gesture_clear(void)
{
    s_no.resize_active = s_no.move_pending = s_no.move_active = 0;
    s_no.gesture[0] = 0;
}

// Records the start of a drag. The caller sets the flag that says whether it is a move or a
// resize, and on_left_down has already stored the press in world units.
static void no__gesture_begin(const Note* n)
{
    uuid_set(s_no.gesture, n->id);
    s_no.rect_x = n->wx, s_no.rect_y = n->wy, s_no.rect_w = n->ww, s_no.rect_h = n->wh;
}

// Does nothing outside a session or when no hook is installed, so callers need not ask for the
// role first.
static void no__send(const Note* n)
{
    if (net_role() != NET_ROLE_NONE && g_note_sync_hooks.note_mut_send) g_note_sync_hooks.note_mut_send(n);
}

// ---- Drawing ---------------------------------------------------------------------------

// The body's first bytes, flattened into the frame arena; 0 when it is empty or does not fit.
static uint32_t no__body_text(UiContext* ctx, const Note* n, const char** out)
{
    char key[NOTE_BODY_KEY_BYTES];
    note_body_key(n, key);
    PieceChain* pc = piece_chain_store_acquire(key);
    if (!pc) return 0;
    uint32_t len = piece_chain_len(pc);
    // Cut at a byte count, so a longer body may end in the middle of a line or a character.
    if (len > NOTE_DRAW_BODY_MAX_BYTES) len = NOTE_DRAW_BODY_MAX_BYTES;
    // The drawn lines are copied once more into the arena: room for both, or no text at all,
    // so one large body never cuts the rest of the frame.
    uint64_t need = 2ull * len + 64u;
    // The first test keeps the subtraction from going below zero. A body of 1000 bytes needs 2 *
    // 1000 + 64 = 2064 free bytes; the sum is made in 64 bits.
    bool fits = ctx->arena_used <= ctx->arena_size && need <= (uint64_t)(ctx->arena_size - ctx->arena_used);
    char* text = nullptr;
    if (len > 0 && fits) text = (char*)ui_arena_alloc(ctx, len, 1);
    if (len > 0 && !text) {
        // Warns once for the whole module, not once per note, because this runs every frame. Only
        // note_overlay_testing_reset, which shutdown also calls, arms it again.
        if (!s_no.draw_warned)
            fprintf(stderr, "WARN: note_overlay_draw: body of note %s (its first %u bytes) does not fit the frame; its text is not drawn\n",
                    n->id, len);
        s_no.draw_warned = 1;
        piece_chain_store_release(key);
        return 0;
    }
    // A failed read counts as an empty body, so the half-filled buffer is never drawn. Each path
    // after a successful acquire must release the key.
    if (len > 0 && piece_chain_read(pc, 0, len, (uint8_t*)text) != PIECE_CHAIN_OK) len = 0;
    piece_chain_store_release(key);
    *out = text;
    return len;
}

static void no__draw_body(UiContext* ctx, const Note* n, float s, float x, float y, float w, float h, float d)
{
    float t = no__body_size(n) * s;
    // Text under one pixel is skipped before the body is fetched, which spares the copy for notes
    // seen from far away.
    if (t < 1.0f) return;
    const char* text = nullptr;
    uint32_t len = no__body_text(ctx, n, &text);
    if (len == 0) return;
    float p = w > 2.0f * d ? d : 1.0f;
    p = h > 2.0f * p ? p : 1.0f;
    UiRect tr = {x + p, y + p, w - 2.0f * p, h - 2.0f * p};
    if (tr.w < 1.0f || tr.h < 1.0f) return;
    ui_draw_scissor_push(ctx, tr);
    float c, pitch;
    no__line_metrics(ctx, t, s, &c, &pitch);
    // Centres the capitals in the first line: with c = 10 and pitch 20 the baseline lies 15 below
    // the top, leaving 5 above the capitals and 5 below.
    float baseline = tr.y + (c + pitch) * 0.5f;
    // Lines are broken only as far as the clip shows them: breaking measures every line's
    // text, and a long body would otherwise be measured to its 128th line each frame.
    uint32_t shown = NOTE_DRAW_LINES_MAX;
    // The pitch is 0 when the rounding to whole world units cuts it away; the full line limit then
    // stands and nothing is divided by zero. For a box 100 high with c = 10 and pitch 20, below =
    // (100 - 15 + 10) / 20 = 4.75, so 5 lines are broken. The sixth would have its top at 105,
    // outside the box.
    if (pitch > 0.0f) {
        float below = (tr.y + tr.h - baseline + c) / pitch;
        shown = below < 0.0f ? 1u : (below + 1.0f < (float)NOTE_DRAW_LINES_MAX ? (uint32_t)below + 1u : NOTE_DRAW_LINES_MAX);
    }
    uint32_t starts[NOTE_DRAW_LINES_MAX], ends[NOTE_DRAW_LINES_MAX];
    uint32_t lines = ui__multiline_break_lines(ctx, text, len, tr.w, t, starts, ends, shown);
    uint32_t colour = n->body_text_color ? n->body_text_color : ui_theme(ctx)->text_normal;
    for (uint32_t i = 0; i < lines; i++) {
        float ly = baseline + (float)i * pitch;
        if (ly - c > tr.y + tr.h) break;  // the rest lies below the clip
        // An empty line draws nothing but still takes its place, since ly is computed from the
        // index.
        if (ends[i] > starts[i])
            ui__push_text_cmd(ctx, text + starts[i], ends[i] - starts[i], UiVec2{tr.x, ly}, t, UI_ALIGN_BASELINE, colour,
                              0, 0.0f, 0);
    }
    ui_draw_scissor_pop(ctx);
}

static void no__draw_selection(UiContext* ctx, float s, float x, float y, float w, float h, float r, float handle_cap)
{
    CHECK(s > 0.0f, "note_draw_selection: scale <= 0");
    const UiTheme* t = ui_theme(ctx);
    float dpi = ui_dpi_scale(ctx);
    uint32_t accent = t->field_focus_border;
    ui_draw_border_rounded(ctx, UiRect{x, y, w, h}, r, dpi > 1.0f ? dpi : 1.0f, accent);
    // The mark sits inside the corner, at most half the note's width and height. The zone that
    // reacts to the pointer is computed separately in note__hit_test_one and also reaches outside
    // the note.
    float b = fminf(h * 0.5f, fminf(w * 0.5f, handle_cap));
    ui_draw_rect_rounded(ctx, UiRect{x + w - b, y + h - b, b, b}, fminf(b * 0.5f, r), accent);
}

// The body ops the editor reaches the note through.
struct NoBodyUser {
    const NoteSurfaceRef* ref;
    Note* note;
    PieceChain* pc;
};

// Reads, length and version go straight to the piece chain, while insert and remove go through the
// note. The chain must therefore stay acquired until the editor call returns.
static uint32_t no__op_length(void* u) { return piece_chain_len(((NoBodyUser*)u)->pc); }
static int no__op_read(void* u, uint32_t pos, uint32_t len, uint8_t* out)
{
    return piece_chain_read(((NoBodyUser*)u)->pc, pos, len, out);
}
static int no__op_insert(void* u, uint32_t pos, const uint8_t* bytes, uint32_t len)
{
    CHECK(bytes, "draw_notes_input: ins_len > 0 but ins_bytes NULL");
    return g3_note_body_insert(((NoBodyUser*)u)->note, pos, bytes, len);
}
static int no__op_remove(void* u, uint32_t pos, uint32_t len)
{
    return g3_note_body_delete(((NoBodyUser*)u)->note, pos, len);
}
static uint64_t no__op_version(void* u) { return piece_chain_version(((NoBodyUser*)u)->pc); }

static void no__draw_input(UiContext* ctx, const NoteOverlaySurface* s)
{
    if (!s_no.editing[0] || !no__has_notes(s)) return;
    Note* n = note_get(&s->ref, s_no.editing);
    // A note that is gone or of another kind ends editing. The size checks further down only skip
    // the frame, so a note zoomed too small keeps its editing state and shows the field again once
    // it is large enough.
    if (!n || n->surface_kind != s->view.kind) {
        note_edit_focus_drop();
        return;
    }
    if (!(n->ww > 0.0f) || !(n->wh > 0.0f)) return;
    float sc = no__scale(s);
    float sx, sy;
    no__to_screen(s, n->wx, n->wy, &sx, &sy);
    // Whole pixels for the field, unlike the drawn note, whose box keeps its fractions.
    float x = floorf(sx), y = floorf(sy), w = floorf(n->ww * sc), h = floorf(n->wh * sc);
    if (w < EDITOR_MIN_PX || h < EDITOR_MIN_PX) return;
    float t = no__body_size(n) * sc;
    if (t < EDITOR_MIN_PX) return;
    float p = no__padding(ctx, sc, w, h);
    if (w - 2.0f * p < EDITOR_MIN_PX || h - 2.0f * p < EDITOR_MIN_PX) return;
    // 1.
    char key[NOTE_BODY_KEY_BYTES];
    note_body_key(n, key);
    PieceChain* pc = piece_chain_store_acquire(key);
    if (!pc) {
        note_edit_focus_drop();
        return;
    }
    // A body past the edit cap (a peer's whole-body replace, an old row) is shown, not edited:
    // refused here, orderly.
    if (piece_chain_len(pc) > PIECE_CHAIN_EDIT_MAX_BYTES) {
        piece_chain_store_release(key);
        net_status_set("note too large to edit here");
        note_edit_focus_drop();
        return;
    }
    ui_push_id(ctx, "note_body");
    ui_push_id(ctx, n->id);
    ui_set_cursor_pos(ctx, UiVec2{x + p, y + p});
    float c, pitch;
    no__line_metrics(ctx, t, sc, &c, &pitch);
    UiRect clip = {x + p, y + p, w - 2.0f * p, h - 2.0f * p};
    ui_draw_scissor_push(ctx, clip);
    // Asked for inside the pushed ids, as the field itself is, and only once per editing start.
    // The body's length goes along as the text position.
    if (s_no.focus_pending) {
        ui_input_text_focus(ctx, "##sn_body", piece_chain_len(pc));
        s_no.focus_pending = 0;
    }
    // 2-3. The editor applies its one replace through the note, which queues it for peers.
    NoBodyUser user = {&s->ref, n, pc};
    UiTextBodyOps ops = {no__op_length, no__op_read, no__op_insert, no__op_remove, &user, no__op_version};
    UiTextBodyEdit edit;
    ui_input_text_multiline_pc_borderless(ctx, &ops, UiVec2{clip.w, clip.h}, t, pitch, n->body_text_color, &edit);
    piece_chain_store_release(key);
    ui_draw_scissor_pop(ctx);
    ui_pop_id(ctx);
    ui_pop_id(ctx);
    // An idle window draws no frames: the caret's next blink asks for one.
    sapp_request_frame_in(0.5);
}

void note_overlay_draw(UiContext* ctx, const NoteOverlaySurface* s)
{
    // 1.
    CHECK(ctx, "note_overlay_draw: uic NULL");
    CHECK(s, "note_overlay_draw: ctx NULL");
    // One layer for the notes and one above them for the editor and the edit button is the least
    // that works; with less, span - 2 below would go under zero.
    CHECK(s->layer_span >= 2, "note_overlay_draw: layer_span < 2");
    // 2.
    if (no__has_notes(s) && *s->ref.count > 0) {
        float sc = no__scale(s);
        // Has to come before the sort, which reads z_rank.
        note_z_recompact(&s->ref, s->view.kind);
        int32_t order[NOTES_PER_SURFACE_MAX];
        int32_t n = 0;
        for (uint32_t i = 0; i < *s->ref.count; i++) {
            if (s->ref.notes[i].surface_kind != s->view.kind) continue;
            CHECK(n < NOTES_PER_SURFACE_MAX, "draw_notes: kind count exceeds per-surface cap");
            order[n++] = (int32_t)i;
        }
        // Insertion sort of array indices by z_rank, lowest first, so that later notes are painted
        // over earlier ones. Ranks 2, 0, 1 give the order 1, 2, 0. Notes themselves are not moved,
        // and equal ranks keep their array order.
        for (int32_t i = 1; i < n; i++) {
            int32_t v = order[i], j = i;
            while (j > 0 && s->ref.notes[order[j - 1]].z_rank > s->ref.notes[v].z_rank) {
                order[j] = order[j - 1];
                j--;
            }
            order[j] = v;
        }
        uint8_t layers[2 * NOTES_PER_SURFACE_MAX] = {};
        // The result is indexed by a note's place in the array, not by its place in `order`. The
        // limit span - 2 keeps the notes below the top layer.
        note_assign_overlap_layers(s->ref.notes, order, n, (uint8_t)(s->layer_span - 2), layers);
        const UiTheme* th = ui_theme(ctx);
        float d = floorf(th->pad) * sc;
        if (d < 1.0f) d = 1.0f;
        float handle_cap = fmaxf(4.0f, HANDLE_SIDE_PER_SCALE * sc);
        for (int32_t k = 0; k < n; k++) {
            const Note* note = &s->ref.notes[order[k]];
            // Written as a negation so that a NaN size is skipped too.
            if (!(note->ww > 0.0f) || !(note->wh > 0.0f)) continue;
            ui_set_layer(ctx, (uint32_t)(s->base_layer + layers[order[k]]));
            float x, y;
            no__to_screen(s, note->wx, note->wy, &x, &y);
            float w = note->ww * sc, h = note->wh * sc;
            if (w < 1.0f || h < 1.0f) continue;
            float r = fmaxf(0.0f, th->radius * sc);
            ui_draw_panel_chrome(ctx, UiRect{x, y, w, h}, r, fmaxf(0.5f, sc), note->bg_color ? note->bg_color : th->panel_bg,
                                 note->border_color ? note->border_color : th->panel_border);
            if (no__is(s_no.selected, note->id)) no__draw_selection(ctx, sc, x, y, w, h, r, handle_cap);
            // The note being edited leaves its text out here, because no__draw_input draws it as a
            // field; otherwise the text would appear twice.
            if (!no__is(s_no.editing, note->id)) no__draw_body(ctx, note, sc, x, y, w, h, d);
        }
    }
    // 3.
    ui_set_layer(ctx, (uint32_t)(s->base_layer + (int32_t)s->layer_span - 1));
    // 4.
    no__draw_input(ctx, s);
    // 5.
    UiRect R;
    if (note_selected_edit_button_rect(ctx, s, &R)) {
        float px, py;
        no__pointer(&px, &py);
        bool hovered = no__in(R, px, py);
        const UiTheme* th = ui_theme(ctx);
        ui_draw_rect_rounded_bordered(ctx, R, th->radius, hovered ? th->button_hover_bg : th->button_bg,
                                      hovered ? th->button_hover_border : th->button_border);
        float I = th->font_lg_px;
        if (s_no.icon) ui_draw_icon(ctx, UiRect{R.x + (R.h - I) * 0.5f, R.y + (R.h - I) * 0.5f, I, I}, s_no.icon, th->text_normal);
    }
}

// ---- Editing and the edit button -------------------------------------------------------

void note_edit_focus_drop(void)
{
    bool was = s_no.editing[0] != 0;
    // The text typed so far goes to disk now, not at quit.
    if (was) note_body_edit_end(s_no.editing);
    s_no.editing[0] = 0;
    s_no.focus_pending = 0;
    UiContext* ui = ui_lib_runtime_context();
    // The keyboard focus is cleared only if a note was being edited, so calling this while nothing
    // is edited does not take the focus from another field.
    if (was && ui) ui_input_text_focus_clear(ui);
    CHECK(!s_no.editing[0], "note_edit_focus_drop: focus uuid not cleared");
    CHECK(!was || !ui || ui->focus_id == UI_ID_NONE, "note_edit_focus_drop: ui_lib focus not cleared");
}

static bool note__edit_button_rect(UiContext* ctx, const NoteOverlaySurface* s, const Note* n, UiRect* out)
{
    const UiTheme* th = ui_theme(ctx);
    float sc = no__scale(s);
    float x, y;
    no__to_screen(s, n->wx, n->wy, &x, &y);
    // Built from theme sizes only, so the button keeps its size while the note zooms. With a pad
    // of 8 and a 20 px font the side is 36, and the icon is inset by (36 - 20) / 2 = 8.
    float side = 2.0f * th->pad + th->font_lg_px;
    CHECK(side > 0.0f, "note_edit_button_rect: width <= 0");
    *out = UiRect{x + n->ww * sc + th->gap, y, side, side};
    return true;
}

bool note_selected_edit_button_rect(UiContext* ctx, const NoteOverlaySurface* s, UiRect* out)
{
    CHECK(out, "note_selected_edit_button_rect: out NULL");
    if (!no__has_notes(s) || !s_no.selected[0]) return false;
    const Note* n = note_get(&s->ref, s_no.selected);
    if (!n || n->surface_kind != s->view.kind || !(n->ww > 0.0f) || !(n->wh > 0.0f)) return false;
    return note__edit_button_rect(ctx, s, n, out);
}

// ---- Hit test --------------------------------------------------------------------------

static int note__hit_test_one(const NoteOverlaySurface* s, const Note* n, float sc, float px, float py)
{
    float x, y;
    no__to_screen(s, n->wx, n->wy, &x, &y);
    float w = n->ww * sc, h = n->wh * sc, right = x + w, bottom = y + h;
    if (no__is(s_no.selected, n->id)) {
        // A square centred on the corner, reaching v to each side. A 120 x 90 note at scale 1
        // gives min(22.5, 30, 14) = 14, so a zone of 28 x 28 px. It is tested before the body
        // because it overlaps it.
        float v = fmaxf(1.0f, fminf(h / 4.0f, fminf(w / 4.0f, HANDLE_ZONE_MAX_PX)));
        if (px >= right - v && px <= right + v && py >= bottom - v && py <= bottom + v) return NOTE_HIT_HANDLE;
    }
    if (px >= x && px <= right && py >= y && py <= bottom) return NOTE_HIT_BODY;
    return NOTE_HIT_NONE;
}

int note_hit_test(const NoteOverlaySurface* s, float px, float py, Note** out_note)
{
    CHECK(out_note, "note_hit_test: out_note NULL");
    *out_note = nullptr;
    if (!no__has_notes(s) || *s->ref.count == 0) return NOTE_HIT_NONE;
    float sc = no__scale(s);
    int best = NOTE_HIT_NONE;
    for (uint32_t i = 0; i < *s->ref.count; i++) {
        Note* n = &s->ref.notes[i];
        if (n->surface_kind != s->view.kind || !(n->ww > 0.0f) || !(n->wh > 0.0f)) continue;
        int part = note__hit_test_one(s, n, sc, px, py);
        if (part == NOTE_HIT_NONE) continue;
        // The highest z_rank wins, whatever the array order. The part is kept with the note, so a
        // handle covered by a higher note is not reported.
        if (!*out_note || n->z_rank > (*out_note)->z_rank) {
            *out_note = n;
            best = part;
        }
    }
    return best;
}

// ---- Input -----------------------------------------------------------------------------

bool note_overlay_on_left_down(UiContext* ctx, const NoteOverlaySurface* s, const UiEvent* ev)
{
    CHECK(ctx, "note_overlay_on_left_down: uic NULL");
    CHECK(s, "note_overlay_on_left_down: ctx NULL");
    (void)ev;
    // 1.
    if (!no__has_notes(s)) return false;
    // 2.
    float px, py;
    no__pointer(&px, &py);
    UiRect R;
    // Comes before the notes because the button lies beside its own note and may cover a
    // neighbour. A press on it changes neither selection nor stacking.
    if (note_selected_edit_button_rect(ctx, s, &R) && no__in(R, px, py)) {
        const Note* n = note_get(&s->ref, s_no.selected);
        CHECK(n, "note_overlay_on_left_down: edit button without note");
        if (g_edit_note_panel_hooks.show) g_edit_note_panel_hooks.show(n->surface_kind, s->ref.surface_id, n->id);
        return true;
    }
    // 3.
    Note* n = nullptr;
    int part = note_hit_test(s, px, py, &n);
    // A press on empty ground deselects and ends editing, then returns false so that the surface
    // can use the press itself.
    if (!n) {
        s_no.selected[0] = 0;
        note_edit_focus_drop();
        return false;
    }
    // 4.
    g3_note_raise(&s->ref, n);
    s->view.screen_to_world(s->view.user, px, py, &s_no.press_wx, &s_no.press_wy);
    // 5.
    if (part == NOTE_HIT_HANDLE) {
        note_edit_focus_drop();
        s_no.resize_active = 1;
        no__gesture_begin(n);
        return true;
    }
    // 6.
    if (no__is(s_no.editing, n->id)) return true;
    uuid_set(s_no.selected, n->id);
    // Opening the body starts no drag: the pointer may wander before the release without moving
    // the note.
    if (input_state()->double_click_left) {
        note_overlay_begin_editing(n->id);
        return true;
    }
    note_edit_focus_drop();
    s_no.move_pending = 1;
    s_no.press_sx = px, s_no.press_sy = py;
    no__gesture_begin(n);
    return true;
}

void note_overlay_on_mouse_move(const NoteOverlaySurface* s, const UiEvent* ev)
{
    CHECK(s, "note_overlay_on_mouse_move: ctx NULL");
    (void)ev;
    if (!s_no.resize_active && !s_no.move_pending && !s_no.move_active) return;
    Note* n = no__has_notes(s) ? note_get(&s->ref, s_no.gesture) : nullptr;
    // The note vanished during the drag, or the surface changed. The gesture is given up without
    // saving.
    if (!n) {
        no__gesture_clear();
        return;
    }
    float px, py;
    no__pointer(&px, &py);
    // 1.
    if (s_no.move_pending && !s_no.move_active) {
        float dx = px - s_no.press_sx, dy = py - s_no.press_sy;
        // With the limit at 16, a travel of (2, 3) gives 13 and stays a click, while (4, 0) gives
        // 16 and starts the move. The distance below still counts from the press, so the note
        // catches up with the pointer at once.
        if (dx * dx + dy * dy < (float)NOTE_MOVE_THRESHOLD_SQ) return;
        s_no.move_active = 1;
        s_no.move_pending = 0;
    }
    // 2.
    float wx, wy;
    s->view.screen_to_world(s->view.user, px, py, &wx, &wy);
    float dx = wx - s_no.press_wx, dy = wy - s_no.press_wy;
    // 3.
    float x = n->wx, y = n->wy, w = n->ww, h = n->wh;
    if (s_no.move_active) {
        x = s_no.rect_x + dx;
        y = s_no.rect_y + dy;
    } else {
        // Only the lower right corner moves. Starting 120 wide, dx = -100 stops at 40; going back
        // to dx = -70 gives 50, because the width is taken from the start rectangle and not from
        // the limited one.
        w = fmaxf((float)NOTE_MIN_SIDE, s_no.rect_w + dx);
        h = fmaxf((float)NOTE_MIN_SIDE, s_no.rect_h + dy);
    }
    // 4. Saved and sent at the release only.
    if (x == n->wx && y == n->wy && w == n->ww && h == n->wh) return;
    n->wx = x, n->wy = y, n->ww = w, n->wh = h;
    if (s->ref.dirty) *s->ref.dirty = 1;
}

void note_overlay_on_mouse_up(const NoteOverlaySurface* s, const UiEvent* ev)
{
    CHECK(s, "note_overlay_on_mouse_up: ctx NULL");
    (void)ev;
    if (!s_no.resize_active && !s_no.move_pending && !s_no.move_active) return;
    // A move that is still pending was only a click, so nothing is saved or sent. The geometry
    // passed on is the one the last mouse move left in the note.
    if ((s_no.move_active || s_no.resize_active) && no__has_notes(s) && s_no.gesture[0]) {
        Note* n = note_get(&s->ref, s_no.gesture);
        if (n) {
            g3_note_set_geom(n, n->wx, n->wy, n->ww, n->wh);
            no__send(n);
        }
    }
    no__gesture_clear();
}

void note_overlay_create_at_view_center(const NoteOverlaySurface* s)
{
    CHECK(s, "note_overlay_create_at_view_center: ctx NULL");
    float W, H;
    no__window_size(&W, &H);
    float cx, cy;
    s->view.screen_to_world(s->view.user, W * 0.5f, H * 0.5f, &cx, &cy);
    note_overlay_create_at(s, cx, cy);
}

void note_overlay_create_at(const NoteOverlaySurface* s, float cx, float cy)
{
    CHECK(s, "note_overlay_create_at: ctx NULL");
    // 1.
    if (!no__has_notes(s)) return;
    uint32_t of_kind = 0;
    for (uint32_t i = 0; i < *s->ref.count; i++) of_kind += s->ref.notes[i].surface_kind == s->view.kind;
    // The total is checked as well as the kind's own count, because notes of all kinds share one
    // array.
    if (*s->ref.count >= NOTES_PER_SURFACE_MAX || of_kind >= NOTES_PER_SURFACE_MAX) return;
    // 2.
    float x = cx - (float)NOTE_NEW_W * 0.5f, y = cy - (float)NOTE_NEW_H * 0.5f;
    // 3.
    for (int tries = 0; tries < NOTES_PER_SURFACE_MAX; tries++) {
        bool taken = false;
        for (uint32_t i = 0; i < *s->ref.count && !taken; i++) {
            const Note* n = &s->ref.notes[i];
            taken = n->surface_kind == s->view.kind && fabsf(n->wx - x) < 1.0f && fabsf(n->wy - y) < 1.0f;
        }
        if (!taken) break;
        x += (float)NOTE_NEW_STEP;
        y += (float)NOTE_NEW_STEP;
    }
    // 4.
    char id[37];
    qel_uuid_v4(id);
    Note* n = note_add(&s->ref, id, x, y, (float)NOTE_NEW_W, (float)NOTE_NEW_H);
    // On failure the old selection stays and nothing is sent.
    if (!n) return;
    no__send(n);
    uuid_set(s_no.selected, n->id);
}

int note_overlay_cursor_hint(UiContext* ctx, const NoteOverlaySurface* s)
{
    CHECK(ctx, "note_overlay_cursor_hint: uic NULL");
    CHECK(s, "note_overlay_cursor_hint: ctx NULL");
    // A running drag decides the hint before any hit test, so the cursor holds even when the
    // pointer runs ahead of the note. A pending move does not count and still shows the body hint.
    if (s_no.resize_active) return NOTE_HINT_RESIZE;
    if (s_no.move_active) return NOTE_HINT_MOVING;
    if (!no__has_notes(s)) return NOTE_HINT_NONE;
    float px, py;
    no__pointer(&px, &py);
    UiRect R;
    if (note_selected_edit_button_rect(ctx, s, &R) && no__in(R, px, py)) return NOTE_HINT_EDIT_BUTTON;
    Note* n = nullptr;
    int part = note_hit_test(s, px, py, &n);
    if (part == NOTE_HIT_HANDLE) return NOTE_HINT_RESIZE;
    if (part == NOTE_HIT_BODY) return no__is(s_no.editing, n->id) ? NOTE_HINT_NONE : NOTE_HINT_BODY;
    return NOTE_HINT_NONE;
}

// ---- State -----------------------------------------------------------------------------

bool note_overlay_gesture_active(void) { return s_no.resize_active || s_no.move_pending || s_no.move_active; }
const char* note_overlay_selected_id(void) { return s_no.selected; }
const char* note_overlay_editing_id(void) { return s_no.editing; }

// Does not check that the note exists; the next draw looks it up and ends editing if it is not on
// the surface. The selection is left alone.
void note_overlay_begin_editing(const char* note_id)
{
    CHECK(note_id && !uuid_is_none(note_id), "note_overlay_begin_editing: id none");
    uuid_set(s_no.editing, note_id);
    s_no.focus_pending = 1;
}

// NULL or the none id clears the selection. Editing and a running gesture are not touched.
void note_overlay_select(const char* note_id)
{
    if (!note_id || uuid_is_none(note_id)) s_no.selected[0] = 0;
    else uuid_set(s_no.selected, note_id);
}

// ---- Life ------------------------------------------------------------------------------

void note_overlay_init(void)
{
    UiContext* ui = ui_lib_runtime_context();
    CHECK(ui, "note_overlay_init: ui_lib runtime not initialised");
    // A second init needs a shutdown in between, otherwise the first icon's handle would be
    // overwritten and lost.
    CHECK(!s_no.icon, "note_overlay_init: icon already created");
    uint16_t side = (uint16_t)floorf(ui_theme(ui)->font_lg_px);
    if (side < 1) side = 1;
    UiIconDesc d = {WRENCH_SVG, side, side, "note-edit-wrench"};
    s_no.icon = ui_icon_create(ui, &d);
}

void note_overlay_shutdown(void)
{
    UiContext* ui = ui_lib_runtime_context();
    if (s_no.icon && ui) ui_icon_destroy(ui, s_no.icon);
    // Cleared before the reset, which carries the icon over; after this the whole state is zero
    // and init may run again.
    s_no.icon = 0;
    note_overlay_testing_reset();
}

// Also forgets the window size override and the warning mark, so a test has to set its window size
// after this call.
void note_overlay_testing_reset(void)
{
    uint64_t icon = s_no.icon;
    memset(&s_no, 0, sizeof s_no);
    s_no.icon = icon;
}

void note_overlay_testing_set_window_size(float w, float h)
{
    s_no.test_w = w;
    s_no.test_h = h;
}
