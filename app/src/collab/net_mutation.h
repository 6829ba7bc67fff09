// net_mutation: the batches of mutation items (decoding, encoders, sends) and the save outbox.
// The entity registry the owning modules register their kinds in is in model/registry.h; the
// mutation dispatch looks kinds up there while it applies a batch.
// Threads: UI thread only (registration at start-up, lookups inside the network pump).
#pragma once
#include "collab/net.h"
#include "model/registry.h"

#include <stdint.h>

// ---- Batch bodies (messages 252 and 253, after the kind byte and, for 252, the correlation
// id): batch id u32, scope id str8, item count u16, then per item kind u8, op u8, entity id
// str8, blob length u16 and the blob.
enum {
    NET_MUTATION_SCOPE_CAP = 64,             // bytes of a decoded scope id, at most 63 characters
    NET_MUTATION_RESP_SCOPE_MAX = 115,       // longest scope id an answer carries
    NET_PENDING_KIND_MUTATION = 68,          // request kind of a parked 252
    NET_PENDING_KIND_MAP_COPY = 43,          // request kind of a parked 128
    NET_SAVE_OUTBOX_BYTES = 8 * 1024 * 1024,
    NET_SAVE_OUTBOX_FRAMES = 512,
    NET_SAVE_DRAIN_FRAMES_PER_CALL = 16,
    NET_SAVE_INFLIGHT_MAX = 191,             // the drain's own requests in flight, at most
    NET_SAVE_LINK_QUEUE_MAX = 1048575,       // bytes queued on the link the drain still adds to
    NET_SAVE_STALL_MS = 30000,
    // The host's per-participant rate limit (NET_RATE_TOKENS, one more every NET_RATE_REFILL_MS,
    // collab/qel_net_gns.h) as the participant mirrors it keeps this many in hand for its other
    // messages.
    NET_RATE_SPARE = 20,
};
#define NET_SAVE_MSG_STALLED "save failed: connection stalled mid-save"

// The encoder of the body: net_wb_mutation_batch in model/wire.h.
// Reads a body into `items` (room for NET_MUTATION_CHUNK_MAX); the blobs point into the body.
// False when it does not read: a short body, a scope or entity id over 63 bytes, a count over
// 192, a blob past the end.
bool net_rb_mutation_batch(NetRb* rb, uint32_t* out_batch_id, char out_scope[NET_MUTATION_SCOPE_CAP],
                           NetMutationItemIn* items, int32_t* out_count);

// ---- Senders. Items go in frames of at most 192 items and 65,536 bytes: a count that does
// not fit is halved until it does.
// Participant: false at once when not a joined participant (count 0: whether joined). A frame
// of the open save batch is staged in the save outbox; any other frame is a request sent at
// once under a fresh correlation id parked as kind 68. False for the first frame that was not
// sent or staged (a single item too big for a frame, the pending table full, the host's rate
// limit nearly spent, a failed send); frames before it stay sent, and no pending entry is left
// for the failed one. A NULL scope, a negative count or NULL items with a count is a bug.
bool net_client_send_mutations(const char* scope_id, uint32_t batch_id, const NetMutItem* items, int32_t count);
// Host: sends the items as message 253 to every joined participant but `leave_out` (0: none);
// nothing outside the host's role or for count 0. A single item that does not fit a frame is a
// programming error (the host's own items are bounded by their producers).
void net_host_broadcast_mutations(uint32_t leave_out, const char* scope_id, uint32_t batch_id,
                                  const NetMutItem* items, int32_t count);
// Host: answers a 252 with message 254. Status 0 carries the batch id, scope id and applied
// count; any other status is the 6-byte refusal. Nothing outside the host's role, or for a scope
// id over 115 bytes. False when nothing was sent.
bool net_host_send_mutate_resp(uint32_t conn, uint32_t correlation_id, uint8_t status, uint32_t batch_id,
                               const char* scope_id, uint16_t applied_count);

// ---- The save outbox: the frames of one participant save, released over later frames at the
// pace the link and the host's rate limit allow.
// Stages one frame (its correlation id bytes still zero). False when the outbox overflowed
// (512 frames or 8 MiB; every later frame of the save is refused too). A frame of 4 bytes or
// less, or over 65,536, is a bug.
bool net_save_outbox_stage(const uint8_t* frame, uint32_t len, uint32_t batch_id);
// The save action's end: an overflowed save empties the outbox, closes the save batch, shows
// NET_SAVE_MSG_TOO_MANY (model/wire.h) and answers false; otherwise true.
bool net_client_save_outbox_finish(void);
// A save that gives up after staging: the outbox emptied (nothing of the batch reaches the host)
// and the save batch closed. The caller reports why.
void net_client_save_outbox_abandon(void);
// Once per frame after the network pump: sends at most 16 staged frames while fewer than 192
// requests are in flight, the link holds under 1 MiB and the rate mirror keeps its spare; a
// participant no longer joined drops the save silently; 30 s without progress drops it with
// NET_SAVE_MSG_STALLED and sets the stalled flag.
void net_client_save_outbox_drain(void);
// True while staged frames wait to be sent.
bool net_client_outbox_has_unsent(void);
// The stalled flag, cleared by reading it (the frame loop marks the map unsaved again).
bool net_client_save_outbox_take_stalled(void);
// The participant's link ended: the outbox emptied and its save closed silently, every pending
// request freed, the rate mirror full again.
void net_client_link_reset(void);

// ---- The host's rate limit as a participant mirrors it. True (and one frame counted) while a
// frame leaves the spare untouched; false otherwise, with a frame asked for when it refills.
bool net_client_rate_take(void);

// Registers the entity kinds of the map, axes and states layers (the legend order registers
// with the states' hooks). Once at start-up, before the network starts.
void net_entity_register(void);

// Registers the rows of messages 250 to 254.
void net_mutation_register_message_kinds(void);

// ---- A refused batch. A participant shows its edits before the host has them; each request it
// sends, each part of a save too, is kept (up to 64 requests, 256 KiB, the oldest forgotten)
// until its answer. A refusal puts one line on the status line saying what was not accepted and
// asks the host for its state of the refused items (250); the host answers with the state each kind's `state` writes (251), which
// the mirror applies as any change of the host's, except for an entity with a newer edit of
// this participant still unanswered. A request the participant could not send yet (the rate
// limit) goes with the next drain.
