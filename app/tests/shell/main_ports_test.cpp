// ctest-labels: tiers shell wiring
// Every port slot is filled once the program has started: a tier below calls up through these
// tables, and an empty slot silently does nothing. The slot names are read from the port
// headers themselves, so a slot added without a provider fails here.
#include "model/ports_axes.h"
#include "model/ports_collab.h"
#include "model/ports_editors.h"
#include "model/ports_maps.h"
#include "model/ports_mapview.h"
#include "model/ports_panels.h"
#include "model/ports_states.h"
#include "support/program_script.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctype.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Checks that the running program has filled its tables of function pointers by pairing two views
// of each table: the slot names parsed out of the header text, and the bytes of the live global.
// The parser gives names in declaration order, so the name at index i belongs to the pointer at
// index i. One test compares the two views without starting the program; the other runs it, lets
// the frame callback collect empty slots in the shared script state, and judges them once the run
// has ended. Pairing by index holds only while a table contains nothing but slots.
struct PortTable {
    const char* name;
    const void* table;
    size_t size;
};
// The type name becomes the string that is matched against the headers, so an entry must use the
// struct's exact spelling.
#define PORT(T, g) {#T, &g, sizeof g}
const PortTable k_tables[] = {
    PORT(CellsHooks, g_cells_hooks),
    PORT(CellTextHooks, g_cell_text_hooks),
    PORT(HeadingsHooks, g_headings_hooks),
    PORT(OutlineLabelsHooks, g_outline_labels_hooks),
    PORT(LabelsHooks, g_labels_hooks),
    PORT(FirstLabelsHooks, g_first_labels_hooks),
    PORT(LabelSelectionHooks, g_label_selection_hooks),
    PORT(LabelDataQueryHooks, g_label_data_query_hooks),
    PORT(NetHooks, g_net_hooks),
    PORT(NetFileHooks, g_net_file_hooks),
    PORT(NetQueryResetHooks, g_net_query_reset_hooks),
    PORT(WireMapHooks, g_wire_map_hooks),
    PORT(AssetsHooks, g_assets_hooks),
    PORT(CellPanelObjectsHooks, g_cell_panel_objects_hooks),
    PORT(CellPanelHooks, g_cell_panel_hooks),
    PORT(CellStatePanelHooks, g_cell_state_panel_hooks),
    PORT(ColorTargetHooks, g_color_target_hooks),
    PORT(ContextPanelHooks, g_context_panel_hooks),
    PORT(ContextPanelNetHooks, g_context_panel_net_hooks),
    PORT(EditCellframePanelHooks, g_edit_cellframe_panel_hooks),
    PORT(EditNotePanelHooks, g_edit_note_panel_hooks),
    PORT(SortPanelHooks, g_sort_panel_hooks),
    PORT(StatesPanelHooks, g_states_panel_hooks),
    PORT(UiWorkspaceHooks, g_ui_workspace_hooks),
    PORT(MapSaveHooks, g_map_save_hooks),
    PORT(NotesHooks, g_notes_hooks),
    PORT(NoteSyncHooks, g_note_sync_hooks),
    PORT(CanvasHooks, g_canvas_hooks),
    PORT(CanvasActionHooks, g_canvas_action_hooks),
    PORT(UiMapHooks, g_ui_map_hooks),
    PORT(UiMapDecoupledHooks, g_ui_map_decoupled_hooks),
    PORT(MapInputHooks, g_map_input_hooks),
    PORT(NodeGraphHooks, g_node_graph_hooks),
    PORT(NgNoteOverlayHooks, g_ng_note_hooks),
    PORT(DataFileSendHooks, g_data_file_send_hooks),
    PORT(CompLegendPanelHooks, g_comp_legend_panel_hooks),
    PORT(ContextControllerHooks, g_context_controller_hooks),
    PORT(CopyMapPanelHooks, g_copy_map_panel_hooks),
    PORT(CustomiseMapPanelHooks, g_customise_map_panel_hooks),
    PORT(DisplayPanelHooks, g_display_panel_hooks),
    PORT(FilterPanelHooks, g_filter_panel_hooks),
    PORT(LegendPanelHooks, g_legend_panel_hooks),
    PORT(WorkspacePanelHooks, g_workspace_panel_hooks),
    PORT(LegendHooks, g_legend_hooks),
    PORT(SortFilterHooks, g_sort_filter_hooks),
    PORT(StateEditorHooks, g_state_editor_hooks),
    PORT(StatesHooks, g_states_hooks),
    PORT(ViewHooks, g_view_hooks),
};
#undef PORT

// Slots the program leaves empty after start-up, on purpose: each names why.
const std::set<std::string> k_may_stay_empty = {
};

