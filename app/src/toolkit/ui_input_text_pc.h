// ui_input_text_pc: the text field of the UI library (single- and multi-line, caret, selection,
// clipboard, revert), the digits-only field and the DD/MM/YYYY date entry built on it. The
// edit state lives in the UiContext's `text` member (one focused field at a time); callers own
// the text buffers.
// Threads: UI thread only, inside a panel's frame callback.
#pragma once
#include <stdint.h>

#include "toolkit/ui_lib.h"

enum {
    UI_TEXT_LINES_MAX = 128,     // lines a multi-line field lays out on the stack; more go in the frame arena
    UI_TEXT_PASTE_CAP = 256,     // bytes read from the clipboard, NUL included
};

// ---- The text field. At the layout cursor; the caller's `buf` of `buf_size` bytes holds
// *len bytes and a NUL (*len < buf_size). size.x <= 0 takes the content width, size.y <= 0 the
// theme's field height; font_size <= 0 the theme's medium size; line_h <= 0 (multi-line)
// 1.4 × the cap height; color 0 the theme's text colour; pad_x < 0 half the theme padding
// (single-line) or the whole padding (multi-line). Returns true when the text changed in this
// frame (a revert by Escape is not a change). After the call, ctx->text.text_submitted tells
// whether Enter ended the editing. Typed and pasted bytes that are not well-formed UTF-8 go in
// as U+FFFD. A multi-line field taller in text than in size scrolls (wheel, a bar at its right
// edge, and to the caret after each edit or caret move); its offset lives in the scroll state
// of its id.
bool ui__input_text_impl(UiContext* ctx, const char* label, const char* hint, char* buf, uint32_t buf_size,
                         uint32_t* len, UiVec2 size, bool framed, bool multiline, bool centred, float font_size,
                         float line_h, bool full_height_caret, uint32_t color, float pad_x);

// ---- Body editor: a borderless multi-line field over text held elsewhere (a sticky note's
// body), reached through a table of operations so the field needs nothing of its owner. The
// field keeps a copy of the text and its line table from frame to frame (one body at a time),
// and reads the body again only when the body's version differs from the copy's (an edit made
// elsewhere, another body); without a version operation it reads the body every frame. A
// frame's change, however made (typing, pasting, deleting a selection), is reduced to one delete
// and one insert at the same position, applied through the table in that order and reported in
// *out_edit (its bytes live in the frame arena). An operation that refuses the edit leaves the
// text as it was: the next frame reads it back. At most 4,096 bytes are taken in per frame.
// Returns false, drawing nothing, when memory for the copy ran out.
struct UiTextBodyOps {
    uint32_t (*length)(void* user);
    int (*read)(void* user, uint32_t pos, uint32_t len, uint8_t* out);  // 0 or negative
    int (*insert)(void* user, uint32_t pos, const uint8_t* bytes, uint32_t len);  // 0 or refused
    int (*remove)(void* user, uint32_t pos, uint32_t len);                        // 0 or refused
    void* user;
    // Equal between two calls only while the text did not change in between; may be NULL.
    uint64_t (*version)(void* user);
};
struct UiTextBodyEdit {
    uint8_t changed;
    uint32_t pos, del_len, ins_len;
    const uint8_t* ins_bytes;  // none when ins_len is 0
    int rc;                    // the first refusal of the operations, else 0
};
enum { UI_TEXT_BODY_SPARE_BYTES = 4096 };
bool ui_input_text_multiline_pc_borderless(UiContext* ctx, const UiTextBodyOps* body, UiVec2 size, float text_size,
                                           float line_h, uint32_t color, UiTextBodyEdit* out_edit);
// Frees what the body editor kept between frames (called by ui_context_shutdown).
void ui__text_body_cache_free(UiContext* ctx);
// Gives the keyboard focus to the field `label` of the current id scope, caret at `caret`.
void ui_input_text_focus(UiContext* ctx, const char* label, uint32_t caret);
// Drops the keyboard focus and the editing state (caret, selection, scroll, drag).
void ui_input_text_focus_clear(UiContext* ctx);

// ---- Layout and positions, exposed for the widgets built on the field and for tests.
// Breaks `text` into at most `capacity` lines no wider than wrap_w: [starts[i], ends[i]).
uint32_t ui__multiline_break_lines(UiContext* ctx, const char* text, uint32_t len, float wrap_w, float font_size,
                                   uint32_t* starts, uint32_t* ends, uint32_t capacity);
// The character boundary of a line nearest to target_x (the line's pen origin at origin_x).
uint32_t ui__caret_from_x(UiContext* ctx, const char* line, uint32_t line_len, float origin_x, float target_x,
                          float font_size);
uint32_t ui__caret_from_xy(UiContext* ctx, const char* text, float origin_x, float first_line_top, float line_h,
                           float target_x, float target_y, float font_size, const uint32_t* starts,
                           const uint32_t* ends, uint32_t line_count);
// Word jumps and the run around an offset (letters of the common scripts, digits and '_' are
// word characters).
uint32_t ui__word_left(const char* text, uint32_t offset);
uint32_t ui__word_right(const char* text, uint32_t len, uint32_t offset);
void ui__word_bounds_at(const char* text, uint32_t len, uint32_t offset, uint32_t* out_start, uint32_t* out_end);
// One code point at pos (< len); a sequence is whole only when all its bytes lie before len.
uint32_t ui__utf8_decode(const char* text, uint32_t len, uint32_t pos, uint32_t* out_bytes);

// ---- Digits-only field: a single-line field that drops every byte other than '0' to '9'
// (typed text is filtered for the call; pasted text is cleaned by the next call).
bool ui__input_text_digits_only_impl(UiContext* ctx, const char* label, const char* hint, char* buf,
                                     uint32_t buf_size, uint32_t* len, UiVec2 size, bool framed, bool centred);

// ---- Date entry: DD/MM/YYYY as three digits-only fields in one frame. A part without the
// focus is rewritten as its value clamped to 1..31, 1..12, 1900..2100 with 2, 2, 4 digits;
// DD and MM hand the focus on when they reach 2 digits. DD and MM buffers need >= 3 bytes,
// YYYY >= 5. `error` draws the border red. Returns true when any part changed this frame.
struct UiDatePart {
    const char* label;
    char* buf;
    uint32_t buf_size;
    uint32_t* len;
};
bool ui_date_widget(UiContext* ctx, UiRect rect, bool error, UiDatePart dd, UiDatePart mm, UiDatePart yyyy);
