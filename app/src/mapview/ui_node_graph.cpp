// ui_node_graph: the node and wire tables, their loading, the camera, slot collapse and the
// orthogonal wire router with its per-wire cache. Drawing and the pointer gestures live in
// ui_node_graph_frame.cpp; both share the state of ui_node_graph_internal.h.
//
// [SECTION] Tables and loading
// [SECTION] Camera
// [SECTION] Slot collapse
// [SECTION] Routing
// [SECTION] Cache, culling and picking

#include "mapview/ui_node_graph.h"

#include "mapview/ui_node_graph_internal.h"
#include "mapview/ui_node_graph_testing.h"
#include "maps/ui_context.h"
#include "shell/g3.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

// Keeps the graph's cards and wires in the fixed tables of s_ng and works out which are hidden,
// where the wires run and which wire a point touches. Loading starts with ng_clear and adds nodes
// before positions, holds and wires, since those find nodes by id and drop unknown ones. Wires and
// collapsed slots refer to nodes by index, and a route shares its wire's index. Collapsing walks
// the wires, stores the members and rebuilds the hidden mask. ng_route_all then refreshes the
// cached routes of wires that take part, and picking reads that cache.
OS_FATAL_MODULE(ng, "app/src/mapview/ui_node_graph.cpp")

#define CHECK(cond, msg) OS_CHECK(ng_fatal, cond, msg)

NgState s_ng;

// Compares at most 36 characters, the length of a UUID in text form, so text after the id has no
// effect.
static bool ng__id_equal(const char* a, const char* b) { return strncmp(a, b, 36) == 0; }

// Gives -1 for null or an unknown id; if two nodes share an id, the first one added is found.
int32_t ng__find(const char* map_id)
{
    if (!map_id) return -1;
    for (int32_t i = 0; i < s_ng.node_count; i++)
        if (ng__id_equal(s_ng.nodes[i].map_id, map_id)) return i;
    return -1;
}

// A value halfway between two grid lines goes to the higher one, below zero too: on a grid of 10,
// 15 becomes 20 and -15 becomes -10.
float ng__snap(float v) { return floorf(v / (float)NG_GRID + 0.5f) * (float)NG_GRID; }

// World height of a card: 50 when collapsed, 94 when fully expanded, and 72 at an expansion of
// 0.5.
float ng__height_world(int32_t i) { return 50.0f + 44.0f * s_ng.expansion[i]; }

// A clock set in s_ng takes the place of the runtime's.
double ng__now(void) { return s_ng.clock ? s_ng.clock() : ng__runtime_now(); }

// ---- [SECTION] Tables and loading ------------------------------------------------------------

int32_t ng_node_count(void) { return s_ng.node_count; }
// The getters in this group answer an index out of range with null, 0 or false, where
// ng_raise_node and ng_node_is_hidden are fatal. The pointer leads into the table, so after
// ng_clear the same entry may hold another node.
const NgNode* ng_node(int32_t i) { return i >= 0 && i < s_ng.node_count ? &s_ng.nodes[i] : nullptr; }
int32_t ng_wire_count(void) { return s_ng.wire_count; }
const NgWire* ng_wire(int32_t i) { return i >= 0 && i < s_ng.wire_count ? &s_ng.wires[i] : nullptr; }
int32_t ng_collapsed_count(void) { return s_ng.collapsed_count; }
const NgCollapsedSlot* ng_collapsed(int32_t i)
{
    return i >= 0 && i < s_ng.collapsed_count ? &s_ng.collapsed[i] : nullptr;
}
float ng_node_expansion(int32_t i) { return i >= 0 && i < s_ng.node_count ? s_ng.expansion[i] : 0.0f; }
uint32_t ng_node_z(int32_t i) { return i >= 0 && i < s_ng.node_count ? s_ng.z[i] : 0; }
bool ng_node_selected(int32_t i) { return i >= 0 && i < s_ng.node_count && s_ng.selected[i]; }

void ng__reset_interaction(void)
{
    NgInteraction* in = &s_ng.in;
    memset(in, 0, sizeof *in);
    // Zero is the index of the first node, slot or wire, so after the memset the index fields need
    // -1 to mean none.
    in->drag_node = in->toggle_node = in->port_node = in->port_slot = -1;
    in->wire_src = in->wire_src_slot = -1;
    in->hovered_wire = in->selected_wire = in->hovered_node = in->rename_node = -1;
}

// Resets the counts and the state kept per index, but leaves the camera as it was. Old node and
// wire entries stay in memory, out of reach behind the zero counts.
void ng_clear(void)
{
    s_ng.node_count = 0;
    s_ng.wire_count = 0;
    s_ng.collapsed_count = 0;
    memset(s_ng.hidden, 0, sizeof s_ng.hidden);
    memset(s_ng.selected, 0, sizeof s_ng.selected);
    memset(s_ng.expansion, 0, sizeof s_ng.expansion);
    memset(s_ng.port_used, 0, sizeof s_ng.port_used);
    // The cache key holds positions, heights and slots but no ids, so a new wire at this index
    // could otherwise match an old route.
    for (int32_t i = 0; i < NG_MAX_WIRES; i++) s_ng.routes[i].valid = 0;
    // Bytes of 0xff read as -1 in a signed integer, the value ng_add_node also gives.
    memset(s_ng.sub_layer, 0xff, sizeof s_ng.sub_layer);
    ng__reset_interaction();
}

void ng_add_node(const char* map_id, const char* title)
{
    CHECK(map_id, "ng_add_node: map_id is NULL");
    // A full table drops the node silently; later calls that name its id then find nothing and
    // return.
    if (s_ng.node_count >= NG_MAX_NODES) return;
    int32_t i = s_ng.node_count++;
    NgNode* n = &s_ng.nodes[i];
    memset(n, 0, sizeof *n);
    snprintf(n->map_id, sizeof n->map_id, "%.36s", map_id);
    ng__copy_title(n->title, title ? title : "");
    s_ng.expansion[i] = 0.0f;
    // Starting z is the index, so a node added later has a higher z.
    s_ng.z[i] = (uint32_t)i;
    s_ng.hidden[i] = s_ng.selected[i] = 0;
    s_ng.sub_layer[i] = -1;
}

