// ctest-labels: headings ui
// The Edit Label panel on an open map: its messages while typing, the preview on the label, what
// closing stages or puts back, a full stage, and a screenshot drawn through the real GPU layer.
#include "axes/ui_edit_label_panel.h"

#include "axes/labels.h"
#include "maps/label_pending.h"
#include "maps/ui.h"
#include "support/open_map_fixture.h"
#include "support/ui_gl_runtime.h"
#include "support/ui_harness.h"
#include "toolkit/ui_kit_testing.h"
#include "toolkit/ui_lib_runtime.h"

#include <algorithm>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

// Drives the panel through a harness whose input is set by hand and whose drawn texts are
// recorded. A test shows the panel for a label, runs a frame, types, and then closes the panel or
// makes it close. Typing changes the label in the map at once as a preview; closing either stages
// that as a pending rename or puts the old text back, which the tests read through label_text(),
// staged() and ctx->save_needed. The tests run a frame between showing the panel and calling
// type(). The screenshot test alone moves the panel to the real UI context.
class EditLabelPanel : public OpenMapTest {
protected:
    void SetUp() override
    {
        OpenMapTest::SetUp();
        open();
        h.init();
        // A fixed size makes positions predictable: the middle of the window is at 640, 400.
        // TearDown sets it back to 0, 0.
        ui_kit_testing_set_window_size(1280, 800);
        ui_panel_ops_testing_reset();
        // Follows h.init(), because the panel is handed the harness's context here.
        ui_edit_label_panel_init(&h.ctx);
        ui_edit_label_panel_register_hooks();
        l03 = hash_at(1, 3);
        l04 = hash_at(1, 4);
    }
    void TearDown() override
    {
        ui_panel_ops_testing_reset();
        ui_kit_testing_set_window_size(0, 0);
        OpenMapTest::TearDown();
    }
    // Replaces the field's text the way a user does: select all, then type.
    void type(const char* text)
    {
        // Select-all gets a frame of its own, and ctrl is released before the text goes in, so
        // that the characters replace the selection and are not taken as shortcuts.
        h.in.ctrl = 1;
        h.in.keys[0] = UI_KEY_A;
        h.in.key_count = 1;
        h.frame();
        h.in.ctrl = 0;
        size_t n = strlen(text);
        // Copied without a terminator; text_len carries the length, so the text has to fit the
        // harness's input buffer.
        memcpy(h.in.text, text, n);
        h.in.text_len = (uint32_t)n;
        h.frame();
        if (n == 0) {  // nothing typed: the selected text is deleted
            h.in.keys[0] = UI_KEY_BACKSPACE;
            h.in.key_count = 1;
            h.frame();
        }
        // One more frame, so that the texts recorded last already reflect the new name and its
        // message.
        h.frame();
    }
    // The text drawn in the last frame, lines joined by blanks: a wrapped message reads whole.
    bool shows(const char* s) const
    {
        std::string all;
        for (const std::string& t : h.backend.texts) all += t + " ";
        // The blank added on both sides makes a match end where a word or drawn line ends: "Edit
        // Label" is not found in "Edit Labels".
        return all.find(std::string(s) + " ") != std::string::npos;
    }
    std::string label_text(uint64_t hash) const
    {
        const Label* l = get_label_with_hash(1, hash);
        // A missing label yields a readable text, so a comparison fails with a message instead of
        // following a null pointer.
        return l ? l->text.buffer : "(gone)";
    }
    std::string staged() const
    {
        std::string out;
        for (int32_t i = 0; i < map_label_pending_rename_count(0); i++) {
            const char *from = nullptr, *to = nullptr;
            map_label_pending_rename_at(0, i, &from, &to);
            // Two renames read as "L03>Third, L04>Fourth", in the order of the stage.
            out += std::string(i ? ", " : "") + from + ">" + to;
        }
        return out;
    }

    UiHarness h;
    uint64_t l03 = 0, l04 = 0;
};

}  // namespace

