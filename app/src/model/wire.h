// wire: the byte reader and writer every wire blob and message goes through (little-endian
// whatever the host's byte order), the mutation item, the entity kinds of the map layer's
// mutation items, the session roles and the status line. Every tier reads and writes its own
// blobs with these; the collaboration layer sends and receives them.
// Threads: the reader and writer are plain values, usable on any thread; the status line and
// the role run on the UI thread.
#pragma once
#include "model/ports_collab.h"

#include <inttypes.h>
#include <stddef.h>
#include <stdint.h>

enum { NET_MSG_BUF_MAX = 65536 };  // the largest frame an application sender builds

// Id text of a 64-bit entity key: 16 lower-case hexadecimal digits.
#define NET_U64_HEX_FMT "%016" PRIx64

enum {
    NET_MUT_OP_UPSERT = 0,
    NET_MUT_OP_DELETE = 1,
    NET_ENTITY_ID_CAP = 64,       // bytes of an entity id, at most 63 characters
    NET_MUT_SLAB_ITEMS_MAX = 192, // items of one mutation frame
    // The largest blob one item may carry and still go out alone in a frame: before it come the
    // frame's kind, a batch frame's correlation id, the batch id, scope, item count, and the
    // item's kind, op, id and blob length (each text at most 255 bytes after its length byte).
    NET_MUT_ITEM_BLOB_MAX = NET_MSG_BUF_MAX - (1 + 4 + 4 + 256 + 2) - (1 + 1 + 256 + 2),
};

// Entity kinds of the map layer's mutation items.
enum {
    NET_KIND_CELLFRAME = 0,
    NET_KIND_HEADING = 3,
    NET_KIND_FREE_POS = 6,
    NET_KIND_MAP = 15,
    NET_KIND_CONNECTION = 17,
};

// A map's label shifts of one axis travel whole in one item: a shared map keeps at most this many.
enum { LABEL_SHIFTS_WIRE_MAX = 1024 };

// ---- Reader. A read past the end, or a string longer than the caller's cap, fails; a failure
// sticks: every later read fails too and `ok` stays false.
struct NetRb {
    const uint8_t* p;
    size_t len;
    size_t pos;
    bool ok;
};
void net_rb_init(NetRb* rb, const void* data, size_t len);
// The integer reads are inline: a message of 192 items reads thousands of fields.
inline bool net__rb_take(NetRb* rb, size_t n)
{
    if (!rb->ok || n > rb->len - rb->pos) {
        rb->ok = false;
        return false;
    }
    return true;
}
inline bool net__rb_le(NetRb* rb, int width, uint64_t* out)
{
    uint64_t v = 0;
    if (!net__rb_take(rb, (size_t)width)) {
        *out = 0;
        return false;
    }
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // The wire's byte order is the host's: one unaligned load.
    __builtin_memcpy(&v, rb->p + rb->pos, (size_t)width);
#else
    for (int i = 0; i < width; i++) v |= (uint64_t)rb->p[rb->pos + (size_t)i] << (8 * i);
#endif
    rb->pos += (size_t)width;
    *out = v;
    return true;
}
// A failed read yields 0 (or an empty text): a caller that reads on without looking at each
// result never meets a value left over from before.
inline bool net_rb_u8(NetRb* rb, uint8_t* out)
{
    uint64_t v;
    bool ok = net__rb_le(rb, 1, &v);
    *out = (uint8_t)v;
    return ok;
}
inline bool net_rb_u16(NetRb* rb, uint16_t* out)
{
    uint64_t v;
    bool ok = net__rb_le(rb, 2, &v);
    *out = (uint16_t)v;
    return ok;
}
inline bool net_rb_u32(NetRb* rb, uint32_t* out)
{
    uint64_t v;
    bool ok = net__rb_le(rb, 4, &v);
    *out = (uint32_t)v;
    return ok;
}
inline bool net_rb_u64(NetRb* rb, uint64_t* out) { return net__rb_le(rb, 8, out); }
bool net_rb_i32(NetRb* rb, int32_t* out);
bool net_rb_f32(NetRb* rb, float* out);
bool net_rb_bytes(NetRb* rb, void* out, size_t n);
// str8: a length byte and that many bytes. `cap` is the output's size in bytes, NUL included:
// a string of cap or more bytes fails. The output is NUL-terminated on success and empty on
// failure; every failed read yields 0 (bytes: zeros).
bool net_rb_str8(NetRb* rb, char* out, size_t cap);
size_t net_rb_remaining(const NetRb* rb);
// A u32 count of at most NET_RB_COUNT_MAX elements; a larger value fails the reader and leaves
// *out as it was.
enum { NET_RB_COUNT_MAX = 1024 };
bool net_rb_count(NetRb* rb, uint32_t* out);

