// ctest-labels: uiinput ui toolkit uitext uifit
#include "toolkit/ui_input_text_pc.h"

#include "support/ui_gl_runtime.h"
#include "support/ui_harness.h"
#include "toolkit/ui_lib_runtime.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <functional>
#include <string.h>
#include <string>
#include <vector>

// Light theme at scale 1, font 16: a panel at (0, 0) has its content at (9, 9); a field takes
// the content width and pad_x 4, so its text starts at x = 13 and the recording backend puts
// one byte every 8 px.
static const float TEXT_X = 13.0f;
static const float CHAR_W = 8.0f;
static const float FIELD_Y = 20.0f;

// A frame with the text typed in it.
static void harness_type(UiHarness& ui, const char* s)
{
    ui.in.text_len = (uint32_t)strlen(s);
    memcpy(ui.in.text, s, ui.in.text_len);
    ui.frame();
}

// A frame with one key pressed; Shift may be held since the frame before as well.
static void harness_key(UiHarness& ui, uint8_t k, bool ctrl, bool shift, bool shift_prev = false)
{
    ui.in.keys[0] = k;
    ui.in.key_count = 1;
    ui.in.ctrl = ctrl;
    ui.in.shift = shift;
    if (shift_prev) ui.in.shift_prev = 1;
    ui.frame();
    ui.in.ctrl = ui.in.shift = 0;
    if (shift_prev) ui.in.shift_prev = 0;
}

struct Field {
    char buf[64] = {};
    uint32_t len = 0;
    uint32_t size = sizeof buf;
    bool multiline = false;
    bool changed = false;
    bool submitted = false;
    void set(const char* s)
    {
        len = (uint32_t)strlen(s);
        memcpy(buf, s, len + 1);
    }
    std::string text() const { return std::string(buf, len); }
};

class UiInputText : public ::testing::Test {
protected:
    UiHarness ui;
    Field f;
    void SetUp() override
    {
        ui.init();
        ui_panel_show(ui.panel("p", {0, 0, 400, 300}, 0, [this](UiContext* ctx, UiPanel*) {
            f.changed = ui__input_text_impl(ctx, "field", "hint", f.buf, f.size, &f.len, UiVec2{0, f.multiline ? 120.0f : 0},
                                            true, f.multiline, false, -1, -1, false, 0, -1);
            f.submitted = ctx->text.text_submitted != 0;
        }));
    }
    UiContext* ctx() { return &ui.ctx; }
    UiId id() { return ui__fnv32_for_test(); }
    UiId ui__fnv32_for_test()
    {
        // The field's id within the panel's scope.
        UiId seed = 2166136261u;
        for (const char* p = "p"; *p; p++) seed = (seed ^ (uint8_t)*p) * 16777619u;
        UiId h = seed;
        for (const char* p = "field"; *p; p++) h = (h ^ (uint8_t)*p) * 16777619u;
        return h;
    }
    void click(float x, float y = FIELD_Y)
    {
        ui.press(x, y);
        ui.frame();
        ui.release();
        ui.frame();
    }
    void click_at_char(uint32_t i) { click(TEXT_X + CHAR_W * (float)i + 1.0f); }
    void type(const char* s) { harness_type(ui, s); }
    void key(uint8_t k, bool ctrl = false, bool shift = false) { harness_key(ui, k, ctrl, shift); }
    uint32_t caret() const { return ui.ctx.text.caret; }
    uint32_t anchor() const { return ui.ctx.text.sel_anchor; }
};

TEST_F(UiInputText, ClickFocusesTypingInsertsAtTheCaretAndEnterSubmits)
{
    f.set("held");
    click_at_char(2);
    EXPECT_EQ(ctx()->focus_id, id());
    EXPECT_EQ(caret(), 2u);
    EXPECT_EQ(anchor(), 2u);
    type("XY");
    EXPECT_TRUE(f.changed);
    EXPECT_EQ(f.text(), "heXYld");
    EXPECT_EQ(caret(), 4u);
    key(UI_KEY_ENTER);
    EXPECT_TRUE(f.submitted);
    EXPECT_EQ(ctx()->focus_id, UI_ID_NONE);
    type("Z");
    EXPECT_EQ(f.text(), "heXYld");  // no longer focused
}

TEST_F(UiInputText, BackspaceAndArrowsMoveByWholeCharacters)
{
    f.set("a\xC3\xA9");  // a é
    click_at_char(10);
    EXPECT_EQ(caret(), 3u);
    key(UI_KEY_LEFT);
    EXPECT_EQ(caret(), 1u);
    key(UI_KEY_RIGHT);
    EXPECT_EQ(caret(), 3u);
    key(UI_KEY_BACKSPACE);
    EXPECT_TRUE(f.changed);
    EXPECT_EQ(f.text(), "a");
    EXPECT_EQ(f.buf[1], '\0');
    f.set("\xC3\xA9z");
    key(UI_KEY_HOME);
    key(UI_KEY_DELETE);
    EXPECT_EQ(f.text(), "z");
}

