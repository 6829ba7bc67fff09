#define UI_ASSERT_SOURCE "app/src/toolkit/ui_input_text_pc.h"
#include "toolkit/ui_input_text_pc.h"

#include "toolkit/ui_lib_internal.h"
#include "toolkit/utf8_decode.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// ---- Constants ----------------------------------------------------------------------------

static const double UI__TI_MULTI_CLICK_S = 0.5;
static const float UI__TI_MULTI_CLICK_PX = 4.0f;
static const double UI__TI_BLINK_HOLD_S = 0.5;  // caret steady after each change
static const int64_t UI__TI_BLINK_PERIOD_MS = 1060;
static const int64_t UI__TI_BLINK_ON_MS = 529;  // visible while the phase is at most this
// Selection: red 90, green 130, blue 200, alpha 140, packed red-lowest.
static const uint32_t UI__TI_SELECTION = 90u | (130u << 8) | (200u << 16) | (140u << 24);
static const uint32_t UI__DATE_ERROR_BORDER = 220u | (64u << 8) | (64u << 16) | (255u << 24);
static const uint32_t UI__TI_STACK_PENS = 512;
static const float UI__TI_SCROLL_BAR_DP = 6.0f;  // as wide as the list widgets' bars

// ---- Small helpers ------------------------------------------------------------------------

static double ui__ti_now(const UiContext* ctx) { return ctx->backend.now_seconds(ctx->backend.user); }

static float ui__ti_width(UiContext* ctx, const char* s, uint32_t n, float fs)
{
    if (n == 0) return 0.0f;
    return ctx->backend.text_visual_advance(ctx->backend.user, s, n, fs, 0, 0.0f);
}

// The caret steps by the same rule both ways (a lead byte and its continuation bytes), so it
// comes back to where it started over any bytes a caller's buffer may hold.
static uint32_t ui__ti_prev(const char* s, uint32_t i) { return utf8_prev(s, i); }
static uint32_t ui__ti_next(const char* s, uint32_t len, uint32_t i) { return utf8_next(s, len, i); }

static bool ui__ti_is_word_cp(uint32_t cp)
{
    if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_') return true;
    if (cp >= 0xC0 && cp <= 0xFF) return cp != 0xD7 && cp != 0xF7;
    return (cp >= 0x100 && cp <= 0x24F) || (cp >= 0x370 && cp <= 0x3FF) || (cp >= 0x400 && cp <= 0x4FF) ||
           (cp >= 0x3040 && cp <= 0x309F) || (cp >= 0x30A0 && cp <= 0x30FF) || (cp >= 0x4E00 && cp <= 0x9FFF) ||
           (cp >= 0xAC00 && cp <= 0xD7AF);
}

static bool ui__ti_word_at(const char* s, uint32_t len, uint32_t pos)
{
    uint32_t n;
    return ui__ti_is_word_cp(ui__utf8_decode(s, len, pos, &n));
}

// ---- UTF-8 and words ----------------------------------------------------------------------

uint32_t ui__utf8_decode(const char* text, uint32_t len, uint32_t pos, uint32_t* out_bytes)
{
    UI_ASSERT(text);
    UI_ASSERT(pos < len);
    int32_t n = 1;
    uint32_t cp = utf8_decode(text, (int32_t)len, (int32_t)pos, &n);
    *out_bytes = (uint32_t)n;
    return cp;
}

uint32_t ui__word_left(const char* text, uint32_t offset)
{
    UI_ASSERT(text);
    uint32_t i = offset;
    while (i > 0 && !ui__ti_word_at(text, offset, ui__ti_prev(text, i))) i = ui__ti_prev(text, i);
    while (i > 0 && ui__ti_word_at(text, offset, ui__ti_prev(text, i))) i = ui__ti_prev(text, i);
    return i;
}

uint32_t ui__word_right(const char* text, uint32_t len, uint32_t offset)
{
    UI_ASSERT(text);
    uint32_t i = ui__minu(offset, len);
    while (i < len && ui__ti_word_at(text, len, i)) i = ui__ti_next(text, len, i);
    while (i < len && !ui__ti_word_at(text, len, i)) i = ui__ti_next(text, len, i);
    return i;
}

void ui__word_bounds_at(const char* text, uint32_t len, uint32_t offset, uint32_t* out_start, uint32_t* out_end)
{
    uint32_t caret = offset;
    UI_ASSERT(caret <= len);
    if (len == 0) {
        *out_start = *out_end = 0;
        return;
    }
    uint32_t pos = offset < len ? offset : ui__ti_prev(text, len);
    bool word = ui__ti_word_at(text, len, pos);
    uint32_t a = pos;
    while (a > 0 && ui__ti_word_at(text, len, ui__ti_prev(text, a)) == word) a = ui__ti_prev(text, a);
    uint32_t b = ui__ti_next(text, len, pos);
    while (b < len && ui__ti_word_at(text, len, b) == word) b = ui__ti_next(text, len, b);
    *out_start = a;
    *out_end = b;
}

// ---- Layout -------------------------------------------------------------------------------

// One line from `pos`, [*start, *end) no wider than wrap_w; returns where the next line
// starts. A line depends on the text from its start on alone, which is what lets a line table
// be mended after an edit: where a line of the new text starts at the place an old line
// started and the text from there on is the same, the old lines from there on still hold.
static uint32_t ui__ti_break_one(UiContext* ctx, const char* text, uint32_t len, uint32_t pos, float wrap_w,
                                 float font_size, uint32_t* out_start, uint32_t* out_end)
{
    if (text[pos] == '\n') {
        *out_start = *out_end = pos;
        return pos + 1;
    }
    // Grow by whole characters, so a word wider than the field breaks between characters.
    uint32_t start = pos, i = pos, end = len;
    for (;;) {
        if (i >= len) {
            end = len;
            pos = len;
            break;
        }
        if (text[i] == '\n') {
            end = i;
            pos = i + 1;
            break;
        }
        uint32_t next = ui__ti_next(text, len, i);
        if (next - start >= 2 && ui__ti_width(ctx, text + start, next - start, font_size) > wrap_w) {
            end = i;
            for (uint32_t s = i; s > start + 1; s--) {
                if (text[s - 1] == ' ') {
                    end = s;
                    break;
                }
            }
            if (end == start) end = next;  // a line takes at least one character
            pos = end;
            while (pos < len && text[pos] == ' ') pos++;
            break;
        }
        i = next;
    }
    *out_start = start;
    *out_end = end;
    return pos;
}

uint32_t ui__multiline_break_lines(UiContext* ctx, const char* text, uint32_t len, float wrap_w, float font_size,
                                   uint32_t* starts, uint32_t* ends, uint32_t capacity)
{
    UI_ASSERT(ctx);
    UI_ASSERT(text);
    UI_ASSERT(starts && ends);
    if (capacity == 0) return 0;
    if (len == 0) {
        starts[0] = ends[0] = 0;
        return 1;
    }
    uint32_t n = 0, pos = 0;
    while (pos < len && n < capacity) {
        pos = ui__ti_break_one(ctx, text, len, pos, wrap_w, font_size, &starts[n], &ends[n]);
        n++;
    }
    if (n < capacity && text[len - 1] == '\n') {
        starts[n] = ends[n] = len;
        n++;
    }
    return n;
}

// Pen positions of a line: len + 1 of them, on the stack for short lines, else in the frame
// arena. NULL when the arena is full.
static float* ui__ti_pens(UiContext* ctx, const char* s, uint32_t n, float fs, float* stack, uint32_t stack_cap)
{
    UI_ASSERT(ctx->backend.text_pen_positions);
    float* pens = n + 1 <= stack_cap ? stack : (float*)ui_arena_alloc(ctx, (n + 1) * (uint32_t)sizeof(float), 4);
    if (!pens) return NULL;
    ctx->backend.text_pen_positions(ctx->backend.user, s, n, fs, 0, 0.0f, pens, n + 1);
    return pens;
}

