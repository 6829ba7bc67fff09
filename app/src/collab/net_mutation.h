// net_mutation: the entity registry of mutation items and the record of one decoded incoming
// item. Every kind of shared entity (cell frames, free positions, workspaces, maps, ...) has one
// descriptor: its name, the apply that reads one received item, and the once-per-batch commits of
// the host and of a participant. The owning module registers its descriptor once at start-up,
// before the network starts; the mutation dispatch looks kinds up while it applies a batch.
// Decoding, encoders and the save outbox live with the rest of the collaboration layer.
// Threads: UI thread only (registration at start-up, lookups inside the network pump).
#pragma once
#include "collab/net.h"

#include <stdint.h>

enum {
    NET_ENTITY_KINDS = 21,          // kinds 0..20; the kind byte on the wire is the registry index
    NET_ENTITY_KIND_MAX = 20,
    NET_MUTATION_CHUNK_MAX = 192,   // items of one received batch
    NET_MUTATION_IN_ID_CAP = 64,    // bytes of a decoded entity id, at most 63 characters
};

// Entity kinds by name (the numbers are fixed by the wire).
enum {
    NET_KIND_NOTE = 1,
    NET_KIND_STATE = 2,
    NET_KIND_LABEL_SHIFT = 4,
    NET_KIND_LABEL_ROW = 5,
    NET_KIND_CELL_OBJECT = 7,
    NET_KIND_DISPLAY_COLUMNS = 8,
    NET_KIND_LEGEND_ORDER = 9,
    NET_KIND_MAP_STYLE = 10,
    NET_KIND_NODE_POS = 11,
    NET_KIND_CELL_VALUE = 12,
    NET_KIND_OBJECT_PRESET = 13,
    NET_KIND_WORKSPACE = 14,
    NET_KIND_ASSET_META = 16,
    NET_KIND_SLOT_COLLAPSE = 18,
    NET_KIND_MAP_VIEW = 19,
    NET_KIND_CELL_MANUAL_STATE = 20,
};

// One decoded incoming item. The blob points into the receive storage of the message being
// handled (NULL when blob_len is 0) and is valid only while that message is handled.
struct NetMutationItemIn {
    uint8_t kind;
    uint8_t op;  // NET_MUT_OP_*
    char entity_id[NET_MUTATION_IN_ID_CAP];
    uint16_t blob_len;
    const uint8_t* blob;
};

// Apply one item. is_client: 0 when the host applies a participant's item, 1 when a participant
// applies an item the host forwarded. `rb` reads exactly the item's blob. True when the item was
// accepted or is to be ignored; false refuses it (the host then refuses the batch).
typedef bool (*NetEntityApplyFn)(uint8_t is_client, const char* scope_id, uint8_t op, const char* entity_id,
                                 NetRb* rb);
// Host only, at most once per batch, after every apply of the batch succeeded.
typedef void (*NetEntityCommitFn)(const char* scope_id, uint32_t origin_conn);
// Participant only, at most once per batch.
typedef void (*NetEntityClientCommitFn)(const char* scope_id);

// Host only: the host's current state of the entity a participant's refused item named, as one
// item into `out` (its blob written into `blob`): an upsert with the fields the host holds, or a
// delete when the host holds no such entity. `sent` reads the refused item's blob (the surface
// of a note, say). *out_scope starts as the refused batch's scope; a state kept under another
// scope rewrites it (at most 63 bytes). False when there is nothing to send, the blob not fitting
// `blob_cap` among it.
typedef bool (*NetEntityStateFn)(const char* scope_id, uint8_t op, const char* entity_id, NetRb* sent,
                                 NetMutItem* out, uint8_t* blob, uint32_t blob_cap,
                                 char out_scope[NET_MUTATION_IN_ID_CAP]);

// The descriptor of one kind: a constant record of the owning module. commit and client_commit
// may be NULL; two kinds may share one commit function (it then runs once per batch). state may
// be NULL: a refused item of that kind then stays as the participant made it until it joins again.
struct NetEntityOps {
    const char* name;
    NetEntityApplyFn apply;
    NetEntityCommitFn commit;
    NetEntityClientCommitFn client_commit;
    NetEntityStateFn state = nullptr;
};

// Installs `ops` for `kind`. A kind above 20, a NULL descriptor or name, or a kind registered
// twice is a programming error. The descriptor must outlive the process (a static constant).
void net_entity_register_kind(uint8_t kind, const NetEntityOps* ops);
// The descriptor of a kind; NULL for a kind above 20 or one nobody registered.
const NetEntityOps* net_entity_lookup(uint8_t kind);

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
#define NET_SAVE_MSG_TOO_MANY "save failed: too many changes for one save"
#define NET_SAVE_MSG_STALLED "save failed: connection stalled mid-save"

// Appends the body to `wb`; false when a field does not fit (the frame is then abandoned).
// A scope or entity id of 256 bytes or more, or a count above 65,535, does not encode.
bool net_wb_mutation_batch(NetWb* wb, uint32_t batch_id, const char* scope_id, const NetMutItem* items,
                           int32_t count);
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
// NET_SAVE_MSG_TOO_MANY and answers false; otherwise true.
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
// sends outside a save is kept (up to 64 requests, 256 KiB) until its answer. A refusal puts one
// line on the status line saying what was not accepted and asks the host for its state of the
// refused items (250); the host answers with the state each kind's `state` writes (251), which
// the mirror applies as any change of the host's, except for an entity with a newer edit of
// this participant still unanswered. A request the participant could not send yet (the rate
// limit) goes with the next drain.