void ng_set_node_pos(const char* map_id, float x, float y)
{
    int32_t i = ng__find(map_id);
    if (i < 0) return;
    s_ng.nodes[i].x = ng__snap(x);
    s_ng.nodes[i].y = ng__snap(y);
}

void ng_set_node_hold(const char* map_id, int32_t state)
{
    int32_t i = ng__find(map_id);
    if (i < 0) return;
    // A state outside 0 to 2 is stored as 0.
    s_ng.nodes[i].hold_state = state >= 0 && state < 3 ? state : 0;
}

// Direction does not matter: a wire stored as 2 to 5 with slots 1 and 0 also matches a query for 5
// to 2 with slots 0 and 1.
bool ng__wire_exists(int32_t a, int32_t b, int32_t sa, int32_t sb)
{
    for (int32_t k = 0; k < s_ng.wire_count; k++) {
        const NgWire* w = &s_ng.wires[k];
        if (w->from == a && w->to == b && w->from_slot == sa && w->to_slot == sb) return true;
        if (w->from == b && w->to == a && w->from_slot == sb && w->to_slot == sa) return true;
    }
    return false;
}

// Returns false when the table is full or the wire exists in either direction.
bool ng__append_wire(int32_t a, int32_t b, int32_t sa, int32_t sb)
{
    if (s_ng.wire_count >= NG_MAX_WIRES || ng__wire_exists(a, b, sa, sb)) return false;
    int32_t k = s_ng.wire_count++;
    s_ng.wires[k] = NgWire{a, b, sa, sb};
    // Entry k may still hold the route of an earlier wire at this index.
    s_ng.routes[k].valid = 0;
    return true;
}

void ng_connect(const char* from_id, const char* to_id, int32_t from_slot, int32_t to_slot)
{
    CHECK(from_id, "ng_connect: from_id is NULL");
    CHECK(to_id, "ng_connect: to_id is NULL");
    // A stored slot comes from a file or a peer: one outside the four ports joins nothing.
    if (from_slot < 0 || from_slot > 3 || to_slot < 0 || to_slot > 3) return;
    int32_t a = ng__find(from_id), b = ng__find(to_id);
    if (a < 0 || b < 0) return;
    ng__append_wire(a, b, from_slot, to_slot);
}

void ng_raise_node(int32_t i)
{
    CHECK(i >= 0 && i < s_ng.node_count, "ng_raise_node: bad index");
    // One above the highest z that ng_add_node can give, which is NG_MAX_NODES - 1.
    s_ng.z[i] = NG_MAX_NODES;
}

bool ng_node_is_hidden(int32_t i)
{
    CHECK(i >= 0, "ng_node_is_hidden: negative index");
    // The bound is the table size and not node_count; entries past the count read as not hidden
    // because ng_collapse_mask_rebuild keeps them clear.
    CHECK(i < NG_MAX_NODES, "ng_node_is_hidden: index out of range");
    return s_ng.hidden[i] != 0;
}

// Height in screen pixels: at zoom 2 and an expansion of 0.5 it is 72 * 2 = 144. The checks allow
// 0.001 for float rounding.
float ng_node_height_drawn(int32_t i)
{
    CHECK(i >= 0 && i < s_ng.node_count, "ng_node_height_drawn: bad index");
    float e = s_ng.expansion[i];
    CHECK(e >= 0.0f, "ng_node_height_drawn: anim below 0");
    CHECK(e <= 1.0f, "ng_node_height_drawn: anim above 1");
    float s = s_ng.zoom;
    float h = (50.0f + 44.0f * e) * s;
    CHECK(h >= 50.0f * s - 1e-3f, "ng_node_height_drawn: below collapsed");
    CHECK(h <= 94.0f * s + 1e-3f, "ng_node_height_drawn: above expanded");
    return h;
}

// ---- [SECTION] Camera ------------------------------------------------------------------------

static float ng__clamp_zoom(float z) { return z < 0.1f ? 0.1f : z > 3.0f ? 3.0f : z; }

void ng__camera_changed(void)
{
    s_ng.camera_dirty = 1;
    s_ng.camera_changed_at = ng__now();
    // The stored camera is written 300 ms after the last change; an idle window needs a frame then.
    g3_request_frame_in(0.3);
}

// Unlike ng_handle_scroll this does not mark the camera dirty. A zoom of zero or less is fatal,
// while one outside 0.1 to 3 is clamped.
void ng_set_transform(float pan_x, float pan_y, float zoom)
{
    CHECK(zoom > 0.0f, "ng_set_transform: scale must be positive");
    s_ng.pan_x = pan_x;
    s_ng.pan_y = pan_y;
    s_ng.zoom = ng__clamp_zoom(zoom);
}

void ng_get_transform(float* out_pan_x, float* out_pan_y, float* out_zoom)
{
    if (out_pan_x) *out_pan_x = s_ng.pan_x;
    if (out_pan_y) *out_pan_y = s_ng.pan_y;
    if (out_zoom) *out_zoom = s_ng.zoom;
}

// Inverts screen = world * zoom + pan: with pan 100 and zoom 2, screen 300 gives world 100.
float ng_screen_to_world_x(float sx)
{
    CHECK(s_ng.zoom > 0.0f, "ng_screen_to_world_x: scale must be positive");
    return (sx - s_ng.pan_x) / s_ng.zoom;
}

float ng_screen_to_world_y(float sy)
{
    CHECK(s_ng.zoom > 0.0f, "ng_screen_to_world_y: scale must be positive");
    return (sy - s_ng.pan_y) / s_ng.zoom;
}

