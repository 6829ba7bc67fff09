// net_query: remote queries. A participant asks the host for data it does not hold (ranges,
// histograms, filter values, cell details, the cells and labels of the open map) by query kind
// and opaque parameters; the host runs the kind's serve and streams the answer back as a begin
// frame, row chunks and an end frame, and can tell participants that a kind's answers are
// stale. Owns the registry of the 8 query kinds, the per-kind sequence numbers of a participant,
// the host's streaming writer (one chunk buffer and one open stream per thread) and the
// dispatcher rows of messages 90 to 94.
// Threads: registration, requests, invalidations and the participant's handlers on the UI
// thread; the streaming writer on any thread, each thread with its own buffer and stream.
#pragma once
#include "model/registry.h"
#include "collab/net.h"

#include <stdint.h>

// Registers the dispatcher rows of messages 90 to 94, fills the NetHooks slots of the query
// layer (host_invalidate_map, and query_client_send, which sends nothing and answers 0 for a
// kind no owner registered) and adds the peer reset that clears the open streams when a
// participant's link to the host starts or ends. Once at start-up.
void net_query_register_rows(void);

// ---- Participant (UI thread).
// Sends QUERY_REQ with the kind's next sequence number (never 0) and returns it; 0 when this
// process is not a joined participant (nothing sent, no number taken) or when the send failed
// (the number is used up). A kind above 7, an unregistered kind or more than
// NET_QUERY_PARAMS_MAX bytes of parameters is fatal.
uint32_t net_query_client_send(uint8_t kind, const void* params, uint32_t len);
// Dispatcher rows of 91, 92, 93 and 94 (reader at the body); NET_OK, or NET_ERR_DECODE for a
// body that does not read, which reaches no kind's operation. Frames of a stream that is not
// the kind's active one are dropped with NET_OK.
int net_query_client_apply_begin(NetRb* rb);
int net_query_client_apply_rows(NetRb* rb);
int net_query_client_apply_end(NetRb* rb);
int net_query_client_apply_invalidate(NetRb* rb);
// Forgets every open stream (a (re)join); the last sequence numbers sent are kept.
void net_query_client_clear_active(void);

// ---- Host.
// Dispatcher row of 90: runs the kind's serve with a stream straight to `conn`. NET_OK once the
// serve ran; NET_ERR_DECODE for a request that does not read (no answer); NET_ERR_NOT_HANDLED
// when this process does not host.
int net_query_host_handle_req(uint32_t conn, NetRb* rb);
// Sends QUERY_INVALIDATE of `kind` with the scope to every joined participant but
// `except_conn` (0: all); nothing in another role. A scope over NET_QUERY_PARAMS_MAX bytes, a
// null scope with a length or an unregistered kind is fatal.
void net_query_host_invalidate(uint8_t kind, const void* scope, uint32_t len, uint32_t except_conn);
// Invalidates the map-bound kinds (cell_data 5, cell_set 4, label_data_row 6, label_data_col 7,
// in this order) for `map_id` as a str8 scope. Nothing for an empty or null id, an id longer
// than NET_QUERY_MAP_ID_MAX bytes, or in another role.
void net_query_host_invalidate_map(const char* map_id, uint32_t except_conn);