TEST_F(UiInputText, DoubleClickSelectsTheWordOrSpaceRunAndATripleClickSelectsAll)
{
    f.set("foo_bar   baz");
    ui.backend.now = 1.0;
    click_at_char(2);
    ui.backend.now = 1.1;
    click_at_char(2);
    EXPECT_EQ(anchor(), 0u);
    EXPECT_EQ(caret(), 7u);  // foo_bar, underscore included
    ui.backend.now = 1.2;
    click_at_char(2);
    EXPECT_EQ(anchor(), 0u);
    EXPECT_EQ(caret(), 13u);

    // A pause resets the count; a double click on the spaces selects their run.
    ui.backend.now = 3.0;
    click_at_char(8);
    ui.backend.now = 3.2;
    click_at_char(8);
    EXPECT_EQ(anchor(), 7u);
    EXPECT_EQ(caret(), 10u);
    // Too far from the last press: a single click again.
    ui.backend.now = 3.3;
    click_at_char(11);
    EXPECT_EQ(anchor(), 11u);
    EXPECT_EQ(caret(), 11u);
}

TEST_F(UiInputText, ShiftExtendsAndArrowsCollapseTheSelection)
{
    f.set("abcdef");
    click_at_char(2);
    key(UI_KEY_RIGHT, false, true);
    key(UI_KEY_RIGHT, false, true);
    EXPECT_EQ(anchor(), 2u);
    EXPECT_EQ(caret(), 4u);
    key(UI_KEY_LEFT);
    EXPECT_EQ(caret(), 2u);
    EXPECT_EQ(anchor(), 2u);
    key(UI_KEY_END, false, true);
    type("Z");  // replaces the selection
    EXPECT_EQ(f.text(), "abZ");
}

TEST_F(UiInputText, CtrlLettersNeverInsertAndCopyCutPasteGoThroughTheClipboard)
{
    f.set("one two");
    click_at_char(0);
    key(UI_KEY_A, true);
    EXPECT_EQ(anchor(), 0u);
    EXPECT_EQ(caret(), 7u);
    ui.in.ctrl = 1;
    type("a");  // the letter of a Ctrl chord arrives as text too: dropped
    ui.in.ctrl = 0;
    EXPECT_EQ(f.text(), "one two");
    key(UI_KEY_C, true);
    EXPECT_EQ(ui.backend.clipboard, "one two");
    key(UI_KEY_LEFT, true);  // word left from the end
    EXPECT_EQ(caret(), 4u);
    key(UI_KEY_END, false, true);
    key(UI_KEY_X, true);
    EXPECT_EQ(ui.backend.clipboard, "two");
    EXPECT_EQ(f.text(), "one ");
    key(UI_KEY_HOME);
    key(UI_KEY_V, true);
    EXPECT_EQ(f.text(), "twoone ");
    EXPECT_EQ(caret(), 3u);
    EXPECT_EQ(anchor(), 3u);
}

