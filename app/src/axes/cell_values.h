// cell_values: the write and sync path of the named values users give cells. A local or hosting
// instance writes its database (then sends); a joined participant changes its mirror of the
// host's values (then sends); kind-12 items carry one value each, and a join replay sends every
// value of the host to a new participant. Owns the participant's mirror records in G3Context
// (client_cell_values, texts in client_mirror_arena).
// Threads: UI thread only.
#pragma once
#include "model/wire.h"
#include "queries/db_query_cell_values.h"
#include "shell/g3.h"

#include <stdint.h>

enum {
    CELL_VALUE_OPS_MAX = 128,             // ops of one call
    CELL_VALUE_TEXT_WIRE_MAX = 1024,      // bytes of a value text in a blob
    CELL_VALUE_STR8_MAX = 255,            // bytes of a name, file name or MIME type in a blob
    CELL_VALUE_ID_WIRE_MAX = 36,          // bytes of a file, scope or object id in a blob
    CELL_VALUE_BATCH_CLOSE_BYTES = 49152, // a batch is handed over once its blobs pass this
    CELL_VALUE_BLOB_AREA_BYTES = 65536,
    CELL_VALUE_REPLAY_MAX = 65535,        // values one join replay sends
};

// ---- Ids. Ops addressed by value name get the id they will be written and sent under: the
// stored row's (the mirror entry's while joined), else a new v4 id. A rename becomes an upsert
// of the whole row under its new name, and a row of that new name it replaces becomes a DELETE
// in front of it. Fills `out` (capacity 2 * count) and `ids` (37 bytes per out op); returns the
// number of ops. Ops with neither id nor name are dropped.
int32_t cell_value_ops_assign_ids(uint64_t row_hash, uint64_t col_hash, const CellValueOp* ops, int32_t count,
                                  CellValueOp* out, char (*ids)[37]);
// True when every op's texts fit a blob (sizes above); outside a session always true.
bool cell_value_ops_fit_wire(const CellValueOp* ops, int32_t count);

// ---- Writes. In a session an op whose texts do not fit a blob refuses the whole call, unwritten
// (status line). Local and host: one transaction for the local user; true when it succeeded.
bool net_host_apply_cell_value_ops(uint64_t row_hash, uint64_t col_hash, const CellValueOp* ops, int32_t count);
// Participant: applies ops with an id to the mirror (a new id appends, an existing one keeps its
// hashes; op 2 removes). False when the call was refused for size.
bool net_client_apply_cell_value_ops(uint64_t row_hash, uint64_t col_hash, const CellValueOp* ops, int32_t count);
// Drops every mirrored value of the object; returns how many.
int32_t net_client_prune_cell_values_for_object(const char* object_id);
// Empties the mirror and its arena (the session ended).
void cell_values_mirror_clear(void);

// ---- Sending: ops with an id become kind-12 items (op 2 a DELETE without blob), handed over in
// batches closed once their blobs pass 49,152 bytes. Nothing without a session.
void net_cell_value_send_ops(uint64_t row_hash, uint64_t col_hash, const CellValueOp* ops, int32_t count);

// ---- Blobs. Appends one CellValueBlob; false when a field does not fit.
bool cell_value_fields_put(NetWb* wb, uint64_t row_hash, uint64_t col_hash, const char* value_name,
                           const char* value_text, uint8_t kind, const char* file_id, const char* file_name,
                           int64_t file_size_bytes, const char* mime_type, uint8_t show_as_cell_text,
                           const char* scope_id, const char* object_id);
// The decoded fields; texts point into `buf` storage owned by the record.
struct CellValueFields {
    uint64_t row_hash, col_hash;
    char value_name[256];
    char value_text[CELL_VALUE_TEXT_WIRE_MAX + 1];
    uint8_t kind;
    char file_id[37];
    char file_name[256];
    uint64_t file_size_bytes;
    char mime_type[256];
    uint8_t show_as_cell_text;
    char scope_id[37];
    char object_id[37];
};
bool cell_value_mut_decode(NetRb* rb, CellValueFields* out);

// ---- The kind-12 apply (host refuses, participant ignores what it cannot use) and the join replay.
bool cell_value_mut_apply(uint8_t is_client, const char* scope_id, uint8_t op, const char* entity_id, NetRb* rb);
// Host: every value of the local user to one participant as kind-253 frames (at most 65,535, with
// one line when cut; a row a blob cannot carry is skipped with one line). False when a send failed.
bool net_cell_value_send_initial_sync_to(uint32_t conn);
void cell_values_register_kinds(void);

// ---- Shared by the senders of cell contents (values, objects, presets).
// Hands one batch to the session: a host broadcasts it (origin 0, batch id 0), a participant
// sends it; alone, nothing.
void cell_content_hand_over(const char* scope_id, const NetMutItem* items, int32_t count);
// Appends item *n of kind/op/entity (entity cut to 36 characters) whose blob `write` appends at
// area + *off (no blob when write is NULL); false, and nothing appended, when it does not fit.
typedef bool (*CellContentBlobFn)(NetWb* wb, const void* write_ctx);
bool cell_content_put_item(NetMutItem* items, int32_t* n, uint8_t* area, uint32_t area_cap, uint32_t* off,
                           uint8_t kind, uint8_t op, const char* entity_id, CellContentBlobFn write,
                           const void* write_ctx);
// One kind-253 frame (batch id 0) sent reliably to one peer; false when it was not sent.
bool cell_content_frame_send(uint32_t conn, const char* scope_id, const NetMutItem* items, int32_t count);