uint32_t ui__caret_from_x(UiContext* ctx, const char* line, uint32_t line_len, float origin_x, float target_x,
                          float font_size)
{
    UI_ASSERT(ctx);
    if (line_len == 0) return 0;
    UI_ASSERT(line);
    float stack[UI__TI_STACK_PENS];
    float* pens = ui__ti_pens(ctx, line, line_len, font_size, stack, UI__TI_STACK_PENS);
    if (!pens) return line_len;  // a full frame arena (already warned): the line's end will do
    float tx = target_x - origin_x;
    if (tx <= pens[0]) return 0;
    if (tx >= pens[line_len]) return line_len;
    uint32_t b0 = 0;
    while (b0 < line_len) {
        uint32_t b1 = utf8_next(line, line_len, b0);
        if (tx < pens[b1]) return tx < 0.5f * (pens[b0] + pens[b1]) ? b0 : b1;
        b0 = b1;
    }
    return line_len;
}

uint32_t ui__caret_from_xy(UiContext* ctx, const char* text, float origin_x, float first_line_top, float line_h,
                           float target_x, float target_y, float font_size, const uint32_t* starts,
                           const uint32_t* ends, uint32_t line_count)
{
    UI_ASSERT(line_h > 0.0f);
    if (line_count == 0) return 0;
    uint32_t j = 0;
    if (target_y > first_line_top) {
        float f = floorf((target_y - first_line_top) / line_h);
        j = f >= (float)(line_count - 1) ? line_count - 1 : (uint32_t)f;
    }
    if (ends[j] == starts[j]) return starts[j];
    return starts[j] + ui__caret_from_x(ctx, text + starts[j], ends[j] - starts[j], origin_x, target_x, font_size);
}

// The line holding the caret: the first whose successor starts after it, else the last. Line
// starts only grow, so a long text's table is searched, not walked.
static uint32_t ui__ti_line_of(uint32_t caret, const uint32_t* starts, uint32_t n)
{
    if (n == 0) return 0;
    uint32_t lo = 1, hi = n;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (starts[mid] > caret) hi = mid;
        else lo = mid + 1;
    }
    return lo - 1;
}

// ---- Editing ------------------------------------------------------------------------------

// The bytes a run of edits left alone at both ends of the text: `head` before the first changed
// byte, `tail` after the last (both UINT32_MAX while nothing changed).
struct UiTiSpan {
    uint32_t head, tail;
};
static const UiTiSpan UI__TI_SPAN_NONE = {UINT32_MAX, UINT32_MAX};

static bool ui__ti_span_any(const UiTiSpan* s) { return s->head != UINT32_MAX; }

// One edit that left the text `len` bytes long, its new bytes ending at `end`.
static void ui__ti_span_add(UiTiSpan* s, uint32_t at, uint32_t end, uint32_t len)
{
    s->head = ui__minu(s->head, at);
    s->tail = ui__minu(s->tail, len - end);
}

// The changed run of the text, `*del` bytes of the old text (old_len bytes) replaced by `*ins`
// bytes of the new one, at `*at`.
static void ui__ti_span_range(const UiTiSpan* s, uint32_t old_len, uint32_t new_len, uint32_t* at, uint32_t* del,
                              uint32_t* ins)
{
    uint32_t shortest = ui__minu(old_len, new_len);
    uint32_t head = ui__minu(s->head, shortest);
    uint32_t tail = ui__minu(s->tail, shortest - head);
    *at = head;
    *del = old_len - head - tail;
    *ins = new_len - head - tail;
}

struct UiTiBuf {
    char* buf;
    uint32_t size;
    uint32_t* len;
    UiTextEdit* e;
    bool changed;
    UiTiSpan frame;   // the frame's edits
    UiTiSpan layout;  // the edits since the lines were last broken
};

static void ui__ti_edited(UiTiBuf* b, uint32_t at, uint32_t end)
{
    ui__ti_span_add(&b->frame, at, end, *b->len);
    ui__ti_span_add(&b->layout, at, end, *b->len);
    b->changed = true;
}

static void ui__ti_delete(UiTiBuf* b, uint32_t a, uint32_t z)
{
    if (z <= a) return;
    uint32_t n = *b->len;
    memmove(b->buf + a, b->buf + z, n - z);
    *b->len = n - (z - a);
    b->buf[*b->len] = '\0';
    b->e->caret = b->e->sel_anchor = a;
    ui__ti_edited(b, a, a);
}

static bool ui__ti_delete_selection(UiTiBuf* b)
{
    uint32_t a = ui__minu(b->e->caret, b->e->sel_anchor), z = ui__maxu(b->e->caret, b->e->sel_anchor);
    if (a == z) return false;
    ui__ti_delete(b, a, z);
    return true;
}

// Inserts n bytes at the caret when they fit beside the NUL; false (nothing inserted) otherwise.
static bool ui__ti_insert(UiTiBuf* b, const char* s, uint32_t n)
{
    uint32_t len = *b->len;
    if (len + n >= b->size) return false;
    uint32_t c = b->e->caret;
    memmove(b->buf + c + n, b->buf + c, len - c);
    memcpy(b->buf + c, s, n);
    *b->len = len + n;
    b->buf[*b->len] = '\0';
    b->e->caret = b->e->sel_anchor = c + n;
    ui__ti_edited(b, c, c + n);
    return true;
}

// Typed or pasted bytes: control bytes are skipped (a multi-line paste keeps line breaks, a
// CR or CR LF becoming LF); a broken UTF-8 sequence (a stray byte, an overlong form, a
// surrogate, a cut-off character) becomes one U+FFFD, so the buffer only ever gains
// well-formed text; the first inserted character replaces the selection; characters are
// inserted whole, and once one does not fit the rest is dropped.
static void ui__ti_type(UiTiBuf* b, const char* s, uint32_t n, bool keep_newlines)
{
    bool replaced = false;
    for (uint32_t i = 0; i < n;) {
        char c = s[i];
        uint32_t unit = 1, put_len = 1;
        const char* put = s + i;
        if (keep_newlines && (c == '\r' || c == '\n')) {
            put = "\n";
            if (c == '\r' && i + 1 < n && s[i + 1] == '\n') unit = 2;
        } else if ((uint8_t)c < 32 || (uint8_t)c == 127) {
            i += 1;
            continue;
        } else {
            uint32_t cp;
            if (utf8_read_valid(s, n, i, &cp, &unit)) {
                put_len = unit;
            } else {
                put = UTF8_REPLACEMENT_BYTES;
                put_len = sizeof UTF8_REPLACEMENT_BYTES - 1;
            }
        }
        if (!replaced) {
            ui__ti_delete_selection(b);
            replaced = true;
        }
        if (!ui__ti_insert(b, put, put_len)) return;
        i += unit;
    }
}

static void ui__ti_move(UiTextEdit* e, uint32_t to, bool shift)
{
    e->caret = to;
    if (!shift) e->sel_anchor = to;
}

// A multi-line field's line table kept from frame to frame (the body editor's), with what it
// was broken for: a long text is then broken again only around the place an edit changed.
struct UiTiLineCache {
    uint32_t* starts;
    uint32_t* ends;
    uint32_t count, cap;
    uint32_t* new_starts;  // the lines an edit breaks again, before they go into the table
    uint32_t* new_ends;
    uint32_t new_cap;
    uint32_t len;  // of the text the table is for
    float wrap, fs, bar_w;
    bool has_bar;
    bool valid;
};

// The line table: on the stack for up to UI_TEXT_LINES_MAX lines, in the frame arena for a
// longer text (a text of n bytes has at most n + 1 lines), so every line is laid out; a field
// with a kept table uses that one.
struct UiTiLines {
    uint32_t stack_starts[UI_TEXT_LINES_MAX];
    uint32_t stack_ends[UI_TEXT_LINES_MAX];
    uint32_t* starts;
    uint32_t* ends;
    uint32_t cap;
    uint32_t count;
    UiTiLineCache* cache;
};

// Geometry of one field, resolved once per call.
struct UiTiGeom {
    UiRect r;
    float fs, pad, cap, line_h;
    bool multiline, centred;
    float text_x;      // pen origin of the text (single-line: after scrolling)
    float baseline0;   // first baseline
    float top0;        // first line top (multi-line)
    // Multi-line: scrolled vertically when its lines are taller than the field; the bar then
    // takes its width from the wrap width.
    float scroll_y;
    float bar_w;
    bool has_bar;
};

