// ctest-labels: cellpanel
// The cell panel's contents model without a window: template object ids, the default object of
// ownerless values, the lit-state listing, the caps, date parts, the Data tab's pairs cut at
// whole characters, and the word wrap of a value.
#include "editors/ui_cell_panel.h"

#include "collab/net.h"
#include "editors/ui_cell_panel_testing.h"
#include "shell/g3.h"

#include <stb/stb_ds.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Tests here drive the panel's model functions directly, with no window or draw. The panel state
// and the contexts it reads are process-wide, so the fixture resets the panel on both sides of a
// test and clears the shared map and network state afterwards.
class CellPanelModel : public ::testing::Test {
protected:
    void SetUp() override
    {
        ui_cell_panel_testing_reset();
        // The derived object ids depend on the cell. Tests that expect 66e0c863... or 5be8976e...
        // without passing a cell themselves rely on this pair being 1 and 2.
        ui_cell_panel_testing_set_cell(1, 2);
    }
    void TearDown() override
    {
        ui_cell_panel_testing_reset();
        G3Context* g = g3_context();
        // arrfree also sets the pointer to NULL, so a later arrput starts a fresh array instead of
        // writing into freed memory.
        arrfree(g->client_object_presets);
        memset(g->current_map_id, 0, sizeof g->current_map_id);
        g->viewing_host_workspace = 0;
        // Drops the role hook, which would otherwise keep answering "client" in the tests that
        // follow.
        g_net_hooks = {};
    }
    const CellPanelState* st() { return ui_cell_panel_state(); }
    // Labels of the objects that pass the current filters, in stored order. An injected
    // placeholder therefore comes after the objects appended before it, and comparing the whole
    // vector checks order as well as membership.
    std::vector<std::string> listed()
    {
        std::vector<std::string> out;
        for (ptrdiff_t i = 0; i < arrlen(st()->objects); i++) {
            if (cp_object_passes_filters((int32_t)i)) out.push_back(st()->objects[i].label);
        }
        return out;
    }
};

TEST_F(CellPanelModel, TemplateObjectIdsAreFixedPerCellAndLabel)
{
    // A UUID text is 36 characters, plus one byte for the terminator.
    char id[37];
    cp_preset_object_id(1, 2, "Task", id);
    EXPECT_STREQ(id, "5be8976e-a8dc-2342-cb0b-4337aa924047");
    cp_preset_object_id(1, 2, "", id);
    EXPECT_STREQ(id, "66e0c863-0398-1777-56f5-0d0d0c665520");
    char other[37];
    // The same two numbers swapped must give another id, so row and column are not interchangeable
    // in the derivation.
    cp_preset_object_id(2, 1, "Task", other);
    EXPECT_STRNE(other, "5be8976e-a8dc-2342-cb0b-4337aa924047");
    // Only the first 64 bytes of a label count.
    std::string a(64, 'x'), b = a + "tail";
    cp_preset_object_id(1, 2, a.c_str(), id);
    cp_preset_object_id(1, 2, b.c_str(), other);
    EXPECT_STREQ(id, other);
}

TEST_F(CellPanelModel, OwnerlessValuesGetOneDefaultObject)
{
    // One object and three values, of which v1 and v2 carry an empty object id. Finishing the tab
    // must add a single object for both, giving 1 + 1 = 2 objects, and leave v3 with the owner it
    // names.
    ui_cell_panel_object_append("aaaaaaaa-0000-4000-8000-000000000001", "Kept", 0, 0, 0);
    ui_cell_panel_value_append(0, "v1", "Colour", "red", "", "", "", "");
    ui_cell_panel_value_append(1, "v2", "Size", "3", "", "", "", "");
    ui_cell_panel_value_append(0, "v3", "Owned", "x", "", "", "aaaaaaaa-0000-4000-8000-000000000001", "");
    cp_objects_tab_finish();
    ASSERT_EQ(arrlen(st()->objects), 2);
    const CellPanelObject* def = &st()->objects[1];
    // This is the id derived from cell (1, 2) and an empty label, so the default object gets the
    // same id each time the cell is loaded.
    EXPECT_STREQ(def->id, "66e0c863-0398-1777-56f5-0d0d0c665520");
    EXPECT_STREQ(def->label, "");
    EXPECT_EQ(def->unsaved, 1);
    EXPECT_STREQ(st()->values[0].object_id, def->id);
    EXPECT_STREQ(st()->values[1].object_id, def->id);
    EXPECT_STREQ(st()->values[2].object_id, "aaaaaaaa-0000-4000-8000-000000000001");
    EXPECT_EQ(st()->objects_state, CP_LOADED);
}

