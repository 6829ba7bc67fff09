// An open map on a real database for the axis edits: rows "L00".."L<n-1>" (keys k00..) and
// columns "C0".."C9" uploaded through the real ingest, the map made current with its first
// labels installed by the real label windows, and the real outline, label buffers, heading
// edits, selection and Edit Label panel hooks registered. The status line is recorded.
#pragma once
#include "axes/headings.h"
#include "axes/labels.h"
#include "axes/labels_testing.h"
#include "axes/ui_edit_label_panel.h"
#include "collab/net.h"
#include "maps/label_pending.h"
#include "maps/maps_open.h"
#include "mapview/ui_map.h"
#include "queries/db_query_labels.h"
#include "support/map_context_fixture.h"
#include "support/ui_gl_runtime.h"

#include <stdio.h>

#include <string>
#include <vector>

inline std::vector<std::string> g_open_map_status;
inline int64_t g_open_map_view_rows = -1;

class OpenMapTest : public MapContextTest {
protected:
    // Labels are measured with the real text module at UI scale 1.
    static void SetUpTestSuite() { ui_gl_up(720, 560); }
    void SetUp() override { open_with_rows(20); }
    void open_with_rows(int n)
    {
        MapContextTest::SetUp();
        labels_testing_reset();
        outlines_clear();
        clear_shifts_both_axes();
        clear_label_selection();
        db_queries_register_worker_jobs();
        headings_register_hooks();
        labels_register_hooks();
        headings_edit_register_hooks();
        label_selection_register_hooks();
        labels_testing_set_clock(1000.0);
        map_label_pending_clear();
        g_open_map_status.clear();
        g_net_hooks.status_set = [](const char* text) { g_open_map_status.push_back(text); };
        g_ui_map_hooks.outline_gaps_set_sizes = [](int64_t r, int64_t) { g_open_map_view_rows = r; };
        std::string rows = "key,label\n", cols = "key,col\n";
        char line[64];
        for (int i = 0; i < n; i++) {
            snprintf(line, sizeof line, "k%02d,L%02d\n", i, i);
            rows += line;
        }
        for (int i = 0; i < 10; i++) {
            snprintf(line, sizeof line, "k%02d,C%d\n", i, i);
            cols += line;
        }
        rows_file = add_csv("rows.csv", rows);
        cols_file = add_csv("cols.csv", cols);
        Map* m = new_keyed_map(rows_file, "label", cols_file, "col");
        ASSERT_NE(m, nullptr);
        id = m->id;
    }
    void open() { ASSERT_TRUE(set_current_map(ctx, ws.c_str(), id.c_str())); }
    void TearDown() override
    {
        clear_label_selection();
        set_selection_mode(SELECTION_MODE_NONE);
        map_label_pending_clear();
        labels_testing_reset();
        outlines_clear();
        clear_shifts_both_axes();
        g_labels_hooks = {};
        g_headings_hooks = {};
        g_outline_labels_hooks = {};
        g_label_selection_hooks = {};
        g_ui_map_hooks = {};
        MapContextTest::TearDown();
    }
    // The slots [0, total) of an axis: label texts, "#name" for a heading, "-" for a hole.
    static std::vector<std::string> outline_texts(int axis)
    {
        std::vector<std::string> out;
        for (int64_t s = 0; s < axis_outline(axis)->total_items; s++) {
            int64_t n = 0;
            const Heading* hs = outline_headings(axis, &n);
            std::string item = "-";
            for (int64_t i = 0; i < n; i++)
                if (hs[i].idx == s) item = "#" + std::string(hs[i].label.buffer);
            if (item == "-")
                if (const Label* l = get_label_with_index(axis, s)) item = l->text.buffer;
            out.push_back(item);
        }
        return out;
    }
    static uint64_t hash_at(int axis, int64_t slot)
    {
        const Label* l = get_label_with_index(axis, slot);
        return l ? l->hash : 0;
    }
    static int64_t slot_of(int axis, uint64_t hash)
    {
        const Label* l = get_label_with_hash(axis, hash);
        return l ? l->index : -1;
    }
    Map* current() { return map(id); }

    std::string rows_file, cols_file, id;
};
