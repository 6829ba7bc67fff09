// ctest-labels: objectedit cellpanel loadproof
// The cell panel's edit flush on a real database: template placeholders forked into objects,
// object, template and value rows stored half a second after the last edit, duplicates and
// cleared names, a refused batch kept for the next edit, an edit whose map was closed, and a
// participant's flush into its mirrors and out as kinds 7, 13 and 12; the user's own object stays
// listed outside the lit state when the cell is loaded again.
#include "editors/ui_cell_panel_objects.h"

#include "editors/ui_cell_panel.h"
#include "editors/ui_cell_panel_internal.h"
#include "editors/ui_cell_panel_objects_testing.h"
#include "editors/ui_cell_panel_testing.h"
#include "editors/ui_context_panel.h"
#include "maps/maps.h"
#include "maps/ui_workspace_hooks.h"
#include "shell/g3.h"
#include "support/map_context_fixture.h"
#include "support/panel_shape_harness.h"

#include <stb/stb_ds.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

const uint64_t kRow = 11, kCol = 22;
uint64_t g_now_ns = 0;
std::vector<std::string> g_status;

enum { KIND_CELL_OBJECT = 7, KIND_CELL_VALUE = 12, KIND_OBJECT_PRESET = 13 };

class CellPanelFlush : public MapContextTest {
protected:
    void SetUp() override
    {
        MapContextTest::SetUp();
        map_id = add_map(ws);
        uuid_set(ctx->current_map_id, map_id.c_str());
        g_now_ns = 1000000000ull;
        cp_objects_testing_set_clock([] { return g_now_ns; });
        g_status.clear();
        g_net_hooks.status_set = [](const char* t) { g_status.push_back(t); };
        ui_cell_panel_testing_reset();
        ui_cell_panel_testing_set_cell(kRow, kCol);
    }
    void TearDown() override
    {
        ui_cell_panel_testing_reset();
        cp_objects_testing_set_clock(nullptr);
        MapContextTest::TearDown();
    }
    void add_template(const std::string& label, const std::string& value, int kind = 0)
    {
        sqlite_exec("INSERT INTO map_object_presets (user_id, map_id, object_label, value_name, value_kind) VALUES ('" +
                    user_ + "', '" + map_id + "', '" + label + "', '" + value + "', " + std::to_string(kind) + ");");
    }
    // The tab as a load leaves it for an empty cell: the template placeholders.
    void load()
    {
        ui_cell_panel_values_clear();
        cp_objects_tab_finish();
    }
    CellPanelState* st() { return ui_cell_panel_testing_state(); }
    CellPanelObject* obj(const char* label)
    {
        for (ptrdiff_t i = 0; i < arrlen(st()->objects); i++)
            if (strcmp(st()->objects[i].label, label) == 0) return &st()->objects[i];
        return nullptr;
    }
    CellPanelValue* val(const char* object_id, const char* name)
    {
        for (ptrdiff_t i = 0; i < arrlen(st()->values); i++)
            if (strcmp(st()->values[i].object_id, object_id) == 0 && strcmp(st()->values[i].name, name) == 0)
                return &st()->values[i];
        return nullptr;
    }
    // An edit now, then the clock moved on by `ms` and the flush run when due.
    bool edit_and_wait(uint64_t ms)
    {
        cp_stamp_edit();
        g_now_ns += ms * 1000000ull;
        if (!cp_flush_due()) return false;
        cp_flush_run();
        return true;
    }
    // An object the user added with "+ Add object" and named, with one attribute.
    CellPanelObject* add_object(const char* label, const char* id)
    {
        ui_cell_panel_object_append(id, label, 0, 0, 0);
        CellPanelObject* o = &arrlast(st()->objects);
        o->unsaved = o->user_kept = o->expanded = 1;
        cp_copy(o->stored_label, CP_ID_CAP, "");
        return o;
    }
    CellPanelValue* add_value(const char* object_id, const char* name, const char* text)
    {
        ui_cell_panel_value_append(0, "", "", "", "", "", object_id, "");
        CellPanelValue* v = &arrlast(st()->values);
        v->is_new = 1;
        cp_copy(v->name, CP_ID_CAP, name);
        cp_copy(v->text, CP_TEXT_CAP, text);
        return v;
    }
    std::string objects_where(const std::string& where) { return "row_hash = 11 AND col_hash = 22 AND " + where; }

    std::string map_id;
};

const char* const kObjA = "aaaaaaaa-0000-4000-8000-000000000001";

// Icon handles by the label they were made under ("cp-delete"...).
std::vector<std::string> g_icon_labels;