// Distance from the field's top to its first line top, and the height of all its lines
// with the padding above and below them.
static float ui__ti_first_top_offset(const UiTiGeom* g) { return g->pad + (g->line_h - g->cap) * 0.5f; }
static float ui__ti_content_h(const UiTiGeom* g, uint32_t line_count)
{
    return ui__ti_first_top_offset(g) + (float)line_count * g->line_h + g->pad;
}

// Grows a pair of line arrays to hold `need` lines; false when memory ran out.
static bool ui__ti_lines_grow(uint32_t** starts, uint32_t** ends, uint32_t* cap, uint32_t need)
{
    if (need <= *cap) return true;
    uint32_t want = *cap < 64 ? 64 : *cap;
    while (want < need) want = want > UINT32_MAX / 2 ? need : want * 2;
    uint32_t* a = (uint32_t*)realloc(*starts, (size_t)want * sizeof(uint32_t));
    if (!a) return false;
    *starts = a;
    uint32_t* z = (uint32_t*)realloc(*ends, (size_t)want * sizeof(uint32_t));
    if (!z) return false;
    *ends = z;
    *cap = want;
    return true;
}

// The whole text broken into the kept table at `wrap`; false when memory ran out.
static bool ui__ti_cache_break_all(UiContext* ctx, UiTiLineCache* c, const char* buf, uint32_t len, float wrap,
                                   float fs)
{
    if (!ui__ti_lines_grow(&c->starts, &c->ends, &c->cap, len + 1)) return false;
    c->count = ui__multiline_break_lines(ctx, buf, len, wrap, fs, c->starts, c->ends, c->cap);
    return true;
}

// Mends the kept table (broken for a text of c->len bytes) after the edits `span` made of it
// the text `buf` of `len` bytes: lines are broken again from the line above the first changed
// byte's line, until one starts where an old line started in the unchanged end of the text; the
// old lines from there on are moved by the change of length. The line above is where the
// change can first tell: a line's break looks at the characters up to the one that overflowed
// it, which lie no further than the start of the line after next (a word carried over fits
// where it came from), so an edit at the very start of a line reaches back two lines. False
// when memory ran out.
static bool ui__ti_cache_mend(UiContext* ctx, UiTiLineCache* c, const char* buf, uint32_t len, const UiTiSpan* span,
                              float wrap, float fs)
{
    uint32_t at, del, ins;
    ui__ti_span_range(span, c->len, len, &at, &del, &ins);
    const int64_t delta = (int64_t)len - (int64_t)c->len;
    const uint32_t old_tail = at + del, new_tail = at + ins;  // where the unchanged end begins
    uint32_t j = ui__ti_line_of(at, c->starts, c->count);
    uint32_t back = c->count > 0 && at == c->starts[j] ? 2 : 1;
    uint32_t first = j >= back ? j - back : 0;
    uint32_t pos = c->count > 0 ? c->starts[first] : 0;
    uint32_t k = j + 1, made = 0;
    bool resync = false;
    while (pos < len) {
        if (pos >= new_tail) {
            uint32_t old_pos = (uint32_t)((int64_t)pos - delta);
            while (k < c->count && c->starts[k] < old_pos) k++;
            if (k < c->count && c->starts[k] == old_pos && old_pos >= old_tail && old_pos < c->len) {
                resync = true;
                break;
            }
        }
        if (!ui__ti_lines_grow(&c->new_starts, &c->new_ends, &c->new_cap, made + 1)) return false;
        pos = ui__ti_break_one(ctx, buf, len, pos, wrap, fs, &c->new_starts[made], &c->new_ends[made]);
        made++;
    }
    if (!resync) {
        k = c->count;
        if (len == 0 || buf[len - 1] == '\n') {
            if (!ui__ti_lines_grow(&c->new_starts, &c->new_ends, &c->new_cap, made + 1)) return false;
            c->new_starts[made] = c->new_ends[made] = len;
            made++;
        }
    }
    uint32_t kept = c->count - k, count = first + made + kept;
    if (!ui__ti_lines_grow(&c->starts, &c->ends, &c->cap, count)) return false;
    memmove(c->starts + first + made, c->starts + k, (size_t)kept * sizeof(uint32_t));
    memmove(c->ends + first + made, c->ends + k, (size_t)kept * sizeof(uint32_t));
    for (uint32_t i = first + made; i < count; i++) {
        c->starts[i] = (uint32_t)((int64_t)c->starts[i] + delta);
        c->ends[i] = (uint32_t)((int64_t)c->ends[i] + delta);
    }
    memcpy(c->starts + first, c->new_starts, (size_t)made * sizeof(uint32_t));
    memcpy(c->ends + first, c->new_ends, (size_t)made * sizeof(uint32_t));
    c->count = count;
    return true;
}

// The kept table brought up to the text; false when it cannot be (memory ran out). As for any
// field, a text taller than the field is broken beside its scroll bar; a text broken beside the
// bar that fits the field again is broken across the whole width.
static bool ui__ti_cache_layout(UiContext* ctx, UiTiGeom* g, UiTiLineCache* c, const char* buf, uint32_t len,
                                const UiTiSpan* edits, float wrap)
{
    float narrow = ui__maxf(1.0f, wrap - g->bar_w);
    bool same = c->valid && c->fs == g->fs && c->wrap == wrap && c->bar_w == g->bar_w &&
                (ui__ti_span_any(edits) || c->len == len);
    if (!same) {
        c->has_bar = false;
        if (!ui__ti_cache_break_all(ctx, c, buf, len, wrap, g->fs)) return false;
    } else if (ui__ti_span_any(edits)) {
        if (!ui__ti_cache_mend(ctx, c, buf, len, edits, c->has_bar ? narrow : wrap, g->fs)) return false;
    }
    c->valid = true;
    c->len = len;
    c->wrap = wrap;
    c->fs = g->fs;
    c->bar_w = g->bar_w;
    bool tall = ui__ti_content_h(g, c->count) > g->r.h;
    if (tall != c->has_bar) {
        if (!ui__ti_cache_break_all(ctx, c, buf, len, tall ? narrow : wrap, g->fs)) return false;
        c->has_bar = tall;
    }
    g->has_bar = c->has_bar;
    return true;
}

// Breaks the text into lines; a text whose lines are taller than the field is broken again
// beside its scroll bar. A kept table is mended for the edits `edits` made since it was
// broken (which are then forgotten).
static void ui__ti_break(UiContext* ctx, UiTiGeom* g, const char* buf, uint32_t len, UiTiLines* lines,
                         UiTiSpan* edits)
{
    float wrap = ui__maxf(1.0f, g->r.w - 2.0f * g->pad);
    if (lines->cache) {
        UiTiLineCache* c = lines->cache;
        bool ok = ui__ti_cache_layout(ctx, g, c, buf, len, edits, wrap);
        *edits = UI__TI_SPAN_NONE;
        if (ok) {
            lines->starts = c->starts;
            lines->ends = c->ends;
            lines->cap = c->cap;
            lines->count = c->count;
            return;
        }
        // Out of memory: this frame lays out on the stack and in the frame arena as any field.
        c->valid = false;
    }
    if (!lines->starts || lines->cap < len + 1) {
        lines->starts = lines->stack_starts;
        lines->ends = lines->stack_ends;
        lines->cap = UI_TEXT_LINES_MAX;
        if (len + 1 > UI_TEXT_LINES_MAX) {
            // A full frame arena (already warned) leaves the stack table: the first lines only.
            uint32_t bytes = (len + 1) * (uint32_t)sizeof(uint32_t);
            uint32_t* a = (uint32_t*)ui_arena_alloc(ctx, bytes, 4);
            uint32_t* z = a ? (uint32_t*)ui_arena_alloc(ctx, bytes, 4) : NULL;
            if (a && z) {
                lines->starts = a;
                lines->ends = z;
                lines->cap = len + 1;
            }
        }
    }
    lines->count = ui__multiline_break_lines(ctx, buf, len, wrap, g->fs, lines->starts, lines->ends, lines->cap);
    g->has_bar = ui__ti_content_h(g, lines->count) > g->r.h;
    if (g->has_bar) {
        wrap = ui__maxf(1.0f, wrap - g->bar_w);
        lines->count = ui__multiline_break_lines(ctx, buf, len, wrap, g->fs, lines->starts, lines->ends, lines->cap);
    }
}

