// The headings module's share of a session: the heading and label-shift items a save or copy
// sends, their apply and commit on each side, and the join replays of both.
#include "axes/headings.h"

#include "model/registry.h"
#include "maps/maps_mutations.h"
#include "maps/maps_open.h"
#include "platform/os/os_crash.h"
#include "queries/db_query_maps.h"
#include "shell/g3.h"

#include <stb/stb_ds.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Turns differences between heading lists and the lists of moved labels into mutation items, and
// applies such items to the map they name. A sender calls the diff functions, which pack blobs
// into buffers the caller owns. A receiver goes through the apply functions, which change the map
// in memory, and on the host heading_mut_commit then writes that map to the database. For the open
// map an upsert or delete must keep three lists in step: the map record, the context's baseline
// and the outline. On a join the host replays its maps as a snapshot followed by ordinary upserts
// for the headings that did not fit, so the snapshot has to arrive first.
OS_FATAL_MODULE(headings_sync, "app/src/axes/headings_sync.cpp")

#define CHECK(cond, msg) OS_CHECK(headings_sync_fatal, cond, msg)

namespace {

enum {
    SYNC_SAME_LABEL_DROP_MAX = 10000,  // headings one UPSERT may drop for sharing its label
    // Comes to 263 bytes. Together with the 68 of an item below it bounds a broadcast frame, and
    // both join replays size their frame buffers from the two, so a change of the frame layout has
    // to be carried over here.
    SYNC_FRAME_HEADER_BYTES = 1 + 4 + 1 + 255 + 2,
    SYNC_FRAME_ITEM_BYTES = 1 + 1 + 1 + 63 + 2,
};

// ---- Ids and lookups ---------------------------------------------------------------------------

// Heading ids are compared over their 36 characters.
bool sync__id_eq(const char* a, const char* b) { return strncmp(a, b, 36) == 0; }

// Index of the first heading of the list with that id, or -1.
int64_t sync__find(const Heading* list, int64_t n, const char* id)
{
    for (int64_t i = 0; i < n; i++)
        if (sync__id_eq(list[i].id, id)) return i;
    return -1;
}

// A heading list's ids, each to its first index, built once per diff so that a save of many
// headings does not scan the lists once per heading: an open-addressed table of at least twice
// the list's length (a power of two) holding index + 1, 0 for an empty slot.
struct HeadingIndex {
    // Borrowed: the list must stay in place and unchanged while the index is used, because lookups
    // compare against its ids.
    const Heading* list;
    // Owned by whoever built the index; heading_diff_axis frees it.
    int32_t* slots;
    // Table size minus one, so that `& mask` wraps a slot number; this works only because the size
    // is a power of two.
    uint32_t mask;
};

// A hash of the id's first 36 characters (the ones sync__id_eq compares), eight at a time: a
// save hashes every heading id of both lists.
uint32_t sync__id_hash(const char* id)
{
    // The length goes into the starting value. Ids that sync__id_eq calls equal have the same
    // length and bytes here, so they get the same hash, which the lookup depends on.
    size_t n = strnlen(id, 36), i = 0;
    uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        // memcpy because the id need not be aligned for a 64-bit read.
        memcpy(&w, id + i, 8);
        h = (h ^ w) * 0xff51afd7ed558ccdull;
        h ^= h >> 32;
    }
    // Takes the bytes left after the whole words: a 36-character id gives four words and 4 bytes
    // here. Starting from zero keeps the unused bytes of the tail the same on every call.
    uint64_t tail = 0;
    memcpy(&tail, id + i, n - i);
    h = (h ^ tail) * 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return (uint32_t)h;
}

// The slot holding the id, or the empty slot where it would go.
uint32_t sync__index_slot(const HeadingIndex* ix, const char* id)
{
    // Linear probing ends because the table is at least twice as long as the list, so an empty
    // slot is always met. Nothing is ever removed from the table, so an empty slot proves that the
    // id is absent.
    uint32_t k = sync__id_hash(id) & ix->mask;
    while (ix->slots[k] != 0 && !sync__id_eq(ix->list[ix->slots[k] - 1].id, id)) k = (k + 1) & ix->mask;
    return k;
}

HeadingIndex sync__index(const Heading* list, int32_t n)
{
    // Doubles from 16 until at least 2n: 8 headings stay at 16 slots, 9 need 18 and get 32. An
    // empty list still gets 16 slots, so lookups in it work and find nothing.
    uint32_t cap = 16;
    while (cap < 2u * (uint32_t)n) cap *= 2;
    // calloc matters here, since a zero slot means empty.
    HeadingIndex ix = {list, (int32_t*)calloc(cap, sizeof(int32_t)), cap - 1};
    CHECK(ix.slots, "heading_diff_axis: out of memory");
    for (int32_t i = 0; i < n; i++) {
        uint32_t k = sync__index_slot(&ix, list[i].id);
        // A slot already taken holds an earlier heading with this id, and it stays, so lookups
        // give the first index.
        if (ix.slots[k] == 0) ix.slots[k] = i + 1;
    }
    return ix;
}

// The first index of the id in the indexed list, or -1.
int32_t sync__index_find(const HeadingIndex* ix, const char* id) { return ix->slots[sync__index_slot(ix, id)] - 1; }

// Copies at most `max` characters of `src` into `dst` (of at least max + 1 bytes), ended.
void sync__copy_bounded(char* dst, const char* src, size_t max)
{
    // Reads no further than `max` characters, so the source needs no terminator if it is at least
    // that long.
    size_t n = strnlen(src, max);
    memcpy(dst, src, n);
    dst[n] = 0;
}

// Returns the address of the list pointer and not the list, because stb_ds may move the array when
// it grows and then stores the new pointer through it. Any axis other than 1 means columns, so
// callers check the axis first.
Heading** sync__record_list(Map* m, int axis) { return axis == 1 ? &m->row_headings : &m->col_headings; }
Heading** sync__baseline_list(G3Context* ctx, int axis)
{
    return axis == 1 ? &ctx->baseline_row_headings : &ctx->baseline_col_headings;
}
LabelShift** sync__shift_list(Map* m, int axis) { return axis == 1 ? &m->row_label_shifts : &m->col_label_shifts; }