void ng_get_camera_center(float* out_x, float* out_y)
{
    CHECK(out_x, "ng_get_camera_center: out_x is NULL");
    CHECK(out_y, "ng_get_camera_center: out_y is NULL");
    float w, h;
    ng__window_size(&w, &h);
    *out_x = ng_screen_to_world_x(w * 0.5f);
    *out_y = ng_screen_to_world_y(h * 0.5f);
}

void ng_handle_scroll(float mouse_x, float mouse_y, float amount)
{
    float s = s_ng.zoom;
    CHECK(s > 0.0f, "ng_handle_scroll: scale is non-positive");
    // A touchpad's sideways scroll arrives with no vertical amount: it is not a zoom step.
    if (amount == 0.0f) return;
    // The sign of the amount picks the direction and its size is ignored. The two factors are
    // reciprocal, so a step in and a step out cancel unless the clamp cuts one.
    float s2 = ng__clamp_zoom(amount > 0.0f ? s * (1.0f / 0.98f) : s * 0.98f);
    // Keeps the world point under the pointer in place. With pan 0, zoom 1 and the mouse at 98, a
    // step in gives pan 98 - 98 / 0.98 = -2, and the pointer is still on world 98. The clamped
    // zoom is used, so at a limit the ratio is 1 and the pan stays.
    s_ng.pan_x = mouse_x - (mouse_x - s_ng.pan_x) * (s2 / s);
    s_ng.pan_y = mouse_y - (mouse_y - s_ng.pan_y) * (s2 / s);
    s_ng.zoom = s2;
    ng__camera_changed();
}

// ---- [SECTION] Slot collapse -----------------------------------------------------------------

void ng_collapse_mask_rebuild(void)
{
    // The mask is rebuilt from nothing because a node may belong to several collapsed slots;
    // clearing just the members of a removed one would show nodes that another still hides.
    memset(s_ng.hidden, 0, sizeof s_ng.hidden);
    for (int32_t k = 0; k < s_ng.collapsed_count; k++) {
        const NgCollapsedSlot* c = &s_ng.collapsed[k];
        CHECK(c->host >= 0, "rebuild: empty collapse slot");
        CHECK(c->member_count >= 0, "rebuild: negative member_count");
        CHECK(c->member_count <= NG_MAX_SLOT_MEMBERS, "rebuild: oversize members");
        for (int32_t m = 0; m < c->member_count; m++) {
            int32_t i = c->members[m];
            if (i >= 0 && i < s_ng.node_count) s_ng.hidden[i] = 1;
        }
    }
    for (int32_t i = s_ng.node_count; i < NG_MAX_NODES; i++)
        CHECK(!s_ng.hidden[i], "rebuild: hidden bit past s_node_count");
}

static int32_t ng__collapse_find(int32_t host, int32_t slot)
{
    for (int32_t k = 0; k < s_ng.collapsed_count; k++)
        if (s_ng.collapsed[k].host == host && s_ng.collapsed[k].slot == slot) return k;
    return -1;
}

static void ng__collapse_remove(int32_t k)
{
    // The last entry fills the gap, so an index from ng__collapse_find is not valid after a
    // removal, and the caller must copy the entry first if it needs it.
    s_ng.collapsed[k] = s_ng.collapsed[s_ng.collapsed_count - 1];
    s_ng.collapsed_count--;
    ng_collapse_mask_rebuild();
}

bool ng__slot_collapsed(int32_t host, int32_t slot) { return ng__collapse_find(host, slot) >= 0; }

// Stores a collapse and hides its members without reporting it. Collapsing a slot twice is fatal,
// so callers look it up first; when the list is full the call changes nothing.
void ng_slot_apply_collapse_local(int32_t host, int32_t slot, float anchor_x, float anchor_y, const int32_t* members,
                                  int32_t count)
{
    CHECK(host >= 0 && host < s_ng.node_count, "apply collapse: bad host");
    CHECK(count >= 0, "apply collapse: negative member count");
    CHECK(count <= NG_MAX_SLOT_MEMBERS, "apply collapse: oversize members");
    CHECK(members || count == 0, "apply collapse: null members");
    CHECK(ng__collapse_find(host, slot) < 0, "apply collapse: slot already collapsed");
    if (s_ng.collapsed_count >= NG_MAX_COLLAPSED_SLOTS) return;
    NgCollapsedSlot* c = &s_ng.collapsed[s_ng.collapsed_count++];
    c->host = host;
    c->slot = slot;
    c->anchor_x = anchor_x;
    c->anchor_y = anchor_y;
    c->member_count = count;
    for (int32_t m = 0; m < count; m++) {
        CHECK(members[m] >= 0 && members[m] < s_ng.node_count, "apply collapse: bad member index");
        c->members[m] = members[m];
    }
    ng_collapse_mask_rebuild();
}

// Everything reachable from the host's port without passing through the host: the port's own
// wires give the seeds, then a breadth-first walk over every wire of each reached node.
static int32_t ng__walk_slot_subtree(int32_t host, int32_t slot, int32_t* out)
{
    // Static scratch, cleared on entry, so the walk must not be entered again while it runs.
    static uint8_t visited[NG_MAX_NODES];
    memset(visited, 0, sizeof visited);
    // Marking the host as visited stops the walk there, so nodes tied to it through other ports
    // stay out unless a path avoiding the host reaches them. If port 1 leads to A, A to B and B
    // back to port 3, B is still a member.
    visited[host] = 1;
    int32_t count = 0;
    auto take = [&](int32_t n) {
        // Once the member limit is reached, further nodes are left out and stay visible.
        if (n < 0 || n >= s_ng.node_count || visited[n] || count >= NG_MAX_SLOT_MEMBERS) return;
        visited[n] = 1;
        out[count++] = n;
    };
    for (int32_t k = 0; k < s_ng.wire_count; k++) {
        const NgWire* w = &s_ng.wires[k];
        // The host may be stored at either end of a wire, so both ends are tested.
        if (w->from == host && w->from_slot == slot) take(w->to);
        if (w->to == host && w->to_slot == slot) take(w->from);
    }
    // `out` doubles as the queue: members are appended in the order they are reached.
    for (int32_t q = 0; q < count; q++) {
        CHECK(q < NG_MAX_NODES, "walk: BFS exceeded NG_MAX_NODES iterations");
        int32_t n = out[q];
        for (int32_t k = 0; k < s_ng.wire_count; k++) {
            const NgWire* w = &s_ng.wires[k];
            if (w->from == n) take(w->to);
            if (w->to == n) take(w->from);
        }
    }
    CHECK(count <= NG_MAX_SLOT_MEMBERS, "walk: count overran out_max");
    return count;
}

