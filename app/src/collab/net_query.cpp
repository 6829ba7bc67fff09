/*
 * Carries queries from a participant to its host and streams the answers back. The participant
 * numbers its requests per kind; the host gives the parameters to the kind's serve hook, and the
 * answer returns as a begin frame with status and echoed parameters, chunks of rows, and an end
 * frame with the total. A serve hook emits rows at once, or defers, in which case the answer is
 * produced through open, row and close calls with a sink. On the participant, the open sequence
 * number of each kind decides which rows and end frames reach that kind's hooks. Kinds must be
 * registered before they are used, and the host can also broadcast that a scope's results are out
 * of date.
 */
#include "collab/net_query.h"

#include "collab/net_query_testing.h"
#include "platform/os/os_crash.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

OS_FATAL_MODULE(net_query, "app/src/collab/net_query.cpp")

#define CHECK(cond, msg) OS_CHECK(net_query_fatal, cond, msg)

// The registry is filled before the network starts and read-only afterwards; the participant's
// sequence numbers and the host's parameter buffer belong to the UI thread.
static struct {
    // The descriptors are held by pointer, not copied, so each must stay valid as long as it is
    // registered.
    const NetQueryKind* kinds[NET_QUERY_KIND_COUNT];
    // Last number used per kind, 0 before the first request. Clearing the open streams leaves it
    // alone, so numbering goes on across links.
    uint32_t last_sent[NET_QUERY_KIND_COUNT];
    // Set by an accepted begin with status 0; cleared by the next begin of the kind, the matching
    // end, or a link reset.
    uint32_t active[NET_QUERY_KIND_COUNT];  // 0: no stream open
    // Overwritten by the next request, so whatever must outlive the serve call has to be copied.
    uint8_t params[NET_QUERY_PARAMS_MAX];
} s_net_query;

// Each emitting thread's chunk buffer (taken on its first stream, kept for the thread's life so
// that streaming never allocates) and its one stream opened for a deferred answer, with a copy
// of the request's parameters for the echo.
struct NetQueryThread {
    // Synchronous and deferred streams on one thread fill this same buffer, so their rows must not
    // be interleaved.
    uint8_t* chunk;
    NetQueryEmit stream;
    uint8_t echo[NET_QUERY_PARAMS_MAX];
    bool open;
    ~NetQueryThread() { free(chunk); }
};
static thread_local NetQueryThread t_net_query;

// ---- Host: the stream writer --------------------------------------------------------------

static uint8_t* net_query__thread_chunk(void)
{
    if (!t_net_query.chunk) {
        t_net_query.chunk = (uint8_t*)malloc(NET_QUERY_CHUNK_BYTES);
        CHECK(t_net_query.chunk, "net_query: out of memory for the chunk buffer");
    }
    return t_net_query.chunk;
}

// The echo is kept by pointer and must stay valid until the begin frame has gone. With a null sink
// the frames go to `conn` through the reliable send hook.
static void net_query__stream_init(NetQueryEmit* s, uint32_t conn, uint8_t kind, uint32_t seq, const uint8_t* echo,
                                   uint32_t echo_len, NetQuerySinkFn sink, void* user)
{
    memset(s, 0, sizeof *s);
    s->sink = sink;
    s->user = user;
    s->conn = conn;
    s->kind = kind;
    s->seq = seq;
    s->echo = echo;
    s->echo_len = echo_len;
    s->alive = 1;
    s->chunk = net_query__thread_chunk();
    s->chunk_cap = NET_QUERY_CHUNK_BYTES;
}

// One frame of the stream to its sink or its connection; a failure ends the stream.
static bool net_query__send(NetQueryEmit* s, const uint8_t* frame, uint32_t len)
{
    // A missing send hook counts as a failed send. Once `alive` is 0 the stream emits nothing
    // more, not even an end frame.
    bool sent = s->sink ? s->sink(frame, len, s->user)
                        : g_net_hooks.send_reliable && g_net_hooks.send_reliable(s->conn, frame, len);
    if (!sent) s->alive = 0;
    return sent;
}