// The map a received item names: the host looks among its own workspaces, a participant among
// the mirrored ones. *out_open: the map is the one this instance shows.
Map* sync__map(G3Context* ctx, uint8_t is_client, const char* scope_id, bool* out_open)
{
    Map* m;
    if (is_client) {
        m = find_mirror_map_by_id_str(ctx, scope_id);
    } else {
        char ws[UUID_TEXT_SIZE];
        m = host_find_map_by_id_str(ctx, scope_id, ws);
    }
    // A local map and a mirrored one can share an id: only the list being viewed holds the open map.
    *out_open = m && (ctx->viewing_host_workspace != 0) == (is_client != 0) && !uuid_is_none(ctx->current_map_id) &&
                map_id_equal(m->id, ctx->current_map_id);
    return m;
}

// ---- Blobs ---------------------------------------------------------------------------------------

// Writes the map record; a failure keeps it dirty for a later commit or save.
void sync__write_map(G3Context* ctx, Map* m)
{
    Arena arena = {};
    // Only a result of 0 counts as written and clears the flag.
    if (db_save_map_data(ctx->db, &arena, m->id, m) == 0) m->dirty = 0;
    arena_free(&arena);
}

bool sync__heading_fields_differ(const Heading* a, const Heading* b)
{
    // idx is not compared: a heading whose idx alone differs counts as unchanged and produces no
    // item.
    return !text_equals(&a->label, &b->label) || a->level != b->level || a->original_idx != b->original_idx ||
           a->order_key != b->order_key || a->color != b->color || a->bold != b->bold;
}

// Appends one item with a blob written by `write` into the caller's blob buffer; false (nothing
// appended) when the item or its blob does not fit.
template <typename Write>
bool sync__put_item(NetMutItem* items, int32_t item_cap, int32_t* count, uint8_t* blob, uint32_t blob_cap,
                    uint32_t* blob_off, uint8_t kind, uint8_t op, const char* entity, Write write)
{
    // The offset test also keeps the subtraction below from wrapping around to a huge capacity.
    if (*count >= item_cap || *blob_off > blob_cap) return false;
    NetWb wb;
    net_wb_init(&wb, blob + *blob_off, blob_cap - *blob_off);
    // The count and offset have not moved yet, so the next item simply writes over the bytes of a
    // blob that did not fit.
    if (!write(&wb)) return false;
    NetMutItem* it = &items[*count];
    memset(it, 0, sizeof *it);
    it->kind = kind;
    it->op = op;
    sync__copy_bounded(it->entity_id, entity, sizeof it->entity_id - 1);
    // The item points into the caller's buffer, so that buffer must stay untouched until the item
    // has been written into a frame.
    it->blob = blob + *blob_off;
    it->blob_len = (uint32_t)wb.pos;
    *blob_off += (uint32_t)wb.pos;
    (*count)++;
    return true;
}

bool sync__write_upsert(NetWb* wb, int axis, const Heading* h)
{
    // The axis byte goes in front of the heading. Both the upsert and the delete begin with it,
    // and the receivers read it before anything else.
    HeadingWire w;
    heading_wire_from_heading(&w, h);
    net_wb_u8(wb, (uint8_t)axis);
    return net_wb_heading(wb, &w);
}

bool sync__write_shifts(NetWb* wb, const LabelShift* list, int32_t n)
{
    // Entries past the limit are left out silently. The host's replay therefore shortens the
    // stored list with label_shifts_cut_for_session first, so that the sent and kept lists agree.
    int32_t count = n < LABEL_SHIFTS_WIRE_MAX ? n : LABEL_SHIFTS_WIRE_MAX;
    net_wb_u16(wb, (uint16_t)count);
    for (int32_t i = 0; i < count; i++) {
        net_wb_u64(wb, list[i].hash);
        net_wb_u8(wb, list[i].italic);
        net_wb_u64(wb, (uint64_t)list[i].order_key);
        net_wb_u8(wb, list[i].has_order);
    }
    // The single writes above are not checked; their outcome is read once, here.
    return wb->ok;
}

void sync__heading_from_wire(Heading* out, const HeadingWire* w)
{
    memset(out, 0, sizeof *out);
    // An id that is not a valid UUID becomes the "none" id, so the record never holds malformed id
    // text.
    uuid_set(out->id, uuid_is_valid(w->id) ? w->id : UUID_NONE_TEXT);
    out->label = create_text_from_char_string(w->label);
    out->idx = w->idx;
    out->original_idx = w->original_idx;
    out->level = w->level;
    out->color = w->color;
    // Any nonzero byte becomes 1, because sync__heading_fields_differ compares bold by value and
    // would otherwise see 2 and 1 as a change.
    out->bold = w->bold ? 1 : 0;
    out->order_key = (int64_t)w->order_key;
}

}  // namespace

// ---- Wire headings -------------------------------------------------------------------------------

void heading_wire_from_heading(HeadingWire* out, const Heading* h)
{
    CHECK(out && h, "heading_wire_from_heading: argument NULL");
    memset(out, 0, sizeof *out);
    // Id and label are cut to their wire fields, leaving a byte for the end; the memset above has
    // cleared the rest.
    sync__copy_bounded(out->id, h->id, sizeof out->id - 1);
    sync__copy_bounded(out->label, h->label.buffer, sizeof out->label - 1);
    out->idx = (uint32_t)h->idx;
    out->original_idx = (uint32_t)h->original_idx;
    out->level = (uint32_t)h->level;
    out->color = h->color;
    out->bold = h->bold;
    out->order_key = (uint64_t)h->order_key;
}

