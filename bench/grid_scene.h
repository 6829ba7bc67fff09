// Shared by the map view benchmarks: the view over a rows x cols grid with every texture cell
// drawn, and the 300 strings of the 100 x 60 grid frame (60 row labels, 100 column labels, 140
// cell texts) issued the way the UI backend issues them.
#pragma once
#include "mapview/ui_map.h"
#include "shell/g3.h"
#include "toolkit/gfx.h"
#include "toolkit/gfx_text.h"

#include <stdio.h>

#include <string>
#include <vector>

namespace {

// The view over a rows x cols grid at scale s, every texture cell cleared (drawn).
void view(int64_t rows, int64_t cols, float s, float window)
{
    ui_map_testing_reset();
    ui_map_testing_set_clock([] { return 1.0; });
    ui_map_testing_set_window_size(window, window);
    g3_context()->map_ready = 1;
    MapView* v = ui_map_view();
    v->scale = v->target_scale = s;
    v->offset_x = v->target_offset_x = (float)(cols - 1) * 35.0f / 2.0f;
    v->offset_y = v->target_offset_y = (float)(rows - 1) * 35.0f / 2.0f;
    ui_map_update_view();
    outline_gaps_set_sizes(rows, cols);
    ui_map_set_viewport_origin(0, 0);
    ui_map_clear_viewport_window(UI_MAP_TEXTURE_SIZE, UI_MAP_TEXTURE_SIZE);
}

// Small on-screen text, as labels and cell texts are at a zoom that shows the whole grid.
const float LABEL_PX = 9.0f, CELL_TEXT_PX = 7.0f;

// The strings of the grid frame: 60 row labels, 100 column labels and 140 cell texts.
struct GridStrings {
    std::vector<std::string> rows, cols, cells;
};

const GridStrings& grid_strings(void)
{
    static GridStrings g;
    if (!g.rows.empty()) return g;
    char b[32];
    for (int r = 0; r < 60; r++) {
        snprintf(b, sizeof b, "Team %02d", r + 1);
        g.rows.push_back(b);
    }
    for (int c = 0; c < 100; c++) {
        snprintf(b, sizeof b, "Project %03d", c + 1);
        g.cols.push_back(b);
    }
    for (int i = 0; i < 140; i++) {
        snprintf(b, sizeof b, "%d.%dk", 1 + i % 97, i % 10);
        g.cells.push_back(b);
    }
    return g;
}

// The strings go through the calls the UI backend makes for them: one text command per label
// (row labels across, column labels turned upward) and one batch for the cells' texts, each
// at its slot's place on screen.
void draw_grid_strings(void)
{
    const GridStrings& g = grid_strings();
    const MapView* v = ui_map_view();
    for (int r = 0; r < (int)g.rows.size(); r++) {
        float sx, sy;
        ui_map_world_to_screen(0.0f, (float)r * v->pitch_y, &sx, &sy);
        gfx_draw_text(g.rows[(size_t)r].data(), (int)g.rows[(size_t)r].size(), 2.0f, sy, LABEL_PX, 0, 0xFF202020u, false,
                      false, false, 0.0f, false);
    }
    for (int c = 0; c < (int)g.cols.size(); c++) {
        float sx, sy;
        ui_map_world_to_screen((float)c * v->pitch_x, 0.0f, &sx, &sy);
        gfx_draw_text(g.cols[(size_t)c].data(), (int)g.cols[(size_t)c].size(), sx, 30.0f, LABEL_PX, 0, 0xFF202020u, true,
                      false, false, 0.0f, false);
    }
    GfxText* t = gfx_text_get();
    gfx_text_setup_batch(t, CELL_TEXT_PX, 0, 0xFF101010u, 0, 0.0f, 0);
    for (int i = 0; i < (int)g.cells.size(); i++) {
        float sx, sy;
        ui_map_world_to_screen((float)(i % 70) * v->pitch_x, (float)(i / 70) * v->pitch_y, &sx, &sy);
        gfx_text_draw_fast(t, g.cells[(size_t)i].data(), (int32_t)g.cells[(size_t)i].size(), sx, sy, false, 0);
    }
}

}  // namespace
