// qel_db_worker: the two background database workers. The main worker runs the open map's jobs
// in six slots, the serve worker a host's answers under up to 1024 keys; each has DuckDB and
// SQLite connections of its own. Finished jobs wait in mailboxes until the frame loop takes them.
// Also the plumbing the job kinds share: forward records, fixed pools, request copies.
// Threads: the UI thread, except db_worker_pool_release (in free callbacks, on either thread).
#pragma once
#include "storage/qel_db_sqlgen.h"
#include "storage/qel_db_types.h"

#include <stddef.h>
#include <stdint.h>

enum {
    DB_WORKER_MAX_SLOTS = 8,
    DB_WORKER_SLOT_COUNT = 6,  // the slot count the start-up passes
    DB_SERVE_LANES = 1024,
    DB_INVALIDATE_RING = 16,
};

// Main slots.
enum {
    DB_WORKER_SLOT_CELLS = 0,
    DB_WORKER_SLOT_ROW_LABELS = 1,
    DB_WORKER_SLOT_COL_LABELS = 2,
    DB_WORKER_SLOT_STATE_COUNTS = 3,
    DB_WORKER_SLOT_ROW_HEADINGS = 4,
    DB_WORKER_SLOT_COL_HEADINGS = 5,
};

// Serve keys are a participant's connection number plus a multiple of 2^32 per kind; keys from
// 3 * 2^32 up are state counts, which the serve worker runs only when no other job waits.
static const uint64_t DB_SERVE_KEY_KIND_STEP = 1ull << 32;
static const uint64_t DB_SERVE_KEY_STATE_COUNTS = 3ull << 32;

// The job head, DbWorkerJob, is one of the database layer's shared records (qel_db_types.h).
// A job is submitted, pending, running, completed (in the mailbox), then taken: completion,
// then free. It leaves early through free_cb alone (no completion) when a newer job replaces it
// while pending, displaces it from the mailbox, cancels it while running, or at shutdown.
typedef void (*DbWorkerRunFn)(DbWorkerJob* job);
typedef void (*DbWorkerDoneFn)(DbWorkerJob* job, void* user);
typedef void (*DbWorkerFreeFn)(DbWorkerJob* job);

// For run callbacks between two queries: whether the job has been cancelled meanwhile.
static inline bool db_worker_job_cancelled(const DbWorkerJob* job)
{
    return __atomic_load_n(&job->cancel, __ATOMIC_ACQUIRE) != 0;
}

// 16 bytes compared byte for byte: the id of a data file whose rows or columns changed.
struct DbInvalidateItem {
    uint8_t bytes[16];
};

typedef void (*DbWorkerInvalidateFn)(Db* db, const uint8_t item[16]);
typedef void (*DbWorkerInvalidateAllFn)(Db* db);

// ---- Lifecycle. init opens a DuckDB and an SQLite connection per worker and starts both
// threads: 0 started or already running; -5 a connection cannot be opened; -1 a thread cannot
// be started (whatever was opened is closed again and the workers stay stopped; the caller
// warns and goes on, main-slot jobs then run on the calling thread). slot_count 1 to 8.
// shutdown cancels and interrupts the running jobs, joins both threads and frees every job
// still held without its completion; the workers can be started again afterwards.
int32_t db_worker_init(Db* db, int32_t slot_count, DbWorkerInvalidateFn invalidate_cb,
                       DbWorkerInvalidateAllFn invalidate_all_cb);
void db_worker_shutdown(void);
bool db_worker_running(void);

// ---- Submits. The job must have run_cb and free_cb. A main-slot job replaces the slot's
// pending job (freed unrun) and cancels its running one (its query is interrupted). While the
// workers are not running the job runs and completes on the calling thread before this returns.
void db_worker_submit(DbWorkerJob* job);
// The same per serve key (not 0). false when no lane is free or the workers are not running;
// the job has then already been freed and the caller answers on its own.
bool db_worker_serve_submit(DbWorkerJob* job, uint64_t key);

// ---- Invalidations: queues a data file's id for both workers, which hand it to the invalidate
// callback before their next job. More than 16 distinct items waiting escalate to one call of
// the invalidate-all callback. Nothing happens while the workers are not running.
void db_worker_invalidate_push(Db* db, const uint8_t item[16]);

// ---- Changed data. The storage layer announces a data file whose rows, columns or serve
// object changed: the calling thread's own cached label tables of it are dropped through the
// callback the query layer registers at start-up (none registered: nothing to drop), and the
// id is queued for both workers, which drop theirs before their next job. Nothing happens
// while the Db has no DuckDB connection.
void db_data_changed_register(DbWorkerInvalidateFn local_drop);
void db_data_changed_announce(Db* db, const uint8_t file_id[16]);