bool net_wb_heading(NetWb* wb, const HeadingWire* h)
{
    // The order and widths of these fields are the wire format. net_rb_heading has to read them in
    // exactly the same order, so a change belongs in both.
    CHECK(wb && h, "net_wb_heading: argument NULL");
    net_wb_str8(wb, h->id);
    net_wb_u32(wb, h->idx);
    net_wb_u32(wb, h->original_idx);
    net_wb_u32(wb, h->level);
    net_wb_str8(wb, h->label);
    net_wb_u32(wb, h->color);
    net_wb_u8(wb, h->bold);
    net_wb_u64(wb, h->order_key);
    return wb->ok;
}

bool net_rb_heading(NetRb* rb, HeadingWire* out)
{
    CHECK(rb && out, "net_rb_heading: argument NULL");
    // Cleared first, so that a read that breaks off early leaves no uninitialised bytes in the
    // caller's struct. The result still has to be checked before the heading is used.
    memset(out, 0, sizeof *out);
    net_rb_str8(rb, out->id, sizeof out->id);
    net_rb_u32(rb, &out->idx);
    net_rb_u32(rb, &out->original_idx);
    net_rb_u32(rb, &out->level);
    net_rb_str8(rb, out->label, sizeof out->label);
    net_rb_u32(rb, &out->color);
    net_rb_u8(rb, &out->bold);
    net_rb_u64(rb, &out->order_key);
    return rb->ok;
}

// ---- Building items --------------------------------------------------------------------------------

int32_t heading_diff_axis(int axis, const Heading* live, int32_t live_n, const Heading* base, int32_t base_n,
                          NetMutItem* items, int32_t item_cap, uint8_t* blob, uint32_t blob_cap, int32_t count,
                          uint32_t* blob_off)
{
    // `count` and `*blob_off` continue from what the buffers already hold, which lets two axes
    // share them: if the rows used 5 items, the columns start at items[5]. The return value is the
    // new total, not the number added.
    CHECK(axis == 1 || axis == 2, "heading_diff_axis: invalid axis");
    CHECK(items, "g3_heading_diff_mutations: items NULL");
    CHECK(blob && blob_off, "g3_heading_diff_mutations: blob NULL");
    CHECK((live || live_n == 0) && (base || base_n == 0), "heading_diff_axis: list NULL");
    int32_t left_out = 0;
    // A repeated id is handled once, at its first index.
    HeadingIndex live_ix = sync__index(live, live_n);
    HeadingIndex base_ix = sync__index(base, base_n);
    // 2. DELETEs first, so that a receiver never holds an old and a new heading of one label.
    for (int32_t i = 0; i < base_n; i++) {
        // Skips a repeat of an id seen earlier and a heading that is still live. With base A, B, A
        // and live B, index 0 gives the DELETE of A, index 1 is still live, and index 2 is skipped
        // because A is indexed at 0.
        if (sync__index_find(&base_ix, base[i].id) != i || sync__index_find(&live_ix, base[i].id) >= 0) continue;
        bool put = sync__put_item(items, item_cap, &count, blob, blob_cap, blob_off, NET_KIND_HEADING,
                                  NET_MUT_OP_DELETE, base[i].id, [axis](NetWb* wb) { return net_wb_u8(wb, (uint8_t)axis); });
        // A failed item is only counted and the loop goes on, since a later one with a smaller
        // blob may still fit.
        left_out += !put;
    }
    // 3.
    for (int32_t i = 0; i < live_n; i++) {
        if (sync__index_find(&live_ix, live[i].id) != i) continue;
        int32_t b = sync__index_find(&base_ix, live[i].id);
        // An id missing from the baseline is a new heading and is sent whatever its fields are; a
        // known one is sent only when a compared field changed.
        if (b >= 0 && !sync__heading_fields_differ(&live[i], &base[b])) continue;
        const Heading* h = &live[i];
        bool put = sync__put_item(items, item_cap, &count, blob, blob_cap, blob_off, NET_KIND_HEADING,
                                  NET_MUT_OP_UPSERT, h->id, [axis, h](NetWb* wb) { return sync__write_upsert(wb, axis, h); });
        left_out += !put;
    }
    free(live_ix.slots);
    free(base_ix.slots);
    if (left_out > 0)
        fprintf(stderr, "WARN: heading_diff_axis: %d heading change(s) of axis %d did not fit the send buffers\n",
                (int)left_out, axis);
    return count;
}

int32_t g3_heading_diff_mutations(const Heading* rows, int32_t rows_n, const Heading* cols, int32_t cols_n,
                                  const Heading* base_rows, int32_t base_rows_n, const Heading* base_cols,
                                  int32_t base_cols_n, NetMutItem* items, int32_t item_cap, uint8_t* blob,
                                  uint32_t blob_cap)
{
    CHECK(items, "g3_heading_diff_mutations: items NULL");
    CHECK(blob, "g3_heading_diff_mutations: blob NULL");
    uint32_t off = 0;
    // Without a baseline its length is taken as 0, so no deletes arise and every live heading is
    // sent as an upsert.
    int32_t n = heading_diff_axis(1, rows, rows_n, base_rows, base_rows ? base_rows_n : 0, items, item_cap, blob,
                                  blob_cap, 0, &off);
    return heading_diff_axis(2, cols, cols_n, base_cols, base_cols ? base_cols_n : 0, items, item_cap, blob, blob_cap,
                             n, &off);
}