// Sends the status and echoed parameters ahead of any rows. The fixed part is 1 + 1 + 4 + 1 + 2 =
// 9 bytes, so the length test keeps the echo inside the frame buffer.
static bool net_query__send_begin(NetQueryEmit* s, uint8_t status)
{
    if (s->echo_len > NET_QUERY_PARAMS_MAX) {
        s->alive = 0;
        return false;
    }
    uint8_t frame[9 + NET_QUERY_PARAMS_MAX];
    NetWb wb;
    net_wb_init(&wb, frame, sizeof frame);
    net_wb_u8(&wb, NET_MSG_QUERY_BEGIN);
    net_wb_u8(&wb, s->kind);
    net_wb_u32(&wb, s->seq);
    net_wb_u8(&wb, status);
    net_wb_u16(&wb, (uint16_t)s->echo_len);
    net_wb_bytes(&wb, s->echo, s->echo_len);
    // Set before the send, so a begin that fails is not tried again; `alive` records the failure.
    s->begin_sent = 1;
    return net_query__send(s, frame, (uint32_t)wb.pos);
}

// Writes the chunk header with zeros for row count and payload length, which are unknown until the
// flush. They sit at bytes 6 and 8, after the type (1), kind (1) and sequence number (4).
static void net_query__chunk_start(NetQueryEmit* s)
{
    NetWb wb;
    net_wb_init(&wb, s->chunk, NET_QUERY_CHUNK_HEADER);
    net_wb_u8(&wb, NET_MSG_QUERY_ROWS);
    net_wb_u8(&wb, s->kind);
    net_wb_u32(&wb, s->seq);
    net_wb_u16(&wb, 0);
    net_wb_u16(&wb, 0);
    s->chunk_used = NET_QUERY_CHUNK_HEADER;
    s->chunk_rows = 0;
}

// Fills in the header's two open fields, sends the chunk and starts the next one in the same
// buffer. On failure it returns false with the stream dead, so callers must stop.
static bool query_emit_flush_chunk(NetQueryEmit* s)
{
    CHECK(s->chunk_rows > 0, "query emit: flushing an empty chunk");
    // A result this large is the data's size, not a fault of ours: the stream is cut here,
    // without an end frame, and the participant's stream stays open until its next request.
    if (s->chunks_sent >= NET_QUERY_CHUNKS_MAX) {
        fprintf(stderr, "WARN: query kind %u seq %u: answer passed %d chunks; stream cut\n", (unsigned)s->kind,
                (unsigned)s->seq, NET_QUERY_CHUNKS_MAX);
        s->alive = 0;
        return false;
    }
    uint16_t rows = s->chunk_rows;
    // The payload length leaves out the header: three rows of 20 bytes give a row count of 3 and a
    // payload of 60.
    uint16_t payload = (uint16_t)(s->chunk_used - NET_QUERY_CHUNK_HEADER);
    memcpy(s->chunk + 6, &rows, 2);
    memcpy(s->chunk + 8, &payload, 2);
    if (!net_query__send(s, s->chunk, s->chunk_used)) return false;
    s->chunks_sent++;
    net_query__chunk_start(s);
    return true;
}

// At status 0 and on close: BEGIN when none went, the last chunk, END with the total.
static void net_query__finish(NetQueryEmit* s)
{
    // A failed or cut stream gets no end frame, so the participant is not told that a partial
    // answer is complete.
    if (!s->alive) return;
    if (!s->begin_sent) {
        // No begin yet means no row was emitted, since the first row sends it. An empty result is
        // therefore a begin followed by an end with total 0, without a chunk.
        if (!net_query__send_begin(s, NET_QUERY_STATUS_OK)) return;
    } else if (s->chunk_rows > 0 && !query_emit_flush_chunk(s)) {
        return;
    }
    uint8_t frame[10];
    NetWb wb;
    net_wb_init(&wb, frame, sizeof frame);
    net_wb_u8(&wb, NET_MSG_QUERY_END);
    net_wb_u8(&wb, s->kind);
    net_wb_u32(&wb, s->seq);
    net_wb_u32(&wb, s->total_rows);
    (void)net_query__send(s, frame, (uint32_t)wb.pos);
}

// ---- Participant ----------------------------------------------------------------------------

// The registered descriptor of a kind read from a peer's frame; null when there is none.
static const NetQueryKind* net_query__peer_kind(uint8_t kind)
{
    // The kind byte comes off the wire, so it is range-checked before it indexes the table.
    return kind < NET_QUERY_KIND_COUNT ? s_net_query.kinds[kind] : nullptr;
}

// ---- Registry -------------------------------------------------------------------------------