// The scroll bar's track at the field's right edge, inside its border.
static UiRect ui__ti_bar_track(const UiTiGeom* g)
{
    return UiRect{g->r.x + g->r.w - 1.0f - g->bar_w, g->r.y + 1.0f, g->bar_w, ui__maxf(0.0f, g->r.h - 2.0f)};
}

// First line top and baseline at the present scroll offset.
static void ui__ti_place_lines(UiTiGeom* g)
{
    g->top0 = g->r.y + ui__ti_first_top_offset(g) - g->scroll_y;
    g->baseline0 = g->top0 + g->cap;
}

// The offset that brings the caret's line into view, from `offset`.
static float ui__ti_scroll_to_line(const UiTiGeom* g, float offset, uint32_t j, uint32_t line_count)
{
    float top = ui__ti_first_top_offset(g) + (float)j * g->line_h;
    float bottom = top + g->line_h;
    if (top - ui__ti_first_top_offset(g) < offset) offset = top - ui__ti_first_top_offset(g);
    if (bottom + g->pad > offset + g->r.h) offset = bottom + g->pad - g->r.h;
    float max = ui__maxf(0.0f, ui__ti_content_h(g, line_count) - g->r.h);
    return ui__clampf(offset, 0.0f, max);
}

static void ui__ti_text_origin(UiContext* ctx, UiTiGeom* g, const char* buf, uint32_t len, bool focused)
{
    if (g->multiline) {
        g->text_x = g->r.x + g->pad;
        return;
    }
    if (g->centred) {
        float tw = ui__ti_width(ctx, buf, len, g->fs);
        g->text_x = ui__maxf(g->r.x + g->pad, g->r.x + (g->r.w - tw) * 0.5f);
        return;
    }
    g->text_x = g->r.x + g->pad - (focused ? ctx->text.scroll_x : 0.0f);
}

static uint32_t ui__ti_caret_at_mouse(UiContext* ctx, const UiTiGeom* g, const char* buf, uint32_t len,
                                      const UiTiLines* lines)
{
    const UiInput* in = &ctx->input;
    if (!g->multiline) return ui__caret_from_x(ctx, buf, len, g->text_x, in->mouse_x, g->fs);
    return ui__caret_from_xy(ctx, buf, g->text_x, g->top0, g->line_h, in->mouse_x, in->mouse_y, g->fs, lines->starts,
                             lines->ends, lines->count);
}

// A caret that sits where a soft-wrapped line ends and the next begins.
static bool ui__ti_at_soft_wrap(const UiTiLines* lines, uint32_t j, uint32_t caret)
{
    return j + 1 < lines->count && lines->ends[j] == caret && lines->starts[j + 1] == caret;
}

// The line the caret is drawn on: at a soft wrap reached by End or a click, the upper one.
static uint32_t ui__ti_caret_line(const UiTextEdit* e, const UiTiLines* lines)
{
    uint32_t j = ui__ti_line_of(e->caret, lines->starts, lines->count);
    if (e->caret_at_line_end && j > 0 && ui__ti_at_soft_wrap(lines, j - 1, e->caret)) j -= 1;
    return j;
}

// Algorithm 8: only the field that took the focus by its own click is restored. A text that
// was longer than the revert copy is left as edited: restoring its first bytes would cut it.
static void ui__ti_revert(UiContext* ctx, UiId id, UiTiBuf* b)
{
    UiTextEdit* e = &ctx->text;
    if (e->edit_id == id && e->revert_len <= UI_TEXT_REVERT_CAP) {
        uint32_t n = ui__minu(e->revert_len, b->size - 1);
        memcpy(b->buf, e->revert_text, n);
        b->buf[n] = '\0';
        *b->len = n;
        // The whole text changed, though a revert is not reported as a change.
        ui__ti_span_add(&b->frame, 0, n, n);
        ui__ti_span_add(&b->layout, 0, n, n);
    }
    ctx->focus_id = UI_ID_NONE;
    e->caret = e->sel_anchor = 0;
}

// Typed text from byte *from up to byte `to` of the frame's text, while the field has the focus.
// Without per-key events the frame's Ctrl stands for the whole text; with them the runtime
// already left out characters typed as shortcuts.
static void ui__ti_type_upto(UiContext* ctx, UiId id, UiTiBuf* b, uint32_t* from, uint32_t to)
{
    const UiInput* in = &ctx->input;
    to = ui__minu(to, in->text_len);
    if (to <= *from) return;
    if (ctx->focus_id == id && (in->key_events || !in->ctrl)) ui__ti_type(b, in->text + *from, to - *from, false);
    *from = to;
}

// Steps 6 and 7: the frame's typed text and keys in the order they happened (with per-key
// events), else the whole text first.
static void ui__ti_keys(UiContext* ctx, UiId id, UiTiBuf* b, UiTiGeom* g, UiTiLines* lines)
{
    UiTextEdit* e = &ctx->text;
    const UiInput* in = &ctx->input;
    uint32_t typed = 0;
    for (uint32_t k = 0; k < in->key_count && ctx->focus_id == id; k++) {
        ui__ti_type_upto(ctx, id, b, &typed, in->key_events ? in->key_text_at[k] : in->text_len);
        if (ctx->focus_id != id) break;
        uint32_t len = *b->len;
        uint8_t mods = in->key_events ? in->key_mods[k] : 0;
        bool ctrl = in->key_events ? (mods & UI_MOD_CTRL) != 0 : in->ctrl != 0;
        bool shift = in->key_events ? (mods & UI_MOD_SHIFT) != 0 : in->shift != 0;
        uint32_t lo = ui__minu(e->caret, e->sel_anchor), hi = ui__maxu(e->caret, e->sel_anchor);
        if (g->multiline && (b->changed || ui__ti_span_any(&b->layout))) ui__ti_break(ctx, g, b->buf, len, lines, &b->layout);
        switch (in->keys[k]) {
        case UI_KEY_BACKSPACE:
            if (!ui__ti_delete_selection(b) && e->caret > 0)
                ui__ti_delete(b, ctrl ? ui__word_left(b->buf, e->caret) : ui__ti_prev(b->buf, e->caret), e->caret);
            break;
        case UI_KEY_DELETE:
            if (!ui__ti_delete_selection(b) && e->caret < len)
                ui__ti_delete(b, e->caret, ctrl ? ui__word_right(b->buf, len, e->caret) : ui__ti_next(b->buf, len, e->caret));
            break;
        case UI_KEY_HOME:
            if (g->multiline && !ctrl) ui__ti_move(e, lines->starts[ui__ti_line_of(e->caret, lines->starts, lines->count)], shift);
            else ui__ti_move(e, 0, shift);
            e->caret_at_line_end = 0;
            break;
        case UI_KEY_END:
            if (g->multiline && !ctrl) {
                uint32_t j = ui__ti_line_of(e->caret, lines->starts, lines->count);
                ui__ti_move(e, lines->ends[j], shift);
                e->caret_at_line_end = ui__ti_at_soft_wrap(lines, j, e->caret) ? 1 : 0;
            } else {
                ui__ti_move(e, len, shift);
                e->caret_at_line_end = 0;
            }
            break;
        case UI_KEY_LEFT:
            if (ctrl) ui__ti_move(e, ui__word_left(b->buf, e->caret), shift);
            else if (lo != hi && !shift) ui__ti_move(e, lo, false);
            else ui__ti_move(e, ui__ti_prev(b->buf, e->caret), shift);
            break;
        case UI_KEY_RIGHT:
            if (ctrl) ui__ti_move(e, ui__word_right(b->buf, len, e->caret), shift);
            else if (lo != hi && !shift) ui__ti_move(e, hi, false);
            else ui__ti_move(e, ui__ti_next(b->buf, len, e->caret), shift);
            break;
        case UI_KEY_UP:
        case UI_KEY_DOWN: {
            bool up = in->keys[k] == UI_KEY_UP;
            if (!g->multiline) {
                ui__ti_move(e, up ? 0 : len, shift);
                break;
            }
            uint32_t j = ui__ti_line_of(e->caret, lines->starts, lines->count);
            if (up && j == 0) {
                ui__ti_move(e, 0, shift);
            } else if (!up && j + 1 >= lines->count) {
                ui__ti_move(e, len, shift);
            } else {
                float x = ui__ti_width(ctx, b->buf + lines->starts[j], e->caret - lines->starts[j], g->fs);
                uint32_t t = up ? j - 1 : j + 1;
                uint32_t s = lines->starts[t];
                ui__ti_move(e, s + ui__caret_from_x(ctx, b->buf + s, lines->ends[t] - s, 0.0f, x, g->fs), shift);
            }
            e->caret_at_line_end = 0;
            break;
        }
        case UI_KEY_ENTER:
            // From frame state, Shift must have been held since the previous frame; a key
            // event says itself whether Shift was down with it.
            if (g->multiline && shift && (in->key_events || in->shift_prev)) {
                ui__ti_delete_selection(b);
                ui__ti_insert(b, "\n", 1);
            } else {
                // A single-line field never holds a line break: Shift+Enter ends editing too.
                e->text_submitted = 1;
                ctx->focus_id = UI_ID_NONE;
            }
            break;
        case UI_KEY_ESCAPE:
            ui__ti_revert(ctx, id, b);
            break;
        case UI_KEY_A:
            if (ctrl) {
                e->sel_anchor = 0;
                e->caret = len;
            }
            break;
        case UI_KEY_C:
        case UI_KEY_X:
            if (ctrl && lo != hi) {
                UI_ASSERT(ctx->backend.clipboard_set);
                ctx->backend.clipboard_set(ctx->backend.user, b->buf + lo, hi - lo);
                if (in->keys[k] == UI_KEY_X) ui__ti_delete_selection(b);
            }
            break;
        case UI_KEY_V:
            if (ctrl) {
                UI_ASSERT(ctx->backend.clipboard_get);
                char paste[UI_TEXT_PASTE_CAP];
                uint32_t n = ctx->backend.clipboard_get(ctx->backend.user, paste, sizeof paste);
                if (n > 0) {
                    ui__ti_delete_selection(b);
                    ui__ti_type(b, paste, ui__minu(n, UI_TEXT_PASTE_CAP - 1), g->multiline);
                    e->sel_anchor = e->caret;
                }
            }
            break;
        default:  // Tab and anything else
            break;
        }
    }
    ui__ti_type_upto(ctx, id, b, &typed, in->text_len);
}