int32_t g3_label_shift_mutations(const LabelShift* rows, int32_t rows_n, const LabelShift* cols, int32_t cols_n,
                                 NetMutItem* items, int32_t item_cap, uint8_t* blob, uint32_t blob_cap)
{
    CHECK(items, "g3_label_shift_mutations: items NULL");
    CHECK(blob, "g3_label_shift_mutations: blob NULL");
    // Two items are needed because both axes are sent even when empty. The receiver replaces its
    // whole list, so an empty item is what clears shifts that no longer exist.
    CHECK(item_cap >= 2, "g3_label_shift_mutations: items_cap < 2");
    CHECK((rows || rows_n == 0) && (cols || cols_n == 0), "g3_label_shift_mutations: list NULL");
    int32_t count = 0;
    uint32_t off = 0;
    bool ok = sync__put_item(items, item_cap, &count, blob, blob_cap, &off, NET_KIND_LABEL_SHIFT, NET_MUT_OP_UPSERT,
                             "row", [&](NetWb* wb) { return sync__write_shifts(wb, rows, rows_n); });
    ok = ok && sync__put_item(items, item_cap, &count, blob, blob_cap, &off, NET_KIND_LABEL_SHIFT, NET_MUT_OP_UPSERT,
                              "col", [&](NetWb* wb) { return sync__write_shifts(wb, cols, cols_n); });
    CHECK(ok, "g3_label_shift_mutations: field blob overflow");
    return count;
}

// ---- The session's cap on label shifts ---------------------------------------------------------------

int32_t label_shifts_cut_for_session(G3Context* ctx, Map* m)
{
    CHECK(ctx && m, "label_shifts_cut_for_session: argument NULL");
    // The limit comes from the wire, so outside a session the lists may be longer.
    if (net_role() == NET_ROLE_NONE) return 0;
    int32_t cut = 0;
    for (int axis = 1; axis <= 2; axis++) {
        LabelShift** list = sync__shift_list(m, axis);
        if (arrlen(*list) <= LABEL_SHIFTS_WIRE_MAX) continue;
        // With the 1,024 named in the status text, 1,030 row shifts and 10 column shifts add 6
        // here and leave the columns alone.
        cut += (int32_t)(arrlen(*list) - LABEL_SHIFTS_WIRE_MAX);
        // Keeps the front of the list and drops the tail, the same entries sync__write_shifts
        // would leave out.
        arrsetlen(*list, LABEL_SHIFTS_WIRE_MAX);
    }
    if (cut == 0) return 0;
    m->dirty = 1;
    // Only a map of this instance's own workspaces counts as open here; a mirrored map being
    // viewed could have the same id.
    bool open = (ctx->viewing_host_workspace == 0) && map_id_equal(m->id, ctx->current_map_id);
    if (open) {
        // The labels that lost their shift go back to their natural places with the next labels.
        rebuild_shift_lookup_maps(m);
        ctx->recount_labels_requested = 1;
    }
    net_status_set("%d moved labels of map %s went back to their place: a shared map keeps 1,024 per axis", (int)cut,
                   m->id);
    return cut;
}

bool label_shift_room(int axis, uint64_t hash)
{
    CHECK(axis == 1 || axis == 2, "label_shift_room: invalid axis");
    // A label that already has an override takes up no new entry, so it may be moved again even
    // when the axis is full.
    if (net_role() == NET_ROLE_NONE || find_override(axis, hash)) return true;
    if (order_override_count(axis) < LABEL_SHIFTS_WIRE_MAX) return true;
    net_status_set("%s", HEADINGS_MSG_SHIFTS_FULL);
    return false;
}

// ---- Applying received items -------------------------------------------------------------------------

