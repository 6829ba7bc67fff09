// net: the byte reader and writer every wire blob and message of the collaboration layer goes
// through (little-endian, written and read byte by byte, so host byte order never matters),
// and the calls the map layer makes into the collaboration subsystem.
// The collaboration subsystem is not built yet: its calls go through `NetHooks`, which it fills
// at start-up when it lands; an empty hook does nothing (and answers false / 0).
// Threads: the reader and writer are plain values, usable on any thread; the hooks run on the
// UI thread.
#pragma once
#include <inttypes.h>
#include <stddef.h>
#include <stdint.h>

// Id text of a 64-bit entity key: 16 lower-case hexadecimal digits.
#define NET_U64_HEX_FMT "%016" PRIx64

enum {
    NET_MUT_OP_UPSERT = 0,
    NET_MUT_OP_DELETE = 1,
    NET_ENTITY_ID_CAP = 64,       // bytes of an entity id, at most 63 characters
    NET_MUT_SLAB_ITEMS_MAX = 192, // items of one mutation frame
};

// Entity kinds of the map layer's mutation items.
enum {
    NET_KIND_CELLFRAME = 0,
    NET_KIND_HEADING = 3,
    NET_KIND_FREE_POS = 6,
    NET_KIND_MAP = 15,
    NET_KIND_CONNECTION = 17,
};

// ---- Reader. A read past the end, or a string longer than the caller's cap, fails; a failure
// sticks: every later read fails too and `ok` stays false.
struct NetRb {
    const uint8_t* p;
    size_t len;
    size_t pos;
    bool ok;
};
void net_rb_init(NetRb* rb, const void* data, size_t len);
bool net_rb_u8(NetRb* rb, uint8_t* out);
bool net_rb_u16(NetRb* rb, uint16_t* out);
bool net_rb_u32(NetRb* rb, uint32_t* out);
bool net_rb_u64(NetRb* rb, uint64_t* out);
bool net_rb_i32(NetRb* rb, int32_t* out);
bool net_rb_f32(NetRb* rb, float* out);
bool net_rb_bytes(NetRb* rb, void* out, size_t n);
// str8: a length byte and that many bytes. `cap` is the output's size in bytes, NUL included:
// a string of cap or more bytes fails. The output is NUL-terminated on success and empty on
// failure; every failed read yields 0 (bytes: zeros).
bool net_rb_str8(NetRb* rb, char* out, size_t cap);
size_t net_rb_remaining(const NetRb* rb);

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

// ---- Mutation items and the collaboration calls of the map layer.
// One mutation item: the blob points into a buffer the caller owns.
struct NetMutItem {
    uint8_t kind;
    uint8_t op;  // NET_MUT_OP_*
    char entity_id[NET_ENTITY_ID_CAP];
    const uint8_t* blob;
    uint32_t blob_len;
};

enum { NET_ROLE_NONE = 0, NET_ROLE_HOST = 1, NET_ROLE_CLIENT = 2 };

struct NetHooks {
    // This instance's role (NET_ROLE_*); empty: not in a session.
    int (*role)(void);
    // Host: sends the items to every joined participant but `leave_out` (0 leaves out none),
    // in frames of at most 192 items; nothing in another role or for count 0.
    void (*host_broadcast_mutations)(uint32_t leave_out, const char* scope_id, uint32_t batch_id,
                                     const NetMutItem* items, int32_t count);
    // Participant: sends (or stages in the open save batch) the items; false when they can be
    // neither sent nor staged, and for a frame it did not send because every entry of the table
    // of requests awaiting the host's answer is taken (g3_client_pending_park refused it).
    bool (*client_send_mutations)(const char* scope_id, uint32_t batch_id, const NetMutItem* items, int32_t count);
    // Host: tells every participant but `leave_out` that its cell and label answers of the map
    // are stale.
    void (*host_invalidate_map)(const char* map_id, uint32_t leave_out);
    // Participant: sends a query to the host; the new per-kind sequence, 0 when not joined.
    uint32_t (*query_client_send)(uint8_t kind, const void* params, uint32_t len);
    // Participant: sends its view of the open map when it changed.
    void (*client_sync_map_view)(void);
    // Sends one message reliably; false when the connection is 0, the length is not positive or
    // the send fails.
    bool (*send_reliable)(uint32_t conn, const uint8_t* bytes, uint32_t len);
    // Replaces the one-line status text of the connection panel.
    void (*status_set)(const char* text);
    // Participant: sends one label-state bulk request (message 51, at most 700 keys) under a
    // fresh correlation id parked as a request of kind 32. False when it was not sent: not
    // joined, every entry of the table of requests awaiting the host's answer taken, or the
    // send failed (then nothing stays parked).
    bool (*client_send_label_state_bulk)(uint8_t axis, const char* state_id, uint8_t assign, const uint64_t* keys,
                                         int32_t count);
    // Host: sends one message reliably to every joined participant but `leave_out` (0: all).
    void (*host_broadcast)(uint32_t leave_out, const uint8_t* bytes, uint32_t len);
    // Host: sends one message to one participant on lane 0; false when it was not sent.
    bool (*host_send_bytes)(uint32_t conn, const uint8_t* bytes, uint32_t len);
    // Participant: the connection to the host; 0 when not joined.
    uint32_t (*host_connection)(void);
};
inline NetHooks g_net_hooks = {};

enum { NET_STATUS_CAP = 256 };  // bytes of the status line, NUL included
// Formats the status line (cut to NET_STATUS_CAP - 1 bytes) and hands it to the status hook.
void net_status_set(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

inline int net_role(void) { return g_net_hooks.role ? g_net_hooks.role() : NET_ROLE_NONE; }

// ---- The application's side of the session (start-up, UI thread).
// net_app_register registers the hook table of the network layer and fills the NetHooks slots
// the session serves (role, sends, broadcasts, the host connection, the status line). For now
// every received message answers "not handled", uploads and ingests are refused, and a peer's
// join or leave runs the reset list: each entry forgets what it kept for that connection (0 and
// is_host false: the participant's link to the host).
typedef void (*NetPeerResetFn)(uint32_t conn, bool is_host);
enum { NET_PEER_RESET_MAX = 32 };
void net_app_register(void);
// Adds an entry to the reset list; more than NET_PEER_RESET_MAX is a programming error (fatal).
void net_app_add_peer_reset(NetPeerResetFn fn);