TEST_F(EditLabelPanel, EachNameGetsItsMessageAndOnlyAValidOnePreviews)
{
    ui_edit_label_panel_show(1, l03);
    ASSERT_TRUE(ui_edit_label_panel_is_open());
    h.frame();
    EXPECT_TRUE(shows("Edit Label"));
    EXPECT_TRUE(shows("Rename this label."));
    // The cases build on each other in one open panel: "Fresh" stays on the label through the four
    // refused names until "L03" replaces it. The typed " l04" counts as L04, so neither case nor
    // the leading blank tells names apart.
    struct Case {
        const char* name;
        const char* typed;
        const char* message;  // NULL: valid
        const char* label;    // what the label in the map shows
    } cases[] = {
        {"valid", "Fresh", nullptr, "Fresh"},
        {"empty", "", EDIT_LABEL_MSG_EMPTY, "Fresh"},
        {"blanks", " \t ", EDIT_LABEL_MSG_BLANK, "Fresh"},
        {"no-break space", "\xC2\xA0", EDIT_LABEL_MSG_BLANK, "Fresh"},
        {"another label's name in other case", " l04", EDIT_LABEL_MSG_DUPLICATE, "Fresh"},
        {"its own old name", "L03", nullptr, "L03"},
    };
    const char* all[] = {EDIT_LABEL_MSG_EMPTY, EDIT_LABEL_MSG_BLANK, EDIT_LABEL_MSG_DUPLICATE, EDIT_LABEL_MSG_TOO_LONG};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        type(c.typed);
        // Checks all four messages, so a wrong extra one fails too. For a valid name message is
        // NULL, which keeps strcmp from running and expects every message to be absent.
        for (const char* m : all) EXPECT_EQ(shows(m), c.message && strcmp(m, c.message) == 0) << m;
        EXPECT_EQ(label_text(l03), c.label);
    }
    // A buffer without its terminator inside 256 bytes is too long.
    char full[EDIT_LABEL_TEXT_CAP];
    memset(full, 'x', sizeof full);
    EXPECT_STREQ(edit_label_message(1, l03, full), EDIT_LABEL_MSG_TOO_LONG);
}

TEST_F(EditLabelPanel, ClosingStagesAValidChangeAndPutsTheOldTextBackOtherwise)
{
    struct Case {
        const char* name;
        const char* typed;
        const char* staged;
        const char* label;
    } cases[] = {
        {"unchanged", "L03", "", "L03"},
        {"only blanks", "   ", "", "L03"},
        {"a no-break space", "\xC2\xA0", "", "L03"},
        {"another label's name", "L04", "", "L03"},
        {"a new name", " Apple ", "L03> Apple ", " Apple "},
    };
    // The order matters: the first four cases end with L03 restored and nothing staged, so the
    // next can start from there. The one that stages comes last. Its blanks survive in " Apple ",
    // so the name is staged as typed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui_edit_label_panel_show(1, l03);
        h.frame();
        // Changes the label first, so that closing on a refused name has to restore L03 and does
        // not merely find it untouched.
        type("Preview first");
        type(c.typed);
        ui_edit_label_panel_hide();
        EXPECT_FALSE(ui_edit_label_panel_is_open());
        EXPECT_EQ(staged(), c.staged);
        EXPECT_EQ(label_text(l03), c.label);
        EXPECT_EQ(ctx->save_needed, c.staged[0] ? 1 : 0);
    }
}

TEST_F(EditLabelPanel, OpeningOnASecondLabelCommitsTheFirst)
{
    ui_edit_label_panel_show(1, l03);
    h.frame();
    type("Third");
    // No hide comes before this: showing the panel for another label has to commit the open rename
    // itself.
    ui_edit_label_panel_show(1, l04);
    EXPECT_EQ(staged(), "L03>Third");
    EXPECT_EQ(label_text(l03), "Third");
    h.frame();
    type("Fourth");
    // Goes through the hook that SetUp registered. L03 is opened again, yet its staged rename
    // remains a single entry.
    g_labels_hooks.edit_label_panel_show(1, l03);  // the rename context action
    EXPECT_EQ(staged(), "L03>Third, L04>Fourth");
    EXPECT_TRUE(ui_edit_label_panel_is_open());
}

TEST_F(EditLabelPanel, ALabelScrolledOutOfTheWindowClosesThePanelAndKeepsItsRename)
{
    ui_edit_label_panel_show(1, l03);
    h.frame();
    type("Moved away");
    // Removes the label behind the open panel; the next frame notices it. The rename has to
    // survive without the label, so it is read from the stage, not from the map.
    label_buffer_del(label_buffer_of_axis(1), 3);  // evicted by the window upkeep
    h.frame();
    EXPECT_FALSE(ui_edit_label_panel_is_open());
    EXPECT_EQ(staged(), "L03>Moved away");
    EXPECT_EQ(ctx->save_needed, 1);
}

TEST_F(EditLabelPanel, AFullStagePutsTheOldTextBackAndSaysSo)
{
    // Fills the stage to its limit with names that do not touch L03, so the panel's own rename is
    // the one too many.
    for (int i = 0; i < LABEL_PENDING_PER_KIND_MAX; i++) {
        std::string from = "x" + std::to_string(i), to = "y" + std::to_string(i);
        ASSERT_TRUE(map_label_stage_pending_rename(0, id.c_str(), from.c_str(), to.c_str()));
    }
    ui_edit_label_panel_show(1, l03);
    h.frame();
    type("One too many");
    EXPECT_EQ(label_text(l03), "One too many") << "previewed while typing";
    ui_edit_label_panel_hide();
    EXPECT_EQ(label_text(l03), "L03");
    EXPECT_EQ(map_label_pending_rename_count(0), LABEL_PENDING_PER_KIND_MAX);
    ASSERT_EQ(g_open_map_status.size(), 1u);
    EXPECT_EQ(g_open_map_status[0], EDIT_LABEL_MSG_STAGE_FULL);
    EXPECT_EQ(ctx->save_needed, 0);
}