namespace {

// Drops every other heading of the open map's axis named exactly `label` from the record, the
// baseline and the outline.
void sync__drop_same_label(G3Context* ctx, Map* m, int axis, const char* id, const Text* label)
{
    Heading** rec = sync__record_list(m, axis);
    Heading** base = sync__baseline_list(ctx, axis);
    // Each round removes one heading by id from the three lists and then searches again from the
    // start, because removals shift the indexes. The limit ends the loop even if a heading is
    // found by label but cannot be removed by its id.
    for (int dropped = 0; dropped < SYNC_SAME_LABEL_DROP_MAX;) {
        // The id is copied out because arrdel moves later elements over the one it came from. An
        // empty string means nothing has been found yet, which is also what stops both search
        // loops.
        char other[UUID_TEXT_SIZE] = {};
        for (int64_t i = 0; i < arrlen(*rec) && !other[0]; i++)
            if (!sync__id_eq((*rec)[i].id, id) && text_equals(&(*rec)[i].label, label)) uuid_set(other, (*rec)[i].id);
        int64_t n = 0;
        const Heading* live = outline_headings(axis, &n);
        // The outline is searched only when the record has no match, and it can hold a heading the
        // record lacks.
        for (int64_t i = 0; i < n && !other[0]; i++)
            if (!sync__id_eq(live[i].id, id) && text_equals(&live[i].label, label)) uuid_set(other, live[i].id);
        if (!other[0]) return;
        int64_t at;
        while ((at = sync__find(*rec, arrlen(*rec), other)) >= 0) arrdel(*rec, at);
        while ((at = sync__find(*base, arrlen(*base), other)) >= 0) arrdel(*base, at);
        int32_t slot;
        if (heading_index_with_id(axis, other, &slot)) outline_remove_heading_at(axis, slot);
        m->dirty = 1;
        dropped++;
    }
}

bool sync__heading_delete(G3Context* ctx, Map* m, bool open, const char* id, NetRb* rb)
{
    // 1.
    uint8_t axis = 0;
    if (!net_rb_u8(rb, &axis) || (axis != 1 && axis != 2)) return false;
    // 2.
    Heading** rec = sync__record_list(m, axis);
    // Loops so that repeated entries of the id go too. Finding none is no failure: a delete of a
    // heading that is already gone succeeds.
    int64_t at;
    while ((at = sync__find(*rec, arrlen(*rec), id)) >= 0) arrdel(*rec, at);
    m->dirty = 1;
    // Baseline and outline belong to the open map, so for another map the record is all there is
    // to change.
    if (!open) return true;
    // 3.
    Heading** base = sync__baseline_list(ctx, axis);
    while ((at = sync__find(*base, arrlen(*base), id)) >= 0) arrdel(*base, at);
    int32_t slot;
    if (heading_index_with_id(axis, id, &slot)) outline_remove_heading_at(axis, slot);
    // Runs after the removal, so that the order is worked out on the outline without the heading.
    axis_reapply_order_override(axis);
    return true;
}

bool sync__heading_upsert(G3Context* ctx, Map* m, bool open, const char* id, NetRb* rb)
{
    // 1.
    uint8_t axis = 0;
    HeadingWire w;
    net_rb_u8(rb, &axis);
    if (!net_rb_heading(rb, &w) || (axis != 1 && axis != 2)) return false;
    // The id stands both in the item and in its blob, and the two must agree. An order key of 0 is
    // refused as well, before anything has been changed.
    if (strcmp(w.id, id) != 0 || !uuid_is_valid(id) || w.order_key == 0) return false;
    Heading** rec = sync__record_list(m, axis);
    int64_t r = sync__find(*rec, arrlen(*rec), id);
    // Only a new heading is held to the limit; one that exists can still be updated on a full
    // axis.
    if (r < 0 && arrlen(*rec) >= MAX_HEADINGS_PER_AXIS) return false;
    Heading in;
    sync__heading_from_wire(&in, &w);
    // 2.
    if (open && in.label.length > 0) sync__drop_same_label(ctx, m, axis, id, &in.label);
    // 3.
    Heading fresh = {};
    // A placeholder with an empty label, used to add the heading where it is missing; the steps
    // below then write the received fields over it, the same way as for a heading that was already
    // there.
    uuid_set(fresh.id, in.id);
    fresh.level = in.level;
    fresh.idx = fresh.original_idx = in.idx;
    fresh.order_key = in.order_key;
    fresh.bold = 1;
    // Looked up again because dropping headings of the same label may have shifted the list: an
    // entry at index 3 is at 2 once the one at index 1 is gone.
    r = sync__find(*rec, arrlen(*rec), id);
    if (r < 0) {
        arrput(*rec, fresh);
        r = arrlen(*rec) - 1;
    }
    // 4.
    Heading** base = sync__baseline_list(ctx, axis);
    if (open) {
        // The baseline must know the heading as well, or a later diff against it would report the
        // received heading as a local addition.
        if (sync__find(*base, arrlen(*base), id) < 0) arrput(*base, fresh);
        if (!heading_index_with_id(axis, id, nullptr)) {
            // A slot past the end (a longer outline on the sender's side) lands at the end.
            int64_t total = axis_outline(axis)->total_items;
            // With 100 items in the outline, an idx of 120 becomes slot 100, and an idx of 40
            // stays 40.
            int64_t slot = in.idx < total ? in.idx : total;
            if (!outline_insert_heading_at(axis, &fresh, slot)) return false;
        }
    }
    // 5.-6.
    Heading* h = &(*rec)[r];
    h->label = in.label;
    h->color = in.color;
    h->level = in.level;
    h->bold = in.bold;
    h->idx = in.idx;
    h->order_key = in.order_key;
    h->original_idx = in.original_idx;
    m->dirty = 1;
    if (open) {
        Outline* o = axis_outline(axis);
        // Goes through the whole outline without stopping at the first match, so repeated entries
        // of the id are updated alike.
        for (int64_t i = 0; i < arrlen(o->headings); i++) {
            Heading* live = &o->headings[i];
            if (!sync__id_eq(live->id, id)) continue;
            live->label = in.label;
            live->color = in.color;
            live->level = in.level;
            live->bold = in.bold;
            live->order_key = in.order_key;
            // The outline keeps its own idx; only the record and the baseline take the sender's.
            // Since idx is not compared in a diff, this difference sends nothing back.
            live->original_idx = in.original_idx;
        }
        // Cannot be -1: the open map's baseline was given this id above if it lacked it.
        int64_t b = sync__find(*base, arrlen(*base), id);
        (*base)[b] = *h;
        // 7.
        axis_reapply_order_override(axis);
    }
    return true;
}

}  // namespace

bool heading_mut_apply(uint8_t is_client, const char* scope_id, uint8_t op, const char* entity_id, NetRb* rb)
{
    CHECK(scope_id, "heading_mut_apply: scope_id NULL");
    CHECK(entity_id, "heading_mut_apply: entity_id NULL");
    CHECK(rb, "heading_mut_apply: rb NULL");
    G3Context* ctx = g3_context();
    bool open = false;
    Map* m = sync__map(ctx, is_client, scope_id, &open);
    // A participant may not have the map yet: nothing to change. The host refuses.
    if (!m) return is_client != 0;
    // Both handlers change memory only and mark the map dirty; writing it to the database is left
    // to heading_mut_commit.
    if (op == NET_MUT_OP_DELETE) return sync__heading_delete(ctx, m, open, entity_id, rb);
    if (op == NET_MUT_OP_UPSERT) return sync__heading_upsert(ctx, m, open, entity_id, rb);
    return false;
}

