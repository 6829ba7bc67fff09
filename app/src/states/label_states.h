// label_states: states given by hand to labels, keyed by the label's hash alone (one assignment
// marks every label of that text on either axis of every map). Assigns and unassigns for many
// labels at once by role (local and host write the database, a participant asks the host and
// changes its mirror), the participant's mirror of the host's assignments, the host's handling of
// a participant's requests, and the seven messages that carry label states between peers.
// Threads: UI thread only.
#pragma once
#include "model/ports_collab.h"
#include "shell/g3.h"

#include <stdint.h>

enum {
    NET_MSG_LABEL_STATES_SNAPSHOT = 48,
    NET_MSG_LABEL_STATE_ASSIGN_REQ = 49,
    NET_MSG_LABEL_STATE_ASSIGN = 50,
    NET_MSG_LABEL_STATE_BULK_REQ = 51,
    NET_MSG_LABEL_STATE_BULK = 52,
    NET_MSG_LABEL_STATE_ASSIGN_RESP = 206,
    NET_MSG_LABEL_STATE_BULK_RESP = 207,
    LABEL_STATE_MSG_KEYS_MAX = 1024,     // keys (or snapshot entries) one message carries
    LABEL_STATE_REQ_KEYS_MAX = 700,      // keys of one participant request
    LABEL_STATE_PENDING_ASSIGN = 31,     // pending-table kinds of the two requests
    LABEL_STATE_PENDING_BULK = 32,
    LABEL_STATE_STATUS_REFUSED = 8,
    LABEL_STATE_MSG_MAX_BYTES = 1 + 4 + 1 + 1 + 1 + 63 + 1 + 4 + LABEL_STATE_MSG_KEYS_MAX * 8,
};

#define LABEL_STATES_MSG_NOT_CHANGED "label states: %d labels not changed (too many requests waiting for the host)"

// ---- Assigning. One state for many labels (hashes of 0 are skipped). Local and host: the
// database in all-or-nothing runs of 4096; a failed run stops the rest with one line, and what
// was written is marked and, on a host, sent to the participants. Participant in the host's
// workspace: one request of at most 700 keys per send; the keys of each sent request enter the
// mirror at once; once a request cannot be sent the rest is neither sent nor applied and the
// status line says how many labels were not changed. A count of 0 or no database: nothing.
void add_label_state_bulk(int axis, const char* state_id, const uint64_t* hashes, int32_t count);
void remove_label_state_bulk(int axis, const char* state_id, const uint64_t* hashes, int32_t count);

// ---- The participant's mirror.
// Exactly one entry for the pair when assign is non-zero, none otherwise.
void apply_canonical_label_state_assign(uint8_t axis, uint64_t hash, const char* state_id, uint8_t assign);
void net_client_apply_label_state_assign(uint8_t axis, uint64_t hash, const char* state_id, uint8_t assign);
void net_client_apply_label_state_bulk(uint8_t axis, const char* state_id, uint8_t assign, const uint64_t* hashes,
                                       int32_t count);
// Marks the buffered labels of both axes from the mirror, sets label_state_marks_ready and tries
// the map-open gate.
void rebuild_label_state_flags(void);
int32_t remote_label_state_pair_count(const G3Context* ctx, uint64_t hash, const char* state_id);
// Drops every mirror entry of the state; returns how many.
int32_t net_client_prune_label_states_for_state(const char* state_id);
// Empties the mirror and clears label_state_marks_ready (the participant left the session).
void label_state_mirror_clear(void);

// ---- The host's side. True when stored (and sent on to the other participants); false when
// there is no database or it refused.
bool net_apply_remote_label_state_assign(uint32_t origin, uint8_t axis, uint64_t hash, const char* state_id,
                                         uint8_t assign);
bool net_apply_remote_label_state_bulk(uint32_t origin, uint8_t axis, const char* state_id, uint8_t assign,
                                       const uint64_t* hashes, int32_t count);
// Message 48 with the local user's first assignments (at most 1024, as many as fit `cap`).
// False only when the header does not fit. *out_written: the assignments it holds.
bool net_host_encode_label_states_snapshot(uint8_t* out, uint32_t cap, uint32_t* out_len, int32_t* out_written);
// The join replay: message 48, then every assignment it could not carry as LABEL_STATE_BULK
// messages per state. False when a send failed (the replay stops there).
typedef bool (*LabelStatesSendFn)(const uint8_t* bytes, uint32_t len, void* send_ctx);
bool label_states_send_initial_sync(LabelStatesSendFn send_fn, void* send_ctx);

// ---- Messages. One decoded message of kinds 49 to 52, 206 and 207; assign reads any non-zero
// byte as 1.
struct LabelStateMsg {
    uint8_t kind;
    uint32_t correlation;  // 49, 51, 206, 207
    uint8_t status;        // 206, 207
    uint8_t axis;
    uint64_t hash;         // 49, 50, 206
    char state_id[64];
    uint8_t assign;
    uint32_t count;        // 51, 52, 207
    uint64_t keys[LABEL_STATE_MSG_KEYS_MAX];
};
// Reads a whole message (kind byte included); false on a short body, a longer state id than 63
// bytes, a count over 1024, bytes left over, or another kind.
bool net_rb_label_state_msg(NetRb* rb, LabelStateMsg* out);
// Writes a message of the record's kind; false when it does not fit.
bool net_wb_label_state_msg(NetWb* wb, const LabelStateMsg* m);
// Participant: applies a message 48, 50, 52, 206 or 207 (an answer only for a parked request of
// its kind). False when it does not decode; a snapshot refused part way keeps the entries before
// the bad one.
bool label_states_client_handle(NetRb* rb);
// Host: applies a message 49 or 51 from `conn` and answers it (status 0 with the echo, or 8).
// False when it does not decode (no answer).
bool label_states_host_handle(uint32_t conn, NetRb* rb);