TEST_F(EditLabelPanel, EscapeAndTheHitTableReachTheShownPanelOnly)
{
    EXPECT_FALSE(ui_edit_label_panel_hit(640, 400));
    ui_edit_label_panel_show(1, l03);
    h.frame();
    UiRect r = ui_panel_rect(ui_edit_label_panel());
    EXPECT_NEAR(r.x + r.w / 2, 640.0f, 1.0f);
    EXPECT_GE(r.w, EDIT_LABEL_WIDTH_FONTS * ui_theme(&h.ctx)->font_md_px);
    // The area includes its left and top edges but not its right and bottom ones: x = r.x hits, x
    // = r.x + r.w does not.
    EXPECT_TRUE(ui_edit_label_panel_hit(r.x, r.y));
    EXPECT_FALSE(ui_edit_label_panel_hit(r.x + r.w, r.y));
    EXPECT_FALSE(ui_edit_label_panel_hit(r.x, r.y + r.h));
    type("Escaped");
    ui_edit_label_panel_hide();  // the Escape table's action for the panel
    EXPECT_EQ(staged(), "L03>Escaped");
    // The rectangle dates from before closing, so this point was inside the panel and no longer
    // counts.
    EXPECT_FALSE(ui_edit_label_panel_hit(r.x + 1, r.y + 1));
}

// The panel as a user sees it, drawn through the real UI backend under Xvfb: its field holds a
// name another label has, so the red message shows under it.
TEST_F(EditLabelPanel, Screenshot)
{
    ui_lib_runtime_init();
    UiContext* ui = ui_lib_runtime_context();
    ui_kit_testing_set_window_size(720, 560);
    // SetUp gave the panel the harness's context; it has to be set up again to draw with the real
    // one.
    ui_edit_label_panel_init(ui);
    // Both labels get the same text directly, so the field opens on a duplicate without any
    // typing.
    label_apply_text((Label*)get_label_with_hash(1, l04), "Citrus fruit");
    label_apply_text((Label*)get_label_with_hash(1, l03), "Citrus fruit");
    ui_edit_label_panel_show(1, l03);
    ui_gl_frame();
    ui_gl_frame();
    // Only the third frame's pixels are examined; the first two let the panel settle.
    Pixels px = ui_gl_frame();
    UiRect r = ui_panel_rect(ui_edit_label_panel());
    EXPECT_GT(r.h, 0.0f);
    // Some pixel of the panel's lower part is the message's red.
    bool red = false;
    for (int y = (int)(r.y + r.h / 2); y < (int)(r.y + r.h) && !red; y++)
        for (int x = (int)r.x; x < (int)(r.x + r.w) && !red; x++) {
            // White, grey and black have equal channels and cannot pass: red must exceed 150 while
            // green and blue stay below 110.
            Rgba c = px.at(x, y);
            red = c.r > 150 && c.g < 110 && c.b < 110;
        }
    EXPECT_TRUE(red);
    std::string path = gl_fixture_output_dir() + "/edit_label_panel.png";
    ASSERT_TRUE(gl_fixture_write_png(path, px));
    printf("picture: %s\n", path.c_str());
    ui_edit_label_panel_hide();
    ui_lib_runtime_shutdown();
}

TEST_F(EditLabelPanel, ARenameTypedBeforeAMapSwitchStagesNothingForTheNewMap)
{
    ui_edit_label_panel_show(1, l03);
    h.frame();
    type("Elsewhere");
    // Gives the first map a stage of its own, so the last check can tell a kept stage from a
    // discarded one.
    ASSERT_TRUE(map_label_stage_pending_insert(0, id.c_str(), "Staged before"));
    Map* other = new_map(ctx, ws.c_str());
    ASSERT_NE(other, nullptr);
    std::string other_id = other->id;
    // Changes only the current map id, so the panel still holds a label and a name of the first
    // map when it closes.
    uuid_set(ctx->current_map_id, other_id.c_str());  // switched away with the panel open
    ui_edit_label_panel_hide();
    EXPECT_EQ(map_label_pending_active_for(other_id.c_str()), 0);
    EXPECT_EQ(map_label_pending_active_for(id.c_str()), 1) << "the first map's stage is kept";
}