// ---- The field ----------------------------------------------------------------------------

static bool ui__ti_caret_visible(double now, double edit_time)
{
    double t = now - edit_time;
    if (t < UI__TI_BLINK_HOLD_S) return true;
    int64_t ms = (int64_t)((t - UI__TI_BLINK_HOLD_S) * 1000.0);
    return ms % UI__TI_BLINK_PERIOD_MS <= UI__TI_BLINK_ON_MS;
}

// Lines [*first, *last) that reach into the field.
static void ui__ti_lines_in_view(const UiTiGeom* g, uint32_t count, uint32_t* first, uint32_t* last)
{
    float above = (g->r.y - g->top0) / g->line_h;
    float below = (g->r.y + g->r.h - g->top0) / g->line_h;
    *first = above <= 0.0f ? 0 : ui__minu(count, (uint32_t)floorf(above));
    *last = below <= 0.0f ? 0 : ui__minu(count, (uint32_t)ceilf(below));
}

static void ui__ti_draw(UiContext* ctx, const char* label, UiId id, UiTiGeom* g, const char* buf, uint32_t len,
                        const char* hint, bool framed, bool full_caret, uint32_t color, const UiTiLines* lines)
{
    const UiTheme* t = &ctx->theme;
    const UiTextEdit* e = &ctx->text;
    bool focused = ctx->focus_id == id;
    UiRect r = g->r;

    if (framed) {
        ui_draw_rect_rounded_bordered(ctx, r, t->radius, t->field_bg, focused ? t->field_focus_border : t->field_border);
        ui_draw_scissor_push(ctx, UiRect{r.x + 1.0f, r.y + 1.0f, ui__maxf(0.0f, r.w - 2.0f), ui__maxf(0.0f, r.h - 2.0f)});
    } else if (g->has_bar) {
        ui_draw_scissor_push(ctx, r);  // scrolled lines must not spill out of an unframed field
    }

    // The scroll bar of a field taller than it is: wheel and thumb drag move the lines.
    uint32_t first = 0, last = lines->count;
    if (g->multiline) {
        if (g->has_bar && r.h > 2.0f) {
            ui_scrollbar_v_external(ctx, label, ui__ti_bar_track(g), r, ui__ti_content_h(g, lines->count), g->line_h,
                                    &g->scroll_y);
            ui__ti_place_lines(g);
        }
        ui__ti_lines_in_view(g, lines->count, &first, &last);
    }

    // Selection.
    uint32_t lo = ui__minu(e->caret, e->sel_anchor), hi = ui__maxu(e->caret, e->sel_anchor);
    if (focused && lo != hi) {
        if (!g->multiline) {
            float x0 = g->text_x + ui__ti_width(ctx, buf, lo, g->fs);
            float x1 = g->text_x + ui__ti_width(ctx, buf, hi, g->fs);
            ui_draw_rect(ctx, UiRect{x0, r.y + 0.15f * r.h, x1 - x0, 0.7f * r.h}, UI__TI_SELECTION);
        } else {
            for (uint32_t j = first; j < last; j++) {
                uint32_t a = ui__maxu(lo, lines->starts[j]), z = ui__minu(hi, lines->ends[j]);
                if (a >= z) continue;
                const char* ls = buf + lines->starts[j];
                float x0 = g->text_x + ui__ti_width(ctx, ls, a - lines->starts[j], g->fs);
                float x1 = g->text_x + ui__ti_width(ctx, ls, z - lines->starts[j], g->fs);
                float top = g->top0 + (float)j * g->line_h;
                ui_draw_rect(ctx, UiRect{x0, top + 0.05f * g->line_h, x1 - x0, 0.9f * g->line_h}, UI__TI_SELECTION);
            }
        }
    }

    // Text, or the hint.
    if (len == 0) {
        if (!focused && hint[0])
            ui__push_text_cmd(ctx, hint, (uint32_t)strlen(hint), UiVec2{g->text_x, g->baseline0}, g->fs, UI_ALIGN_LEFT,
                              t->text_muted, 0, 0.0f, 0);
    } else if (!g->multiline) {
        ui__push_text_cmd(ctx, buf, len, UiVec2{g->text_x, g->baseline0}, g->fs, UI_ALIGN_LEFT, color, 0, 0.0f, 0);
    } else {
        UI_ASSERT(g->fs > 0.0f);
        UI_ASSERT(g->line_h > 0.0f);
        for (uint32_t j = first; j < last; j++) {
            if (lines->ends[j] == lines->starts[j]) continue;
            UiVec2 at = {g->text_x, g->baseline0 + (float)j * g->line_h};
            ui__push_text_cmd(ctx, buf + lines->starts[j], lines->ends[j] - lines->starts[j], at, g->fs, UI_ALIGN_LEFT,
                              color, 0, 0.0f, 0);
        }
    }

    // Caret.
    if (focused && ui__ti_caret_visible(ui__ti_now(ctx), e->edit_time)) {
        uint32_t caret = ui__minu(e->caret, len);
        uint32_t ls = 0, j = 0;
        float y0, y1;
        if (g->multiline) {
            j = ui__ti_caret_line(e, lines);
            ls = lines->starts[j];
            float top = g->top0 + (float)j * g->line_h;
            y0 = full_caret ? top : top + 0.05f * g->line_h;
            y1 = full_caret ? top + g->line_h : top + 0.95f * g->line_h;
        } else {
            y0 = r.y + 0.18f * r.h;
            y1 = r.y + 0.82f * r.h;
        }
        float stack[UI__TI_STACK_PENS];
        uint32_t off = caret - ls;
        float* pens = ui__ti_pens(ctx, buf + ls, off, g->fs, stack, UI__TI_STACK_PENS);
        if (pens) {
            float thickness = t->border * (full_caret ? 2.0f : 1.0f);
            UI_ASSERT(thickness > 0.0f);
            float x = floorf(g->text_x + pens[off]) + 1.5f;
            ui_draw_line(ctx, x, y0, x, y1, thickness, t->text_normal);
        }
    }

    if (framed || g->has_bar) ui_draw_scissor_pop(ctx);
}

