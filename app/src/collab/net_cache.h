// net_cache: a participant's copy of every attachment the host sends, under the data directory
// in "net_cache/<session>/<sha256>.bin", one folder per session token. Bounded: every put trims
// the oldest files until all sessions together hold at most 256 MiB; interrupted writes (".tmp")
// are swept at start. Nothing here reads a cached file back.
// Threads: init, bind and unbind on the UI thread; put and trim on any thread, several at once.
#pragma once
#include <stddef.h>
#include <stdint.h>

enum {
    NET_CACHE_DIR_CAP = 512,    // bytes of the cache folder path, NUL included
    NET_CACHE_PATH_CAP = 640,   // bytes of a file path, NUL included
};
#define NET_CACHE_LIMIT_BYTES ((int64_t)256 * 1024 * 1024)

// ---- Start-up. True once the folder exists (made when missing) and leftover temporary files
// of its session folders are gone; false for a missing data directory, a path too long, or a
// folder that cannot be made (the cache is then off: every put fails).
bool net_cache_init(const char* data_dir);
// Forgets the folder and the binding (tests, and a data directory switch).
void net_cache_shutdown(void);
// The cache folder, "" when not initialised.
const char* net_cache_dir(void);

// ---- Session binding. bind takes the token's 5 bytes, most significant first; five zero bytes
// or null bind nothing. The folder is made when missing; a failure shows at the first put.
void net_cache_bind_session(const uint8_t token_be[5]);
void net_cache_unbind_session(void);

// ---- Writing. put stores `size` bytes under the digest's name through a temporary file of its
// own (written, flushed to disk, renamed over the final name), then trims. False with a reason
// in `err` (cut to err_cap - 1) when there is no session, an argument is missing, the path is too
// long, or the disk refuses; a failed put leaves no temporary file.
bool net_cache_put(const uint8_t digest[32], const void* data, uint64_t size, char* err, int err_cap);
// The same from the first `size` bytes of the file at `src_path`, read in pieces: a received
// blob is never held whole in memory. A file shorter than `size` fails.
bool net_cache_put_file(const uint8_t digest[32], const char* src_path, uint64_t size, char* err, int err_cap);
// Deletes the oldest ".bin" files of every session folder until at most NET_CACHE_LIMIT_BYTES
// remain. A file that is already gone is skipped.
void net_cache_trim(void);
