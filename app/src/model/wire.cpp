/*
 * Moves a position through a caller's buffer to read or write numbers, byte runs and
 * length-prefixed text, and formats the status line for a hook. The space left is checked before
 * memory is touched, and a failure clears ok, which blocks later steps until the next init. Signed
 * and float values travel as the bits of a u32, so they share its byte-order handling.
 */
#include "model/wire.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

void net_rb_init(NetRb* rb, const void* data, size_t len)
{
    rb->p = (const uint8_t*)data;
    // NULL data gets length 0, so a read of one byte or more fails instead of following the
    // pointer.
    rb->len = data ? len : 0;
    rb->pos = 0;
    rb->ok = true;
}

bool net_rb_i32(NetRb* rb, int32_t* out)
{
    uint32_t v;
    *out = 0;
    if (!net_rb_u32(rb, &v)) return false;
    memcpy(out, &v, 4);
    return true;
}
bool net_rb_f32(NetRb* rb, float* out)
{
    uint32_t v;
    *out = 0.0f;
    if (!net_rb_u32(rb, &v)) return false;
    // Any bit pattern is accepted, NaN and infinity included; the caller checks the range.
    memcpy(out, &v, 4);
    return true;
}
bool net_rb_bytes(NetRb* rb, void* out, size_t n)
{
    if (!net__rb_take(rb, n)) {
        if (n) memset(out, 0, n);
        return false;
    }
    if (n) memcpy(out, rb->p + rb->pos, n);
    rb->pos += n;
    return true;
}
bool net_rb_str8(NetRb* rb, char* out, size_t cap)
{
    uint8_t n;
    if (cap) out[0] = 0;
    if (!net_rb_u8(rb, &n)) return false;
    // A length equal to cap is refused because the NUL needs a byte: cap 64 takes at most 63. A
    // cap of 0 fails here too, before out[n] is written.
    if ((size_t)n >= cap || n > rb->len - rb->pos) {
        rb->ok = false;
        return false;
    }
    net_rb_bytes(rb, out, n);
    out[n] = 0;
    return true;
}
size_t net_rb_remaining(const NetRb* rb) { return rb->ok ? rb->len - rb->pos : 0; }

bool net_rb_count(NetRb* rb, uint32_t* out)
{
    uint32_t n = 0;
    if (!net_rb_u32(rb, &n)) return false;
    if (n > NET_RB_COUNT_MAX) {
        rb->ok = false;
        return false;
    }
    *out = n;
    return true;
}

void net_wb_init(NetWb* wb, void* buf, size_t cap)
{
    wb->p = (uint8_t*)buf;
    wb->cap = buf ? cap : 0;
    wb->pos = 0;
    wb->ok = true;
}

static bool net__wb_le(NetWb* wb, int width, uint64_t v)
{
    // pos never passes cap, so the subtraction cannot wrap, whereas pos plus a huge width could.
    if (!wb->ok || (size_t)width > wb->cap - wb->pos) {
        wb->ok = false;
        return false;
    }
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    memcpy(wb->p + wb->pos, &v, (size_t)width);
#else
    // Low byte first: 0x1234 with width 2 is written as 34 12.
    for (int i = 0; i < width; i++) wb->p[wb->pos + (size_t)i] = (uint8_t)(v >> (8 * i));
#endif
    wb->pos += (size_t)width;
    return true;
}
bool net_wb_u8(NetWb* wb, uint8_t v) { return net__wb_le(wb, 1, v); }
bool net_wb_u16(NetWb* wb, uint16_t v) { return net__wb_le(wb, 2, v); }
bool net_wb_u32(NetWb* wb, uint32_t v) { return net__wb_le(wb, 4, v); }
bool net_wb_u64(NetWb* wb, uint64_t v) { return net__wb_le(wb, 8, v); }
bool net_wb_i32(NetWb* wb, int32_t v)
{
    uint32_t u;
    memcpy(&u, &v, 4);
    return net__wb_le(wb, 4, u);
}
bool net_wb_f32(NetWb* wb, float v)
{
    uint32_t u;
    memcpy(&u, &v, 4);
    return net__wb_le(wb, 4, u);
}
bool net_wb_bytes(NetWb* wb, const void* data, size_t n)
{
    if (!wb->ok || n > wb->cap - wb->pos) {
        wb->ok = false;
        return false;
    }
    if (n) memcpy(wb->p + wb->pos, data, n);
    wb->pos += n;
    return true;
}
bool net_wb_str8(NetWb* wb, const char* s)
{
    // A missing text is refused like an over-long one: an empty text on the wire would read
    // back as a real value.
    size_t n = s ? strnlen(s, 256) : 256;
    // The scan stops at 256, one more than a length byte can hold, so 256 stands for both too long
    // and missing.
    if (n > 255) {
        wb->ok = false;
        return false;
    }
    return net_wb_u8(wb, (uint8_t)n) && net_wb_bytes(wb, s, n);
}

// If the text fits but the number does not, the text stays in the buffer and only ok tells that
// the record is incomplete.
bool net_wb_str8_u64(NetWb* wb, const char* s, uint64_t v) { return net_wb_str8(wb, s) && net_wb_u64(wb, v); }

// ---- Status line ----------------------------------------------------------------------------

void net_status_set(const char* fmt, ...)
{
    if (!fmt || !g_net_hooks.status_set) return;
    char line[NET_STATUS_CAP];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    // The line lives on this stack frame, so the hook must copy what it keeps.
    g_net_hooks.status_set(line);
}