// Well-formed UTF-8 by the standard's rules, checked here on its own terms.
static bool well_formed_utf8(const std::string& s)
{
    for (size_t i = 0; i < s.size();) {
        uint8_t c = (uint8_t)s[i];
        size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        uint32_t cp = n == 1 ? c : c & (0x7Fu >> n);
        for (size_t k = 1; k < n; k++) {
            if (((uint8_t)s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | ((uint8_t)s[i + k] & 0x3F);
        }
        static const uint32_t shortest[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < shortest[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
        i += n;
    }
    return true;
}

#define FFFD "\xEF\xBF\xBD"

TEST_F(UiInputText, BrokenUtf8PastedOrTypedBecomesReplacementCharactersAndTheCaretStepsEvenly)
{
    // Each broken sequence (stray bytes, a lead byte without its continuation, a surrogate, an
    // overlong form, a character cut off at the end) becomes U+FFFD; well-formed text stays.
    struct Case { const char* name; bool paste; std::string bytes; std::string want; size_t chars; };
    const Case cases[] = {
        {"pasted hostile string", true, "a\xFF\xFE" "b\xC3(c\xED\xA0\x80" "d\xC0\x80" "e",
         "a" FFFD FFFD "b" FFFD "(c" FFFD FFFD FFFD "d" FFFD FFFD "e", 14},
        {"pasted cut-off euro sign", true, "x\xE2\x82", "x" FFFD, 2},
        {"pasted four-byte forms", true, "\xF0\x9F\x98\x80\xF4\x90\x80\x80\xF0\x8F\xBF\xBF",
         "\xF0\x9F\x98\x80" FFFD FFFD FFFD FFFD FFFD FFFD FFFD FFFD, 9},
        {"typed surrogate and overlong slash", false, "\xED\xBF\xBF/\xC0\xAF", FFFD FFFD FFFD "/" FFFD FFFD, 6},
        {"typed combining mark and emoji stay", false, "e\xCC\x81\xF0\x9F\x91\x8D", "e\xCC\x81\xF0\x9F\x91\x8D", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        f.set("");
        click_at_char(0);
        if (c.paste) {
            ui.backend.clipboard = c.bytes;
            key(UI_KEY_V, true);
        } else {
            type(c.bytes.c_str());
        }
        EXPECT_EQ(f.text(), c.want);
        EXPECT_TRUE(well_formed_utf8(f.text()));
        // The caret crosses the text in as many steps leftwards as rightwards, one per character.
        size_t left = 0, right = 0;
        while (caret() > 0 && left < 64) key(UI_KEY_LEFT), left++;
        while (caret() < f.len && right < 64) key(UI_KEY_RIGHT), right++;
        EXPECT_EQ(left, c.chars);
        EXPECT_EQ(right, c.chars);
        key(UI_KEY_ENTER);
    }
}

TEST_F(UiInputText, PastedLineBreaksAreDroppedInOneLineAndBecomeLfInMultiLine)
{
    struct Case { const char* name; bool multiline; const char* want; };
    const Case cases[] = {
        {"single-line", false, "ab"},
        {"multi-line", true, "a\nb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        f.multiline = c.multiline;
        f.set("");
        ctx()->focus_id = UI_ID_NONE;
        click(TEXT_X + 1.0f, FIELD_Y);
        ui.backend.clipboard = "a\r\nb";
        key(UI_KEY_V, true);
        EXPECT_EQ(f.text(), c.want);
        ui.backend.clipboard = "\r";
        key(UI_KEY_V, true);
        EXPECT_EQ(f.text(), std::string(c.want) + (c.multiline ? "\n" : ""));
    }
}

TEST_F(UiInputText, EscapeRestoresTheTextOfTheClickAndIsNotAChange)
{
    f.set("before");
    click_at_char(6);
    type("!!");
    key(UI_KEY_BACKSPACE);
    EXPECT_EQ(f.text(), "before!");
    key(UI_KEY_ESCAPE);
    EXPECT_FALSE(f.changed);
    EXPECT_EQ(f.text(), "before");
    EXPECT_EQ(ctx()->focus_id, UI_ID_NONE);

    // The close-panel action reverts the same way.
    click_at_char(6);
    type("x");
    ui.in.escape = 1;
    ui.frame();
    EXPECT_EQ(f.text(), "before");
    EXPECT_EQ(ctx()->focus_id, UI_ID_NONE);
}

TEST_F(UiInputText, EscapeNeverCutsATextLongerThanTheRevertCopy)
{
    static char big[400];
    uint32_t big_len = 300;
    memset(big, 'q', big_len);
    big[big_len] = '\0';
    ui_panel_show(ui.panel("long", {0, 100, 400, 100}, 0, [&](UiContext* c, UiPanel*) {
        ui__input_text_impl(c, "long", "", big, sizeof big, &big_len, UiVec2{0, 0}, true, false, false, -1, -1, false,
                            0, -1);
    }));
    click(20.0f, 120.0f);
    type("x");
    ASSERT_EQ(big_len, 301u);
    key(UI_KEY_ESCAPE);
    EXPECT_EQ(big_len, 301u);  // left as edited, not cut to the first 256 bytes
    EXPECT_EQ(ctx()->focus_id, UI_ID_NONE);
}

TEST_F(UiInputText, AFullBufferTakesNothingAndCharactersAreNeverSplit)
{
    f.size = 5;
    f.set("abcd");
    click_at_char(4);
    type("e");
    EXPECT_FALSE(f.changed);
    EXPECT_EQ(f.text(), "abcd");
    key(UI_KEY_BACKSPACE);
    key(UI_KEY_BACKSPACE);  // "ab": room for two bytes beside the NUL
    type("\xC3\xA9\xC3\xA9");  // two é: only the first fits whole
    EXPECT_EQ(f.text(), "ab\xC3\xA9");
}

TEST_F(UiInputText, CaretStaysInViewAndScrollNeverPassesTheTextEnd)
{
    // Content width 382, inner width 374: 60 bytes are 480 px.
    f.set("");
    click(TEXT_X + 1.0f);
    std::string s(60, 'm');
    type(s.c_str());
    EXPECT_FLOAT_EQ(ctx()->text.scroll_x, 480.0f - 374.0f);
    key(UI_KEY_HOME);
    EXPECT_FLOAT_EQ(ctx()->text.scroll_x, 0.0f);
    key(UI_KEY_END);
    EXPECT_FLOAT_EQ(ctx()->text.scroll_x, 106.0f);
    key(UI_KEY_BACKSPACE);
    key(UI_KEY_BACKSPACE);  // shorter text: the scroll follows its end
    EXPECT_FLOAT_EQ(ctx()->text.scroll_x, 90.0f);
    // The text command starts at the scrolled origin.
    auto texts = ui.commands_of(UI_CMD_TEXT);
    ASSERT_FALSE(texts.empty());
    EXPECT_FLOAT_EQ(texts[0].as.text.x, TEXT_X - 90.0f);
}

TEST_F(UiInputText, CaretBlinksAfterHalfASecondAndEachChangeRestartsIt)
{
    f.set("ab");
    ui.backend.now = 10.0;
    click_at_char(2);
    auto caret_lines = [&] { return ui.commands_of(UI_CMD_LINE).size(); };
    ui.backend.now = 10.4;
    ui.frame();
    EXPECT_EQ(caret_lines(), 1u);
    ui.backend.now = 10.5 + 0.6;  // 600 ms into the cycle: off
    ui.frame();
    EXPECT_EQ(caret_lines(), 0u);
    type("c");
    EXPECT_EQ(caret_lines(), 1u);
    ui.backend.now = 10.5 + 0.6 + 0.5 + 1.06 + 0.1;  // next cycle, on
    ui.frame();
    EXPECT_EQ(caret_lines(), 1u);
}

TEST_F(UiInputText, MultiLineLayoutBreaksAtSpacesNewlinesAndKeepsAnEmptyLastLine)
{
    struct Case { const char* name; const char* text; float wrap; std::vector<std::pair<uint32_t, uint32_t>> lines; };
    const Case cases[] = {
        {"empty", "", 100, {{0, 0}}},
        {"trailing newline", "ab\n", 100, {{0, 2}, {3, 3}}},
        {"leading newline", "\nab", 100, {{0, 0}, {1, 3}}},
        {"soft wrap keeps the space", "aa bb cc", 32, {{0, 3}, {3, 6}, {6, 8}}},
        {"spaces after a break are skipped", "aaaa   bb", 40, {{0, 5}, {7, 9}}},
        {"long word cut", "abcdefgh", 24, {{0, 3}, {3, 6}, {6, 8}}},
        {"two-byte characters stay whole", "\xC3\xA9\xC3\xA9\xC3\xA9", 24, {{0, 2}, {2, 4}, {4, 6}}},
    };
    ui.frame();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t s[UI_TEXT_LINES_MAX], e[UI_TEXT_LINES_MAX];
        uint32_t n = ui__multiline_break_lines(ctx(), c.text, (uint32_t)strlen(c.text), c.wrap, 16.0f, s, e,
                                               UI_TEXT_LINES_MAX);
        std::vector<std::pair<uint32_t, uint32_t>> got;
        for (uint32_t i = 0; i < n; i++) got.emplace_back(s[i], e[i]);
        EXPECT_EQ(got, c.lines);
    }
}

TEST_F(UiInputText, MultiLineCaretMovesBetweenLinesAndSitsOnTheEmptyLastLine)
{
    f.multiline = true;
    f.set("abc\nde\n");
    click(TEXT_X + 4 * CHAR_W, 9 + 8 + 2);  // first line (pad_x 8 at the top), right of its end
    EXPECT_EQ(caret(), 3u);
    key(UI_KEY_DOWN);
    EXPECT_EQ(caret(), 6u);  // line "de" at the same x, clamped to its end
    key(UI_KEY_DOWN);
    EXPECT_EQ(caret(), 7u);  // the empty last line
    key(UI_KEY_UP);
    key(UI_KEY_HOME);
    EXPECT_EQ(caret(), 4u);
    ui.in.shift = ui.in.shift_prev = 1;
    key(UI_KEY_ENTER, false, true);
    ui.in.shift_prev = 0;
    EXPECT_EQ(f.text(), "abc\n\nde\n");
    EXPECT_EQ(ctx()->focus_id, id());
}

// A body held elsewhere, as a note's is: the editor reaches it through the table of
// operations, which counts the bytes it reads; the version changes with every change of the text.
struct FakeBody {
    std::string text;
    uint64_t version = 1;
    uint64_t bytes_read = 0;
    bool refuse = false;
    static FakeBody* of(void* u) { return (FakeBody*)u; }
    static uint32_t length(void* u) { return (uint32_t)of(u)->text.size(); }
    static int read(void* u, uint32_t pos, uint32_t len, uint8_t* out)
    {
        of(u)->bytes_read += len;
        memcpy(out, of(u)->text.data() + pos, len);
        return 0;
    }
    static int insert(void* u, uint32_t pos, const uint8_t* bytes, uint32_t len)
    {
        if (of(u)->refuse) return -1;
        of(u)->text.insert(pos, (const char*)bytes, len);
        of(u)->version++;
        return 0;
    }
    static int remove(void* u, uint32_t pos, uint32_t len)
    {
        if (of(u)->refuse) return -1;
        of(u)->text.erase(pos, len);
        of(u)->version++;
        return 0;
    }
    static uint64_t ver(void* u) { return of(u)->version; }
    UiTextBodyOps ops() { return UiTextBodyOps{length, read, insert, remove, this, ver}; }
};

// Words of `n` bytes with a line break now and then.
static std::string body_words(uint32_t n, uint32_t seed = 1)
{
    static const char* words[] = {"ab", "cde", "f", "ghij", "kl", "mnopq", "r", "st"};
    std::string s;
    for (uint32_t i = seed; s.size() < n; i++) {
        s += words[(i * 7 + i / 3) % 8];
        s += i % 17 == 0 ? "\n" : " ";
    }
    s.resize(n);
    return s;
}

// The body editor as the note overlay runs it: one panel, the field focused at `focus_at` when
// set, text at 16 px (8 px a byte with the recording backend), lines 20 px apart, no padding.
class UiTextBody : public ::testing::Test {
protected:
    UiHarness ui;
    FakeBody body;
    UiTextBodyEdit edit{};
    UiVec2 size{200, 100000};
    uint32_t focus_at = UINT32_MAX;
    void SetUp() override
    {
        ui.init(1u << 16, 4u << 20);
        ui_panel_show(ui.panel("p", {0, 0, 800, 600}, 0, [this](UiContext* ctx, UiPanel*) {
            if (focus_at != UINT32_MAX) {
                ui_input_text_focus(ctx, "##sn_body", focus_at);
                focus_at = UINT32_MAX;
            }
            UiTextBodyOps ops = body.ops();
            ui_input_text_multiline_pc_borderless(ctx, &ops, size, 16.0f, 20.0f, 0, &edit);
        }));
    }
    void type(const char* s) { harness_type(ui, s); }
    void key(uint8_t k, bool ctrl = false, bool shift = false) { harness_key(ui, k, ctrl, shift, shift); }
    // The texts the last frame drew, in order.
    std::vector<std::string> drawn() const { return ui.backend.texts; }
    // The lines of the body broken afresh at `wrap`, the empty ones left out as the field does.
    std::vector<std::string> fresh_lines(float wrap)
    {
        const std::string& t = body.text;
        std::vector<uint32_t> s(t.size() + 1), e(t.size() + 1);
        uint32_t n = ui__multiline_break_lines(&ui.ctx, t.c_str(), (uint32_t)t.size(), wrap, 16.0f, s.data(), e.data(),
                                               (uint32_t)s.size());
        std::vector<std::string> out;
        for (uint32_t i = 0; i < n; i++)
            if (e[i] > s[i]) out.push_back(t.substr(s[i], e[i] - s[i]));
        return out;
    }
};

// An open body is read once; after that an idle frame reads nothing of it and a typing frame
// reads at most the bytes the edit replaces, however long the body. Every typed character
// reaches the body as one replace, a change made elsewhere is read again in the next frame, and
// an edit the body refuses leaves the field showing the body as it is.
TEST_F(UiTextBody, AnOpenBodyIsReadOnceThenOnlyWhereItsEditsChangedIt)
{
    body.text = body_words(200u * 1024u);
    std::string want = body.text;
    const uint32_t mid = 100000;
    focus_at = mid;
    ui.frame();
    EXPECT_EQ(body.bytes_read, want.size()) << "opening reads the body whole";

    body.bytes_read = 0;
    for (int i = 0; i < 5; i++) ui.frame();
    EXPECT_EQ(body.bytes_read, 0u) << "idle frames read nothing";

    struct Step {
        const char* name;
        std::function<void()> act;
        uint32_t pos, del;
        const char* ins;
    };
    const Step steps[] = {
        {"a character typed", [&] { type("x"); }, mid, 0, "x"},
        {"two more in one frame", [&] { type("yz"); }, mid + 1, 0, "yz"},
        {"Backspace", [&] { key(UI_KEY_BACKSPACE); }, mid + 2, 1, ""},
        {"a character typed and taken back in one frame is no edit",
         [&] {
             ui.in.text_len = 1;
             ui.in.text[0] = 'q';
             ui.in.keys[0] = UI_KEY_BACKSPACE;
             ui.in.key_count = 1;
             ui.frame();
         },
         0, 0, nullptr},
        {"a selection replaced", [&] {
             key(UI_KEY_LEFT, false, true);
             key(UI_KEY_LEFT, false, true);
             type("Q");
         },
         mid, 2, "Q"},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.name);
        body.bytes_read = 0;
        st.act();
        if (!st.ins) {
            EXPECT_EQ(edit.changed, 0);
        } else {
            EXPECT_EQ(edit.changed, 1);
            EXPECT_EQ(edit.pos, st.pos);
            EXPECT_EQ(edit.del_len, st.del);
            EXPECT_EQ(std::string((const char*)edit.ins_bytes, edit.ins_len), st.ins);
            want.replace(st.pos, st.del, st.ins);
        }
        EXPECT_EQ(body.text, want);
        EXPECT_LE(body.bytes_read, 2u) << "only the replaced bytes are read";
    }

    // Another writer (a peer) changes the body: the next frame reads it again, and typing goes
    // on at the caret in the new text.
    body.text.insert(0, "peer ");
    body.version++;
    want = body.text;
    body.bytes_read = 0;
    ui.frame();
    EXPECT_EQ(body.bytes_read, want.size());
    uint32_t caret = ui.ctx.text.caret;
    type("k");
    want.insert(caret, "k");
    EXPECT_EQ(body.text, want);

    // A refused edit: the body stays, and the field shows the body again from the next frame.
    body.refuse = true;
    type("R");
    EXPECT_NE(edit.rc, 0);
    body.refuse = false;
    EXPECT_EQ(body.text, want);
    ui.frame();
    for (const std::string& line : drawn()) EXPECT_EQ(line.find('R'), std::string::npos) << line;
}

// The lines the field keeps from frame to frame are mended around each edit: after every edit
// of a long run (typing with spaces and line breaks, deletions, pastes, replaced selections, at
// places all over the body) the field draws exactly the lines a fresh break of the body gives.
TEST_F(UiTextBody, LinesMendedAfterEachEditAreTheLinesOfAFreshBreak)
{
    struct Config {
        const char* name;
        float height;
        float wrap;  // the field's width, less its scroll bar when the text is taller
    } configs[] = {{"taller than the text", 100000.0f, 200.0f}, {"with a scroll bar", 300.0f, 194.0f}};
    for (const Config& cf : configs) {
        SCOPED_TRACE(cf.name);
        size = UiVec2{200.0f, cf.height};
        body = FakeBody{};
        body.text = body_words(3000, 5);
        uint32_t rng = 12345;
        auto next = [&](uint32_t n) {
            rng ^= rng << 13;
            rng ^= rng >> 17;
            rng ^= rng << 5;
            return rng % n;
        };
        focus_at = 0;
        ui.frame();
        for (int step = 0; step < 400; step++) {
            if (next(3) == 0) {
                focus_at = next((uint32_t)body.text.size() + 1);
                // A caret inside a two-byte character would split it: keep to boundaries.
                while (focus_at > 0 && ((uint8_t)body.text[focus_at] & 0xC0) == 0x80) focus_at--;
            }
            switch (next(7)) {
            case 0: type("ab"); break;
            case 1: type(" "); break;
            case 2: type("ab cd \xC3\xA9"); break;
            case 3: key(UI_KEY_BACKSPACE, next(2) == 0); break;
            case 4: key(UI_KEY_DELETE, next(2) == 0); break;
            case 5:
                ui.backend.clipboard = next(2) ? "x\n\ny z" : "long-word-without-any-space-in-it";
                key(UI_KEY_V, true);
                break;
            case 6:
                key(UI_KEY_RIGHT, false, true);
                key(UI_KEY_DOWN, false, true);
                type("s");
                break;
            }
            if (body.text.size() < 2500) body.text += body_words(1000, (uint32_t)step), body.version++;
            ui.frame();
            std::vector<std::string> want = fresh_lines(cf.wrap), got = drawn();
            ASSERT_FALSE(got.empty());
            ASSERT_TRUE(std::search(want.begin(), want.end(), got.begin(), got.end()) != want.end())
                << "step " << step << ": the drawn lines are not a run of the body's lines";
            if (cf.height > 50000.0f) ASSERT_EQ(got, want) << "step " << step;
        }
    }
}

TEST(UiInputTextWords, JumpsAndBoundsFollowWordCharacters)
{
    const char* t = "foo_bar, \xC3\xA9t\xC3\xA9 x";  // foo_bar, été x
    uint32_t n = (uint32_t)strlen(t);
    EXPECT_EQ(ui__word_right(t, n, 0), 9u);
    EXPECT_EQ(ui__word_right(t, n, 9), 15u);
    EXPECT_EQ(ui__word_right(t, n, 15), n);
    EXPECT_EQ(ui__word_left(t, n), 15u);
    EXPECT_EQ(ui__word_left(t, 15), 9u);
    EXPECT_EQ(ui__word_left(t, 9), 0u);
    uint32_t a, b;
    ui__word_bounds_at(t, n, 11, &a, &b);  // inside été
    EXPECT_EQ(a, 9u);
    EXPECT_EQ(b, 14u);
    ui__word_bounds_at(t, n, n, &a, &b);  // at the end: the character before
    EXPECT_EQ(a, 15u);
    EXPECT_EQ(b, n);
    ui__word_bounds_at("", 0, 0, &a, &b);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 0u);
    uint32_t bytes;
    EXPECT_EQ(ui__utf8_decode("\xC3\xA9", 1, 0, &bytes), 0xFFFDu);  // cut short by len
    EXPECT_EQ(bytes, 1u);
}

TEST(UiInputTextDeath, PreconditionsStop)
{
    UiHarness ui;
    ui.init();
    char buf[4] = "abc";
    uint32_t len = 4;
    ui_panel_show(ui.panel("p", {0, 0, 100, 100}, 0, [&](UiContext* c, UiPanel*) {
        ui__input_text_impl(c, "f", "", buf, sizeof buf, &len, UiVec2{0, 0}, true, false, false, -1, -1, false, 0, -1);
    }));
    EXPECT_DEATH(ui.frame(), "UI_ASSERT: \\*len < buf_size");
}

// ---- Date entry -----------------------------------------------------------------------------

class UiDate : public ::testing::Test {
protected:
    UiHarness ui;
    char dd[8] = {}, mm[8] = {}, yy[8] = {};
    uint32_t dd_len = 0, mm_len = 0, yy_len = 0;
    bool error = false;
    bool changed = false;
    void SetUp() override
    {
        ui.init();
        ui_panel_show(ui.panel("d", {0, 0, 400, 100}, 0, [this](UiContext* ctx, UiPanel*) {
            changed = ui_date_widget(ctx, UiRect{9, 9, 200, 36}, error, {"dd", dd, sizeof dd, &dd_len},
                                     {"mm", mm, sizeof mm, &mm_len}, {"yy", yy, sizeof yy, &yy_len});
        }));
    }
    void click(float x)
    {
        ui.press(x, 20);
        ui.frame();
        ui.release();
        ui.frame();
    }
    void type(const char* s)
    {
        ui.in.text_len = (uint32_t)strlen(s);
        memcpy(ui.in.text, s, ui.in.text_len);
        ui.frame();
    }
    std::string date() const { return std::string(dd, dd_len) + "/" + std::string(mm, mm_len) + "/" + std::string(yy, yy_len); }
};

TEST_F(UiDate, TypedDigitsFillTheThreePartsAndTheFocusMovesOn)
{
    click(20);  // into DD
    for (const char* k : {"1", "5", "0", "3", "2", "0", "2", "4"}) type(k);
    ui.frame();
    EXPECT_EQ(date(), "15/03/2024");
    // Letters change nothing.
    type("ab");
    EXPECT_EQ(date(), "15/03/2024");
}

TEST_F(UiDate, PartsOutOfRangeAreClampedWhenTheFocusLeaves)
{
    click(20);
    type("4");
    type("5");  // DD full: focus moves to MM
    type("0");
    click(300);  // outside the widget: MM loses the focus too
    EXPECT_EQ(std::string(dd, dd_len), "31");
    EXPECT_EQ(std::string(mm, mm_len), "01");
    strcpy(yy, "99");
    yy_len = 2;
    ui.frame();
    EXPECT_EQ(std::string(yy, yy_len), "1900");
}

TEST_F(UiDate, ClickingAPartSelectsItAndPastedLettersGoNextFrame)
{
    strcpy(dd, "07");
    dd_len = 2;
    click(20);
    EXPECT_EQ(ui.ctx.text.sel_anchor, 0u);
    EXPECT_EQ(ui.ctx.text.caret, 2u);
    ui.backend.clipboard = "12ab";
    ui.in.keys[0] = UI_KEY_V;
    ui.in.key_count = 1;
    ui.in.ctrl = 1;
    ui.frame();
    ui.in.ctrl = 0;
    EXPECT_EQ(std::string(dd, dd_len), "12ab");
    ui.frame();
    EXPECT_EQ(std::string(dd, dd_len), "12");
}

TEST_F(UiDate, ErrorDrawsARedBorder)
{
    error = true;
    ui.frame();
    auto rects = ui.commands_of(UI_CMD_RECT_ROUNDED);
    bool red = false;
    for (const UiCmd& c : rects) red |= c.as.rect_rounded.color == (220u | (64u << 8) | (64u << 16) | (255u << 24));
    EXPECT_TRUE(red);
}

// ---- Through the UI runtime and the real GPU layer (a hidden GL context under Xvfb): window
// events as a user makes them, several of them between two frames, and the pixels drawn.

namespace {

const int GL_W = 640, GL_H = 480;

bool dark(const Pixels& px, int x, int y)
{
    Rgba c = px.at(x, y);
    return c.r + c.g + c.b < 3 * 110;
}

int dark_count(const Pixels& px, int x0, int y0, int x1, int y1)
{
    int n = 0;
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++) n += dark(px, x, y) ? 1 : 0;
    return n;
}

}  // namespace

class UiInputTextGl : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ui_gl_up(GL_W, GL_H); }
    void SetUp() override
    {
        ui_lib_runtime_init();
        ctx = ui_lib_runtime_context();
    }
    void TearDown() override { ui_lib_runtime_shutdown(); }

    void panel(UiRect r, UiGlPanelFn* fn) { ui_gl_panel(ctx, "p", r, fn); }
    static Pixels frame() { return ui_gl_frame(); }
    static void key(bool down, int code, uint32_t modifiers)
    {
        SappEvent e = ui_gl_event(down ? SAPP_EVENTTYPE_KEY_DOWN : SAPP_EVENTTYPE_KEY_UP, modifiers);
        e.key_code = code;
        ui_gl_send(e);
    }
    static void typed(uint32_t cp)
    {
        SappEvent e = ui_gl_event(SAPP_EVENTTYPE_CHAR);
        e.char_code = cp;
        ui_gl_send(e);
    }
    static void click(float x, float y) { ui_gl_click(x, y); }
    // Ctrl held around one letter key, all before the next frame.
    static void ctrl_chord(int letter)
    {
        key(true, SAPP_KEYCODE_LEFT_CONTROL, SAPP_MODIFIER_CTRL);
        key(true, letter, SAPP_MODIFIER_CTRL);
        key(false, letter, SAPP_MODIFIER_CTRL);
        key(false, SAPP_KEYCODE_LEFT_CONTROL, 0);
    }
    UiContext* ctx = nullptr;
};