// The Objects tab drawn by the real panel in the headless UI harness, its clock and the flush's
// clock moved together.
class CellPanelObjectsTab : public CellPanelFlush {
protected:
    void SetUp() override
    {
        CellPanelFlush::SetUp();
        ps.init();
        g_icon_labels.clear();
        ps.h.ctx.backend.icon_create = [](void*, const UiIconDesc* d) -> uint64_t {
            g_icon_labels.push_back(d->label);
            return g_icon_labels.size();
        };
        ps.at(10.0);
        ui_cell_panel_init(&ps.h.ctx);
    }
    void TearDown() override
    {
        ui_cell_panel_shutdown();
        ps.done();
        CellPanelFlush::TearDown();
    }
    void show()
    {
        ui_cell_panel_show("Cell", "11", "22");
        ps.h.frame();
        ps.h.frame();
    }
    // Both clocks on by `ms`, then one frame.
    void wait_ms(int ms)
    {
        ps.at(ps.h.backend.now + ms / 1000.0);
        g_now_ns += (uint64_t)ms * 1000000ull;
        ps.h.frame();
    }
    void click_hint_and_type(const std::string& hint, const std::string& text)
    {
        ps.click(hint);
        ps.type(text);
        cp_stamp_edit();  // the typed frame stamped on the harness's first frame clock
    }
    // The delete icons of the last frame, top to bottom.
    std::vector<UiRect> delete_icons()
    {
        std::vector<UiRect> out;
        for (const UiCmd& c : ps.h.backend.cmds) {
            if (c.kind != UI_CMD_ICON || c.as.icon.handle == 0 || c.as.icon.handle > g_icon_labels.size()) continue;
            if (g_icon_labels[c.as.icon.handle - 1] == "cp-delete") out.push_back(c.as.icon.rect);
        }
        return out;
    }
    void click_rect(UiRect r) { ps.h.click(r.x + r.w * 0.5f, r.y + r.h * 0.5f); }
    // Two stored objects with a value each, shown in a cell that shows the state of bit 2: only
    // "Lit" is in it, the other is not.
    void show_lit_and_dark(const char* lit, const char* dark, const std::string& dark_label)
    {
        for (const char* id : {lit, dark}) {
            sqlite_exec("INSERT INTO cell_objects (id, user_id, row_hash, col_hash, label) VALUES ('" +
                        std::string(id) + "', '" + user_ + "', 11, 22, '" + (id == lit ? "Lit" : dark_label) + "');");
            sqlite_exec("INSERT INTO cell_contents (id, user_id, row_hash, col_hash, object_id, value_name, value_text) "
                        "VALUES ('c" + std::string(id + 1) + "', '" + user_ + "', 11, 22, '" + id + "', 'a', '1');");
        }
        show();
        ui_cell_panel_masks_reset();
        ui_cell_panel_object_mask_append(lit, 0x4);
        ui_cell_panel_object_mask_append(dark, 0x8);
        ui_cell_panel_masks_finish(0);
        cp_resolve_alignment();
        ps.h.frame();
    }

    PanelShapeHarness ps;
};

}  // namespace

TEST_F(CellPanelFlush, TypingIntoAPlaceholderForksItAfterHalfASecond)
{
    add_template("Inspection", "inspector");
    add_template("Inspection", "due", 2);
    load();
    char derived[37];
    cp_preset_object_id(kRow, kCol, "Inspection", derived);
    ASSERT_EQ(arrlen(st()->objects), 1);
    ASSERT_STREQ(st()->objects[0].id, derived);
    CellPanelValue* v = val(derived, "inspector");
    ASSERT_NE(v, nullptr);
    cp_copy(v->text, CP_TEXT_CAP, "R. Hale");

    EXPECT_FALSE(edit_and_wait(499));
    EXPECT_EQ(rows("cell_objects", "1"), 0);
    g_now_ns += 1000000ull;
    ASSERT_TRUE(cp_flush_due());
    cp_flush_run();

    EXPECT_EQ(rows("cell_objects", objects_where("id = '" + std::string(derived) +
                                                 "' AND label = 'Inspection' AND from_template = 1")),
              1);
    // A kept object stores every template attribute, the empty date too.
    EXPECT_EQ(rows("cell_contents", objects_where("object_id = '" + std::string(derived) +
                                                  "' AND value_name = 'inspector' AND value_text = 'R. Hale'")),
              1);
    EXPECT_EQ(rows("cell_contents", objects_where("object_id = '" + std::string(derived) +
                                                  "' AND value_name = 'due' AND kind = 2")),
              1);
    // A fresh placeholder follows the new object, with a random id and the empty template values.
    ASSERT_EQ(arrlen(st()->objects), 2);
    EXPECT_EQ(st()->objects[0].placeholder, 0);
    EXPECT_EQ(st()->objects[0].unsaved, 0);
    const CellPanelObject* ph = &st()->objects[1];
    EXPECT_EQ(ph->placeholder, 1);
    EXPECT_STREQ(ph->label, "Inspection");
    EXPECT_STRNE(ph->id, derived);
    ASSERT_NE(val(ph->id, "inspector"), nullptr);
    EXPECT_STREQ(val(ph->id, "inspector")->text, "");
    EXPECT_NE(val(ph->id, "due"), nullptr);
    EXPECT_EQ(st()->last_edit_ns, 0u);
    // Nothing changed since: the next flush stores nothing more.
    int before = rows("cell_contents", "1");
    edit_and_wait(600);
    EXPECT_EQ(rows("cell_contents", "1"), before);
    EXPECT_EQ(arrlen(st()->objects), 2);
}