// ---- Taking finished jobs, once per frame: completions then frees, in slot or lane order,
// with the workers' lock released. Nothing happens while the workers are not running.
void db_worker_take_completed(void);
void db_worker_serve_take_completed(void);
// A function any worker thread calls after a finished job is ready to take (the shell wakes
// its idle window loop with it); NULL: none.
void db_worker_set_wake(void (*wake)(void));
// A function the UI thread calls when a pool refuses a job as busy, with the delay in seconds
// after which the refused request is worth asking again (50 ms). Every
// caller asks again on a later frame, and an idle window loop runs none unless asked: the shell
// gives it the window's deadline request. NULL: none.
void db_worker_set_frame_request(void (*request_frame_in)(double seconds));

// ---- Plumbing shared by the job kinds. Every kind's record begins with the head and ends with
// its embedded arena and an in-use flag, and lives in a fixed pool of its kind.
enum {
    DB_WORKER_SERVE_NAME_CAP = 64,      // the name of the query a host answers
    DB_WORKER_SERVE_PARAMS_CAP = 1024,  // the copy of that query's parameters
};

// The completion a caller asked for, kept in the job's arena as the job's `user`.
struct DbWorkerForward {
    DbWorkerDoneFn callback;
    void* context;
};

// Calls the forward record's callback, when set, with (job, context).
void db_worker_job_done_forward(DbWorkerJob* job, void* user);
// Readies the head for a submit: forward record in the job's arena, slot, run and free
// callbacks, done_cb = db_worker_job_done_forward.
void db_worker_job_bind(DbWorkerJob* job, int32_t slot_id, DbWorkerRunFn run_cb, DbWorkerFreeFn free_cb,
                        DbWorkerDoneFn callback, void* context);

// A job kind's request and result belong to the query layer, which registers at start-up how
// they are sized, copied, run and released; a job carries them as opaque pointers into its own
// arena. Every function gets the job record of its kind.
struct DbWorkerRequestOps {
    size_t req_size;  // bytes of the request record, zeroed in the job's arena by job_new
    size_t out_size;  // bytes of the result record, likewise
    // Copies every text and array the filled request points to into the job's arena.
    void (*copy)(DbWorkerJob* job);
    // On a worker: runs the queries, leaving results and return codes in the job.
    void (*run)(DbWorkerJob* job);
    // Just before the record goes back to its pool, on whichever thread frees it.
    void (*free)(DbWorkerJob* job);
};

// A kind's pool: `count` records of `stride` bytes at `records`, the head at offset 0.
struct DbWorkerPool {
    const char* kind;  // "cells", "labels", ...: named by a fatal report of a missing registration
    uint8_t* records;
    size_t stride;
    int32_t count;
    size_t arena_offset;   // the embedded Arena
    size_t in_use_offset;  // the in-use flag (u8)
    uint8_t busy_warned;   // UI thread only
    DbWorkerRequestOps ops;  // registered by the query layer at start-up
    size_t req_offset;       // the record's request pointer (void*)
    size_t out_offset;       // its result pointer (void*)
};

// Keeps the query layer's functions for the pool's kind; all of copy, run and free are required.
void db_worker_pool_register(DbWorkerPool* pool, const DbWorkerRequestOps* ops);
// The pool's registered functions; fatal, naming the kind, when none were registered.
const DbWorkerRequestOps* db_worker_pool_ops(const DbWorkerPool* pool);

// Takes the first free record in pool order: sets its in-use flag, zeroes it up to its arena
// (the arena keeps its regions), points `arena` at the embedded arena, sets `db` and gives the
// record a zeroed request and result in that arena. Fatal when the kind has no registration. Null when
// every record is in use; with `busy_message` the first such refusal prints it (one line), so
// that a caller that tries again each frame warns once per busy spell. Every refusal asks for
// a frame through the registered frame request, so that the retry runs in an idle window too.
DbWorkerJob* db_worker_pool_take(DbWorkerPool* pool, Db* db, const char* busy_message);
bool db_worker_pool_owns(const DbWorkerPool* pool, const DbWorkerJob* job);
// Calls the registered free, empties the record's arena (arena_reset, or arena_free when
// `free_regions`), then clears its in-use flag with release order: a UI thread that sees it
// clear sees the emptied arena.
void db_worker_pool_release(const DbWorkerPool* pool, DbWorkerJob* job, bool free_regions);

// ---- Copies shared by the request copies of the query layer: every text and array a request
// points to is copied into the job's arena (a null text stays null), so that the worker reads
// nothing the UI thread owns. A count of 0 or less leaves its array null.
char* db_worker_clone_text(Arena* arena, const char* text);
void db_worker_clone_text_list(Arena* arena, const char*** list, int32_t* count);
void db_worker_clone_filters(Arena* arena, DbFilter** filters, int32_t* count);
void db_worker_clone_range_filters(Arena* arena, DbRangeFilter** filters, int32_t* count);
void db_worker_clone_state_filter(Arena* arena, DbStateFilterSpec* filter);
// The arrays of a disabled ownership record are cleared, never read.
void db_worker_clone_ownership(Arena* arena, DbOwnershipSpec* own);
// `count` elements of `size` bytes; null with a count of 0 when there is nothing to copy.
void* db_worker_clone_array(Arena* arena, const void* items, int32_t* count, size_t size);
