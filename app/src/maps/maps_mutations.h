// maps_mutations: the producers of free-position (kind 6) and cell-frame (kind 0) mutation items:
// the one process-wide free-position slab that ships items in chunks of at most 192, a
// participant's free-position diff, and the cell-frame diff.
// Threads: UI thread only; the slab is opened and ended within one call of its producer.
#pragma once
#include "model/ports_collab.h"
#include "maps/maps.h"

struct G3Context;

enum {
    FP_SLAB_ITEMS_MAX = 192,
    FP_ITEM_BLOB_MAX = 98,                                  // per-item budget
    FP_SLAB_BLOB_CAP = FP_SLAB_ITEMS_MAX * FP_ITEM_BLOB_MAX,  // 18,816
    FP_SLAB_SHIP_THRESHOLD = 18718,                         // ship before a put past this
    NET_FRAME_MAX = 65536,
    NET_MSG_MUTATIONS_HOST = 253,
};

enum FpSendMode : uint8_t { FP_SEND_CLIENT_BATCH = 0, FP_SEND_HOST_BROADCAST = 1, FP_SEND_ONE_PEER = 2 };

// One mutation-broadcast frame (message kind 253): kind byte, u32 batch id, str8 scope, u16 item
// count, then per item kind, op, str8 entity id, u16 blob length and the blob. False when it does
// not fit the writer.
bool net_mutation_broadcast_frame_write(NetWb* wb, uint32_t batch_id, const char* scope_id, const NetMutItem* items,
                                        int32_t count);

typedef bool (*FpSendFn)(const uint8_t* frame, uint32_t len, void* send_ctx);

// Opens the slab. batch_or_excluded: the save batch id (mode 0) or the connection a host
// broadcast leaves out (mode 1). Mode 2 sends kind-253 frames through send_fn.
void fp_mut_slab_begin(const char* map_id, uint32_t batch_or_excluded, FpSendMode mode, FpSendFn send_fn,
                       void* send_ctx);
// One kind-6 item into `it` and `blob`: the upsert of `e` (its key the three given), or with `e`
// NULL the key's delete. False when the blob does not fit.
bool fp_mut_item(uint64_t row_hash, uint64_t col_hash, const char* object_id, const CellFreePos* e, NetMutItem* it,
                 uint8_t* blob, uint32_t blob_cap);
void fp_mut_slab_put_upsert(const CellFreePos* e);
void fp_mut_slab_put_delete(uint64_t row_hash, uint64_t col_hash, const char* object_id);
void fp_mut_slab_ship(void);
// Ships what is left and closes; the result is the ok flag (false when a send failed).
bool fp_mut_slab_end(void);

// Participant: the changes of `live` against the open map's baseline, through the slab in mode 0.
// False when a chunk could not be sent or staged.
bool g3_free_pos_diff_mutations_ship(G3Context* ctx, const CellFreePos* live, int32_t live_count, uint32_t batch_id);
// One frame's UPSERT item into `it` and `blob`; false when the blob does not fit.
bool g3_cellframe_upsert_item(const Cellframe* f, NetMutItem* it, uint8_t* blob, uint32_t blob_cap);
// Cell-frame items (DELETE for a baseline id that is gone, UPSERT for a new or changed frame);
// blobs are appended to `blob`. Returns the item count.
int32_t g3_cellframe_diff_mutations(const Cellframe* live, int32_t live_count, const Cellframe* baseline,
                                    int32_t baseline_count, NetMutItem* items, int32_t item_cap, uint8_t* blob,
                                    uint32_t blob_cap);