static void ng__report_collapse(int32_t host, int32_t slot, bool collapsed, const NgCollapsedSlot* c)
{
    // These pointers borrow the ids in the node table. On an expand c is null, and the report
    // carries no ids and a zero anchor.
    const char* ids[NG_MAX_SLOT_MEMBERS];
    int32_t n = 0;
    if (c) {
        for (int32_t m = 0; m < c->member_count; m++) {
            CHECK(c->members[m] >= 0 && c->members[m] < s_ng.node_count, "toggle: member index out of range");
            ids[n++] = s_ng.nodes[c->members[m]].map_id;
        }
    }
    on_slot_collapse_toggled(s_ng.nodes[host].map_id, (uint8_t)slot, collapsed, c ? c->anchor_x : 0.0f, c ? c->anchor_y : 0.0f,
                            ids, n);
}

void ng_slot_toggle_collapse(int32_t host, int32_t slot)
{
    CHECK(host >= 0 && host < s_ng.node_count, "ng_slot_toggle_collapse: bad host");
    CHECK(slot >= 0 && slot <= 3, "ng_slot_toggle_collapse: bad slot");
    int32_t k = ng__collapse_find(host, slot);
    if (k < 0) {
        static int32_t members[NG_MAX_SLOT_MEMBERS];
        int32_t n = ng__walk_slot_subtree(host, slot, members);
        NgCollapsedSlot c = {};
        c.host = host;
        c.slot = slot;
        // The host's position at the moment of collapse, from which the expand later measures its
        // travel.
        c.anchor_x = s_ng.nodes[host].x;
        c.anchor_y = s_ng.nodes[host].y;
        c.member_count = n;
        memcpy(c.members, members, sizeof(int32_t) * (size_t)n);
        ng_slot_apply_collapse_local(host, slot, c.anchor_x, c.anchor_y, members, n);
        // A full list keeps the graph as it was; the model still stores the collapse.
        ng__report_collapse(host, slot, true, &c);
        return;
    }
    // Expand: members move with the host's travel since the collapse, onto the grid.
    NgCollapsedSlot c = s_ng.collapsed[k];
    // The entry was copied because ng__collapse_remove overwrites it. If the host was at x 100
    // when collapsed and is now at 300, dx is 200 and a member at 500 goes to 700 before snapping.
    float dx = s_ng.nodes[host].x - c.anchor_x, dy = s_ng.nodes[host].y - c.anchor_y;
    int32_t shifted[NG_MAX_SLOT_MEMBERS];
    int32_t n = 0;
    for (int32_t m = 0; m < c.member_count; m++) {
        int32_t i = c.members[m];
        if (i < 0 || i >= s_ng.node_count) continue;
        s_ng.nodes[i].x = ng__snap(s_ng.nodes[i].x + dx);
        s_ng.nodes[i].y = ng__snap(s_ng.nodes[i].y + dy);
        shifted[n++] = i;
    }
    // Positions and the hidden mask are settled before the first callback runs, so a handler sees
    // the graph already expanded.
    ng__collapse_remove(k);
    for (int32_t m = 0; m < n; m++) {
        CHECK(shifted[m] >= 0 && shifted[m] < s_ng.node_count, "expand: shifted index bad");
        on_node_moved(s_ng.nodes[shifted[m]].map_id, s_ng.nodes[shifted[m]].x, s_ng.nodes[shifted[m]].y);
    }
    ng__report_collapse(host, slot, false, nullptr);
}

// Applies a collapse made elsewhere, with the sender's anchor and members instead of a walk, and
// reports nothing back through on_slot_collapse_toggled. An unknown host is ignored.
void ng_apply_remote_slot_collapse(const char* host_map_id, int32_t slot, float anchor_x, float anchor_y,
                                   const char* const* member_ids, int32_t count)
{
    CHECK(host_map_id, "apply_remote_collapse: host_map_id NULL");
    CHECK(slot >= 0 && slot <= 3, "apply_remote_collapse: bad slot");
    CHECK(count >= 0, "apply_remote_collapse: negative count");
    CHECK(count <= NG_MAX_SLOT_MEMBERS, "apply_remote_collapse: oversize");
    int32_t host = ng__find(host_map_id);
    if (host < 0) return;
    int32_t k = ng__collapse_find(host, slot);
    // A repeated collapse replaces the old one; without the removal the fatal check in
    // ng_slot_apply_collapse_local would fire.
    if (k >= 0) ng__collapse_remove(k);
    int32_t members[NG_MAX_SLOT_MEMBERS];
    int32_t n = 0;
    for (int32_t m = 0; m < count && n < NG_MAX_SLOT_MEMBERS; m++) {
        // Ids not in this graph are dropped, so the stored list can be shorter than count.
        int32_t i = member_ids ? ng__find(member_ids[m]) : -1;
        if (i >= 0) members[n++] = i;
    }
    ng_slot_apply_collapse_local(host, slot, anchor_x, anchor_y, members, n);
}