void net_query_register(uint8_t kind, const NetQueryKind* vtable)
{
    CHECK(kind < NET_QUERY_KIND_COUNT, "net_query_register: kind out of range");
    CHECK(vtable, "net_query_register: vtable NULL");
    CHECK(vtable->serve, "net_query_register: vtable has no serve");
    // These two are called without a null test. `error`, `end` and `invalidate` are tested at each
    // call and may be left null.
    CHECK(vtable->begin && vtable->rows, "net_query_register: vtable missing client hooks");
    // A second registration stops the program instead of silently replacing the first owner's
    // hooks.
    CHECK(!s_net_query.kinds[kind], "net_query_register: kind already registered");
    s_net_query.kinds[kind] = vtable;
}

// Adapters to the message table's handler signature. Only the request needs the connection, to
// address its answer.
static int net_query__row_req(uint32_t conn, NetRb* rb) { return net_query_host_handle_req(conn, rb); }
static int net_query__row_begin(uint32_t, NetRb* rb) { return net_query_client_apply_begin(rb); }
static int net_query__row_rows(uint32_t, NetRb* rb) { return net_query_client_apply_rows(rb); }
static int net_query__row_end(uint32_t, NetRb* rb) { return net_query_client_apply_end(rb); }
static int net_query__row_invalidate(uint32_t, NetRb* rb) { return net_query_client_apply_invalidate(rb); }

// The lower layers ask through the hook whatever kinds this build serves: a kind whose owner
// has not registered yet is not asked for (0, as when not joined) rather than a stop.
static uint32_t net_query__hook_send(uint8_t kind, const void* params, uint32_t len)
{
    // Without this test an unregistered kind would reach the fatal check in the send function.
    if (!net_query__peer_kind(kind)) return 0;
    return net_query_client_send(kind, params, len);
}

void net_query_register_rows(void)
{
    net_app_kind_register(NET_MSG_QUERY_REQ, net_query__row_req);
    net_app_kind_register(NET_MSG_QUERY_BEGIN, net_query__row_begin);
    net_app_kind_register(NET_MSG_QUERY_ROWS, net_query__row_rows);
    net_app_kind_register(NET_MSG_QUERY_END, net_query__row_end);
    net_app_kind_register(NET_MSG_QUERY_INVALIDATE, net_query__row_invalidate);
    g_net_hooks.query_client_send = net_query__hook_send;
    g_net_hooks.host_invalidate_map = net_query_host_invalidate_map;
    // A stream open on the old link never ends on the new one (join and leave).
    g_net_query_reset_hooks.client_sequences_clear = net_query_client_clear_active;
}

// ---- Participant ----------------------------------------------------------------------------

uint32_t net_query_client_send(uint8_t kind, const void* params, uint32_t len)
{
    // Bad arguments and unregistered kinds are programming errors and stop the program; a missing
    // role, host or connection just returns 0.
    CHECK(kind < NET_QUERY_KIND_COUNT, "net_query_client_send: kind out of range");
    CHECK(len <= NET_QUERY_PARAMS_MAX, "net_query_client_send: params too long");
    CHECK(params || len == 0, "net_query_client_send: params NULL");
    CHECK(s_net_query.kinds[kind], "net_query_client_send: kind not registered");
    if (net_role() != NET_ROLE_CLIENT || !g_net_hooks.host_connection) return 0;
    uint32_t host = g_net_hooks.host_connection();
    if (host == 0) return 0;
    // Sequence 0 is reserved for "no stream" and "not sent", so the count wraps past it: after 5
    // comes 6, after 0xFFFFFFFF comes 1.
    uint32_t seq = s_net_query.last_sent[kind] == 0xFFFFFFFFu ? 1 : s_net_query.last_sent[kind] + 1;
    // Stored before the send, so a failed send still uses up its number. For a latest-only kind,
    // answers to earlier requests are then ignored as well.
    s_net_query.last_sent[kind] = seq;
    uint8_t frame[8 + NET_QUERY_PARAMS_MAX];
    NetWb wb;
    net_wb_init(&wb, frame, sizeof frame);
    net_wb_u8(&wb, NET_MSG_QUERY_REQ);
    net_wb_u8(&wb, kind);
    net_wb_u32(&wb, seq);
    net_wb_u16(&wb, (uint16_t)len);
    net_wb_bytes(&wb, params, len);
    bool sent = g_net_hooks.send_reliable && g_net_hooks.send_reliable(host, frame, (uint32_t)wb.pos);
    return sent ? seq : 0;
}