TEST_F(CellPanelModel, NoLitStateListsOnlyPlaceholdersTemplatesAndKeptObjects)
{
    // A participant's map with one template "Task" (two values, one unnamed).
    G3Context* g = g3_context();
    // The client role and the viewing flag are set together, so that the templates come from the
    // mirror array filled below.
    g_net_hooks.role = [] { return (int)NET_ROLE_CLIENT; };
    g->viewing_host_workspace = 1;
    const char* map = "0000000b-0000-4000-8000-00000000000b";
    uuid_set(g->current_map_id, map);
    MapObjectPresetMirror p{};
    snprintf(p.map_id, sizeof p.map_id, "%s", map);
    snprintf(p.object_label, sizeof p.object_label, "Task");
    snprintf(p.value_name, sizeof p.value_name, "Due");
    p.value_kind = 2;
    arrput(g->client_object_presets, p);
    // arrput copies the struct, so p can be changed and pushed again. This second row has the same
    // map and label but no value name.
    p.value_name[0] = 0;
    arrput(g->client_object_presets, p);
    snprintf(p.map_id, sizeof p.map_id, "0000000c-0000-4000-8000-00000000000c");  // another map's
    snprintf(p.object_label, sizeof p.object_label, "Other");
    arrput(g->client_object_presets, p);

    ui_cell_panel_object_append("aaaaaaaa-0000-4000-8000-000000000001", "Lit", 0, 0, 0);
    ui_cell_panel_object_append("aaaaaaaa-0000-4000-8000-000000000002", "Dark", 1, 0, 0);
    ui_cell_panel_object_append("aaaaaaaa-0000-4000-8000-000000000003", "Task", 2, 0, 0);  // the template's label
    // Neither a value nor a template label backs this object, so it stays out of all three
    // listings below. The stored "Task" has no values either, but its label matches the template
    // and keeps it listed.
    ui_cell_panel_object_append("aaaaaaaa-0000-4000-8000-000000000004", "Empty", 3, 0, 0);  // no values
    ui_cell_panel_value_append(0, "v1", "a", "1", "", "", "aaaaaaaa-0000-4000-8000-000000000001", "");
    ui_cell_panel_value_append(0, "v2", "a", "1", "", "", "aaaaaaaa-0000-4000-8000-000000000002", "");
    cp_objects_tab_finish();
    // The derived id of "Task" is free (the stored Task object has another id): one placeholder.
    ASSERT_EQ(arrlen(st()->objects), 5);
    const CellPanelObject* ph = &st()->objects[4];
    EXPECT_EQ(ph->placeholder, 1);
    EXPECT_STREQ(ph->id, "5be8976e-a8dc-2342-cb0b-4337aa924047");
    ASSERT_EQ(arrlen(st()->values), 3);  // the unnamed template row adds no value
    EXPECT_STREQ(st()->values[2].name, "Due");
    EXPECT_EQ(st()->values[2].from_template, 1);
    // The template's value must point at the placeholder's id, not at the stored object that
    // shares the label "Task".
    EXPECT_STREQ(st()->values[2].object_id, ph->id);
    // Three mirror rows give one template: two share the label "Task" and the third belongs to
    // another map.
    EXPECT_EQ(st()->template_count, 1);

    // Masks loaded, no state lit.
    ui_cell_panel_masks_reset();
    ui_cell_panel_masks_finish(0);
    cp_resolve_alignment();
    EXPECT_EQ(st()->alignment_bit, -1);
    // The two entries are the stored "Task" and the placeholder. "Lit" and "Dark" have values, but
    // with no state lit that is not enough to list them.
    EXPECT_EQ(listed(), (std::vector<std::string>{"Task", "Task"}));
    // Lit: only the object in the lit state joins them.
    ui_cell_panel_masks_reset();
    // Mask 0x4 is bit 2 and mask 0x8 is bit 3. The alignment resolves to bit 2, which "Lit" has
    // and "Dark" lacks, so only "Lit" joins the list.
    ui_cell_panel_object_mask_append("aaaaaaaa-0000-4000-8000-000000000001", 0x4);
    ui_cell_panel_object_mask_append("aaaaaaaa-0000-4000-8000-000000000002", 0x8);
    ui_cell_panel_masks_finish(0);
    cp_resolve_alignment();
    EXPECT_EQ(st()->alignment_bit, 2);
    EXPECT_EQ(listed(), (std::vector<std::string>{"Lit", "Task", "Task"}));
    // All passes: nothing is filtered but the object without values.
    ui_cell_panel_masks_finish(1);
    EXPECT_EQ(listed(), (std::vector<std::string>{"Lit", "Dark", "Task", "Task"}));
}