// A template File attribute has no row until a file is chosen: the fresh placeholder's stays a
// template value, so the flushes after the fork store no object the user never touched.
TEST_F(CellPanelFlush, AFileAttributeOfATemplateLeavesTheFreshPlaceholderUnstored)
{
    add_template("Inspection", "inspector");
    add_template("Inspection", "report", 3);
    load();
    cp_copy(st()->values[0].text, CP_TEXT_CAP, "R. Hale");
    ASSERT_TRUE(edit_and_wait(600));
    ASSERT_EQ(rows("cell_objects", "1"), 1);
    ASSERT_EQ(arrlen(st()->objects), 2);
    cp_copy(val(st()->objects[0].id, "inspector")->text, CP_TEXT_CAP, "J. Moss");
    ASSERT_TRUE(edit_and_wait(600));
    EXPECT_EQ(rows("cell_objects", "1"), 1);
    ASSERT_EQ(arrlen(st()->objects), 2);
    EXPECT_EQ(st()->objects[1].placeholder, 1);
    EXPECT_FALSE(cp_object_has_content(st()->objects[1].id));
}

TEST_F(CellPanelFlush, RenamingAPlaceholderAloneForksIt)
{
    add_template("Inspection", "inspector");
    load();
    cp_copy(st()->objects[0].label, CP_ID_CAP, "Site visit");
    ASSERT_TRUE(edit_and_wait(500));
    EXPECT_EQ(rows("cell_objects", objects_where("label = 'Site visit' AND from_template = 1")), 1);
    // The renamed object is kept: its empty template attribute is stored with it.
    EXPECT_EQ(rows("cell_contents", objects_where("value_name = 'inspector' AND value_text = ''")), 1);
    ASSERT_EQ(arrlen(st()->objects), 2);
    EXPECT_STREQ(st()->objects[0].label, "Site visit");
    EXPECT_STREQ(st()->objects[1].label, "Inspection");
    EXPECT_EQ(st()->objects[1].placeholder, 1);
}

TEST_F(CellPanelFlush, DeletingAStoredTemplateObjectDeletesTheTemplateAndAnUnsavedOneSendsNothing)
{
    g_net_fakes.role = NET_ROLE_HOST;
    add_template("Inspection", "inspector");
    load();
    CellPanelValue* v = val(st()->objects[0].id, "inspector");
    cp_copy(v->text, CP_TEXT_CAP, "R. Hale");
    ASSERT_TRUE(edit_and_wait(500));
    ASSERT_EQ(rows("cell_objects", "1"), 1);
    g_net_fakes.items.clear();

    st()->objects[0].deleted = 1;
    ASSERT_TRUE(edit_and_wait(500));
    EXPECT_EQ(rows("cell_objects", "1"), 0);
    EXPECT_EQ(rows("cell_contents", "1"), 0);
    EXPECT_EQ(rows("map_object_presets", "1"), 0);
    EXPECT_EQ(net_fakes_count(KIND_CELL_OBJECT, 1), 1);
    EXPECT_EQ(net_fakes_count(KIND_OBJECT_PRESET, 1), 1);
    EXPECT_EQ(st()->template_count, 0);

    g_net_fakes.items.clear();
    add_object("Scratch", kObjA)->deleted = 1;
    ASSERT_TRUE(edit_and_wait(500));
    EXPECT_TRUE(g_net_fakes.items.empty());
    EXPECT_EQ(obj("Scratch"), nullptr);
}

TEST_F(CellPanelFlush, DuplicatesClearedNamesAndKindChanges)
{
    add_object("Box", kObjA);
    add_value(kObjA, "size", "3");
    add_value(kObjA, "size", "4");  // a duplicate: neither sent nor committed
    add_value(kObjA, "", "orphan");  // a new value without a name: never sent
    ASSERT_TRUE(edit_and_wait(500));
    EXPECT_EQ(rows("cell_objects", objects_where("id = '" + std::string(kObjA) + "' AND label = 'Box'")), 1);
    EXPECT_EQ(rows("cell_contents", "1"), 1);
    EXPECT_EQ(rows("cell_contents", "value_name = 'size' AND value_text = '3'"), 1);
    EXPECT_EQ(st()->values[1].is_new, 1);

    cp_copy(st()->values[1].name, CP_ID_CAP, "weight");
    ASSERT_TRUE(edit_and_wait(500));
    EXPECT_EQ(rows("cell_contents", "value_name = 'weight' AND value_text = '4'"), 1);

    // Only the kind of a stored attribute changes: an upsert.
    st()->values[0].kind = CP_VALUE_NUMBER;
    ASSERT_TRUE(edit_and_wait(500));
    EXPECT_EQ(rows("cell_contents", "value_name = 'size' AND kind = 1"), 1);

    // A cleared name deletes the stored row; the panel keeps its row.
    st()->values[0].name[0] = 0;
    ASSERT_TRUE(edit_and_wait(500));
    EXPECT_EQ(rows("cell_contents", "value_name = 'size'"), 0);
    EXPECT_EQ(arrlen(st()->values), 3);
    EXPECT_STREQ(st()->values[0].stored_name, "size");
    EXPECT_EQ(rows("cell_contents", "1"), 1);
}