// Opens the participant's side of a stream, or reports the host's refusal. Late answers return
// NET_OK because they are normal; only malformed frames are decode errors.
int net_query_client_apply_begin(NetRb* rb)
{
    // 1.
    uint8_t kind = 0, status = 0;
    uint32_t seq = 0;
    uint16_t echo_len = 0;
    net_rb_u8(rb, &kind);
    net_rb_u32(rb, &seq);
    net_rb_u8(rb, &status);
    net_rb_u16(rb, &echo_len);
    const NetQueryKind* k = net_query__peer_kind(kind);
    // The reads above are judged together here, which is why their targets start at zero. Sequence
    // 0 is refused because storing it as the open stream would read as none.
    if (!rb->ok || echo_len > NET_QUERY_PARAMS_MAX || echo_len > net_rb_remaining(rb) || !k || seq == 0)
        return NET_ERR_DECODE;
    NetRb echo;
    // A reader limited to the echo keeps the kind's hook from running into bytes behind it.
    net_rb_init(&echo, rb->p + rb->pos, echo_len);
    // 2-3. Any begin of the kind ends the stream before it, accepted or not.
    s_net_query.active[kind] = 0;
    // With requests 7 and 8 sent, a begin for 7 is dropped here, and its rows then match no open
    // stream. The begin for 8 goes through.
    if (k->latest_only && seq != s_net_query.last_sent[kind]) return NET_OK;
    // 4.
    if (status != NET_QUERY_STATUS_OK) {
        // A refusal leaves no stream open, so any rows or end carrying its number are ignored.
        if (k->error) k->error(status, &echo);
        return NET_OK;
    }
    // 5.
    s_net_query.active[kind] = seq;
    k->begin(&echo, seq);
    return NET_OK;
}

int net_query_client_apply_rows(NetRb* rb)
{
    uint8_t kind = 0;
    uint32_t seq = 0;
    uint16_t count = 0, payload_len = 0;
    net_rb_u8(rb, &kind);
    net_rb_u32(rb, &seq);
    net_rb_u16(rb, &count);
    net_rb_u16(rb, &payload_len);
    const NetQueryKind* k = net_query__peer_kind(kind);
    // An empty chunk is malformed, as the sender flushes only chunks that hold rows.
    if (!rb->ok || count == 0 || payload_len > net_rb_remaining(rb) || !k) return NET_ERR_DECODE;
    // The test for 0 matters because sequence 0 is not refused above: without it, such a frame
    // would match a closed stream.
    if (s_net_query.active[kind] == 0 || s_net_query.active[kind] != seq) return NET_OK;
    NetRb payload;
    net_rb_init(&payload, rb->p + rb->pos, payload_len);
    // Only the payload length is checked here. Whether the payload really holds `count` rows is
    // for the kind's hook to find out as it reads.
    k->rows(&payload, count);
    return NET_OK;
}

int net_query_client_apply_end(NetRb* rb)
{
    uint8_t kind = 0;
    uint32_t seq = 0, total = 0;
    net_rb_u8(rb, &kind);
    net_rb_u32(rb, &seq);
    net_rb_u32(rb, &total);
    const NetQueryKind* k = net_query__peer_kind(kind);
    if (!rb->ok || !k || seq == 0) return NET_ERR_DECODE;
    // Sequence 0 was refused above, so a kind with no open stream cannot match here.
    if (s_net_query.active[kind] != seq) return NET_OK;
    // Closed before the hook runs, so the hook already sees the stream as ended. The total is
    // passed on as received, not compared with the rows delivered.
    s_net_query.active[kind] = 0;
    if (k->end) k->end(total);
    return NET_OK;
}

// Tells the kind that results for a scope are out of date. It leaves an open stream as it is;
// asking again is up to the kind's hook.
int net_query_client_apply_invalidate(NetRb* rb)
{
    uint8_t kind = 0;
    uint16_t scope_len = 0;
    net_rb_u8(rb, &kind);
    net_rb_u16(rb, &scope_len);
    const NetQueryKind* k = net_query__peer_kind(kind);
    if (!rb->ok || scope_len > NET_QUERY_PARAMS_MAX || scope_len > net_rb_remaining(rb) || !k) return NET_ERR_DECODE;
    NetRb scope;
    net_rb_init(&scope, rb->p + rb->pos, scope_len);
    if (k->invalidate) k->invalidate(&scope);
    return NET_OK;
}