bool label_shift_mut_apply(uint8_t is_client, const char* scope_id, uint8_t op, const char* entity_id, NetRb* rb)
{
    CHECK(scope_id, "label_shift_mut_apply: scope_id NULL");
    CHECK(entity_id, "label_shift_mut_apply: entity_id NULL");
    CHECK(rb, "label_shift_mut_apply: rb NULL");
    // 1.
    int axis = strcmp(entity_id, "row") == 0 ? 1 : strcmp(entity_id, "col") == 0 ? 2 : 0;
    if (op != NET_MUT_OP_UPSERT || axis == 0) return false;
    uint16_t count = 0;
    if (!net_rb_u16(rb, &count) || count > LABEL_SHIFTS_WIRE_MAX) return false;
    // The entries are collected here first and the map is touched only once the whole item has
    // been read and accepted, so a refusal halfway leaves the old list as it was.
    LabelShift* in = nullptr;
    arrsetcap(in, count > 0 ? count : 1);
    struct Seen {
        uint64_t key;
        uint8_t value;
    };
    Seen* seen = nullptr;
    bool ok = true;
    for (uint16_t i = 0; i < count && ok; i++) {
        LabelShift s = {};
        uint64_t key = 0;
        net_rb_u64(rb, &s.hash);
        net_rb_u8(rb, &s.italic);
        net_rb_u64(rb, &key);
        ok = net_rb_u8(rb, &s.has_order);
        s.order_key = (int64_t)key;
        // 2.
        ok = ok && s.hash != 0 && hmgeti(seen, s.hash) < 0 && (is_client || s.italic || s.has_order);
        // One bad entry refuses the whole item: a hash of 0, a hash given twice or, on the host,
        // an entry with neither italic nor an order. A participant accepts that last kind from the
        // host.
        if (!ok) break;
        hmput(seen, s.hash, 1);
        s.italic = s.italic ? 1 : 0;
        s.has_order = s.has_order ? 1 : 0;
        arrput(in, s);
    }
    hmfree(seen);
    G3Context* ctx = g3_context();
    bool open = false;
    Map* m = ok ? sync__map(ctx, is_client, scope_id, &open) : nullptr;
    // Reached for a malformed item and for an unknown map alike. The malformed one fails on both
    // sides; the unknown map fails only on the host.
    if (!m) {
        arrfree(in);
        return ok && is_client != 0;
    }
    // 3.-4.
    LabelShift** list = sync__shift_list(m, axis);
    // The received list replaces the old one entirely, so an item with count 0 removes the axis's
    // shifts.
    arrsetlen(*list, 0);
    for (ptrdiff_t i = 0; i < arrlen(in); i++) arrput(*list, in[i]);
    arrfree(in);
    m->dirty = 1;
    if (open) {
        rebuild_shift_lookup_maps(m);
        // Only the host asks for a recount of the labels; a participant just rebuilds its lookup.
        if (!is_client) ctx->recount_labels_requested = 1;
    }
    return true;
}

void heading_mut_commit(const char* scope_id, uint32_t origin_conn)
{
    CHECK(scope_id, "heading_mut_commit: scope_id NULL");
    (void)origin_conn;
    G3Context* ctx = g3_context();
    char ws[UUID_TEXT_SIZE];
    // Searched among the host's own maps, so this works on the host side only. A map that has been
    // removed since the apply is passed over.
    Map* m = host_find_map_by_id_str(ctx, scope_id, ws);
    if (!m) return;
    CHECK(ctx->db, "heading_mut_commit: db NULL");
    sync__write_map(ctx, m);
    // The hook is optional and is called after the write.
    if (g_net_hooks.host_invalidate_map) g_net_hooks.host_invalidate_map(m->id, 0);
    if (!ctx->viewing_host_workspace && map_id_equal(m->id, ctx->current_map_id)) rebuild_shift_lookup_maps(m);
}

// ---- The host's state of a refused item ------------------------------------------------------------

namespace {

// Kind 3 (scope: the map; both ops' blobs start with the axis): the heading as the host's map
// holds it, its delete when the axis has no such heading, or the map's delete when the host has
// no such map.
bool sync__heading_state(const char* scope_id, uint8_t, const char* entity_id, NetRb* sent, NetMutItem* out,
                         uint8_t* blob, uint32_t blob_cap, char*)
{
    uint8_t axis = 0;
    // The axis is taken from the refused item's own blob, because the entity id does not say which
    // axis it belongs to.
    if (!net_rb_u8(sent, &axis) || (axis != 1 && axis != 2) || !entity_id[0]) return false;
    char ws[UUID_TEXT_SIZE];
    Map* m = host_find_map_by_id_str(g3_context(), scope_id, ws);
    if (!m) return map_gone_state(scope_id, out);
    Heading** rec = sync__record_list(m, axis);
    int64_t at = sync__find(*rec, arrlen(*rec), entity_id);
    // The answer is a single item, so count and offset start at 0 and the capacity is 1.
    int32_t n = 0;
    uint32_t off = 0;
    if (at < 0)
        return sync__put_item(out, 1, &n, blob, blob_cap, &off, NET_KIND_HEADING, NET_MUT_OP_DELETE, entity_id,
                              [axis](NetWb* wb) { return net_wb_u8(wb, axis); });
    const Heading* h = &(*rec)[at];
    return sync__put_item(out, 1, &n, blob, blob_cap, &off, NET_KIND_HEADING, NET_MUT_OP_UPSERT, entity_id,
                          [axis, h](NetWb* wb) { return sync__write_upsert(wb, axis, h); });
}

// Kind 4 (scope: the map, entity "row" or "col"): the axis's moved labels as the host's map holds
// them, or the map's delete.
bool sync__label_shift_state(const char* scope_id, uint8_t, const char* entity_id, NetRb*, NetMutItem* out,
                             uint8_t* blob, uint32_t blob_cap, char*)
{
    int axis = strcmp(entity_id, "row") == 0 ? 1 : strcmp(entity_id, "col") == 0 ? 2 : 0;
    if (axis == 0) return false;
    char ws[UUID_TEXT_SIZE];
    Map* m = host_find_map_by_id_str(g3_context(), scope_id, ws);
    if (!m) return map_gone_state(scope_id, out);
    const LabelShift* list = *sync__shift_list(m, axis);
    int32_t n = 0;
    uint32_t off = 0;
    // Sends the full list of the axis, even an empty one, which brings the sender back to the
    // host's state whatever its refused item contained.
    return sync__put_item(out, 1, &n, blob, blob_cap, &off, NET_KIND_LABEL_SHIFT, NET_MUT_OP_UPSERT, entity_id,
                          [&](NetWb* wb) { return sync__write_shifts(wb, list, (int32_t)arrlen(list)); });
}

}  // namespace

// Both tables use heading_mut_commit, because headings and label shifts are stored in the same map
// record.
static const NetEntityOps k_heading_ops = {"heading", heading_mut_apply, heading_mut_commit, nullptr,
                                           sync__heading_state};
static const NetEntityOps k_label_shift_ops = {"label_shift", label_shift_mut_apply, heading_mut_commit, nullptr,
                                               sync__label_shift_state};

void headings_register_kinds(void)
{
    net_entity_register_kind(NET_KIND_HEADING, &k_heading_ops);
    net_entity_register_kind(NET_KIND_LABEL_SHIFT, &k_label_shift_ops);
}