TEST_F(CellPanelFlush, ARefusedBatchIsKeptAndSentAgainWithTheNextEdit)
{
    // Another user's object holds the id: the store refuses the upsert.
    sqlite_exec("INSERT INTO cell_objects (id, user_id, row_hash, col_hash, label) VALUES ('" + std::string(kObjA) +
                "', 'bbbbbbbb-0000-4000-8000-000000000009', 1, 2, 'Theirs');");
    add_object("Box", kObjA);
    add_value(kObjA, "size", "3");
    ASSERT_TRUE(edit_and_wait(500));
    EXPECT_EQ(g_status, std::vector<std::string>{"cell changes not saved"});
    EXPECT_EQ(rows("cell_contents", "1"), 0);
    EXPECT_EQ(obj("Box")->unsaved, 1);
    EXPECT_EQ(st()->values[0].is_new, 1);
    EXPECT_STREQ(obj("Box")->stored_label, "");

    sqlite_exec("DELETE FROM cell_objects;");
    ASSERT_TRUE(edit_and_wait(500));
    EXPECT_EQ(rows("cell_objects", objects_where("label = 'Box'")), 1);
    EXPECT_EQ(rows("cell_contents", "value_name = 'size'"), 1);
    EXPECT_EQ(obj("Box")->unsaved, 0);
}

TEST_F(CellPanelFlush, AWaitingEditRunsBeforeTheListsGoUnlessItsMapWasClosed)
{
    add_object("Box", kObjA);
    add_value(kObjA, "size", "3");
    cp_stamp_edit();
    st()->objects_state = CP_LOADED;
    cp_flush_waiting_edit();  // hiding the panel at once
    EXPECT_EQ(rows("cell_contents", "value_name = 'size'"), 1);

    cp_copy(st()->values[0].text, CP_TEXT_CAP, "9");
    cp_stamp_edit();
    std::string other = add_map(ws);
    uuid_set(ctx->current_map_id, other.c_str());
    cp_flush_waiting_edit();
    EXPECT_EQ(rows("cell_contents", "value_text = '9'"), 0);
    EXPECT_EQ(g_status, std::vector<std::string>{"cell changes not saved: the map was closed"});
    EXPECT_EQ(st()->last_edit_ns, 0u);
}

TEST_F(CellPanelFlush, OpeningAnotherMapOrLeavingTheMapStoresAWaitingEditFirst)
{
    context_panel_init();
    add_object("Box", kObjA);
    add_value(kObjA, "size", "3");
    st()->objects_state = CP_LOADED;
    cp_stamp_edit();
    ui_reset_map_view_state();  // the first step of opening another map
    EXPECT_EQ(rows("cell_contents", "value_name = 'size'"), 1);

    cp_copy(st()->values[0].text, CP_TEXT_CAP, "9");
    cp_stamp_edit();
    leave_map_to_workspace(ctx);
    EXPECT_EQ(rows("cell_contents", "value_text = '9'"), 1);
    EXPECT_TRUE(g_status.empty()) << g_status[0];
    context_panel_shutdown();
}

TEST_F(CellPanelFlush, AParticipantAppliesToItsMirrorsAndSendsObjectsTemplatesAndValues)
{
    add_template("Inspection", "inspector");
    g_net_fakes.role = NET_ROLE_CLIENT;
    ctx->viewing_host_workspace = 1;
    // The participant's template list comes from its mirror.
    MapObjectPresetMirror p{};
    snprintf(p.map_id, sizeof p.map_id, "%s", map_id.c_str());
    snprintf(p.object_label, sizeof p.object_label, "Inspection");
    snprintf(p.value_name, sizeof p.value_name, "inspector");
    arrput(ctx->client_object_presets, p);
    load();
    CellPanelValue* v = val(st()->objects[0].id, "inspector");
    cp_copy(v->text, CP_TEXT_CAP, "R. Hale");
    ASSERT_TRUE(edit_and_wait(500));
    EXPECT_EQ(net_fakes_count(KIND_CELL_OBJECT, 0), 1);
    EXPECT_EQ(net_fakes_count(KIND_CELL_VALUE, 0), 1);
    ASSERT_EQ(arrlen(ctx->client_cell_objects), 1);
    EXPECT_STREQ(ctx->client_cell_objects[0].label, "Inspection");
    // Nothing written locally: the host stores it.
    EXPECT_EQ(rows("cell_objects", "1"), 0);

    st()->objects[0].deleted = 1;
    ASSERT_TRUE(edit_and_wait(500));
    EXPECT_EQ(net_fakes_count(KIND_CELL_OBJECT, 1), 1);
    EXPECT_EQ(net_fakes_count(KIND_OBJECT_PRESET, 1), 1);
    EXPECT_EQ(arrlen(ctx->client_cell_objects), 0);
    EXPECT_EQ(arrlen(ctx->client_object_presets), 0);
    arrfree(ctx->client_object_presets);
}