void net_query_client_clear_active(void) { memset(s_net_query.active, 0, sizeof s_net_query.active); }

// ---- Host -----------------------------------------------------------------------------------

int net_query_host_handle_req(uint32_t conn, NetRb* rb)
{
    // 1.
    if (net_role() != NET_ROLE_HOST) return NET_ERR_NOT_HANDLED;
    // 2.
    uint8_t kind = 0;
    uint32_t seq = 0;
    uint16_t len = 0;
    net_rb_u8(rb, &kind);
    net_rb_u32(rb, &seq);
    net_rb_u16(rb, &len);
    const NetQueryKind* k = net_query__peer_kind(kind);
    // The length is tested against the buffer as well as the frame, because the copy below goes
    // into the fixed parameter buffer.
    if (!rb->ok || len > NET_QUERY_PARAMS_MAX || len > net_rb_remaining(rb) || seq == 0 || !k) return NET_ERR_DECODE;
    net_rb_bytes(rb, s_net_query.params, len);
    // 3-4.
    NetQueryEmit stream;
    // The echo and the serve hook's reader share the copied parameters, each with its own
    // position, so reading them does not disturb the echo.
    net_query__stream_init(&stream, conn, kind, seq, s_net_query.params, len, nullptr, nullptr);
    NetRb params;
    net_rb_init(&params, s_net_query.params, len);
    // The stream lives on this stack frame, so serve must not keep the pointer. A deferred answer
    // opens its own stream with the same connection, kind and sequence number.
    uint8_t status = k->serve(conn, &params, &stream);
    // 5.
    bool emitted = stream.begin_sent || stream.total_rows > 0;
    if (status == NET_QUERY_STATUS_OK) {
        net_query__finish(&stream);
    } else if (status == NET_QUERY_STATUS_DEFERRED) {
        // Deferring sends nothing now; the later stream sends its own begin, so one must not have
        // gone already.
        CHECK(!emitted, "net_query_host_handle_req: serve emitted rows and then deferred");
    } else {
        // An error status travels in the begin frame, which is impossible once rows have sent a
        // begin with status OK.
        CHECK(!emitted, "net_query_host_handle_req: serve emitted rows and then failed");
        (void)net_query__send_begin(&stream, status);
    }
    // The request was read and handled even if the answer could not be sent, so a send failure is
    // not reported as a bad frame.
    return NET_OK;
}

// Opens this thread's single deferred stream. The stream belongs to the thread, so rows and close
// must come from the thread that opened it.
NetQueryEmit* net_query_emit_open(uint32_t conn, uint8_t kind, uint32_t seq, const void* params, uint32_t len,
                                  NetQuerySinkFn sink, void* user)
{
    CHECK(sink, "net_query_emit_open: sink NULL (use the sync path)");
    CHECK(seq != 0, "net_query_emit_open: seq 0");
    CHECK(len <= NET_QUERY_PARAMS_MAX, "net_query_emit_open: params too long");
    CHECK(params || len == 0, "net_query_emit_open: params NULL with a length");
    CHECK(!t_net_query.open, "net_query_emit_open: a stream is already open on this thread");
    CHECK(kind < NET_QUERY_KIND_COUNT && s_net_query.kinds[kind], "net_query_emit_open: kind not registered");
    // Copied because the begin frame goes out only with the first row or at close, when the
    // caller's buffer may hold something else. The test avoids a memcpy from null.
    if (len) memcpy(t_net_query.echo, params, len);
    net_query__stream_init(&t_net_query.stream, conn, kind, seq, t_net_query.echo, len, sink, user);
    t_net_query.open = true;
    return &t_net_query.stream;
}