// Shows the members again without moving them; on the local side the toggle reports shifted
// positions separately, through on_node_moved.
void ng_apply_remote_slot_expand(const char* host_map_id, int32_t slot)
{
    CHECK(host_map_id, "apply_remote_expand: host_map_id NULL");
    CHECK(slot >= 0 && slot <= 3, "apply_remote_expand: bad slot");
    int32_t host = ng__find(host_map_id);
    if (host < 0) return;
    int32_t k = ng__collapse_find(host, slot);
    if (k >= 0) ng__collapse_remove(k);
}

// ---- [SECTION] Routing -----------------------------------------------------------------------

NgPoint ng_slot_center(int32_t node, int32_t slot, NgPoint* out_dir)
{
    CHECK(node >= 0 && node < s_ng.node_count, "ng_slot_center: bad node");
    const NgNode* n = &s_ng.nodes[node];
    float h = ng__height_world(node);
    NgPoint p{}, d{};
    // Slots 0 to 3 are left, right, top and bottom, with the direction pointing out of the card.
    // The side ports sit 25 below the top, half the collapsed height, so they hold still while the
    // card expands; just the bottom port moves, from 50 to 94 below the top.
    switch (slot) {
    case 0: p = {n->x, n->y + 25.0f}; d = {-1.0f, 0.0f}; break;
    case 1: p = {n->x + 256.0f, n->y + 25.0f}; d = {1.0f, 0.0f}; break;
    case 2: p = {n->x + 128.0f, n->y}; d = {0.0f, -1.0f}; break;
    case 3: p = {n->x + 128.0f, n->y + h}; d = {0.0f, 1.0f}; break;
    default: CHECK(false, "ng_slot_center: invalid slot");
    }
    if (out_dir) *out_dir = d;
    return p;
}

// Inserts into an ascending list and returns the new count. A value within 0.5 of an entry counts
// as present: in [0, 10], 10.4 changes nothing while 5 gives [0, 5, 10]. When the list is full the
// value is dropped.
int32_t ng_axis_insert(float* values, int32_t count, float v)
{
    CHECK(count >= 0, "ng_axis_insert: negative count");
    CHECK(count <= NG_ROUTE_MAX_RULERS, "ng_axis_insert: count overflow");
    if (count >= NG_ROUTE_MAX_RULERS) return count;
    for (int32_t i = 0; i < count; i++) {
        if (values[i] < v - 0.5f) continue;
        if (fabsf(values[i] - v) <= 0.5f) return count;
        memmove(&values[i + 1], &values[i], sizeof(float) * (size_t)(count - i));
        values[i] = v;
        return count + 1;
    }
    values[count] = v;
    return count + 1;
}

static bool ng__near(float a, float b) { return fabsf(a - b) <= 0.5f; }
static bool ng__in_line(NgPoint a, NgPoint b, NgPoint c)
{
    // The outer pair is compared too, since nearness does not carry over: 0, 0.4 and 0.8 are near
    // as neighbours, but the ends are too far apart for one line.
    return (ng__near(a.x, b.x) && ng__near(b.x, c.x) && ng__near(a.x, c.x)) ||
           (ng__near(a.y, b.y) && ng__near(b.y, c.y) && ng__near(a.y, c.y));
}

// Start, the stub S outside it, the corner C, the stub E and the end, with points on one line
// with their neighbours dropped: 3 to 5 points.
static int32_t ng__route_fallback(NgPoint start, NgPoint ds, NgPoint S, NgPoint E, NgPoint end, NgPoint* out)
{
    // The corner continues the start's direction: a horizontal start runs along S.y to E.x, a
    // vertical one along S.x to E.y. The card rectangles are not consulted.
    NgPoint C = fabsf(ds.x) > 0.5f ? NgPoint{E.x, S.y} : NgPoint{S.x, E.y};
    int32_t n = 0;
    out[n++] = start;
    // With start (0,0) heading right, S (20,0), E (100,50) and end (120,50), C is (100,0). S lies
    // between start and C and is dropped, which leaves four points.
    if (!ng__in_line(start, S, C)) out[n++] = S;
    if (!ng__in_line(out[n - 1], C, E)) out[n++] = C;
    if (!ng__in_line(out[n - 1], E, end)) out[n++] = E;
    out[n++] = end;
    return n;
}

static bool ng__seg_hits_body(const float* r, float xa, float ya, float xb, float yb)
{
    CHECK(r, "ng_seg_hits_body: rect is NULL");
    CHECK(fabsf(xa - xb) < 0.5f || fabsf(ya - yb) < 0.5f, "ng_seg_hits_body: segment not axis-aligned");
    // The card is grown by 3 on each side and the comparisons are strict, so a segment on the
    // grown edge passes. For a card from y 0 to 50 a horizontal run at 53 is free, while one at 52
    // crossing its width hits. The rulers 3 units outside the cards rely on this.
    float gx0 = r[0] - 3.0f, gy0 = r[1] - 3.0f, gx1 = r[2] + 3.0f, gy1 = r[3] + 3.0f;
    if (fabsf(ya - yb) < 0.5f) return gy0 < ya && ya < gy1 && gx0 < fmaxf(xa, xb) && fminf(xa, xb) < gx1;
    return gx0 < xa && xa < gx1 && gy0 < fmaxf(ya, yb) && fminf(ya, yb) < gy1;
}

// True when one segment of the previous route covers the whole new one, within 1 unit. With an old
// run from x 0 to 100 at y 20, a piece from 10 to 60 at y 20.5 counts, but one from 50 to 120 does
// not.
static bool ng__along_prev(const NgPoint* prev, int32_t prev_count, float xa, float ya, float xb, float yb)
{
    if (!prev || prev_count < 2) return false;
    bool horizontal = fabsf(xb - xa) > fabsf(yb - ya);
    for (int32_t k = 0; k + 1 < prev_count; k++) {
        NgPoint p = prev[k], q = prev[k + 1];
        if (horizontal) {
            if (fabsf(p.y - q.y) <= 1.0f && fabsf(p.y - ya) <= 1.0f && fminf(p.x, q.x) - 1.0f <= fminf(xa, xb) &&
                fmaxf(p.x, q.x) + 1.0f >= fmaxf(xa, xb))
                return true;
        } else {
            if (fabsf(p.x - q.x) <= 1.0f && fabsf(p.x - xa) <= 1.0f && fminf(p.y, q.y) - 1.0f <= fminf(ya, yb) &&
                fmaxf(p.y, q.y) + 1.0f >= fmaxf(ya, yb))
                return true;
        }
    }
    return false;
}