TEST_F(CellPanelObjectsTab, AnObjectWithAnAttributeIsStoredAfterTheDelay)
{
    show();
    ps.click("+ Add object");
    click_hint_and_type("Object name", "Inspection");
    ps.click("+ Add attribute");
    click_hint_and_type("Name", "inspector");
    click_hint_and_type("Value", "R. Hale");
    wait_ms(300);
    EXPECT_EQ(rows("cell_objects", "1"), 0);
    wait_ms(300);
    EXPECT_EQ(rows("cell_objects", objects_where("label = 'Inspection'")), 1);
    EXPECT_EQ(rows("cell_contents", objects_where("value_name = 'inspector' AND value_text = 'R. Hale'")), 1);

    // Template: one row per named attribute; the label is then listed for the map.
    ps.click("Template");
    EXPECT_EQ(rows("map_object_presets", "object_label = 'Inspection' AND value_name = 'inspector'"), 1);
    EXPECT_EQ(st()->template_count, 1);
}

// The Template press marks its object the template's owner; stored with the next flush, the
// mark lets the owner take the template back after the cell is loaded again.
// A refused store shows on the panel in red until a store succeeds.
TEST_F(CellPanelObjectsTab, ARefusedStoreIsShownOnThePanelUntilAStoreSucceeds)
{
    sqlite_exec("INSERT INTO cell_objects (id, user_id, row_hash, col_hash, label) VALUES ('" + std::string(kObjA) +
                "', 'bbbbbbbb-0000-4000-8000-000000000009', 1, 2, 'Theirs');");
    show();
    add_object("Box", kObjA);
    add_value(kObjA, "size", "3");
    cp_stamp_edit();
    wait_ms(600);
    ps.h.frame();
    const UiCmd* warning = ps.last_text("cell changes not saved");
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->as.text.color, 0xFF3232C8u);

    sqlite_exec("DELETE FROM cell_objects;");
    cp_stamp_edit();
    wait_ms(600);
    ps.h.frame();
    EXPECT_EQ(rows("cell_objects", objects_where("label = 'Box'")), 1);
    EXPECT_FALSE(ps.shows("cell changes not saved"));
    EXPECT_TRUE(ps.shows("Showing objects in the lit states."));
}

TEST_F(CellPanelObjectsTab, TheTemplateOwnerIsStoredAndTakesItsTemplateBackAfterAReload)
{
    show();
    ps.click("+ Add object");
    click_hint_and_type("Object name", "Inspection");
    ps.click("+ Add attribute");
    click_hint_and_type("Name", "inspector");
    wait_ms(600);
    ps.click("Template");
    wait_ms(600);
    EXPECT_EQ(rows("cell_objects", objects_where("label = 'Inspection' AND is_template_owner = 1")), 1);

    show();
    for (ptrdiff_t i = 0; i < arrlen(st()->objects); i++)
        if (!st()->objects[i].placeholder) st()->objects[i].user_kept = 1;
    ps.h.frame();
    ps.click("Template");
    EXPECT_EQ(rows("map_object_presets", "object_label = 'Inspection'"), 0);
}

// An object listed only because a template bears its name stays listed while it is renamed:
// the keys after the first go on into its name.
TEST_F(CellPanelObjectsTab, AnObjectListedByItsTemplateStaysWhileItIsRenamed)
{
    add_template("Box", "a");
    show_lit_and_dark("bbbbbbbb-0000-4000-8000-00000000000b", kObjA, "Box");
    ps.click("Box");
    ps.type("X");
    ps.h.frame();
    ps.type("Y");
    ps.h.frame();
    wait_ms(600);
    EXPECT_EQ(rows("cell_objects", "id = '" + std::string(kObjA) + "' AND length(label) = 5"), 1);
    for (int32_t i = 0; i < (int32_t)arrlen(st()->objects); i++)
        if (strcmp(st()->objects[i].id, kObjA) == 0) EXPECT_TRUE(cp_object_passes_filters(i));
}