// The field; `kept` (multi-line only, may be NULL) is a line table kept from frame to frame for
// this text, `out_edits` (may be NULL) receives the run of the text the frame's edits changed.
static bool ui__input_text_core(UiContext* ctx, const char* label, const char* hint, char* buf, uint32_t buf_size,
                                uint32_t* len, UiVec2 size, bool framed, bool multiline, bool centred, float font_size,
                                float line_h, bool full_height_caret, uint32_t color, float pad_x, UiTiLineCache* kept,
                                UiTiSpan* out_edits)
{
    // 1. Entry.
    UI_ASSERT(ctx);
    UI_ASSERT(ctx->current_panel);
    UI_ASSERT(label);
    UI_ASSERT(hint);
    UI_ASSERT(buf);
    UI_ASSERT(buf_size > 0);
    UI_ASSERT(len);
    UI_ASSERT(*len < buf_size);
    const UiTheme* t = &ctx->theme;
    UiTextEdit* e = &ctx->text;
    const UiInput* in = &ctx->input;

    UiTiGeom g;
    memset(&g, 0, sizeof g);
    g.multiline = multiline;
    g.centred = centred && !multiline;
    g.fs = font_size > 0.0f ? font_size : t->font_md;
    g.pad = pad_x >= 0.0f ? pad_x : (multiline ? t->pad : 0.5f * t->pad);
    g.r = UiRect{ctx->cursor.x, ctx->cursor.y, size.x > 0.0f ? size.x : ctx->content.w, size.y > 0.0f ? size.y : t->input_h};
    g.cap = ui_text_cap_height(ctx, g.fs, 0);
    if (line_h > 0.0f) g.line_h = line_h;
    else g.line_h = g.cap >= 1.0f ? floorf(1.4f * g.cap) : 1.4f * g.fs;
    if (color == 0) color = t->text_normal;
    UiId id = ui_get_id(ctx, label);
    double now = ui__ti_now(ctx);

    // 3, first for multi-line fields: the lines, and whether a scroll bar takes the right
    // edge, since a press on the bar belongs to the bar. The scroll offset lives in the scroll
    // state of the field's id.
    UiTiLines lines;
    lines.starts = lines.ends = NULL;
    lines.cap = lines.count = 0;
    lines.cache = multiline ? kept : NULL;
    if (multiline) {
        UI_ASSERT(g.fs > 0.0f);
        UI_ASSERT(g.pad >= 0.0f);
        g.bar_w = UI__TI_SCROLL_BAR_DP * ui_dpi_scale(ctx);
        UiTiSpan unchanged = UI__TI_SPAN_NONE;
        ui__ti_break(ctx, &g, buf, *len, &lines, &unchanged);
        if (g.has_bar) {
            float max = ui__maxf(0.0f, ui__ti_content_h(&g, lines.count) - g.r.h);
            g.scroll_y = ui__clampf(ui__scroll_state(ctx, id)->scroll_y, 0.0f, max);
        }
        ui__ti_place_lines(&g);
    }

    // 2. Hover and focus. `inside` is the text's part of the field, the bar left out.
    bool in_field = ui__rect_contains(g.r, in->mouse_x, in->mouse_y);
    bool inside = in_field && !(g.has_bar && ui__rect_contains(ui__ti_bar_track(&g), in->mouse_x, in->mouse_y));
    bool hovered = ctx->hovered == ctx->current_panel;
    bool blocked = ui__popup_blocks(ctx);
    if (inside && hovered && !blocked) {
        ctx->hot_id = id;
        ui_request_cursor(ctx, UI_CURSOR_TEXT);
    }
    if (e->drag_id == id) ui_request_cursor(ctx, UI_CURSOR_TEXT);
    bool press_here = in->pressed[0] && hovered && !blocked;
    if (press_here) {
        if (inside && ctx->focus_id != id) {
            ctx->focus_id = id;
            e->edit_id = id;
            // The whole original length is kept: a text longer than the copy cannot be restored.
            e->revert_len = *len;
            memcpy(e->revert_text, buf, ui__minu(*len, UI_TEXT_REVERT_CAP));
            e->caret = e->sel_anchor = *len;
            e->caret_at_line_end = 0;
            e->scroll_x = 0.0f;
            e->edit_time = now;
        } else if (!in_field && ctx->focus_id == id) {
            ctx->focus_id = UI_ID_NONE;
        }
    }
    bool focused = ctx->focus_id == id;
    if (focused) {
        if (e->caret > *len) e->caret = *len;
        if (e->sel_anchor > *len) e->sel_anchor = *len;
    }

    // 3. Geometry (the lines of a multi-line field are laid out before step 2).
    if (!multiline) g.baseline0 = g.r.y + (g.r.h + g.cap) * 0.5f;
    ui__ti_text_origin(ctx, &g, buf, *len, focused);

    UiTiBuf b = {buf, buf_size, len, e, false, UI__TI_SPAN_NONE, UI__TI_SPAN_NONE};
    uint32_t caret0 = e->caret, anchor0 = e->sel_anchor;
    e->text_submitted = 0;

    // 5. Mouse.
    if (focused) {
        if (e->drag_id == id && !in->pressed[0]) {
            if (in->down[0]) e->caret = ui__ti_caret_at_mouse(ctx, &g, buf, *len, &lines);
            else e->drag_id = UI_ID_NONE;
        }
        if (press_here && inside) {
            if (!in->shift) e->drag_id = id;
            float dx = fabsf(in->mouse_x - e->last_click_pos.x), dy = fabsf(in->mouse_y - e->last_click_pos.y);
            bool again = now - e->last_click_time < UI__TI_MULTI_CLICK_S && dx < UI__TI_MULTI_CLICK_PX &&
                         dy < UI__TI_MULTI_CLICK_PX;
            e->click_count = again ? (uint8_t)(e->click_count % 3 + 1) : 1;
            e->last_click_time = now;
            e->last_click_pos = UiVec2{in->mouse_x, in->mouse_y};
            uint32_t at = ui__ti_caret_at_mouse(ctx, &g, buf, *len, &lines);
            e->caret_at_line_end = 0;
            if (e->click_count == 2) {
                ui__word_bounds_at(buf, *len, at, &e->sel_anchor, &e->caret);
                e->drag_id = UI_ID_NONE;
            } else if (e->click_count == 3) {
                e->sel_anchor = 0;
                e->caret = *len;
                e->drag_id = UI_ID_NONE;
            } else {
                e->caret = at;
                if (!in->shift) e->sel_anchor = at;
                if (multiline && lines.count > 0) {
                    float ty = in->mouse_y - g.top0;
                    uint32_t j = ty <= 0.0f ? 0 : ui__minu((uint32_t)(ty / g.line_h), lines.count - 1);
                    e->caret_at_line_end = ui__ti_at_soft_wrap(&lines, j, at) ? 1 : 0;
                }
            }
        }
    }

    // 6. Typed text and 7. keys.
    if (focused) {
        ui__ti_keys(ctx, id, &b, &g, &lines);
        // 8. The close-panel action reverts too.
        if (in->escape && ctx->focus_id == id) ui__ti_revert(ctx, id, &b);
    }

    // 11. After the edits.
    focused = ctx->focus_id == id;
    if (multiline && (b.changed || ui__ti_span_any(&b.layout))) ui__ti_break(ctx, &g, buf, *len, &lines, &b.layout);
    bool moved = b.changed || e->caret != caret0 || e->sel_anchor != anchor0;
    if (moved) e->edit_time = now;
    if (multiline) {
        // An edit or a caret move brings the caret's line into view; the wheel and the bar
        // may take it away again until the next one.
        if (!g.has_bar) g.scroll_y = 0.0f;
        else if (focused && moved) g.scroll_y = ui__ti_scroll_to_line(&g, g.scroll_y, ui__ti_caret_line(e, &lines), lines.count);
        ui__ti_place_lines(&g);
    }
    if (focused && !multiline && !g.centred) {
        float c = ui__ti_width(ctx, buf, ui__minu(e->caret, *len), g.fs);
        float tw = ui__ti_width(ctx, buf, *len, g.fs);
        float a = ui__maxf(1.0f, g.r.w - 2.0f * g.pad);
        float s = ui__minf(e->scroll_x, c);
        if (c - s > a) s = c - a;
        e->scroll_x = ui__maxf(0.0f, ui__minf(s, tw - a));
    }
    ui__ti_text_origin(ctx, &g, buf, *len, focused);

    // 12. Drawing.
    ui__ti_draw(ctx, label, id, &g, buf, *len, hint, framed, full_height_caret, color, &lines);
    ctx->last_item = g.r;
    ctx->last_item_id = id;
    ui__advance_cursor(ctx, UiVec2{g.r.w, g.r.h});
    if (out_edits) *out_edits = b.frame;
    return b.changed;
}

