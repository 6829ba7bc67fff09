// ui_kit: the pieces every panel is made of, on top of the UI library: the header (title, a
// slot for the panel's own control, close button, dragging the panel by its title), hints,
// body text, section labels, labelled fields, full-width buttons, integer steppers, colour
// swatches and the label/control split of a row. Owns the one header-drag record and the
// close icon shared by all headers.
// Threads: UI thread only, inside a panel's frame callback unless said otherwise.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "toolkit/ui_lib.h"

enum {
    UI_KIT_STEPPER_TEXT_CAP = 8,  // the digits shown plus the NUL: max stays below 10,000,000
    UI_KIT_SECTION_LABEL_MAX = 63,
};

// The red of a panel's warning text: red 200, green 50, blue 50, opaque (ABGR).
static const uint32_t UI_KIT_WARNING_RGBA = 0xFF3232C8u;

// One per stepper, owned by its panel; all zero is a valid start.
struct UiKitStepper {
    char text[UI_KIT_STEPPER_TEXT_CAP];
    int32_t length;
    uint8_t had_focus;  // the value field had the keyboard focus during the previous call
};

// Every operation is fatal on a NULL context and on the violated preconditions named with it.

// ---- Header. Row: [title][gap][slot][gap][close H×H], H = 2·pad + icon_px. Pressing the title
// drags the panel (kept inside the window); the close button's click goes to *out_closed when
// given. Returns the body: the rect below the header, its separator and spacing (height 0 when
// the rect is lower than the header). Fatal: NULL panel or title.
UiRect ui_kit_header(UiContext* ctx, UiPanel* panel, UiRect rect, const char* title, float slot_w,
                     bool* out_closed);
// Makes `handle` a panel's drag handle as a header's title is (the same cursors; the panel
// stays inside the window), for panels whose top is not a header. Fatal: NULL panel.
void ui_kit_panel_drag_by(UiContext* ctx, UiPanel* panel, UiRect handle);
// Top-left of the caller's slot in the header row (slot_w wide, H high). Pass the same width to
// ui_kit_header. Fatal: negative slot_w.
UiVec2 ui_kit_header_slot(const UiContext* ctx, UiRect rect, float slot_w);
// The header height H.
float ui_kit_header_height(const UiContext* ctx);
// What ui_kit_header takes above the body it returns: H, the rule and the gaps around it. A
// panel's floor counts this, not H alone.
float ui_kit_header_block_height(const UiContext* ctx);

// ---- Text. hint: one muted line in font_sm, clipped, never wrapped (fatal: negative width,
// NULL text). body: one line in font_md and the given colour (fatal: NULL text). Both centre
// the text vertically in the rect by its cap height.
void ui_kit_hint(UiContext* ctx, UiRect rect, const char* text);
// The width of a panel whose content shows this hint whole on its one line: the text in
// font_sm and the panel's insets on both sides. Fatal: NULL context or text.
float ui_kit_hint_panel_width(const UiContext* ctx, const char* text);
void ui_kit_body(UiContext* ctx, UiRect rect, const char* text, uint32_t color);
// A section label in capitals (ASCII letters) with an optional muted sub-line; returns the
// height used. section_height is that height without a sub-line. Fatal: NULL label.
float ui_kit_section(UiContext* ctx, UiVec2 pos, float width, const char* label, const char* sub_line);
float ui_kit_section_height(const UiContext* ctx);
// The capitals of titles: ASCII letters upper-cased, cut to `max` bytes (out holds max + 1) at
// a character boundary. Any thread.
void ui_kit_upper_ascii(const char* s, char* out, size_t max);

// A chevron pointing down (a stroked "v" on a 24-unit box, white for tinting): the mark of a
// box that opens a list.
inline const char* const UI_KIT_CHEVRON_DOWN_SVG =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\"><path d=\"M5 9 L12 16 L19 9\" "
    "fill=\"none\" stroke=\"#ffffff\" stroke-width=\"3\" stroke-linecap=\"round\" stroke-linejoin=\"round\"/></svg>";

// ---- Controls.
// A text field over rect with `label` as its id and placeholder. Enabled: edits buf (capacity
// bytes with the NUL, *len in and out) and returns true when the text changed; a *focus_request
// of 1 gives it the keyboard focus and is reset to 0. Disabled: shows disabled_text (not the
// buffer), drops the keyboard focus, returns false. Fatal: NULL label, buf or len, capacity 0.
bool ui_kit_field(UiContext* ctx, UiRect rect, const char* label, char* buf, uint32_t capacity, uint32_t* len,
                  bool enabled, const char* disabled_text, uint8_t* focus_request);