TEST_F(CellPanelObjectsTab, TheUsersNewObjectStaysListedWhenTheCellReloads)
{
    show_lit_and_dark("bbbbbbbb-0000-4000-8000-00000000000b", "bbbbbbbb-0000-4000-8000-00000000000d", "Dark");
    ps.click("+ Add object");
    click_hint_and_type("Object name", "Inspection");
    ps.click("+ Add attribute");
    click_hint_and_type("Name", "inspector");
    click_hint_and_type("Value", "R. Hale");
    wait_ms(600);
    ASSERT_EQ(rows("cell_objects", objects_where("label = 'Inspection'")), 1);
    auto listed = [&] {
        std::vector<std::string> out;
        for (int32_t i = 0; i < (int32_t)arrlen(st()->objects); i++)
            if (cp_object_passes_filters(i)) out.push_back(st()->objects[i].label);
        return out;
    };
    ASSERT_EQ(listed(), (std::vector<std::string>{"Lit", "Inspection"}));

    // A file attached to it, or a peer's change to the cell: the tab is loaded again from the store.
    ctx->cell_panel_refill_armed = 1;
    ui_cell_panel_reload_tick();
    EXPECT_EQ(ctx->cell_panel_refill_armed, 0);
    EXPECT_EQ(listed(), (std::vector<std::string>{"Lit", "Inspection"}));

    // Showing the cell afresh keeps nothing: only the lit state decides again.
    show();
    ASSERT_NE(obj("Inspection"), nullptr);
    EXPECT_EQ(obj("Inspection")->user_kept, 0);
}

TEST_F(CellPanelObjectsTab, TemplateWithoutNamedAttributesAndATemplateOfAnotherObject)
{
    sqlite_exec("INSERT INTO cell_objects (id, user_id, row_hash, col_hash, label) VALUES ('" + std::string(kObjA) +
                "', '" + user_ + "', 11, 22, 'Box');");
    show();
    ASSERT_NE(obj("Box"), nullptr);
    obj("Box")->expanded = obj("Box")->user_kept = 1;  // listed though it holds no values
    ps.h.frame();
    ps.click("Template");
    EXPECT_EQ(rows("map_object_presets", "object_label = 'Box' AND value_name = ''"), 1);
    EXPECT_EQ(obj("Box")->is_template_owner, 1);

    // A second object of the same name finds the template taken.
    ui_cell_panel_object_append("bbbbbbbb-0000-4000-8000-000000000002", "Box", 1, 0, 0);
    arrlast(st()->objects).user_kept = 1;
    ps.h.frame();
    ps.h.frame();
    const UiCmd* second = ps.last_text("Template");
    ASSERT_NE(second, nullptr);
    ps.h.click(second->as.text.x + 4.0f, second->as.text.y - 4.0f);
    EXPECT_EQ(g_status.back(), "a template named \"Box\" already exists");
    EXPECT_EQ(rows("map_object_presets", "object_label = 'Box'"), 1);
}

TEST_F(CellPanelObjectsTab, TwoClicksWithinTheWindowDeleteAndASlowSecondClickArmsAgain)
{
    sqlite_exec("INSERT INTO cell_objects (id, user_id, row_hash, col_hash, label) VALUES ('" + std::string(kObjA) +
                "', '" + user_ + "', 11, 22, 'Box');");
    sqlite_exec("INSERT INTO cell_contents (id, user_id, row_hash, col_hash, object_id, value_name, value_text) VALUES "
                "('cccccccc-0000-4000-8000-000000000003', '" + user_ + "', 11, 22, '" + kObjA + "', 'size', '3');");
    show();
    obj("Box")->expanded = 1;
    ps.h.frame();
    std::vector<UiRect> icons = delete_icons();
    ASSERT_EQ(icons.size(), 2u);  // the object's, then the attribute's
    UiRect attr = icons[1];
    click_rect(attr);
    ps.at(ps.h.backend.now + 0.8);
    click_rect(attr);  // too late: armed again, nothing deleted
    EXPECT_EQ(st()->values[0].deleted, 0);
    EXPECT_EQ(st()->armed_value_delete, 0);
    ps.at(ps.h.backend.now + 0.5);
    click_rect(attr);
    EXPECT_EQ(st()->values[0].deleted, 1);
    wait_ms(600);
    EXPECT_EQ(rows("cell_contents", "1"), 0);
    EXPECT_EQ(rows("cell_objects", "1"), 1);
}