// ---- Writer over a caller's buffer. A write that does not fit fails and sticks, like the reader.
struct NetWb {
    uint8_t* p;
    size_t cap;
    size_t pos;
    bool ok;
};
void net_wb_init(NetWb* wb, void* buf, size_t cap);
bool net_wb_u8(NetWb* wb, uint8_t v);
bool net_wb_u16(NetWb* wb, uint16_t v);
bool net_wb_u32(NetWb* wb, uint32_t v);
bool net_wb_u64(NetWb* wb, uint64_t v);
bool net_wb_i32(NetWb* wb, int32_t v);
bool net_wb_f32(NetWb* wb, float v);
bool net_wb_bytes(NetWb* wb, const void* data, size_t n);
// str8 of `s`; NULL or a text of 256 bytes or more fails without writing. When the length byte
// fits but the text does not, the length byte stays written and the call fails (the writer is
// failed then anyway).
bool net_wb_str8(NetWb* wb, const char* s);
// str8 then u64; false when either does not fit.
bool net_wb_str8_u64(NetWb* wb, const char* s, uint64_t v);

// ---- Mutation items.
// One mutation item: the blob points into a buffer the caller owns.
struct NetMutItem {
    uint8_t kind;
    uint8_t op;  // NET_MUT_OP_*
    char entity_id[NET_ENTITY_ID_CAP];
    const uint8_t* blob;
    uint32_t blob_len;
};

enum { NET_ROLE_NONE = 0, NET_ROLE_HOST = 1, NET_ROLE_CLIENT = 2 };

enum { NET_STATUS_CAP = 256 };  // bytes of the status line, NUL included
// Formats the status line (cut to NET_STATUS_CAP - 1 bytes) and hands it to the status hook.
void net_status_set(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The status of a participant's save that did not fit the outbox or the wire.
#define NET_SAVE_MSG_TOO_MANY "save failed: too many changes for one save"

inline int net_role(void) { return g_net_hooks.role ? g_net_hooks.role() : NET_ROLE_NONE; }

// Result codes of sends and of received-message handling, each with a fixed text (net_strerror,
// collab/qel_net.h).
enum NetError : uint32_t {
    NET_OK = 0,
    NET_ERR_NOT_CONNECTED = 1,
    NET_ERR_SEND_FAILED = 2,
    NET_ERR_QUEUE_FULL = 3,
    NET_ERR_TOO_LARGE = 4,
    NET_ERR_ENCODE = 5,
    NET_ERR_DECODE = 6,
    NET_ERR_PROTOCOL = 7,
    NET_ERR_NOT_HANDLED = 8,
    NET_ERR_COUNT
};

// ---- The body of a mutation batch (messages 252 and 253), decoded by the collaboration layer.
// Appends the body to `wb`; false when a field does not fit (the frame is then abandoned).
// A scope or entity id of 256 bytes or more, or a count above 65,535, does not encode.
bool net_wb_mutation_batch(NetWb* wb, uint32_t batch_id, const char* scope_id, const NetMutItem* items,
                           int32_t count);