bool ui__input_text_impl(UiContext* ctx, const char* label, const char* hint, char* buf, uint32_t buf_size,
                         uint32_t* len, UiVec2 size, bool framed, bool multiline, bool centred, float font_size,
                         float line_h, bool full_height_caret, uint32_t color, float pad_x)
{
    return ui__input_text_core(ctx, label, hint, buf, buf_size, len, size, framed, multiline, centred, font_size, line_h,
                               full_height_caret, color, pad_x, NULL, NULL);
}

// ---- Digits-only field and date entry -----------------------------------------------------

static void ui__digits_only(char* buf, uint32_t* len)
{
    uint32_t w = 0;
    for (uint32_t i = 0; i < *len; i++)
        if (buf[i] >= '0' && buf[i] <= '9') buf[w++] = buf[i];
    *len = w;
    buf[w] = '\0';
}

bool ui__input_text_digits_only_impl(UiContext* ctx, const char* label, const char* hint, char* buf,
                                     uint32_t buf_size, uint32_t* len, UiVec2 size, bool framed, bool centred)
{
    UI_ASSERT(ctx);
    UI_ASSERT(buf);
    UI_ASSERT(len);
    UI_ASSERT(*len < buf_size);
    ui__digits_only(buf, len);

    // The frame's typed text is lent to the call as its digits alone and given back after it,
    // so later widgets of the frame see it unchanged.
    UiInput* in = &ctx->input;
    uint32_t saved_len = in->text_len;
    UI_ASSERT(saved_len <= UI_TEXT_INPUT_MAX);
    char saved[UI_TEXT_INPUT_MAX];
    uint8_t saved_at[UI_KEYS_PRESSED_MAX];
    memcpy(saved, in->text, saved_len);
    memcpy(saved_at, in->key_text_at, sizeof saved_at);
    in->text_len = 0;
    for (uint32_t i = 0, k = 0; i <= saved_len; i++) {
        // Each key keeps its place among the digits that are left.
        for (; k < in->key_count && saved_at[k] <= i; k++)
            if (saved_at[k] == i) in->key_text_at[k] = (uint8_t)in->text_len;
        if (i < saved_len && saved[i] >= '0' && saved[i] <= '9') in->text[in->text_len++] = saved[i];
    }

    bool changed = ui__input_text_impl(ctx, label, hint, buf, buf_size, len, size, framed, false, centred, -1.0f, -1.0f,
                                       false, 0, -1.0f);
    memcpy(in->text, saved, saved_len);
    in->text_len = saved_len;
    memcpy(in->key_text_at, saved_at, sizeof saved_at);
    return changed;
}

// Digits carried from one date part into the next within a frame, at most.
enum { UI__DATE_CARRY_CAP = 64 };

struct UiDateSpec {
    const char* hint;
    uint32_t lo, hi;
    uint32_t digits;
};

static const UiDateSpec UI__DATE_SPECS[3] = {
    {"DD", 1, 31, 2},
    {"MM", 1, 12, 2},
    {"YYYY", 1900, 2100, 4},
};

// Reads the leading digits (0 when there are none), clamps and rewrites with leading zeros.
static void ui__date_normalise(UiDatePart* p, const UiDateSpec* s)
{
    uint32_t v = 0;
    for (uint32_t i = 0; i < *p->len && p->buf[i] >= '0' && p->buf[i] <= '9'; i++) {
        v = v * 10u + (uint32_t)(p->buf[i] - '0');
        if (v > 100000u) v = 100000u;  // long digit runs only need to stay above the range
    }
    if (v < s->lo) v = s->lo;
    if (v > s->hi) v = s->hi;
    snprintf(p->buf, p->buf_size, "%0*u", (int)s->digits, v);
    *p->len = s->digits;
}

bool ui_date_widget(UiContext* ctx, UiRect rect, bool error, UiDatePart dd, UiDatePart mm, UiDatePart yyyy)
{
    UI_ASSERT(ctx);
    UI_ASSERT(dd.buf && dd.len && dd.label);
    UI_ASSERT(mm.buf && mm.len && mm.label);
    UI_ASSERT(yyyy.buf && yyyy.len && yyyy.label);
    UI_ASSERT(dd.buf_size >= 3 && mm.buf_size >= 3 && yyyy.buf_size >= 5);
    const UiTheme* t = &ctx->theme;
    float fs = t->font_md;
    UiDatePart parts[3] = {dd, mm, yyyy};
    UiId ids[3];
    for (int i = 0; i < 3; i++) ids[i] = ui_get_id(ctx, parts[i].label);

    float slash_w = ui_text_measure_width(ctx, "/", 1, fs, 0, 0.0f);
    float widths[3];
    for (int i = 0; i < 3; i++) {
        const char* hint = UI__DATE_SPECS[i].hint;
        const char* zeros = i < 2 ? "00" : "0000";
        widths[i] = ui__maxf(ui_text_measure_width(ctx, hint, (uint32_t)strlen(hint), fs, 0, 0.0f),
                                ui_text_measure_width(ctx, zeros, (uint32_t)strlen(zeros), fs, 0, 0.0f)) +
                    t->pad;
    }

    bool any_focused = ctx->focus_id == ids[0] || ctx->focus_id == ids[1] || ctx->focus_id == ids[2];
    uint32_t border = error ? UI__DATE_ERROR_BORDER : any_focused ? t->field_focus_border : t->field_border;
    ui_draw_rect_rounded_bordered(ctx, rect, t->radius, t->field_bg, border);
    float slash_y = rect.y + (ui_text_cap_height(ctx, fs, 0) + rect.h) * 0.5f;
    float x = rect.x + t->pad;
    bool result = false;

    for (int i = 0; i < 3; i++) {
        UiDatePart* p = &parts[i];
        // 1.
        if (ctx->focus_id != ids[i] && *p->len > 0) ui__date_normalise(p, &UI__DATE_SPECS[i]);
        // 2.
        ui_set_cursor_pos(ctx, UiVec2{x, rect.y});
        bool changed = ui__input_text_digits_only_impl(ctx, p->label, UI__DATE_SPECS[i].hint, p->buf, p->buf_size,
                                                       p->len, UiVec2{widths[i], rect.h}, false, false);
        // 3.
        if (ctx->focus_id == ids[i] && ctx->input.pressed[0]) {
            ctx->text.caret = *p->len;
            ctx->text.sel_anchor = 0;
        }
        // 4.
        if (changed) {
            result = true;
            // A full part moves the focus on. Digits past its width came in the same frame (a
            // typist quicker than the frames, a pasted date): they go on into the parts after
            // it. Pasted text with other characters is left whole for the next frame to filter.
            for (int k = i; k < 3 && *parts[k].len >= UI__DATE_SPECS[k].digits; k++) {
                UiDatePart* from = &parts[k];
                uint32_t w = UI__DATE_SPECS[k].digits, extra = *from->len - w;
                bool digits = true;
                for (uint32_t c = 0; c < *from->len; c++) digits = digits && from->buf[c] >= '0' && from->buf[c] <= '9';
                if (!digits) extra = 0;
                char carried[UI__DATE_CARRY_CAP];
                if (extra > sizeof carried - 1) extra = sizeof carried - 1;
                memcpy(carried, from->buf + w, extra);
                if (digits) {
                    from->buf[w] = 0;
                    *from->len = w;
                }
                if (k == 2) break;
                UiDatePart* to = &parts[k + 1];
                ctx->focus_id = ids[k + 1];
                ctx->input.text_len = 0;
                if (extra == 0) {
                    ctx->text.caret = *to->len;
                    ctx->text.sel_anchor = 0;
                    break;
                }
                if (extra > to->buf_size - 1) extra = to->buf_size - 1;
                memcpy(to->buf, carried, extra);
                to->buf[extra] = 0;
                *to->len = extra;
                ctx->text.caret = ctx->text.sel_anchor = extra;
            }
        }
        // 5.
        if (i == 2) break;
        ui__push_text_cmd(ctx, "/", 1, UiVec2{x + widths[i], slash_y}, fs, UI_ALIGN_LEFT, t->text_muted, 0, 0.0f, 0);
        x += widths[i] + slash_w;
    }
    return result;
}