TEST_F(CellPanelModel, SecondPlaceholderOfATakenIdGetsARandomOne)
{
    // A stored object already occupies the id derived for "Task" in this cell. Reusing it for the
    // placeholder would give two objects one id, and values find their object by that id.
    ui_cell_panel_object_append("5be8976e-a8dc-2342-cb0b-4337aa924047", "Task", 0, 1, 0);
    CellPanelObject* ph = cp_inject_preset_label("Task");
    ASSERT_TRUE(ph);
    EXPECT_STRNE(ph->id, "5be8976e-a8dc-2342-cb0b-4337aa924047");
    EXPECT_EQ(strlen(ph->id), 36u);
    // Index 14 is the first digit of the third group (8 + 1 + 4 + 1), where a UUID keeps its
    // version; 4 means random. The derived id has a 2 there, so this also tells the two kinds
    // apart.
    EXPECT_EQ(ph->id[14], '4');
    EXPECT_EQ(cp_inject_preset_label("Task"), nullptr);  // one placeholder per label
}

TEST_F(CellPanelModel, ValuesAndObjectsStopAtTheirCaps)
{
    // One append past the cap. The last value kept is n127, so n128 is dropped and nothing stored
    // earlier is pushed out.
    for (int i = 0; i < CP_VALUES_MAX + 1; i++) {
        std::string name = "n" + std::to_string(i);
        ui_cell_panel_value_append(0, "", name.c_str(), "t", "", "", "o", "");
    }
    for (int i = 0; i < CP_OBJECTS_MAX + 1; i++) {
        std::string id = "obj-" + std::to_string(i);
        ui_cell_panel_object_append(id.c_str(), "x", i, 0, 0);
    }
    ui_cell_panel_object_append("", "no id", 0, 0, 0);
    ASSERT_EQ(arrlen(st()->values), CP_VALUES_MAX);
    EXPECT_STREQ(st()->values[CP_VALUES_MAX - 1].name, "n127");
    ASSERT_EQ(arrlen(st()->objects), CP_OBJECTS_MAX);
    EXPECT_STREQ(st()->objects[CP_OBJECTS_MAX - 1].id, "obj-63");
    // "Task" has no placeholder yet, so the null here comes from the full object list: injection
    // obeys the same cap as appending.
    EXPECT_EQ(cp_inject_preset_label("Task"), nullptr);
}