// ---- Join replays ---------------------------------------------------------------------------------------

namespace {

Workspace* sync__host_ws(G3Context* ctx, const char* ws_id)
{
    // The result points into the workspace array and holds only as long as that array is not
    // changed.
    for (ptrdiff_t i = 0; i < arrlen(ctx->workspaces); i++)
        if (map_id_equal(ctx->workspaces[i].id, ws_id)) return &ctx->workspaces[i];
    return nullptr;
}

// Writes as many headings of the list as fit (at most 256), keeping `reserve` bytes free after
// them; returns how many. The count is patched in front of them.
int32_t sync__snapshot_axis(NetWb* wb, const Heading* list, int64_t n, size_t reserve)
{
    // Remembers where the count goes, since the number of headings that fit is known only after
    // writing them.
    size_t count_at = wb->pos;
    if (!net_wb_u16(wb, 0)) return 0;
    int32_t written = 0;
    for (int64_t i = 0; i < n && written < HEADINGS_SNAPSHOT_AXIS_MAX && wb->ok; i++) {
        HeadingWire w;
        heading_wire_from_heading(&w, &list[i]);
        // The heading is written through a copy of the writer, so one that does not fit leaves the
        // real position and ok flag as they were. The first that does not fit ends the loop, so
        // what is written is always the front of the list and the return value is the index where
        // the rest begins.
        NetWb probe = *wb;
        // With a capacity of 1,000 and a reserve of 2 the probe may fill 998 bytes.
        probe.cap = wb->cap > reserve ? wb->cap - reserve : 0;
        if (!net_wb_heading(&probe, &w)) break;
        wb->pos = probe.pos;
        written++;
    }
    // Low byte first, which must match how net_rb_u16 reads it: 256 headings give the bytes 0 and
    // 1.
    wb->p[count_at] = (uint8_t)(written & 0xFF);
    wb->p[count_at + 1] = (uint8_t)(written >> 8);
    return written;
}

// The headings the snapshot could not carry, as kind-3 UPSERT frames (batch 0, at most 192
// items, closed once their blobs pass the replay limit).
bool sync__send_rest(const char* map_id, int axis, const Heading* list, int64_t from, int64_t n, HeadingsSendFn send_fn,
                     void* send_ctx, uint8_t* frame, size_t frame_cap)
{
    // The static buffers are shared by all calls, so send_fn must not lead back into this function
    // while a frame is being built.
    static NetMutItem items[NET_MUT_SLAB_ITEMS_MAX];
    // One heading blob larger than the limit, because the loop below tests the offset before it
    // appends: the last item may start right at the limit and run past it.
    static uint8_t blob[HEADINGS_REPLAY_FRAME_BLOB_BYTES + HEADING_BLOB_MAX_BYTES];
    int64_t i = from;
    while (i < n) {
        int32_t count = 0;
        uint32_t off = 0;
        while (i < n && count < NET_MUT_SLAB_ITEMS_MAX && off <= HEADINGS_REPLAY_FRAME_BLOB_BYTES) {
            const Heading* h = &list[i];
            // The call inside CHECK does the actual work, so CHECK has to evaluate its condition
            // in every build.
            CHECK(sync__put_item(items, NET_MUT_SLAB_ITEMS_MAX, &count, blob, sizeof blob, &off, NET_KIND_HEADING,
                                 NET_MUT_OP_UPSERT, h->id, [axis, h](NetWb* wb) { return sync__write_upsert(wb, axis, h); }),
                  "send_workspace_headings: frame blob overflow");
            i++;
        }
        NetWb wb;
        net_wb_init(&wb, frame, frame_cap);
        CHECK(net_mutation_broadcast_frame_write(&wb, 0, map_id, items, count), "send_workspace_headings: frame overflow");
        if (!send_fn(frame, (uint32_t)wb.pos, send_ctx)) return false;
    }
    return true;
}

}  // namespace

bool send_workspace_headings(const char* ws_id, HeadingsSendFn send_fn, void* send_ctx)
{
    CHECK(ws_id, "send_workspace_headings: ws NULL");
    CHECK(send_fn, "send_workspace_headings: send_fn NULL");
    G3Context* ctx = g3_context();
    // 1.
    Workspace* ws = sync__host_ws(ctx, ws_id);
    // An unknown workspace has nothing to send, which is not a failure; false is kept for a send
    // that failed.
    if (!ws) return true;
    size_t frame_cap = (size_t)SYNC_FRAME_HEADER_BYTES +
                       (size_t)NET_MUT_SLAB_ITEMS_MAX * ((size_t)SYNC_FRAME_ITEM_BYTES + (size_t)HEADING_BLOB_MAX_BYTES);
    // One buffer serves the snapshot and the frames after it, so it takes the larger of the two
    // sizes.
    size_t buf_cap = frame_cap > (size_t)HEADINGS_SNAPSHOT_MAX_BYTES ? frame_cap : (size_t)HEADINGS_SNAPSHOT_MAX_BYTES;
    // Written over for each message, so send_fn must be done with the bytes by the time it
    // returns.
    uint8_t* buf = (uint8_t*)malloc(buf_cap);
    CHECK(buf, "send_workspace_headings: out of memory");
    bool sent = true;
    for (ptrdiff_t k = 0; k < arrlen(ws->maps) && sent; k++) {
        const Map* m = &ws->maps[k];
        // 2.-3. The headings that fit the message, rows first; the column count's two bytes stay free.
        NetWb wb;
        // Limited to the snapshot's size even when the buffer is larger; the extra room is for the
        // frames that follow.
        net_wb_init(&wb, buf, HEADINGS_SNAPSHOT_MAX_BYTES);
        net_wb_u8(&wb, NET_MSG_MAP_HEADINGS);
        net_wb_str8(&wb, m->id);
        // Without the reserved 2 bytes a long row list could fill the message, the column count
        // would not fit, and the check below would fail.
        int32_t rows = sync__snapshot_axis(&wb, m->row_headings, arrlen(m->row_headings), 2);
        int32_t cols = sync__snapshot_axis(&wb, m->col_headings, arrlen(m->col_headings), 0);
        CHECK(wb.ok, "send_workspace_headings: snapshot header overflow");
        // 4.
        sent = send_fn(buf, (uint32_t)wb.pos, send_ctx);
        // The rest follows at once, so the participant ends with every heading.
        sent = sent && sync__send_rest(m->id, 1, m->row_headings, rows, arrlen(m->row_headings), send_fn, send_ctx, buf,
                                       buf_cap);
        sent = sent && sync__send_rest(m->id, 2, m->col_headings, cols, arrlen(m->col_headings), send_fn, send_ctx, buf,
                                       buf_cap);
    }
    free(buf);
    return sent;
}