// The confirming press belongs to the armed attribute: a press on another attribute's delete
// within the window deletes nothing and arms that one instead.
TEST_F(CellPanelObjectsTab, ADeleteArmedOnOneAttributeIsNotConfirmedByAnothers)
{
    sqlite_exec("INSERT INTO cell_objects (id, user_id, row_hash, col_hash, label) VALUES ('" + std::string(kObjA) +
                "', '" + user_ + "', 11, 22, 'Box');");
    sqlite_exec("INSERT INTO cell_contents (id, user_id, row_hash, col_hash, object_id, value_name, value_text) VALUES "
                "('cccccccc-0000-4000-8000-000000000003', '" + user_ + "', 11, 22, '" + kObjA + "', 'size', '3'), "
                "('cccccccc-0000-4000-8000-000000000004', '" + user_ + "', 11, 22, '" + kObjA + "', 'weight', '9');");
    show();
    obj("Box")->expanded = 1;
    ps.h.frame();
    std::vector<UiRect> icons = delete_icons();
    ASSERT_EQ(icons.size(), 3u);  // the object's, then one per attribute
    click_rect(icons[1]);
    const int32_t first_armed = st()->armed_value_delete;
    ASSERT_GE(first_armed, 0);
    ps.at(ps.h.backend.now + 0.2);
    click_rect(icons[2]);
    EXPECT_EQ(st()->values[0].deleted + st()->values[1].deleted, 0) << "another attribute's press confirms nothing";
    EXPECT_NE(st()->armed_value_delete, first_armed) << "it arms its own delete";
    EXPECT_GE(st()->armed_value_delete, 0);
    ps.at(ps.h.backend.now + 0.2);
    click_rect(icons[1]);
    EXPECT_EQ(st()->values[0].deleted + st()->values[1].deleted, 0) << "the first one's arming was taken over";
    wait_ms(600);
    EXPECT_EQ(rows("cell_contents", "1"), 2);
}

TEST_F(CellPanelObjectsTab, CapsDisableTheAddButtons)
{
    show();
    ui_cell_panel_object_append(kObjA, "Box", 0, 0, 0);
    obj("Box")->expanded = 1;
    for (int i = 0; i < CP_VALUES_MAX; i++)
        ui_cell_panel_value_append(0, ("v" + std::to_string(i)).c_str(), "n", "", "", "", i ? "x" : kObjA, "");
    for (int i = 1; i < CP_OBJECTS_MAX; i++) ui_cell_panel_object_append(("o" + std::to_string(i)).c_str(), "", i, 0, 0);
    ps.h.frame();
    ps.h.frame();
    EXPECT_TRUE(ps.shows("Objects full"));
    EXPECT_FALSE(ps.enabled("Objects full"));
    EXPECT_TRUE(ps.shows("Attributes full"));
    EXPECT_FALSE(ps.shows("+ Add object"));
}

TEST_F(CellPanelObjectsTab, ADataTabVisitPostponesTheFlush)
{
    show();
    ps.click("+ Add object");
    click_hint_and_type("Object name", "Crate");
    st()->tab = CP_TAB_DATA;
    st()->tab_loaded[CP_TAB_DATA] = 1;
    st()->data_state = CP_LOADED;
    wait_ms(1000);
    EXPECT_EQ(rows("cell_objects", "1"), 0);
    st()->tab = CP_TAB_OBJECTS;
    ps.h.frame();
    EXPECT_EQ(rows("cell_objects", objects_where("label = 'Crate'")), 1);
}

TEST_F(CellPanelObjectsTab, KindCyclingSplitsADateAndAFocusedPanelShowsOnlyItsObject)
{
    show();
    ui_cell_panel_object_append(kObjA, "Box", 0, 0, 0);
    obj("Box")->expanded = obj("Box")->user_kept = 1;
    ui_cell_panel_value_append(0, "cccccccc-0000-4000-8000-000000000003", "due", "2024-05-17", "", "", kObjA, "");
    ui_cell_panel_object_append("bbbbbbbb-0000-4000-8000-000000000002", "Crate", 1, 0, 0);
    arrlast(st()->objects).user_kept = 1;
    ps.h.frame();
    ps.click("Text");
    ps.click("Number");
    const CellPanelValue* v = &st()->values[0];
    EXPECT_EQ(v->kind, CP_VALUE_DATE);
    EXPECT_STREQ(v->year.text, "2024");
    EXPECT_STREQ(v->month.text, "05");
    EXPECT_STREQ(v->day.text, "17");
    ps.click("Date");
    ps.click("File");
    EXPECT_EQ(st()->values[0].kind, CP_VALUE_TEXT);
    EXPECT_STREQ(st()->values[0].text, "2024-05-17");
    EXPECT_NE(st()->last_edit_ns, 0u);

    ui_cell_panel_set_focus_object("bbbbbbbb-0000-4000-8000-000000000002");
    ps.h.frame();
    ps.h.frame();
    EXPECT_FALSE(ps.shows("+ Add object"));
    EXPECT_TRUE(ps.shows("+ Add attribute")) << "the focused object is expanded";
    EXPECT_FALSE(ps.shows("Text")) << "the other object's rows are not drawn";
}

