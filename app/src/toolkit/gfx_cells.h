// gfx_cells: the cell renderer. Owns the frame's ring of up to GFX_CELLS_MAX_INSTANCES plain
// coloured rectangles (the cells of the open map) and draws them all in one instanced draw when
// the layer walk reaches GFX_CELL_LAYER. A cell with flag bit 3 shows a white outline one pixel
// wide, two pixels in from its edges.
// Threads: UI thread only.
#pragma once
#include <stdint.h>

enum {
    GFX_CELLS_MAX_INSTANCES = 524288,
    GFX_CELL_FLAG_OUTLINE = 8,
};

// The per-instance vertex layout (24 bytes). Edges are whole pixels.
struct GfxCellInstance {
    float x, y, w, h;
    uint32_t colour;  // R, G, B, A bytes
    uint32_t flags;   // the caller's flag byte
};
static_assert(sizeof(GfxCellInstance) == 24, "GfxCellInstance is the instance buffer layout");

// ---- Lifecycle (called by gfx). init makes the GPU objects (twice is fatal); destroy releases
// them; device_lost_pre forgets the handles, device_lost_post remakes them (fatal unless pre
// ran) and keeps the queued instances for a new upload.
void gfx_cells_init(void);
void gfx_cells_destroy(void);
bool gfx_cells_is_initialised(void);
void gfx_cells_device_lost_pre(void);
void gfx_cells_device_lost_post(void);
void gfx_cells_begin_frame(void);  // count 0, nothing uploaded

// ---- Per frame. push snaps the edges to whole pixels and queues one instance (fatal past the
// cap or before init); flush uploads the ring once and draws every instance.
void gfx_cells_push(float x, float y, float w, float h, uint32_t colour, uint8_t flags);
void gfx_cells_flush(void);
uint32_t gfx_cells_count(void);
const GfxCellInstance* gfx_cells_instances(void);  // the ring, for tests