static int32_t ng__ruler_index(const float* r, int32_t n, float v)
{
    // The same 0.5 tolerance as ng_axis_insert, so a value that was merged into a neighbour is
    // still found.
    for (int32_t i = 0; i < n; i++)
        if (fabsf(r[i] - v) <= 0.5f) return i;
    return -1;
}

// Routes a wire between two ports: it lays rulers through the points of interest, searches their
// crossings for the cheapest path, then drops points inside straight runs. `out` must hold
// NG_ROUTE_MAX_POINTS, and the return value is the number written. The working arrays live in
// s_ng.router, so calls must not overlap.
int32_t ng_route_wire(const float from_rect[4], const float to_rect[4], NgPoint start, NgPoint ds, NgPoint end,
                      NgPoint de, NgPoint* out, const NgPoint* prev, int32_t prev_count)
{
    CHECK(from_rect && to_rect, "ng_seg_hits_body: rect is NULL");
    CHECK(fabsf(fabsf(ds.x) + fabsf(ds.y) - 1.0f) < 0.01f, "ng_route_wire: ds not unit axis");
    CHECK(fabsf(fabsf(de.x) + fabsf(de.y) - 1.0f) < 0.01f, "ng_route_wire: dt not unit axis");
    NgRouter* r = &s_ng.router;
    // The path leaves and enters 20 units straight out from the port, beyond the 3-unit margin
    // around its own card.
    NgPoint S{start.x + 20.0f * ds.x, start.y + 20.0f * ds.y};
    NgPoint E{end.x + 20.0f * de.x, end.y + 20.0f * de.y};
    // 1. Rulers.
    int32_t nx = 0, ny = 0;
    // ng_axis_insert needs a sorted list, so the first two rulers are ordered by hand, or merged
    // into one when they nearly coincide.
    if (ng__near(S.x, E.x)) {
        r->xr[nx++] = S.x;
    } else {
        r->xr[nx++] = fminf(S.x, E.x);
        r->xr[nx++] = fmaxf(S.x, E.x);
    }
    if (ng__near(S.y, E.y)) {
        r->yr[ny++] = S.y;
    } else {
        r->yr[ny++] = fminf(S.y, E.y);
        r->yr[ny++] = fmaxf(S.y, E.y);
    }
    nx = ng_axis_insert(r->xr, nx, start.x);
    nx = ng_axis_insert(r->xr, nx, end.x);
    ny = ng_axis_insert(r->yr, ny, start.y);
    ny = ng_axis_insert(r->yr, ny, end.y);
    // A ruler midway between the stubs lets the wire turn halfway.
    nx = ng_axis_insert(r->xr, nx, (S.x + E.x) * 0.5f);
    ny = ng_axis_insert(r->yr, ny, (S.y + E.y) * 0.5f);
    const float* rects[2] = {from_rect, to_rect};
    for (const float* rect : rects) {
        nx = ng_axis_insert(r->xr, nx, rect[0] - 3.0f);
        nx = ng_axis_insert(r->xr, nx, rect[2] + 3.0f);
        ny = ng_axis_insert(r->yr, ny, rect[1] - 3.0f);
        ny = ng_axis_insert(r->yr, ny, rect[3] + 3.0f);
    }
    // Outer rulers 28 units beyond the outermost ones give the search a way around both cards. The
    // second insert reads the last entry through the count the first one updated.
    nx = ng_axis_insert(r->xr, nx, r->xr[0] - 28.0f);
    nx = ng_axis_insert(r->xr, nx, r->xr[nx - 1] + 28.0f);
    ny = ng_axis_insert(r->yr, ny, r->yr[0] - 28.0f);
    ny = ng_axis_insert(r->yr, ny, r->yr[ny - 1] + 28.0f);
    CHECK(nx >= 2, "ng_route_rulers_build: too few x rulers");
    CHECK(ny >= 2, "ng_route_rulers_build: too few y rulers");
    // 2. Search over (grid point, heading).
    int32_t sx = ng__ruler_index(r->xr, nx, S.x), sy = ng__ruler_index(r->yr, ny, S.y);
    int32_t ex = ng__ruler_index(r->xr, nx, E.x), ey = ng__ruler_index(r->yr, ny, E.y);
    if (sx < 0 || sy < 0 || ex < 0 || ey < 0) return ng__route_fallback(start, ds, S, E, end, out);
    // A turn costs as much as 100000 units of length, so at ordinary sizes fewer bends win first
    // and length decides after. Two bends over 900 units cost 200900, three bends over 100 units
    // cost 300100.
    const float UNREACHED = 1e30f, TURN = 100000.0f;
    int32_t states = nx * ny * 2;
    for (int32_t k = 0; k < states; k++) {
        r->cost[k] = UNREACHED;
        r->pred[k] = -1;
        r->done[k] = 0;
    }
    // A state is a grid point plus the heading it was reached with, 0 horizontal and 1 vertical,
    // because the price of the next move depends on it. With nx 5, column 2, row 1 and vertical,
    // the state is (2 + 5) * 2 + 1 = 15.
    int32_t start_state = (sx + sy * nx) * 2 + (fabsf(ds.x) <= 0.5f ? 1 : 0);
    r->cost[start_state] = 0.0f;
    // Dijkstra's algorithm with a linear scan for the cheapest open state. One state is settled
    // per round, so `states` rounds are enough, and the loop ends early when nothing reachable is
    // left.
    for (int32_t iter = 0; iter < states; iter++) {
        int32_t cur = -1;
        for (int32_t k = 0; k < states; k++)
            if (!r->done[k] && r->cost[k] < UNREACHED && (cur < 0 || r->cost[k] < r->cost[cur])) cur = k;
        if (cur < 0) break;
        r->done[cur] = 1;
        int32_t heading = cur % 2, gp = cur / 2, ix = gp % nx, iy = gp / nx;
        static const int32_t MOVES[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
        for (const auto& mv : MOVES) {
            int32_t jx = ix + mv[0], jy = iy + mv[1];
            if (jx < 0 || jx >= nx || jy < 0 || jy >= ny) continue;
            float xa = r->xr[ix], ya = r->yr[iy], xb = r->xr[jx], yb = r->yr[jy];
            if (ng__seg_hits_body(from_rect, xa, ya, xb, yb) || ng__seg_hits_body(to_rect, xa, ya, xb, yb)) continue;
            int32_t mh = mv[0] != 0 ? 0 : 1;
            float c = fabsf(xb - xa) + fabsf(yb - ya);
            // Length along the previous route costs 30 percent less, which keeps a wire from
            // jumping between nearly equal paths while a card moves. The discount comes before the
            // turn cost, so bends keep their full price.
            if (ng__along_prev(prev, prev_count, xa, ya, xb, yb)) c *= 0.7f;
            if (mh != heading) c += TURN;
            int32_t nb = (jx + jy * nx) * 2 + mh;
            if (r->cost[cur] + c < r->cost[nb]) {
                r->cost[nb] = r->cost[cur] + c;
                r->pred[nb] = cur;
            }
        }
    }
    int32_t eg = (ex + ey * nx) * 2;
    bool end_horizontal = fabsf(de.x) > 0.5f;
    // Arriving across the end port's axis means one more bend at E, so that heading pays for a
    // turn here. On a tie the horizontal arrival wins.
    float H = r->cost[eg] + (end_horizontal ? 0.0f : TURN);
    float V = r->cost[eg + 1] + (end_horizontal ? TURN : 0.0f);
    // Both headings unreached means the cards block every ruler path to E.
    if (H >= UNREACHED && V >= UNREACHED) return ng__route_fallback(start, ds, S, E, end, out);
    int32_t end_state = H <= V ? eg : eg + 1;
    // 3. Path: the grid points from E back to S, then reversed between the two ports.
    int32_t collected = 0;
    // Predecessors lead backwards from E, so the points come out in reverse and are turned round
    // when copied between the ports.
    for (int32_t st = end_state; st >= 0 && collected < NG_ROUTE_MAX_GRID_POINTS; st = r->pred[st]) {
        int32_t gp = st / 2;
        r->path[collected++] = NgPoint{r->xr[gp % nx], r->yr[gp / nx]};
        if (st == start_state) break;
    }
    CHECK(collected > 0, "ng_route_reconstruct: empty path");
    NgPoint* full = r->full;
    int32_t n = 0;
    full[n++] = start;
    for (int32_t k = collected - 1; k >= 0; k--) full[n++] = r->path[k];
    full[n++] = end;
    NgPoint* simple = r->simple;
    int32_t m = 0;
    simple[m++] = full[0];
    // Each point is tested against the last one kept and the next one. In (0,0), (20,0), (100,0),
    // (100,50) the second point is dropped and the corner stays.
    for (int32_t k = 1; k + 1 < n; k++)
        if (!ng__in_line(simple[m - 1], full[k], full[k + 1])) simple[m++] = full[k];
    simple[m++] = full[n - 1];
    // A path longer than the route holds would lose its end port: take the short fallback.
    if (m > NG_ROUTE_MAX_POINTS) return ng__route_fallback(start, ds, S, E, end, out);
    memcpy(out, simple, sizeof(NgPoint) * (size_t)m);
    return m;
}

// ---- [SECTION] Cache, culling and picking ----------------------------------------------------

static void ng__node_rect(int32_t i, float* r)
{
    // Left, top, right and bottom in world units, the order ng_route_wire and ng__seg_hits_body
    // read. The height follows the expansion, so a route keeps clear of a card while it opens.
    r[0] = s_ng.nodes[i].x;
    r[1] = s_ng.nodes[i].y;
    r[2] = r[0] + 256.0f;
    r[3] = r[1] + ng__height_world(i);
}

// A route computed from the current cards, with `prev` as the previous route (may be none).
static int32_t ng__route_now(const NgWire* w, NgPoint* out, const NgPoint* prev, int32_t prev_count)
{
    float ra[4], rb[4];
    ng__node_rect(w->from, ra);
    ng__node_rect(w->to, rb);
    NgPoint da, db;
    NgPoint a = ng_slot_center(w->from, w->from_slot, &da);
    NgPoint b = ng_slot_center(w->to, w->to_slot, &db);
    return ng_route_wire(ra, rb, a, da, b, db, out, prev, prev_count);
}

// Returns the cached route, recomputed when a card's position, its height or a slot differs from
// the stored key. The pointer leads into the cache, and a later reroute overwrites what it shows.
const NgWireRoute* ng_route_for_wire(int32_t i)
{
    CHECK(i >= 0 && i < s_ng.wire_count, "ng_route_for_wire: bad index");
    const NgWire* w = &s_ng.wires[i];
    NgWireRoute* rt = &s_ng.routes[i];
    NgWireRoute key = {};
    key.key_from_x = s_ng.nodes[w->from].x;
    key.key_from_y = s_ng.nodes[w->from].y;
    key.key_to_x = s_ng.nodes[w->to].x;
    key.key_to_y = s_ng.nodes[w->to].y;
    key.key_from_h = ng__height_world(w->from);
    key.key_to_h = ng__height_world(w->to);
    key.key_from_slot = w->from_slot;
    key.key_to_slot = w->to_slot;
    // Exact float comparison is right here, as unchanged inputs give identical values.
    bool same = rt->key_from_x == key.key_from_x && rt->key_from_y == key.key_from_y &&
                rt->key_to_x == key.key_to_x && rt->key_to_y == key.key_to_y && rt->key_from_h == key.key_from_h &&
                rt->key_to_h == key.key_to_h && rt->key_from_slot == key.key_from_slot &&
                rt->key_to_slot == key.key_to_slot;
    if (rt->valid && same) return rt;
    // A large graph under a moving card spreads its rerouting over frames.
    if (rt->valid && s_ng.routed_this_frame >= NG_STALE_ROUTES_PER_FRAME) return rt;
    NgPoint out[NG_ROUTE_MAX_POINTS];
    // The old points guide the search, so the result goes to a separate buffer and replaces the
    // cache entry afterwards.
    int32_t n = ng__route_now(w, out, rt->valid ? rt->points : nullptr, rt->valid ? rt->count : 0);
    key.valid = 1;
    key.count = n;
    memcpy(key.points, out, sizeof(NgPoint) * (size_t)n);
    *rt = key;
    s_ng.routed_this_frame++;
    return rt;
}

bool ng__wire_takes_part(const NgWire* w)
{
    // A wire vanishes as soon as either of its cards is hidden by a collapse.
    return !s_ng.hidden[w->from] && !s_ng.hidden[w->to] && ng_wire_on_screen(w);
}

void ng_route_all(void)
{
    // The reroute budget starts anew here; without the reset, stale routes would stop refreshing
    // once the limit was reached.
    s_ng.routed_this_frame = 0;
    for (int32_t i = 0; i < s_ng.wire_count; i++)
        if (ng__wire_takes_part(&s_ng.wires[i])) ng_route_for_wire(i);
}

bool ng_node_on_screen(int32_t node)
{
    CHECK(node >= 0 && node < s_ng.node_count, "ng_node_on_screen: bad index");
    float s = s_ng.zoom;
    CHECK(s > 0.0f, "ng_node_on_screen: non-positive scale");
    float W, H;
    ng__window_size(&W, &H);
    // The margin is one card width at the current zoom. At zoom 1 a card at x -512 still counts,
    // because its right edge is at -256, while one at -513 does not. The height used is the
    // expanded 94 whatever the card's state.
    float m = 256.0f * s;
    float x = s_ng.nodes[node].x * s + s_ng.pan_x, y = s_ng.nodes[node].y * s + s_ng.pan_y;
    return !(x + 256.0f * s < -m || y + 94.0f * s < -m || x > W + m || y > H + m);
}

bool ng_wire_on_screen(const NgWire* w)
{
    CHECK(w, "ng_wire_on_screen: w is NULL");
    CHECK(w->from >= 0 && w->from < s_ng.node_count, "ng_wire_on_screen: from");
    CHECK(w->to >= 0 && w->to < s_ng.node_count, "ng_wire_on_screen: to");
    float s = s_ng.zoom, W, H;
    ng__window_size(&W, &H);
    float m = 256.0f * s;
    float ax = s_ng.nodes[w->from].x * s + s_ng.pan_x, ay = s_ng.nodes[w->from].y * s + s_ng.pan_y;
    float bx = s_ng.nodes[w->to].x * s + s_ng.pan_x, by = s_ng.nodes[w->to].y * s + s_ng.pan_y;
    // Tests the box around both cards, not the route, so a wire whose cards lie off opposite sides
    // of the window is kept and can cross it.
    return !(fmaxf(ax, bx) + m < -m || fmaxf(ay, by) + 94.0f * s < -m || fminf(ax, bx) > W + m ||
             fminf(ay, by) > H + m);
}

int32_t ng_wire_pick(float wx, float wy)
{
    int32_t best = -1;
    // The reach is 4 world units, so on screen it shrinks with the zoom: 2 pixels at zoom 0.5. A
    // wire must be strictly nearer to win, so on a tie the lower index stays, and -1 means none
    // was in reach.
    float best_d = 4.0f;
    NgPoint tmp[NG_ROUTE_MAX_POINTS];
    for (int32_t i = 0; i < s_ng.wire_count; i++) {
        const NgWire* w = &s_ng.wires[i];
        if (!ng__wire_takes_part(w)) continue;
        const NgPoint* pts;
        int32_t n;
        // A cached route is used even when stale. Without one, a route is computed into tmp,
        // without filling the cache or using the frame's budget.
        if (s_ng.routes[i].valid) {
            pts = s_ng.routes[i].points;
            n = s_ng.routes[i].count;
        } else {
            n = ng__route_now(w, tmp, nullptr, 0);
            pts = tmp;
        }
        if (n < 2) continue;
        float d = 1e30f;
        for (int32_t k = 0; k + 1 < n; k++) {
            float ax = pts[k].x, ay = pts[k].y, dx = pts[k + 1].x - ax, dy = pts[k + 1].y - ay;
            float len2 = dx * dx + dy * dy;
            float px = ax, py = ay;
            // A segment of almost no length is measured from its start point, which avoids
            // dividing by zero.
            if (len2 >= 0.001f) {
                // Projects the point onto the segment and clamps to its ends. For (0,0) to (100,0)
                // and the point (130,40), t is 1.3 and becomes 1, so the distance is 50, measured
                // from (100,0).
                float t = ((wx - ax) * dx + (wy - ay) * dy) / len2;
                t = t < 0.0f ? 0.0f : t > 1.0f ? 1.0f : t;
                px = ax + t * dx;
                py = ay + t * dy;
            }
            d = fminf(d, sqrtf((wx - px) * (wx - px) + (wy - py) * (wy - py)));
        }
        if (d < best_d) {
            best_d = d;
            best = i;
        }
    }
    return best;
}
