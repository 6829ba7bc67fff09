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

// The descriptor of one kind: a constant record of the owning module. commit and client_commit
// may be NULL; two kinds may share one commit function (it then runs once per batch).
struct NetEntityOps {
    const char* name;
    NetEntityApplyFn apply;
    NetEntityCommitFn commit;
    NetEntityClientCommitFn client_commit;
};

// Installs `ops` for `kind`. A kind above 20, a NULL descriptor or name, or a kind registered
// twice is a programming error. The descriptor must outlive the process (a static constant).
void net_entity_register_kind(uint8_t kind, const NetEntityOps* ops);
// The descriptor of a kind; NULL for a kind above 20 or one nobody registered.
const NetEntityOps* net_entity_lookup(uint8_t kind);