// ---- Body editor --------------------------------------------------------------------------

// The body editor's copy of the text and its line table, kept between frames for the field
// `id`: the body is read again only when its version says it changed elsewhere, and the frame's
// edits reach it as the one changed run, so an idle or typing frame costs the same on a long
// body as on a short one.
struct UiTextBodyCache {
    UiId id;
    uint64_t version;  // of the body the copy was read from or brought up to; 0: read again
    char* text;
    uint32_t len, cap;
    UiTiLineCache lines;
};

void ui__text_body_cache_free(UiContext* ctx)
{
    UI_ASSERT(ctx);
    UiTextBodyCache* c = ctx->body_cache;
    if (!c) return;
    free(c->text);
    free(c->lines.starts);
    free(c->lines.ends);
    free(c->lines.new_starts);
    free(c->lines.new_ends);
    free(c);
    ctx->body_cache = NULL;
}

// The copy of the body with room for the frame's typing; false when memory ran out.
static bool ui__body_room(UiTextBodyCache* c, uint32_t n)
{
    uint64_t need = (uint64_t)n + UI_TEXT_BODY_SPARE_BYTES + 1u;
    if (need <= c->cap) return true;
    uint64_t want = need + need / 2;
    if (want > UINT32_MAX) want = need;
    char* t = (char*)realloc(c->text, (size_t)want);
    if (!t) return false;
    c->text = t;
    c->cap = (uint32_t)want;
    return true;
}

bool ui_input_text_multiline_pc_borderless(UiContext* ctx, const UiTextBodyOps* body, UiVec2 size, float text_size,
                                           float line_h, uint32_t color, UiTextBodyEdit* out_edit)
{
    UI_ASSERT(ctx);
    UI_ASSERT(body && body->length && body->read && body->insert && body->remove);
    UI_ASSERT(out_edit);
    // 1.
    memset(out_edit, 0, sizeof *out_edit);
    uint32_t n = body->length(body->user);
    // 2. A body the field cannot hold, or memory that ran out, gets no editor.
    if ((uint64_t)n + UI_TEXT_BODY_SPARE_BYTES + 1u > UINT32_MAX) return false;
    if (!ctx->body_cache) {
        ctx->body_cache = (UiTextBodyCache*)calloc(1, sizeof(UiTextBodyCache));
        if (!ctx->body_cache) return false;
    }
    UiTextBodyCache* c = ctx->body_cache;
    UiId id = ui_get_id(ctx, "##sn_body");
    uint64_t version = body->version ? body->version(body->user) : 0;
    bool current = c->version != 0 && c->version == version && c->id == id && c->len == n;
    if (!ui__body_room(c, n)) {
        c->version = 0;
        return false;
    }
    if (!current) {
        // Read whole: the body is new to the field or was changed elsewhere (a peer's edit).
        c->id = id;
        c->version = 0;
        c->lines.valid = false;
        if (n > 0 && body->read(body->user, 0, n, (uint8_t*)c->text) != 0) return true;
        c->len = n;
        c->text[n] = '\0';
        c->version = version;
    }
    // 3.
    uint32_t m = n;
    UiTiSpan edits = UI__TI_SPAN_NONE;
    bool changed = ui__input_text_core(ctx, "##sn_body", "", c->text, n + UI_TEXT_BODY_SPARE_BYTES, &m, size, false, true,
                                       false, text_size, line_h, false, color, 0.0f, &c->lines, &edits);
    c->len = m;
    if (!changed) {
        // A revert changes the copy without being an edit of the body: read the body again.
        if (ui__ti_span_any(&edits)) c->version = 0;
        return true;
    }
    // 4. One replace: the run the frame's edits touched, less what it begins and ends with
    // unchanged (a character typed and deleted again).
    uint32_t f, del, ins;
    ui__ti_span_range(&edits, n, m, &f, &del, &ins);
    if (del > 0 && ins > 0) {
        uint8_t* old = (uint8_t*)ui_arena_alloc(ctx, del, 1);
        if (old && body->read(body->user, f, del, old) == 0) {
            const uint8_t* now = (const uint8_t*)c->text + f;
            uint32_t k = 0;
            while (k < del && k < ins && old[k] == now[k]) k++;
            uint32_t z = 0;
            while (z < del - k && z < ins - k && old[del - 1 - z] == now[ins - 1 - z]) z++;
            f += k;
            del -= k + z;
            ins -= k + z;
        }
    }
    if (del == 0 && ins == 0) return true;
    out_edit->changed = 1;
    out_edit->pos = f;
    out_edit->del_len = del;
    out_edit->ins_len = ins;
    if (ins > 0) {
        // The bytes live in the frame arena until the frame ends, as the edit's reader expects.
        uint8_t* bytes = (uint8_t*)ui_arena_alloc(ctx, ins, 1);
        if (bytes) memcpy(bytes, c->text + f, ins);
        out_edit->ins_bytes = bytes ? bytes : (const uint8_t*)c->text + f;
    }
    // 5. Delete first, then insert at the same place.
    if (del > 0) out_edit->rc = body->remove(body->user, f, del);
    if (ins > 0 && out_edit->rc == 0) out_edit->rc = body->insert(body->user, f, out_edit->ins_bytes, ins);
    // The copy is the body now, unless an operation refused the edit: then it is read again.
    bool same = out_edit->rc == 0 && body->length(body->user) == m;
    c->version = same && body->version ? body->version(body->user) : 0;
    return true;
}

void ui_input_text_focus(UiContext* ctx, const char* label, uint32_t caret)
{
    UI_ASSERT(ctx);
    UI_ASSERT(label);
    UiId id = ui_get_id(ctx, label);
    ctx->focus_id = id;
    ctx->text.edit_id = id;
    ctx->text.revert_len = UI_TEXT_REVERT_CAP + 1u;  // a body is not restored by Escape
    ctx->text.caret = ctx->text.sel_anchor = caret;
    ctx->text.caret_at_line_end = 0;
    ctx->text.scroll_x = 0.0f;
    ctx->text.drag_id = UI_ID_NONE;
    ctx->text.edit_time = ui__ti_now(ctx);
}

void ui_input_text_focus_clear(UiContext* ctx)
{
    UI_ASSERT(ctx);
    ctx->focus_id = UI_ID_NONE;
    ctx->text.edit_id = UI_ID_NONE;
    ctx->text.caret = ctx->text.sel_anchor = 0;
    ctx->text.caret_at_line_end = 0;
    ctx->text.scroll_x = 0.0f;
    ctx->text.drag_id = UI_ID_NONE;
    ctx->text.click_count = 0;
}