TEST_F(UiInputTextGl, ChordsPressedAndReleasedWithinOneFrameSelectAllAndPaste)
{
    char buf[128] = "old text";
    uint32_t len = (uint32_t)strlen(buf);
    UiGlPanelFn fn = [&](UiContext* c, UiPanel*) {
        ui__input_text_impl(c, "name", "", buf, sizeof buf, &len, UiVec2{400, 0}, true, false, false, -1, -1, false, 0,
                            -1);
    };
    panel(UiRect{0, 0, 440, 120}, &fn);
    click(30, 20);
    ASSERT_NE(ctx->focus_id, UI_ID_NONE);

    // Ctrl+A, then "x", all before one frame: the x replaces everything.
    ctrl_chord('A');
    typed('x');
    frame();
    EXPECT_EQ(std::string(buf, len), "x");

    // Ctrl+V pressed and released before the frame pastes.
    sapp_set_clipboard_string(" pasted");
    ctrl_chord('V');
    frame();
    EXPECT_EQ(std::string(buf, len), "x pasted");

    // The hostile bytes from the clipboard, as the user sees them.
    sapp_set_clipboard_string("a\xFF\xFE" "b\xC3(c\xED\xA0\x80" "d\xC0\x80" "e");
    ctrl_chord('A');
    ctrl_chord('V');
    frame();
    EXPECT_TRUE(well_formed_utf8(std::string(buf, len))) << std::string(buf, len);
    Pixels px = frame();
    EXPECT_GT(dark_count(px, 13, 10, 200, 40), 20) << "the pasted text is drawn";
    ASSERT_TRUE(gl_fixture_write_png(gl_fixture_output_dir() + "/uitext_hostile_paste.png", px));
}