// Each hook table of the port headers with its slot names in declaration order.
std::vector<std::pair<std::string, std::vector<std::string>>> declared_tables()
{
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(std::string(BRINDLECOT_SOURCE_DIR) + "/app/src/model"))
        if (e.path().filename().string().rfind("ports_", 0) == 0) files.push_back(e.path().string());
    // Directory iteration has no set order; sorting keeps the tables, and so any failure messages,
    // in the same order on each run.
    std::sort(files.begin(), files.end());
    EXPECT_FALSE(files.empty());
    for (const std::string& f : files) {
        std::ifstream in(f);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string text = ss.str();
        EXPECT_FALSE(text.empty()) << f;
        // Only a struct that starts in the first column is found, so nested or indented ones are
        // passed over. The 8 used below is the length of the search string, newline included.
        for (size_t at = text.find("\nstruct "); at != std::string::npos; at = text.find("\nstruct ", at + 1)) {
            size_t name_end = at + 8;
            while (name_end < text.size() && (isalnum((unsigned char)text[name_end]) || text[name_end] == '_')) name_end++;
            size_t body_end = text.find("\n};", at);
            // Skips forward declarations and any struct whose opening brace does not end the same
            // line, since the body is taken to run from there to a closing brace in the first
            // column.
            if (text.compare(name_end, 3, " {\n") != 0 || body_end == std::string::npos) continue;
            std::string name = text.substr(at + 8, name_end - at - 8);
            if (name.size() < 5 || name.compare(name.size() - 5, 5, "Hooks") != 0) continue;
            // The slots are the "(*name)" at the outer level of the body, comments left out (a
            // slot may take function pointers of its own).
            std::vector<std::string> slots;
            // For "void (*each)(void (*cb)(int));" the first parenthesis is met at depth 0 and
            // gives "each"; the parameter list then raises the depth to 1, so "(*cb)" is not taken
            // for a slot.
            int depth = 0;
            for (size_t p = name_end; p < body_end; p++) {
                if (text.compare(p, 2, "//") == 0) {
                    // Jumps past the comment so that its parentheses cannot upset the depth. The
                    // newline before the closing brace ends the search at the latest, so p stays
                    // within the body.
                    p = text.find('\n', p);
                    continue;
                }
                if (text[p] == '(' && depth == 0 && text[p + 1] == '*')
                    slots.push_back(text.substr(p + 2, text.find(')', p) - p - 2));
                if (text[p] == '(') depth++;
                if (text[p] == ')') depth--;
            }
            out.push_back({name, slots});
        }
    }
    return out;
}

// Shared by the frame callback, which takes no arguments, and the test that reads the findings
// afterwards.
struct Script : ProgramScript {
    std::vector<std::string> empty;  // "Table.slot" of every empty slot seen after start-up
    bool checked = false;
} s;

void test_frame(void)
{
    if (!script_frame_begin(&s, 600)) return;
    // Earlier frames return here, so the slots are read only after start-up has brought the
    // workspace up.
    if (!script_workspace_up(&s)) return;
    auto declared = declared_tables();
    for (const auto& [name, slots] : declared) {
        for (const PortTable& t : k_tables) {
            // A table whose size does not match its slot count is skipped, because index i might
            // then name the wrong bytes or lie beyond its end. The header comparison test reports
            // that mismatch.
            if (name != t.name || t.size != slots.size() * sizeof(void*)) continue;
            const char* bytes = (const char*)t.table;
            for (size_t i = 0; i < slots.size(); i++) {
                void* p;
                // Each slot has its own function type, so the pointer is copied out as raw bytes
                // rather than read through a typed member.
                memcpy(&p, bytes + i * sizeof p, sizeof p);
                if (!p) s.empty.push_back(name + "." + slots[i]);
            }
        }
    }
    // Tells "looked and found nothing empty" from "never looked", which would leave the same empty
    // list.
    s.checked = true;
    sapp_request_quit();
}

}  // namespace

class MainPorts : public ProgramScriptTest {};

// The tables the test knows are the tables the headers declare, each made of slots alone.
TEST(MainPortTables, EveryDeclaredTableIsKnownAndHoldsOnlySlots)
{
    auto declared = declared_tables();
    // The loop below finds declared tables that the list lacks; the equal count also exposes a
    // listed table that the parser did not find.
    EXPECT_EQ(declared.size(), sizeof k_tables / sizeof k_tables[0]);
    for (const auto& [name, slots] : declared) {
        const PortTable* known = nullptr;
        for (const PortTable& t : k_tables)
            if (name == t.name) known = &t;
        // Must stop the test here, as the next check dereferences the pointer.
        ASSERT_NE(known, nullptr) << name << " is missing from the test's list";
        // With 8-byte pointers, three slots make 24 bytes; an added int would bring the struct to
        // 32 with padding and fail here.
        EXPECT_EQ(known->size, slots.size() * sizeof(void*)) << name << ": a member that is not a slot, or a slot unread";
    }
}

TEST_F(MainPorts, EverySlotIsFilledAfterStartUp)
{
    script_seed_demo(tmp, &s);
    ASSERT_EQ(script_run(&s, test_frame), "");
    ASSERT_TRUE(s.checked);
    // Excused slots are matched as "Table.slot", the form in which the frame callback records
    // them.
    for (const std::string& slot : s.empty) EXPECT_TRUE(k_may_stay_empty.count(slot)) << slot << " is empty after start-up";
}