// A button filling rect; true in the frame it is pressed. Disabled: drawn greyed, false.
// Fatal: NULL label, rect height not positive.
bool ui_kit_button(UiContext* ctx, UiRect rect, const char* label, bool enabled);
// A labelled integer stepper at (x, *y), `width` wide: "-", the value as typed digits, "+".
// *value holds a whole number; "-" and "+" move it by step within min..max, typed digits are
// taken within min..max. *y advances past the stepper. Returns true when *value changed.
// Fatal: NULL state, label, y or value; step < 1 or max < step; min outside 0..max; width not
// positive.
bool ui_kit_stepper(UiContext* ctx, UiKitStepper* st, const char* label, float x, float* y, float width,
                    float* value, int32_t step, int32_t min, int32_t max);
// An icon_px square of the colour at the left of the row, vertically centred.
// Fatal: rect height not positive.
void ui_kit_swatch(UiContext* ctx, UiRect rect, uint32_t color);
// Splits a row into a flexible label column and a control column of control_w, 2·gap apart;
// control_w 0 gives the whole row to the label. Either output may be NULL.
// Fatal: negative control_w.
void ui_kit_row_columns(const UiContext* ctx, UiRect rect, float control_w, UiRect* out_label,
                        UiRect* out_control);

// ---- A panel's icon from inline SVG, square at the larger of 16 and side_px whole pixels;
// UI_ICON_INVALID when the backend makes no icons. Fatal: NULL svg or label.
uint64_t ui_kit_icon_from_svg(UiContext* ctx, const char* svg, const char* label, float side_px);

// ---- The window the header keeps panels in: (0, 0) and the window's size, each side at least
// 1. Also used by the panel-size restore.
UiRect ui_kit_window_rect(void);

// ---- Panel shape: what every panel module repeats around its one panel. A NULL panel makes
// each of these do nothing or answer false (the module was never initialised).
// Creates the module's panel, hidden. Fatal: NULL ctx (the UI runtime is not up) with
// "<init_name>: ui_lib runtime not initialised"; no panel made with "<prefix>: panel create
// failed".
UiPanel* ui_kit_panel_create(UiContext* ctx, const UiPanelDesc* desc, const char* init_name, const char* prefix);
// The size of a small form panel `width` wide: the header, a hint line, a one-line field and a
// button row a header high, a gap apart, inside the panel's insets.
UiVec2 ui_kit_form_size(const UiContext* ctx, float width);
// Centres the panel in the window, shows it and raises it.
void ui_kit_panel_show_centred(UiPanel* panel);
// A hidden panel is centred and shown; a shown one keeps its place and is raised.
void ui_kit_panel_show_in_place(UiPanel* panel);
// Moves the panel, at the size it has now, beside `avoid` (a gap away) without covering it:
// the first side on which it lies wholly inside the window, below, above, right or left when
// `below_first`, else left, right, below or above, and along that side as near `avoid`'s top
// or centre as the window allows. When no side has room it is centred in the window. True when
// it found room beside.
bool ui_kit_panel_place_beside(const UiContext* ctx, UiPanel* panel, UiRect avoid, bool below_first);
// Moves the panel back inside the window where it reaches past an edge (its top-left corner
// first when it is larger than the window); a panel inside stays where it is.
void ui_kit_panel_keep_inside(UiPanel* panel);
// Shows the panel (raised) beside `anchor` as place_beside puts it while the anchor panel is
// shown, else centred in the window.
void ui_kit_panel_show_beside(const UiContext* ctx, UiPanel* panel, const UiPanel* anchor, bool below_first);
// Drops the text focus (typed keys stop going to the panel's field) and hides a shown panel.
void ui_kit_panel_hide(UiContext* ctx, UiPanel* panel);
bool ui_kit_panel_is_visible(const UiPanel* panel);
// Visible and the point inside: left and top edges in, right and bottom edges out.
bool ui_kit_panel_hit(const UiPanel* panel, float x, float y);
// Fits the panel's height to content drawn from content_top down to content_bottom: the wanted
// height adds pad and border on both sides; a difference of 0.5 px or less sets nothing, so the
// size never oscillates by rounding. True when it set a new floor. Fatal: content_bottom above
// content_top ("<frame_name>: draw advanced upward").
bool ui_kit_panel_fit_height(UiContext* ctx, UiPanel* panel, float content_top, float content_bottom,
                             const char* frame_name);
// The same for a panel whose width follows its content too: the floor width becomes `width`
// (never below the panel's declared width). True when it set a new floor. Fatal as above, and
// for a width that is not positive.
bool ui_kit_panel_fit(UiContext* ctx, UiPanel* panel, float width, float content_top, float content_bottom,
                      const char* frame_name);

// ---- The armed second click of a destructive button: the first press arms, a press within
// the window acts. The window ends on the owner's clock (seconds).
struct UiKitArm {
    uint8_t armed;
    double at;  // clock seconds of the arming press
};
// Disarms an arming that is `window_s` or more old.
void ui_kit_arm_expire(UiKitArm* arm, double now, double window_s);
// A press: true (disarmed) when it came within window_s of the arming press, else arms at now.
// Fatal: a negative clock ("<name>: arm timer non-monotonic").
bool ui_kit_arm_press(UiKitArm* arm, double now, double window_s, const char* name);