// Adds one row, sending the begin before the first and a full chunk when needed. False means the
// stream is dead and the producer can stop; close is still required for a stream from
// net_query_emit_open.
bool net_query_emit_row(NetQueryEmit* s, const void* row, uint32_t len)
{
    CHECK(s && row, "net_query_emit_row: NULL argument");
    CHECK(len >= 1 && len <= NET_QUERY_ROW_MAX, "net_query_emit_row: row length outside 1..4096");
    // 1.
    if (!s->alive) return false;
    // 2.
    if (!s->begin_sent) {
        if (!net_query__send_begin(s, NET_QUERY_STATUS_OK)) return false;
        // Only the first chunk is started here; each successful flush starts the one after it.
        net_query__chunk_start(s);
    }
    // 3.
    if (s->chunk_used + len > s->chunk_cap || s->chunk_rows == 0xFFFF) {
        // Rows are not split between chunks: one that does not fit waits for the next. The row
        // count is 16 bits, so after 65535 rows the chunk goes out even with bytes to spare.
        if (!query_emit_flush_chunk(s)) return false;
    }
    // 4.
    memcpy(s->chunk + s->chunk_used, row, len);
    s->chunk_used += len;
    s->chunk_rows++;
    s->total_rows++;
    return true;
}

// Must be called for a dead stream too: it then sends nothing, but frees the thread's slot,
// without which the next open would stop the program.
void net_query_emit_close(NetQueryEmit* s)
{
    CHECK(t_net_query.open, "net_query_emit_close: no stream open");
    CHECK(s == &t_net_query.stream, "net_query_emit_close: not this thread's stream");
    net_query__finish(s);
    t_net_query.open = false;
}

void net_query_host_invalidate(uint8_t kind, const void* scope, uint32_t len, uint32_t except_conn)
{
    CHECK(len <= NET_QUERY_PARAMS_MAX, "net_query_host_invalidate: scope too long");
    CHECK(scope || len == 0, "net_query_host_invalidate: scope NULL with a length");
    CHECK(kind < NET_QUERY_KIND_COUNT && s_net_query.kinds[kind], "net_query_host_invalidate: kind not registered");
    // The argument checks come first, so misuse shows in any role; outside the host's role a valid
    // call does nothing.
    if (net_role() != NET_ROLE_HOST || !g_net_hooks.host_broadcast) return;
    uint8_t frame[4 + NET_QUERY_PARAMS_MAX];
    NetWb wb;
    net_wb_init(&wb, frame, sizeof frame);
    net_wb_u8(&wb, NET_MSG_QUERY_INVALIDATE);
    net_wb_u8(&wb, kind);
    net_wb_u16(&wb, (uint16_t)len);
    net_wb_bytes(&wb, scope, len);
    g_net_hooks.host_broadcast(except_conn, frame, (uint32_t)wb.pos);
}

void net_query_host_invalidate_map(const char* map_id, uint32_t except_conn)
{
    // Scanning one byte past the limit is enough to tell an id that is too long from one of
    // exactly the maximum length.
    size_t n = map_id ? strnlen(map_id, NET_QUERY_MAP_ID_MAX + 1) : 0;
    if (n == 0 || n > NET_QUERY_MAP_ID_MAX || net_role() != NET_ROLE_HOST) return;
    uint8_t scope[1 + NET_QUERY_MAP_ID_MAX];
    // The scope is a length byte and the characters without a terminator: "ab" becomes the 3 bytes
    // 2, 'a', 'b'.
    scope[0] = (uint8_t)n;
    memcpy(scope + 1, map_id, n);
    // A kind whose owner has not registered has nobody to tell on the other side either.
    static const uint8_t KINDS[] = {5, 4, 6, 7};
    for (uint8_t kind : KINDS)
        if (s_net_query.kinds[kind]) net_query_host_invalidate(kind, scope, (uint32_t)(n + 1), except_conn);
}

// ---- Test seams -----------------------------------------------------------------------------

void net_query_testing_reset(void)
{
    // Clears the registered kinds too, so a test must register its own again. Chunk buffers stay
    // allocated, and the open flag is reset for the calling thread only.
    memset(&s_net_query, 0, sizeof s_net_query);
    t_net_query.open = false;
}

void net_query_testing_set_last_sent(uint8_t kind, uint32_t seq)
{
    CHECK(kind < NET_QUERY_KIND_COUNT, "net_query_testing_set_last_sent: kind out of range");
    // Setting 0xFFFFFFFF lets a test see the next request wrap to 1.
    s_net_query.last_sent[kind] = seq;
}

uint32_t net_query_testing_active(uint8_t kind)
{
    CHECK(kind < NET_QUERY_KIND_COUNT, "net_query_testing_active: kind out of range");
    return s_net_query.active[kind];
}
