// cell_objects: the write and sync path of the labelled objects users place in cells. A local or
// hosting instance writes its database (then sends); a joined participant changes its mirror of
// the host's objects (then sends); kind-7 items carry one object each, and a join replay sends
// every object of the host to a new participant. Owns client_cell_objects in G3Context.
// Threads: UI thread only.
#pragma once
#include "model/wire.h"
#include "queries/db_query_cell_objects.h"
#include "shell/g3.h"

#include <stdint.h>

enum {
    CELL_OBJECT_OPS_MAX = 128,
    CELL_OBJECT_SCOPE_WIRE_MAX = 36,
    CELL_OBJECT_LABEL_WIRE_MAX = 255,
};

// Local and host: the database for the local user in one transaction; true when it succeeded.
// In a session a label over 255 bytes or a scope over 36 refuses the call unwritten.
bool net_host_apply_cell_object_ops(uint64_t row_hash, uint64_t col_hash, const CellObjectOp* ops, int32_t count);
// Participant: ops with an id change the mirror; a DELETE also drops the object's mirrored values
// (whether or not the mirror held the object). False when refused for size.
bool net_client_apply_cell_object_ops(uint64_t row_hash, uint64_t col_hash, const CellObjectOp* ops, int32_t count);
// Sends kind-7 items for the ops with an id (a DELETE without blob), in batches closed once their
// blobs pass 49,152 bytes. Nothing without a session.
void net_cell_object_send_ops(uint64_t row_hash, uint64_t col_hash, const CellObjectOp* ops, int32_t count);
bool cell_object_fields_put(NetWb* wb, uint64_t row_hash, uint64_t col_hash, const char* scope_id, const char* label,
                            int64_t sort_order);
bool cell_object_mut_apply(uint8_t is_client, const char* scope_id, uint8_t op, const char* entity_id, NetRb* rb);
// Host: every object of the local user to one participant (at most 65,535, one line when cut;
// rows a blob cannot carry skipped with one line). False when a send failed.
bool net_cell_object_send_initial_sync_to(uint32_t conn);
// Empties the mirror (the session ended).
void cell_objects_mirror_clear(void);
void cell_objects_register_kinds(void);