TEST_F(UiInputTextGl, ALongMultiLineFieldScrollsToItsCaretAndDrawsItsLastLine)
{
    // 200 lines: a wide first and last line, short dots between them.
    std::string text = "TOP TOP TOP TOP";
    for (int i = 2; i < 200; i++) text += "\n.";
    text += "\nEND END END END";
    std::vector<char> buf(4096);
    memcpy(buf.data(), text.data(), text.size());
    uint32_t len = (uint32_t)text.size();
    UiRect r{};
    UiGlPanelFn fn = [&](UiContext* c, UiPanel*) {
        ui__input_text_impl(c, "note", "", buf.data(), (uint32_t)buf.size(), &len, UiVec2{300, 200}, true, true, false,
                            -1, -1, false, 0, -1);
        r = c->last_item;
    };
    panel(UiRect{0, 0, 400, 260}, &fn);
    Pixels px = frame();
    // Bands inside the field, right of the dots and clear of its border.
    const int x0 = (int)r.x + 30, x1 = (int)r.x + 190, top = (int)r.y, bottom = (int)(r.y + r.h);
    auto top_dark = [&](const Pixels& p) { return dark_count(p, x0, top + 3, x1, top + 50); };
    auto bottom_dark = [&](const Pixels& p) { return dark_count(p, x0, bottom - 50, x1, bottom - 3); };
    EXPECT_GT(top_dark(px), 20) << "unscrolled: the first line shows";
    EXPECT_EQ(bottom_dark(px), 0);

    // Ctrl+End puts the caret at the end: the field follows it.
    click(r.x + 100, r.y + 100);
    key(true, SAPP_KEYCODE_END, SAPP_MODIFIER_CTRL);
    px = frame();
    ASSERT_EQ(ctx->text.caret, len);
    EXPECT_GT(bottom_dark(px), 20) << "the last line is drawn";
    EXPECT_EQ(top_dark(px), 0);
    bool caret_seen = false;
    for (uint32_t i = 0; i < ctx->draw_list.count; i++) {
        const UiCmd& c = ctx->draw_list.cmds[i];
        if (c.kind != UI_CMD_LINE || c.as.line.x0 != c.as.line.x1) continue;
        caret_seen = true;
        EXPECT_GE(c.as.line.y0, r.y);
        EXPECT_LE(c.as.line.y1, r.y + r.h);
    }
    EXPECT_TRUE(caret_seen);
    // The scroll bar's thumb stands at the bottom of its track.
    Rgba field = px.at(x1, top + 60);
    EXPECT_FALSE(px.near((int)(r.x + r.w) - 4, bottom - 8, field, 8));
    EXPECT_TRUE(px.near((int)(r.x + r.w) - 4, top + 8, field, 8));
    ASSERT_TRUE(gl_fixture_write_png(gl_fixture_output_dir() + "/uitext_long_field.png", px));

    // Dragging the bar's thumb to the top scrolls there; the press is the bar's, not the
    // text's: the caret, the selection and the focus stay.
    UiId focus = ctx->focus_id;
    float bar_x = r.x + r.w - 4;
    SappEvent m = ui_gl_event(SAPP_EVENTTYPE_MOUSE_MOVE);
    m.mouse_x = bar_x, m.mouse_y = (float)bottom - 6;
    ui_gl_send(m);
    m.type = SAPP_EVENTTYPE_MOUSE_DOWN;
    ui_gl_send(m);
    frame();
    m.type = SAPP_EVENTTYPE_MOUSE_MOVE;
    m.mouse_y = (float)top - 20;
    ui_gl_send(m);
    frame();
    m.type = SAPP_EVENTTYPE_MOUSE_UP;
    ui_gl_send(m);
    frame();
    px = frame();
    EXPECT_GT(top_dark(px), 20);
    EXPECT_EQ(bottom_dark(px), 0);
    EXPECT_EQ(ctx->focus_id, focus);
    EXPECT_EQ(ctx->text.caret, len);
    EXPECT_EQ(ctx->text.sel_anchor, len);

    // The wheel takes the view back down without moving the caret.
    SappEvent wheel = ui_gl_event(SAPP_EVENTTYPE_MOUSE_SCROLL);
    wheel.mouse_x = r.x + 100, wheel.mouse_y = r.y + 100;
    wheel.scroll_y = -1000.0f;
    m.type = SAPP_EVENTTYPE_MOUSE_MOVE;
    m.mouse_x = wheel.mouse_x, m.mouse_y = wheel.mouse_y;
    ui_gl_send(m);
    ui_gl_send(wheel);
    frame();
    px = frame();
    EXPECT_GT(bottom_dark(px), 20);
    EXPECT_EQ(top_dark(px), 0);
    EXPECT_EQ(ctx->text.caret, len);
}
