// qel_net_blob: files too large for one message, moved as checked blobs: a BEGIN frame with
// the id, purpose, size and SHA-256, numbered CHUNK frames, an END frame. The sender streams
// the frames through a send function; the receiver writes chunks straight to a temporary file
// while hashing them, checks size and digest at the end, and parks the finished file until a
// request claims it. Owns the 4 receive slots and the 16 parked blobs, each tied to the
// connection that sent it, so they die with it.
// Threads: blob_send, net_random_id128 and blob_error_printf on any thread; the rest on the
// UI thread only.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct Arena;
struct NetRb;

enum {
    NET_MSG_BLOB_BEGIN = 80,
    NET_MSG_BLOB_CHUNK = 81,
    NET_MSG_BLOB_END = 82,
    NET_BLOB_CHUNK_MAX = 57344,        // data bytes of one CHUNK (0xE000)
    NET_BLOB_BEGIN_BYTES = 58,
    NET_BLOB_CHUNK_HEADER_BYTES = 23,  // kind, id, sequence, length
    NET_BLOB_END_BYTES = 17,
    NET_BLOB_RECV_SLOTS = 4,
    NET_BLOB_RECV_SLOTS_PER_PEER = 2,  // while hosting: the slots one participant may hold at once
    NET_BLOB_PENDING_MAX = 16,
    NET_BLOB_PATH_CAP = 1024,
    NET_BLOB_RECV_ERR_CAP = 128,       // the receiving path's error text
};
#define NET_BLOB_TOTAL_MAX ((uint64_t)68719476736ull)           // 64 GiB, itself allowed
#define NET_BLOB_ATTACHMENT_MAX ((uint64_t)256 * 1024 * 1024)   // an attachment, itself allowed
#define NET_BLOB_DISK_HEADROOM ((uint64_t)512 * 1024 * 1024)    // free space kept beyond a blob

enum NetBlobPurpose : uint8_t {
    NET_BLOB_PURPOSE_DATA_FILE = 1,   // a participant's CSV bytes before an ingest or replace
    NET_BLOB_PURPOSE_ATTACHMENT = 2,  // a cell attachment, either way
};

// Frame bytes, their length, the caller's context; false when the frame could not be sent.
typedef bool (*NetBlobSendFn)(const uint8_t* bytes, int32_t len, void* context);

// Bounded printf into a caller's error buffer; a null buffer or a capacity of 0 or less
// writes nothing.
void blob_error_printf(char* err, int cap, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// ---- Sending (any thread; several at once share nothing). False with the reason in `err`
// on a null id or send function, null data with a total above 0, a total above
// NET_BLOB_TOTAL_MAX, or the first frame that cannot be sent (the receiver's slot then stays
// until that connection ends). A blob of 0 bytes is BEGIN and END alone.
bool blob_send(const uint8_t blob_id[16], uint8_t purpose, const uint8_t* data, uint64_t total,
               NetBlobSendFn send, void* send_context, char* err, int err_cap);
// 16 bytes of the system's cryptographic random source; false when it fails.
bool net_random_id128(uint8_t out[16]);

// ---- Receiving (UI thread). `conn` is the connection the frames came on: a slot and a parked
// blob belong to it, and frames or claims from another connection do not see them.
//
// Slot: free --blob_begin--> in use --blob_chunk...--> in use --blob_end--> free (parked or
// failed). A rejected chunk, net_blob_conn_closed and net_blob_shutdown free it too.
//
// begin refuses (false, no slot changed): a null id or digest, a total above the cap, an
// attachment above NET_BLOB_ATTACHMENT_MAX, a temporary drive with less free than the total,
// the bytes the blobs being received still have to write and NET_BLOB_DISK_HEADROOM (skipped
// when unknown), a duplicate id, on a host a participant's connection that holds
// NET_BLOB_RECV_SLOTS_PER_PEER slots already, no free slot, a temporary file that cannot be made.
bool blob_begin(uint32_t conn, const uint8_t blob_id[16], uint8_t purpose, uint64_t total, const uint8_t sha256[32],
                char* err, int err_cap);
// Chunks come in order from sequence 0 and never past the total; a length of 0 only advances
// the sequence. A refusal leaves the slot as it was (the frame path then aborts the blob).
bool blob_chunk(uint32_t conn, const uint8_t blob_id[16], uint32_t seq, const uint8_t* data, int32_t len, char* err,
                int err_cap);
// Checks size and digest and hands the closed temporary file to the caller (path, size,
// purpose, digest). Every failure deletes the file and frees the slot. Outputs are cleared first.
bool blob_end(uint32_t conn, const uint8_t blob_id[16], char* out_path, int path_cap, uint64_t* out_size,
              uint8_t* out_purpose, uint8_t out_sha256[32], char* err, int err_cap);
// Closes and deletes the slot's temporary file and frees the slot; nothing when there is none.
void blob_slot_abort(uint32_t conn, const uint8_t blob_id[16]);

// ---- Parked blobs (UI thread). put: a null path does nothing; the same (conn, id) replaces
// the earlier entry and deletes its file; with all 16 in use the oldest is evicted and its
// file deleted. `sha256` may be null (stored as zeros).
void blob_pending_put(uint32_t conn, const uint8_t blob_id[16], uint8_t purpose, const char* path, uint64_t size,
                      const uint8_t* sha256);
// Hands a parked file to the caller (who deletes it when done) and frees the entry. A path
// that does not fit `path_cap` deletes the file and frees the entry: false. `out_sha256` may
// be null.
bool blob_pending_find(uint32_t conn, const uint8_t blob_id[16], uint8_t* out_purpose, char* out_path, int path_cap,
                       uint64_t* out_size, uint8_t* out_sha256);
// The purpose and size of a parked blob, leaving it parked: a claim checks them before it reads
// the bytes. False when there is none. Outputs may be null.
bool blob_pending_peek(uint32_t conn, const uint8_t blob_id[16], uint8_t* out_purpose, uint64_t* out_size);
// Reads a parked blob whole into `arena` (none for size 0), deletes its file and frees the
// entry. False when there is none or it cannot be read (the file is deleted then too). Only
// for blobs whose size the caller has bounded; a null arena is fatal.
bool net_blob_pending_take_buffer(Arena* arena, uint32_t conn, const uint8_t blob_id[16], uint8_t* out_purpose,
                                  const uint8_t** out_bytes, uint64_t* out_size);

// ---- Frames (UI thread). Takes kinds 80..82 (true), anything else is not a blob frame
// (false). `rb` is positioned after the kind byte. Malformed or refused frames only set the
// status line; a refused chunk drops its blob. A finished blob goes to the arrival callback
// first; unless that takes it, it is parked under `conn`.
bool net_recv_blob_frame(uint32_t conn, NetRb* rb, uint8_t kind);
// A finished blob's closed file, offered before it is parked: true when the callback took the
// file over (it deletes it when done), false to park it. Null: every blob is parked.
typedef bool (*NetBlobArrivalFn)(uint32_t conn, const uint8_t blob_id[16], uint8_t purpose, const char* path,
                                 uint64_t size, const uint8_t sha256[32]);
void net_blob_set_arrival(NetBlobArrivalFn fn);

// ---- Lifecycle (UI thread). init is also done on first use. A closed connection takes its
// slots and parked blobs with it (files deleted); shutdown deletes every file and forgets all.
void net_blob_init(void);
void net_blob_conn_closed(uint32_t conn);
void net_blob_shutdown(void);