// Digits that arrive together in one frame (a quick typist on a slow frame) fill the day, the
// month and the year in turn, in the order typed: the stored date is the one the parts show.
TEST_F(CellPanelObjectsTab, ADateTypedWithinOneFrameFillsEachPartInTurn)
{
    show();
    ui_cell_panel_object_append(kObjA, "Box", 0, 0, 0);
    obj("Box")->expanded = obj("Box")->user_kept = 1;
    ui_cell_panel_value_append(0, "cccccccc-0000-4000-8000-000000000003", "due", "", "", "", kObjA, "");
    st()->values[0].kind = st()->values[0].stored_kind = CP_VALUE_DATE;
    ps.h.frame();
    click_hint_and_type("DD", "15");  // the day full: the month takes the keys
    ps.type("032");                     // the month full in the frame, a digit on into the year
    ps.type("027");                     // and the year goes on after it
    EXPECT_STREQ(st()->values[0].day.text, "15");
    EXPECT_STREQ(st()->values[0].month.text, "03");
    EXPECT_STREQ(st()->values[0].year.text, "2027");
    wait_ms(600);
    EXPECT_EQ(rows("cell_contents", objects_where("value_name = 'due' AND value_text = '2027-03-15'")), 1);
}

// An idle window draws nothing after a click: the frame of the press that opens or closes a
// section draws the chevron for the section's new state.
TEST_F(CellPanelObjectsTab, TheChevronFollowsTheSectionInTheFrameOfTheClick)
{
    show();
    ui_cell_panel_object_append(kObjA, "Box", 0, 0, 0);
    obj("Box")->user_kept = 1;
    ps.h.frame();
    auto chevron = [&]() -> std::pair<std::string, UiRect> {
        for (const UiCmd& c : ps.h.backend.cmds) {
            if (c.kind != UI_CMD_ICON || c.as.icon.handle == 0 || c.as.icon.handle > g_icon_labels.size()) continue;
            const std::string& label = g_icon_labels[c.as.icon.handle - 1];
            if (label.rfind("cp-chevron", 0) == 0) return {label, c.as.icon.rect};
        }
        return {"", UiRect{}};
    };
    for (const char* expect : {"cp-chevron", "cp-chevron-right"}) {
        UiRect r = chevron().second;
        ASSERT_GT(r.w, 0.0f);
        ps.h.mouse(r.x + r.w * 0.5f, r.y + r.h * 0.5f);
        ps.h.frame();
        ps.h.press(r.x + r.w * 0.5f, r.y + r.h * 0.5f);
        ps.h.frame();
        EXPECT_EQ(chevron().first, expect);
        EXPECT_EQ(ps.shows("+ Add attribute"), std::string(expect) == "cp-chevron");
        ps.h.release();
        ps.h.frame();
    }
}

// A section opened in one frame can make the list taller than the panel: the frame laid the rows
// out at the full width, under the scroll bar it then shows, and an idle window draws no frame
// to fix it unless one is asked for.
// An idle window draws no frame by itself: a waiting edit asks for the one at its half second.
TEST_F(CellPanelObjectsTab, AWaitingEditAsksForTheFrameThatStoresIt)
{
    show();
    ps.click("+ Add object");
    ps.click("Object name");
    const G3Hooks saved = g3_hooks();
    std::vector<double>& requests = panel_capture_frame_requests();
    ps.type("Inspection");
    ASSERT_FALSE(requests.empty());
    EXPECT_NEAR(requests.back(), 0.5, 0.01);
    wait_ms(300);
    EXPECT_NEAR(requests.back(), 0.2, 0.01);
    wait_ms(200);
    g3_set_hooks(&saved);
    EXPECT_EQ(rows("cell_objects", objects_where("label = 'Inspection'")), 1);
}

TEST_F(CellPanelObjectsTab, AListThatStartsOrStopsOverflowingAsksForAnotherFrame)
{
    show();
    ui_cell_panel_object_append(kObjA, "Box", 0, 0, 0);
    obj("Box")->user_kept = 1;
    for (int i = 0; i < 24; i++) add_value(kObjA, ("v" + std::to_string(i)).c_str(), "x");
    ps.h.frame();
    const G3Hooks saved = g3_hooks();
    G3Hooks h = saved;
    static std::vector<double> requests;
    requests.clear();
    h.request_frame_in = [](double s) { requests.push_back(s); };
    g3_set_hooks(&h);
    obj("Box")->expanded = 1;
    ps.h.frame();
    const size_t after_open = requests.size();
    ps.h.frame();
    const size_t settled = requests.size() - after_open;
    obj("Box")->expanded = 0;
    ps.h.frame();
    const size_t after_close = requests.size() - after_open - settled;
    g3_set_hooks(&saved);
    EXPECT_GE(after_open, 1u);
    EXPECT_EQ(settled, 0u);
    EXPECT_GE(after_close, 1u);
}
