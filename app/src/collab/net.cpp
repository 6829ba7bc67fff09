#include "collab/net.h"

#include "collab/qel_net.h"
#include "collab/qel_net_gns.h"
#include "platform/os/os_crash.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(net, "app/src/collab/net.cpp")

void net_rb_init(NetRb* rb, const void* data, size_t len)
{
    rb->p = (const uint8_t*)data;
    rb->len = data ? len : 0;
    rb->pos = 0;
    rb->ok = true;
}

static bool net__rb_take(NetRb* rb, size_t n)
{
    if (!rb->ok || n > rb->len - rb->pos) {
        rb->ok = false;
        return false;
    }
    return true;
}

static bool net__rb_le(NetRb* rb, int width, uint64_t* out)
{
    if (!net__rb_take(rb, (size_t)width)) return false;
    uint64_t v = 0;
    for (int i = 0; i < width; i++) v |= (uint64_t)rb->p[rb->pos + (size_t)i] << (8 * i);
    rb->pos += (size_t)width;
    *out = v;
    return true;
}

// A failed read yields 0 (or an empty text): a caller that reads on without looking at each
// result never meets a value left over from before.
bool net_rb_u8(NetRb* rb, uint8_t* out)
{
    uint64_t v;
    *out = 0;
    if (!net__rb_le(rb, 1, &v)) return false;
    *out = (uint8_t)v;
    return true;
}
bool net_rb_u16(NetRb* rb, uint16_t* out)
{
    uint64_t v;
    *out = 0;
    if (!net__rb_le(rb, 2, &v)) return false;
    *out = (uint16_t)v;
    return true;
}
bool net_rb_u32(NetRb* rb, uint32_t* out)
{
    uint64_t v;
    *out = 0;
    if (!net__rb_le(rb, 4, &v)) return false;
    *out = (uint32_t)v;
    return true;
}
bool net_rb_u64(NetRb* rb, uint64_t* out)
{
    *out = 0;
    return net__rb_le(rb, 8, out);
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
    if ((size_t)n >= cap || n > rb->len - rb->pos) {
        rb->ok = false;
        return false;
    }
    net_rb_bytes(rb, out, n);
    out[n] = 0;
    return true;
}
size_t net_rb_remaining(const NetRb* rb) { return rb->ok ? rb->len - rb->pos : 0; }

void net_wb_init(NetWb* wb, void* buf, size_t cap)
{
    wb->p = (uint8_t*)buf;
    wb->cap = buf ? cap : 0;
    wb->pos = 0;
    wb->ok = true;
}

static bool net__wb_le(NetWb* wb, int width, uint64_t v)
{
    if (!wb->ok || (size_t)width > wb->cap - wb->pos) {
        wb->ok = false;
        return false;
    }
    for (int i = 0; i < width; i++) wb->p[wb->pos + (size_t)i] = (uint8_t)(v >> (8 * i));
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
    if (n > 255) {
        wb->ok = false;
        return false;
    }
    return net_wb_u8(wb, (uint8_t)n) && net_wb_bytes(wb, s, n);
}

// ---- Collaboration calls ------------------------------------------------------------------

void net_status_set(const char* fmt, ...)
{
    if (!fmt || !g_net_hooks.status_set) return;
    char line[NET_STATUS_CAP];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    g_net_hooks.status_set(line);
}

// ---- The application's hook table ---------------------------------------------------------------

static struct {
    NetPeerResetFn resets[NET_PEER_RESET_MAX];
    int reset_count;
} s_net;

void net_app_add_peer_reset(NetPeerResetFn fn)
{
    OS_CHECK(net_fatal, fn, "net_app_add_peer_reset: fn NULL");
    OS_CHECK(net_fatal, s_net.reset_count < NET_PEER_RESET_MAX, "net_app_add_peer_reset: list full");
    s_net.resets[s_net.reset_count++] = fn;
}

static void net__run_resets(uint32_t conn, bool is_host)
{
    for (int i = 0; i < s_net.reset_count; i++) s_net.resets[i](conn, is_host);
}

static NetError net__on_message(uint32_t, uint8_t, const uint8_t*, int32_t) { return NET_ERR_NOT_HANDLED; }
static void net__on_peer_join(uint32_t conn, bool is_host, uint16_t, uint32_t, const char*, const char*)
{
    net__run_resets(conn, is_host);
}
static void net__on_peer_leave(uint32_t conn, bool is_host) { net__run_resets(conn, is_host); }
static void net__on_blob_complete(void) {}
static int32_t net__on_upload_payload_encode(uint8_t*, int32_t, uint32_t, const uint8_t*, void*) { return 0; }
static void net__on_upload_complete(uint32_t, void*, bool) {}
static bool net__on_ingest_worker(const char*, void*) { return false; }
static void net__on_ingest_complete(void*, bool) {}

static uint32_t net__host_connection(void)
{
    const NetState* st = net_state_get();
    return st->role == NET_ROLE_CLIENT && st->joined ? st->connection : 0;
}

void net_app_register(void)
{
    static const NetAppHook hook = {
        net__on_message,         net__on_peer_join,          net__on_peer_leave,    net__on_blob_complete,
        net__on_upload_payload_encode, net__on_upload_complete, net__on_ingest_worker, net__on_ingest_complete,
    };
    net_register_app_hook(&hook);
    g_net_hooks.role = [] { return (int)net_state_role(); };
    g_net_hooks.send_reliable = [](uint32_t conn, const uint8_t* bytes, uint32_t len) {
        return len <= (uint32_t)INT32_MAX && net_send_reliable(conn, bytes, (int32_t)len);
    };
    g_net_hooks.status_set = net_status_put;
    g_net_hooks.host_broadcast = [](uint32_t leave_out, const uint8_t* bytes, uint32_t len) {
        if (net_state_role() == NET_ROLE_HOST && len <= (uint32_t)INT32_MAX) net_host_broadcast(leave_out, bytes, (int32_t)len);
    };
    g_net_hooks.host_send_bytes = [](uint32_t conn, const uint8_t* bytes, uint32_t len) {
        return bytes && len > 0 && len <= (uint32_t)INT32_MAX && net_host_send_bytes(conn, bytes, (int32_t)len);
    };
    g_net_hooks.host_connection = net__host_connection;
}
