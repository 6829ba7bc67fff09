// gfx_nodes: the node renderer. Owns the frame's ring of up to GFX_NODES_MAX_INSTANCES rounded,
// optionally bordered, optionally dimmed rectangles with a per-instance hard clip; every UI
// rectangle and node-graph box is one. The ring is sorted by layer once per frame (stable
// counting sort) and each layer draws its own span in one instanced draw.
// Threads: UI thread only.
#pragma once
#include <stdint.h>

enum {
    GFX_NODES_MAX_INSTANCES = 65536,
    GFX_NODE_FLAG_DIM = 1,  // alpha × 64/255
};

// The per-instance vertex layout (48 bytes).
struct GfxNodeInstance {
    float x, y, w, h;   // whole pixels
    uint32_t colour;    // R, G, B, A bytes
    float radius;       // corner radius, clamped to half the shorter side when drawn
    float border;       // ≤ 0 fills; > 0 draws only a ring of this width
    uint32_t flags;     // GFX_NODE_FLAG_DIM
    float clip[4];      // x0, y0, x1, y1: pixels whose centres lie outside are not drawn
};
static_assert(sizeof(GfxNodeInstance) == 48, "GfxNodeInstance is the instance buffer layout");

// ---- Lifecycle (called by gfx), as for the cell renderer.
void gfx_nodes_init(void);
void gfx_nodes_destroy(void);
bool gfx_nodes_is_initialised(void);
void gfx_nodes_device_lost_pre(void);
void gfx_nodes_device_lost_post(void);
void gfx_nodes_begin_frame(void);  // count 0, not sorted, not uploaded, no clip

// ---- Per frame. push snaps to whole pixels, stamps the current clip and raises gfx's highest
// layer; the 65,537th push and a layer of 32 or more are fatal. set_clip applies to later
// pushes (negative sizes are fatal). flush_layer sorts and uploads at its first call of the
// frame, then draws one layer's span.
void gfx_nodes_push(float x, float y, float w, float h, uint32_t colour, float radius, float border, uint32_t flags,
                    uint8_t sub_layer);
void gfx_nodes_set_clip(float x, float y, float w, float h);
void gfx_nodes_clear_clip(void);  // back to no clip
void gfx_nodes_flush_layer(uint32_t sub_layer);
uint32_t gfx_nodes_count(void);
uint64_t gfx_nodes_frame_digest(void);  // the frame's instances and their layers
const GfxNodeInstance* gfx_nodes_instances(void);  // push order, for tests