bool send_workspace_label_shifts(const char* ws_id, HeadingsSendFn send_fn, void* send_ctx)
{
    CHECK(ws_id, "send_workspace_label_shifts: ws NULL");
    CHECK(send_fn, "send_workspace_label_shifts: send_fn NULL");
    G3Context* ctx = g3_context();
    Workspace* ws = sync__host_ws(ctx, ws_id);
    if (!ws) return true;
    // Room for a row blob and a column blob, the two items g3_label_shift_mutations always
    // produces. Being static, it needs no freeing when a send fails.
    static uint8_t blob[2 * LABEL_SHIFT_BLOB_MAX_BYTES];
    static uint8_t frame[(size_t)SYNC_FRAME_HEADER_BYTES +
                         2 * ((size_t)SYNC_FRAME_ITEM_BYTES + (size_t)LABEL_SHIFT_BLOB_MAX_BYTES)];
    for (ptrdiff_t k = 0; k < arrlen(ws->maps); k++) {
        Map* m = &ws->maps[k];
        // What is sent is what the host keeps: a longer list is cut and the cut list written.
        if (label_shifts_cut_for_session(ctx, m) > 0 && ctx->db) sync__write_map(ctx, m);
        NetMutItem items[2];
        int32_t n = g3_label_shift_mutations(m->row_label_shifts, (int32_t)arrlen(m->row_label_shifts),
                                             m->col_label_shifts, (int32_t)arrlen(m->col_label_shifts), items, 2, blob,
                                             sizeof blob);
        NetWb wb;
        net_wb_init(&wb, frame, sizeof frame);
        CHECK(net_mutation_broadcast_frame_write(&wb, 0, m->id, items, n), "send_workspace_label_shifts: frame overflow");
        if (!send_fn(frame, (uint32_t)wb.pos, send_ctx)) return false;
    }
    return true;
}

// ---- Message 146 on a participant ---------------------------------------------------------------------------

void apply_map_headings_snapshot(const char* map_id, const HeadingWire* rows, int32_t rows_n, const HeadingWire* cols,
                                 int32_t cols_n)
{
    CHECK(map_id, "apply_map_headings_snapshot: map_id NULL");
    CHECK((rows || rows_n == 0) && (cols || cols_n == 0), "apply_map_headings_snapshot: list NULL");
    G3Context* ctx = g3_context();
    // 1.
    Map* m = find_mirror_map_by_id_str(ctx, map_id);
    // A map that is not mirrored here is ignored, and the message still counts as read.
    if (!m) return;
    // 2.
    arrsetlen(m->row_headings, 0);
    // The old headings are dropped, not merged. That is why upserts for the remaining headings
    // have to come after the snapshot: applied earlier, they would be lost here.
    arrsetlen(m->col_headings, 0);
    for (int32_t i = 0; i < rows_n; i++) {
        Heading h;
        sync__heading_from_wire(&h, &rows[i]);
        arrput(m->row_headings, h);
    }
    for (int32_t i = 0; i < cols_n; i++) {
        Heading h;
        sync__heading_from_wire(&h, &cols[i]);
        arrput(m->col_headings, h);
    }
    // 3.
    if (ctx->viewing_host_workspace && map_id_equal(m->id, ctx->current_map_id)) {
        char ws[UUID_TEXT_SIZE];
        // Passes a copy of the workspace id, so the argument holds even if opening the map writes
        // to the context's field.
        uuid_set(ws, ctx->current_workspace_id);
        (void)set_current_map(ctx, ws, m->id);
    }
}

bool net_read_map_headings_snapshot(NetRb* rb)
{
    CHECK(rb, "net_read_map_headings_snapshot: rb NULL");
    uint8_t kind = 0;
    char map_id[256];
    net_rb_u8(rb, &kind);
    net_rb_str8(rb, map_id, sizeof map_id);
    if (!rb->ok || kind != NET_MSG_MAP_HEADINGS) return false;
    // Starts as null pointers, so the frees at the end are correct even when reading stops before
    // a list was allocated.
    HeadingWire* lists[2] = {};
    uint16_t counts[2] = {};
    bool ok = true;
    for (int a = 0; a < 2 && ok; a++) {
        // The count is checked before it decides the size of the allocation.
        ok = net_rb_u16(rb, &counts[a]) && counts[a] <= HEADINGS_SNAPSHOT_AXIS_MAX;
        if (!ok) break;
        // Asks for at least one element, because malloc of 0 bytes may return null and the check
        // below would take that for a lack of memory.
        lists[a] = (HeadingWire*)malloc(sizeof(HeadingWire) * (counts[a] ? counts[a] : 1));
        CHECK(lists[a], "net_read_map_headings_snapshot: out of memory");
        for (uint16_t i = 0; i < counts[a] && ok; i++) ok = net_rb_heading(rb, &lists[a][i]);
    }
    // Applied only when both lists were read completely, so a damaged message leaves the map's
    // headings unchanged.
    if (ok) apply_map_headings_snapshot(map_id, lists[0], counts[0], lists[1], counts[1]);
    free(lists[0]);
    free(lists[1]);
    return ok;
}