TEST_F(CellPanelModel, DateTextsSplitIntoParts)
{
    struct Case {
        const char* text;
        const char *year, *month, *day;
    };
    // Missing parts come out empty, and digits are kept as typed, without padding. The year keeps
    // at most 7 characters, so 123456789 becomes 1234567, and only the first two dashes split,
    // which leaves "3-4" as the day.
    const Case cases[] = {
        {"2024-05-17", "2024", "05", "17"},
        {"2024-5", "2024", "5", ""},
        {"2024", "2024", "", ""},
        {"", "", "", ""},
        {"123456789-1-2", "1234567", "1", "2"},
        {"1-2-3-4", "1", "2", "3-4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CellPanelDatePart y, m, d;
        cp_split_date(c.text, &y, &m, &d);
        EXPECT_STREQ(y.text, c.year);
        EXPECT_STREQ(m.text, c.month);
        EXPECT_STREQ(d.text, c.day);
        EXPECT_EQ(y.len, (int32_t)strlen(c.year));
    }
    // A date value is split as it is appended: the parts are readable without finishing the tab.
    ui_cell_panel_value_append(CP_VALUE_DATE, "v", "When", "2024-5", "", "", "", "");
    EXPECT_STREQ(st()->values[0].year.text, "2024");
    EXPECT_STREQ(st()->values[0].month.text, "5");
    EXPECT_STREQ(st()->values[0].day.text, "");
}

TEST_F(CellPanelModel, DataSetPutsGroupsOnTheirSidesCutAtWholeCharacters)
{
    // Six groups a row: the three row groups on side 0, the three column groups on side 1.
    std::string long_value = std::string(510, 'a') + "\xC3\xA9";  // é across the 511-byte cut
    const char* names[] = {"Name"};
    const char* vals[] = {long_value.c_str()};
    uint32_t name_lens[] = {4};
    uint32_t val_lens[] = {(uint32_t)long_value.size()};
    const char* num_names[] = {"Qty"};
    const char* num_vals[] = {"3"};
    // Byte lengths of "Qty" and "3". Names and values are passed with explicit lengths, so these
    // must match the texts above.
    uint32_t one[] = {3}, one1[] = {1};
    // Zeroed first, so the groups not set below count as empty. The lists only point at the local
    // arrays, which must outlive the calls that read the row.
    DbCellDataRow row{};
    row.row_text = CellColumnList{names, name_lens, vals, val_lens, 1};
    row.col_number = CellColumnList{num_names, one, num_vals, one1, 1};
    snprintf(row.object_id, sizeof row.object_id, "obj-1");
    DbCellDataOut out{};
    out.rows = &row;
    out.row_count = 1;
    ui_cell_panel_data_set(&out);
    ASSERT_EQ(arrlen(st()->items), 1);
    const CellPanelDataItem* it = &st()->items[0];
    EXPECT_STREQ(it->object_id, "obj-1");
    ASSERT_EQ(arrlen(it->sides[0]), 1);
    ASSERT_EQ(arrlen(it->sides[1]), 1);
    EXPECT_STREQ(it->sides[0][0].key, "Name");
    // The value is 510 + 2 = 512 bytes. A plain cut at 511 would keep the first byte of the last
    // character and leave invalid UTF-8, so the cut moves back to 510.
    EXPECT_EQ(strlen(it->sides[0][0].value), 510u);  // the two-byte character is left out whole
    EXPECT_STREQ(it->sides[1][0].key, "Qty");
    EXPECT_STREQ(it->sides[1][0].value, "3");
    // A one-sided answer: its groups all go to side 0.
    out = DbCellDataOut{};
    out.one_sided = 1;
    out.side_rows = &row;
    out.side_row_count = 1;
    // The second answer replaces the first: item 0 had a pair on side 1 before this call and has
    // none after it.
    ui_cell_panel_data_set(&out);
    EXPECT_EQ(st()->single_side, 1);
    EXPECT_EQ(arrlen(st()->items[0].sides[0]), 1);  // row_text only; column groups are not read
    EXPECT_EQ(arrlen(st()->items[0].sides[1]), 0);
}

// Every byte is 10 pixels wide.
float fixed_measure(void*, const char*, uint32_t n) { return 10.0f * (float)n; }

TEST(CellPanelWrap, LinesBreakAtFeedsSpacesAndWidth)
{
    struct Case {
        const char* text;
        float width;
        std::vector<std::string> lines;
    };
    // At 10 pixels a byte, width 60 holds six bytes, so "hello " fits with its space. Further
    // spaces at the break are swallowed rather than starting the next line. Empty text still gives
    // one line, and a trailing feed adds an empty one.
    const Case cases[] = {
        {"", 100, {""}},
        {"a", 100, {"a"}},
        {"a\n", 100, {"a", ""}},
        {"a\n\nb", 100, {"a", "", "b"}},
        {"hello world", 60, {"hello ", "world"}},
        {"hello   world", 60, {"hello ", "world"}},
        {"abcdefgh", 30, {"abc", "def", "gh"}},
        {"abc", 5, {"a", "b", "c"}},  // a line takes at least one character
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> got;
        // The cursor starts zeroed and carries the position between calls. Each call that returns
        // true sets a and b to the line's byte range, with b exclusive.
        CpWrap w{};
        uint32_t a = 0, b = 0;
        uint32_t len = (uint32_t)strlen(c.text);
        while (cp_wrap_next_line(c.text, len, c.width, fixed_measure, nullptr, &w, &a, &b))
            got.push_back(std::string(c.text + a, b - a));
        EXPECT_EQ(got, c.lines);
        // The count must agree with the lines the iterator yields, including the empty ones.
        EXPECT_EQ(cp_wrap_line_count(c.text, len, c.width, fixed_measure, nullptr), (int32_t)c.lines.size());
    }
}

}  // namespace
