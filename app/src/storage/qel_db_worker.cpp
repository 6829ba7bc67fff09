#include "storage/qel_db_worker.h"

#include "platform/os/os_crash.h"
#include "core/arena.h"
#include "storage/qel_db.h"
#include "storage/qel_db_duckdb.h"
#include "storage/qel_db_duckdb_shim.h"
#include "storage/qel_db_sqlite.h"

#include <duckdb.h>

#include <atomic>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(qel_db_worker, "app/src/storage/qel_db_worker.cpp")

// The three places a job can wait in: one record per main slot and per serve lane.
struct DbWorkerSlot {
    DbWorkerJob* pending;
    DbWorkerJob* running;
    DbWorkerJob* completed;  // the mailbox
    // Job records are reused from pools, so the running job is told apart from a later one in
    // the same record by the generation its run was given (never 0).
    uint64_t running_generation;
};

struct DbServeLane {
    uint64_t key;  // 0 marks a free lane
    DbWorkerSlot jobs;
};

// One worker thread with its connections and its share of the invalidations.
struct DbWorkerThread {
    DbDuckCtx duck;
    DbSqliteCtx sqlite;
    pthread_t thread;
    pthread_cond_t wake;
    // Under the workers' lock:
    uint8_t keep_running;
    DbInvalidateItem ring[DB_INVALIDATE_RING];
    int32_t ring_count;
    uint8_t invalidate_all;
    // A submit interrupts the connection after the workers' lock is released, by which time
    // the cancelled job may have ended and the next one begun. The worker therefore publishes
    // the generation of the run it is in, and the interrupt is sent under this lock only while
    // that run is still the one on the connection. (DuckDB forgets an interrupt that arrives
    // between two queries when the next query starts.)
    pthread_mutex_t interrupt_lock;
    uint64_t active_generation;  // 0 between jobs
};

typedef DbWorkerJob* (*DbWorkerPopFn)(DbWorkerSlot** out_home);

// Called on a worker thread after each finished job lands in its mailbox (the UI loop wakes).
static std::atomic<void (*)(void)> s_db_worker_wake{nullptr};

// A refused request is asked again this long after its refusal at the latest. A finishing job
// wakes the loop on its own, so this only bounds the wait when a record is freed without one;
// while a pool stays full the retries cost a frame every 50 ms, not every frame.
constexpr double DB_WORKER_BUSY_RETRY_SECONDS = 0.05;
static void (*s_db_worker_frame_request)(double seconds) = nullptr;  // UI thread only

static struct {
    Db* db;
    DbWorkerThread main;
    DbWorkerThread serve;
    pthread_mutex_t lock;  // guards everything below and both workers' fields marked so
    uint8_t running;
    int32_t slot_count;
    DbWorkerSlot slots[DB_WORKER_MAX_SLOTS];
    int32_t main_cursor;
    DbServeLane lanes[DB_SERVE_LANES];
    int32_t serve_cursor;
    uint64_t next_generation;  // of runs
    DbWorkerInvalidateFn invalidate_cb;
    DbWorkerInvalidateAllFn invalidate_all_cb;
} s_qel_db_worker;

// Registered once at start-up by the query layer; not part of the state init zeroes.
static DbWorkerInvalidateFn s_qel_db_worker_local_drop;

// Not part of the state init zeroes: the overflow warning is printed once per process.
static uint8_t s_qel_db_worker_overflow_warned;

// ---- Thread start. Two records hand the function and its argument to the new thread; the
// trampoline releases its record before it calls the function, so a restart finds it free.
struct DbWorkerTrampoline {
    int32_t in_use;
    void (*fn)(void* arg);
    void* arg;
};

static DbWorkerTrampoline s_db_worker_trampolines[2];

static void* db_worker_thread_trampoline(void* p)
{
    DbWorkerTrampoline* t = (DbWorkerTrampoline*)p;
    void (*fn)(void*) = t->fn;
    void* arg = t->arg;
    __atomic_exchange_n(&t->in_use, 0, __ATOMIC_ACQ_REL);
    fn(arg);
    return nullptr;
}

static int db_worker_start_thread(pthread_t* out, void (*fn)(void*), void* arg)
{
    for (DbWorkerTrampoline& t : s_db_worker_trampolines) {
        int32_t expected = 0;
        if (!__atomic_compare_exchange_n(&t.in_use, &expected, 1, false, __ATOMIC_ACQ_REL,
                                         __ATOMIC_ACQUIRE))
            continue;
        t.fn = fn;
        t.arg = arg;
        if (pthread_create(out, nullptr, db_worker_thread_trampoline, &t) != 0) {
            __atomic_exchange_n(&t.in_use, 0, __ATOMIC_ACQ_REL);
            return -1;
        }
        return 0;
    }
    return -1;
}

// ---- Locking and callbacks. No callback and no interrupt runs under the workers' lock.
static void db_worker__lock(void) { pthread_mutex_lock(&s_qel_db_worker.lock); }
static void db_worker__unlock(void) { pthread_mutex_unlock(&s_qel_db_worker.lock); }

static void db_worker__free_unlocked(DbWorkerJob* job)
{
    db_worker__unlock();
    job->free_cb(job);
    db_worker__lock();
}

// Interrupts the worker's query only while the run of `generation` is the one going on there.
static void db_worker__interrupt(DbWorkerThread* w, uint64_t generation)
{
    pthread_mutex_lock(&w->interrupt_lock);
    if (generation != 0 && w->active_generation == generation) db_duckdb_interrupt_safe(w->duck.conn);
    pthread_mutex_unlock(&w->interrupt_lock);
}

static void db_worker__set_active(DbWorkerThread* w, uint64_t generation)
{
    pthread_mutex_lock(&w->interrupt_lock);
    w->active_generation = generation;
    pthread_mutex_unlock(&w->interrupt_lock);
}

static void db_worker__cancel_locked(DbWorkerJob* job)
{
    __atomic_store_n(&job->cancel, (uint8_t)1, __ATOMIC_RELEASE);
}

// Makes `job` the pending job of `home`: returns the pending job it replaced (to be freed
// unrun) and, through out_cancelled, the run generation of the job it cancelled (0: none).
static DbWorkerJob* db_worker__place_locked(DbWorkerSlot* home, DbWorkerJob* job,
                                            uint64_t* out_cancelled)
{
    __atomic_store_n(&job->cancel, (uint8_t)0, __ATOMIC_RELAXED);
    DbWorkerJob* replaced = home->pending;
    home->pending = job;
    *out_cancelled = 0;
    if (home->running) {
        db_worker__cancel_locked(home->running);
        *out_cancelled = home->running_generation;
    }
    return replaced;
}

// ---- Worker threads.
static void worker_drain_invalidate_locked(DbWorkerThread* w)
{
    Db* db = s_qel_db_worker.db;
    OS_CHECK(qel_db_worker_fatal, db, "worker_drain_invalidate_locked: db NULL");
    // Items pushed while a callback runs are taken in the same drain: every job sees them.
    for (;;) {
        if (w->invalidate_all) {
            w->invalidate_all = 0;
            w->ring_count = 0;
            DbWorkerInvalidateAllFn all = s_qel_db_worker.invalidate_all_cb;
            if (all) {
                db_worker__unlock();
                all(db);
                db_worker__lock();
            }
            continue;
        }
        if (w->ring_count == 0) return;
        DbWorkerInvalidateFn one = s_qel_db_worker.invalidate_cb;
        if (!one) {
            w->ring_count = 0;
            return;
        }
        DbInvalidateItem item = w->ring[--w->ring_count];  // last in, first out
        db_worker__unlock();
        one(db, item.bytes);
        db_worker__lock();
    }
}

static DbWorkerJob* worker_pop_main_locked(DbWorkerSlot** out_home)
{
    int32_t n = s_qel_db_worker.slot_count;
    for (int32_t i = 0; i < n; i++) {
        int32_t idx = (s_qel_db_worker.main_cursor + i) % n;
        DbWorkerSlot* slot = &s_qel_db_worker.slots[idx];
        if (!slot->pending) continue;
        s_qel_db_worker.main_cursor = (idx + 1) % n;
        *out_home = slot;
        return slot->pending;
    }
    return nullptr;
}

// Cells and labels of every participant go before anyone's state counts.
static DbWorkerJob* worker_pop_serve_locked(DbWorkerSlot** out_home)
{
    for (int pass = 0; pass < 2; pass++) {
        for (int32_t i = 0; i < DB_SERVE_LANES; i++) {
            int32_t idx = (s_qel_db_worker.serve_cursor + i) % DB_SERVE_LANES;
            DbServeLane* lane = &s_qel_db_worker.lanes[idx];
            if (!lane->jobs.pending || lane->jobs.running) continue;
            OS_CHECK(qel_db_worker_fatal, lane->key != 0, "worker_pop_serve_locked: pending lane has key 0");
            bool state_counts = lane->key >= DB_SERVE_KEY_STATE_COUNTS;
            if (state_counts != (pass == 1)) continue;
            s_qel_db_worker.serve_cursor = (idx + 1) % DB_SERVE_LANES;
            *out_home = &lane->jobs;
            return lane->jobs.pending;
        }
    }
    return nullptr;
}

static void db_worker__loop(DbWorkerThread* w, DbWorkerPopFn pop)
{
    // Every query a job runs goes to this worker's own connections.
    tls_duck_ctx = &w->duck;
    tls_sqlite_ctx = &w->sqlite;
    db_worker__lock();
    while (w->keep_running) {
        worker_drain_invalidate_locked(w);
        if (!w->keep_running) break;
        DbWorkerSlot* home = nullptr;
        DbWorkerJob* job = pop(&home);
        if (!job) {
            pthread_cond_wait(&w->wake, &s_qel_db_worker.lock);
            continue;
        }
        home->running = job;
        home->pending = nullptr;
        home->running_generation = ++s_qel_db_worker.next_generation;
        db_worker__set_active(w, home->running_generation);
        db_worker__unlock();

        db_worker_run_job_safe(job);  // an exception sets cancel

        db_worker__set_active(w, 0);
        db_worker__lock();
        home->running = nullptr;
        home->running_generation = 0;
        if (job->cancel || !w->keep_running) {
            db_worker__free_unlocked(job);
            continue;
        }
        DbWorkerJob* displaced = home->completed;
        home->completed = job;
        if (displaced) db_worker__free_unlocked(displaced);
        // The woken thread's first step is a take, which needs this lock: waking it while the
        // lock is held would put it straight back to sleep until the lock comes free.
        if (void (*wake)(void) = s_db_worker_wake.load()) {
            db_worker__unlock();
            wake();
            db_worker__lock();
        }
    }
    db_worker__unlock();
    // The DuckDB connection stays open until shutdown empties its statement cache.
    db_sqlite_ctx_finalize(&w->sqlite);
    db_sqlite_close_conn(&w->sqlite.conn);
    tls_duck_ctx = nullptr;
    tls_sqlite_ctx = nullptr;
}

void db_worker_set_wake(void (*wake)(void)) { s_db_worker_wake.store(wake); }

void db_worker_set_frame_request(void (*request_frame_in)(double seconds))
{
    s_db_worker_frame_request = request_frame_in;
}

static void db_worker_main_thread(void*) { db_worker__loop(&s_qel_db_worker.main, worker_pop_main_locked); }
static void db_worker_serve_thread(void*) { db_worker__loop(&s_qel_db_worker.serve, worker_pop_serve_locked); }

// ---- Lifecycle.
static void db_worker__destroy_sync(void)
{
    pthread_mutex_destroy(&s_qel_db_worker.lock);
    pthread_cond_destroy(&s_qel_db_worker.main.wake);
    pthread_cond_destroy(&s_qel_db_worker.serve.wake);
    pthread_mutex_destroy(&s_qel_db_worker.main.interrupt_lock);
    pthread_mutex_destroy(&s_qel_db_worker.serve.interrupt_lock);
}

static void db_worker__disconnect_both(void)
{
    db_duck_ctx_reset(&s_qel_db_worker.main.duck);
    db_duck_ctx_reset(&s_qel_db_worker.serve.duck);
    if (s_qel_db_worker.main.duck.conn) duckdb_disconnect(&s_qel_db_worker.main.duck.conn);
    if (s_qel_db_worker.serve.duck.conn) duckdb_disconnect(&s_qel_db_worker.serve.duck.conn);
}

int32_t db_worker_init(Db* db, int32_t slot_count, DbWorkerInvalidateFn invalidate_cb,
                       DbWorkerInvalidateAllFn invalidate_all_cb)
{
    // 1.
    OS_CHECK(qel_db_worker_fatal, db, "db_worker_init: db NULL");
    OS_CHECK(qel_db_worker_fatal, slot_count >= 1 && slot_count <= DB_WORKER_MAX_SLOTS,
             "db_worker_init: slot_count out of range");
    if (db_worker_running()) return 0;
    // 2.
    memset(&s_qel_db_worker, 0, sizeof s_qel_db_worker);
    s_qel_db_worker.db = db;
    s_qel_db_worker.slot_count = slot_count;
    s_qel_db_worker.invalidate_cb = invalidate_cb;
    s_qel_db_worker.invalidate_all_cb = invalidate_all_cb;
    DbWorkerThread* m = &s_qel_db_worker.main;
    DbWorkerThread* v = &s_qel_db_worker.serve;
    // 3.
    duckdb_database ddb = db_get_duckdb_database(db);
    if (!ddb) {
        fprintf(stderr, "db_worker_init: db_get_duckdb_database NULL\n");
        return -5;
    }
    // 4. and 5. Contexts start zeroed: empty statement cache, automatic recycling off.
    if (duckdb_connect(ddb, &m->duck.conn) != DuckDBSuccess) {
        fprintf(stderr, "db_worker_init: duckdb_connect failed\n");
        m->duck.conn = nullptr;
        return -5;
    }
    OS_CHECK(qel_db_worker_fatal, m->duck.conn, "db_worker_init: conn NULL post-connect");
    if (duckdb_connect(ddb, &v->duck.conn) != DuckDBSuccess) {
        fprintf(stderr, "db_worker_init: serve duckdb_connect failed\n");
        v->duck.conn = nullptr;
        db_worker__disconnect_both();
        return -5;
    }
    OS_CHECK(qel_db_worker_fatal, v->duck.conn, "db_worker_init: conn NULL post-connect");
    // 6.
    pthread_mutex_init(&s_qel_db_worker.lock, nullptr);
    pthread_cond_init(&m->wake, nullptr);
    pthread_cond_init(&v->wake, nullptr);
    pthread_mutex_init(&m->interrupt_lock, nullptr);
    pthread_mutex_init(&v->interrupt_lock, nullptr);
    // 7.
    const char* data_dir = db_get_data_dir(db);
    if (db_sqlite_open_conn(data_dir, &m->sqlite.conn) != 0) {
        fprintf(stderr, "db_worker_init: worker sqlite open failed\n");
        db_worker__destroy_sync();
        db_worker__disconnect_both();
        return -5;
    }
    if (db_sqlite_open_conn(data_dir, &v->sqlite.conn) != 0) {
        fprintf(stderr, "db_worker_init: serve sqlite open failed\n");
        db_sqlite_close_conn(&m->sqlite.conn);
        db_worker__destroy_sync();
        db_worker__disconnect_both();
        return -5;
    }
    // 8.
    __atomic_store_n(&s_qel_db_worker.running, (uint8_t)1, __ATOMIC_RELEASE);
    m->keep_running = 1;
    v->keep_running = 1;
    if (db_worker_start_thread(&m->thread, db_worker_main_thread, nullptr) != 0) {
        fprintf(stderr, "db_worker_init: pthread_create failed\n");
        __atomic_store_n(&s_qel_db_worker.running, (uint8_t)0, __ATOMIC_RELEASE);
        m->keep_running = 0;
        v->keep_running = 0;
        db_sqlite_close_conn(&m->sqlite.conn);
        db_sqlite_close_conn(&v->sqlite.conn);
        db_worker__destroy_sync();
        db_worker__disconnect_both();
        return -1;
    }
    // 9. The main thread closes its own SQLite connection on the way out.
    if (db_worker_start_thread(&v->thread, db_worker_serve_thread, nullptr) != 0) {
        fprintf(stderr, "db_worker_init: serve pthread_create failed\n");
        db_worker__lock();
        m->keep_running = 0;
        v->keep_running = 0;
        pthread_cond_signal(&m->wake);
        db_worker__unlock();
        pthread_join(m->thread, nullptr);
        db_sqlite_close_conn(&v->sqlite.conn);
        __atomic_store_n(&s_qel_db_worker.running, (uint8_t)0, __ATOMIC_RELEASE);
        db_worker__destroy_sync();
        db_worker__disconnect_both();
        return -1;
    }
    return 0;
}

bool db_worker_running(void) { return __atomic_load_n(&s_qel_db_worker.running, __ATOMIC_ACQUIRE) != 0; }

void db_worker_shutdown(void)
{
    // 1.
    if (!db_worker_running()) return;
    DbWorkerThread* m = &s_qel_db_worker.main;
    DbWorkerThread* v = &s_qel_db_worker.serve;
    // 2.
    uint64_t main_gen = 0, serve_gen = 0;
    db_worker__lock();
    m->keep_running = 0;
    v->keep_running = 0;
    for (int32_t i = 0; i < s_qel_db_worker.slot_count; i++) {
        DbWorkerSlot* slot = &s_qel_db_worker.slots[i];
        if (!slot->running) continue;
        db_worker__cancel_locked(slot->running);
        main_gen = slot->running_generation;
    }
    for (DbServeLane& lane : s_qel_db_worker.lanes) {
        if (!lane.jobs.running) continue;
        db_worker__cancel_locked(lane.jobs.running);
        serve_gen = lane.jobs.running_generation;
    }
    pthread_cond_signal(&m->wake);
    pthread_cond_signal(&v->wake);
    db_worker__unlock();
    // 3.
    if (main_gen) db_worker__interrupt(m, main_gen);
    if (serve_gen) db_worker__interrupt(v, serve_gen);
    // 4.
    pthread_join(m->thread, nullptr);
    pthread_join(v->thread, nullptr);
    // 5. Both threads are gone: nothing else touches the slots and lanes.
    for (int32_t i = 0; i < DB_WORKER_MAX_SLOTS; i++) {
        DbWorkerSlot* slot = &s_qel_db_worker.slots[i];
        DbWorkerJob* held[2] = {slot->pending, slot->completed};
        *slot = {};
        for (DbWorkerJob* job : held)
            if (job) job->free_cb(job);
    }
    for (DbServeLane& lane : s_qel_db_worker.lanes) {
        DbWorkerJob* held[2] = {lane.jobs.pending, lane.jobs.completed};
        lane = {};
        for (DbWorkerJob* job : held)
            if (job) job->free_cb(job);
    }
    // 6.
    db_worker__disconnect_both();
    db_worker__destroy_sync();
    __atomic_store_n(&s_qel_db_worker.running, (uint8_t)0, __ATOMIC_RELEASE);
}

// ---- Submits.
void db_worker_submit(DbWorkerJob* job)
{
    // 1.
    OS_CHECK(qel_db_worker_fatal, job, "db_worker_submit: job NULL");
    OS_CHECK(qel_db_worker_fatal, job->run_cb, "db_worker_submit: run_cb NULL");
    OS_CHECK(qel_db_worker_fatal, job->free_cb, "db_worker_submit: free_cb NULL");
    // 2. Exactly as a worker runs it, on the calling thread's connections.
    if (!db_worker_running()) {
        __atomic_store_n(&job->cancel, (uint8_t)0, __ATOMIC_RELAXED);
        db_worker_run_job_safe(job);
        if (!job->cancel && job->done_cb) job->done_cb(job, job->user);
        job->free_cb(job);
        return;
    }
    // 3.
    OS_CHECK(qel_db_worker_fatal, job->slot_id >= 0 && job->slot_id < s_qel_db_worker.slot_count,
             "db_worker_submit: slot_id out of range");
    // 4.
    uint64_t cancelled = 0;
    db_worker__lock();
    DbWorkerJob* replaced = db_worker__place_locked(&s_qel_db_worker.slots[job->slot_id], job, &cancelled);
    pthread_cond_signal(&s_qel_db_worker.main.wake);
    db_worker__unlock();
    // 5.
    if (replaced) replaced->free_cb(replaced);
    if (cancelled) db_worker__interrupt(&s_qel_db_worker.main, cancelled);
}

bool db_worker_serve_submit(DbWorkerJob* job, uint64_t key)
{
    // 1.
    OS_CHECK(qel_db_worker_fatal, job, "db_worker_serve_submit: job NULL");
    OS_CHECK(qel_db_worker_fatal, job->run_cb, "db_worker_serve_submit: run_cb NULL");
    OS_CHECK(qel_db_worker_fatal, job->free_cb, "db_worker_serve_submit: free_cb NULL");
    OS_CHECK(qel_db_worker_fatal, key != 0, "db_worker_serve_submit: key 0 reserved for free lane");
    // 2.
    if (!db_worker_running()) {
        job->free_cb(job);
        return false;
    }
    // 3.
    db_worker__lock();
    DbServeLane* lane = nullptr;
    DbServeLane* free_lane = nullptr;
    for (DbServeLane& l : s_qel_db_worker.lanes) {
        if (l.key == key) {
            lane = &l;
            break;
        }
        if (l.key == 0 && !free_lane) free_lane = &l;
    }
    if (!lane) lane = free_lane;
    if (!lane) {
        db_worker__unlock();
        job->free_cb(job);
        return false;
    }
    // 4.
    lane->key = key;
    uint64_t cancelled = 0;
    DbWorkerJob* replaced = db_worker__place_locked(&lane->jobs, job, &cancelled);
    pthread_cond_signal(&s_qel_db_worker.serve.wake);
    db_worker__unlock();
    if (replaced) replaced->free_cb(replaced);
    if (cancelled) db_worker__interrupt(&s_qel_db_worker.serve, cancelled);
    return true;
}

// ---- Invalidations.
// Returns true when the ring overflowed into invalidate-all.
static bool db_worker__ring_push_locked(DbWorkerThread* w, const uint8_t item[16])
{
    for (int32_t i = 0; i < w->ring_count; i++)
        if (memcmp(w->ring[i].bytes, item, 16) == 0) return false;
    if (w->ring_count == DB_INVALIDATE_RING) {
        w->invalidate_all = 1;
        return true;
    }
    memcpy(w->ring[w->ring_count++].bytes, item, 16);
    return false;
}

void db_worker_invalidate_push(Db* db, const uint8_t item[16])
{
    // 1.
    OS_CHECK(qel_db_worker_fatal, db, "db_worker_invalidate_push: db NULL");
    OS_CHECK(qel_db_worker_fatal, item, "db_worker_invalidate_push: item NULL");
    if (!db_worker_running()) return;
    // 2. and 3.
    db_worker__lock();
    bool warn = db_worker__ring_push_locked(&s_qel_db_worker.main, item) && !s_qel_db_worker_overflow_warned;
    if (warn) s_qel_db_worker_overflow_warned = 1;
    db_worker__ring_push_locked(&s_qel_db_worker.serve, item);
    pthread_cond_signal(&s_qel_db_worker.main.wake);
    pthread_cond_signal(&s_qel_db_worker.serve.wake);
    db_worker__unlock();
    if (warn) fprintf(stderr, "db_worker: invalidate ring overflow; escalating to invalidate-all\n");
}

// ---- Changed data.
void db_data_changed_register(DbWorkerInvalidateFn local_drop)
{
    s_qel_db_worker_local_drop = local_drop;
}

void db_data_changed_announce(Db* db, const uint8_t file_id[16])
{
    OS_CHECK(qel_db_worker_fatal, db, "db_data_changed_announce: db NULL");
    OS_CHECK(qel_db_worker_fatal, file_id, "db_data_changed_announce: file_id NULL");
    if (!db->duck_conn) return;
    if (s_qel_db_worker_local_drop) s_qel_db_worker_local_drop(db, file_id);
    db_worker_invalidate_push(db, file_id);
}

// ---- Taking finished jobs.
static void db_worker__deliver(DbWorkerJob* const* jobs, int32_t count)
{
    for (int32_t i = 0; i < count; i++) {
        DbWorkerJob* job = jobs[i];
        if (job->done_cb) job->done_cb(job, job->user);
        job->free_cb(job);
    }
}

void db_worker_take_completed(void)
{
    if (!db_worker_running()) return;
    DbWorkerJob* taken[DB_WORKER_MAX_SLOTS];
    int32_t n = 0;
    db_worker__lock();
    for (int32_t i = 0; i < s_qel_db_worker.slot_count; i++) {
        DbWorkerSlot* slot = &s_qel_db_worker.slots[i];
        if (!slot->completed) continue;
        taken[n++] = slot->completed;
        slot->completed = nullptr;
    }
    db_worker__unlock();
    db_worker__deliver(taken, n);
}

void db_worker_serve_take_completed(void)
{
    if (!db_worker_running()) return;
    static DbWorkerJob* taken[DB_SERVE_LANES];  // UI thread only
    int32_t n = 0;
    db_worker__lock();
    for (DbServeLane& lane : s_qel_db_worker.lanes) {
        if (lane.jobs.completed) {
            taken[n++] = lane.jobs.completed;
            lane.jobs.completed = nullptr;
        }
        if (lane.key && !lane.jobs.pending && !lane.jobs.running) lane.key = 0;
    }
    db_worker__unlock();
    db_worker__deliver(taken, n);
}

// ---- Plumbing shared by the job kinds.
void db_worker_job_done_forward(DbWorkerJob* job, void* user)
{
    const DbWorkerForward* fwd = (const DbWorkerForward*)user;
    if (fwd && fwd->callback) fwd->callback(job, fwd->context);
}

void db_worker_job_bind(DbWorkerJob* job, int32_t slot_id, DbWorkerRunFn run_cb, DbWorkerFreeFn free_cb,
                        DbWorkerDoneFn callback, void* context)
{
    DbWorkerForward* fwd = (DbWorkerForward*)arena_alloc(job->arena, sizeof(DbWorkerForward));
    fwd->callback = callback;
    fwd->context = context;
    job->slot_id = slot_id;
    job->run_cb = run_cb;
    job->done_cb = db_worker_job_done_forward;
    job->user = fwd;
    job->free_cb = free_cb;
}

static uint8_t* db_worker__in_use(const DbWorkerPool* pool, uint8_t* record)
{
    return record + pool->in_use_offset;
}

void db_worker_pool_register(DbWorkerPool* pool, const DbWorkerRequestOps* ops)
{
    OS_CHECK(qel_db_worker_fatal, pool && ops, "db_worker_pool_register: pool or ops NULL");
    OS_CHECK(qel_db_worker_fatal, ops->copy && ops->run && ops->free,
             "db_worker_pool_register: copy, run and free are required");
    pool->ops = *ops;
}

const DbWorkerRequestOps* db_worker_pool_ops(const DbWorkerPool* pool)
{
    if (!pool->ops.run) {
        char msg[160];
        snprintf(msg, sizeof msg, "db_worker_%s: request functions not registered (the query layer registers them at start-up)",
                 pool->kind);
        qel_db_worker_fatal(msg, __LINE__, __func__);
        abort();
    }
    return &pool->ops;
}

static void* db_worker__zeroed(Arena* arena, size_t size)
{
    void* p = arena_alloc(arena, size ? size : 1);
    memset(p, 0, size ? size : 1);
    return p;
}

DbWorkerJob* db_worker_pool_take(DbWorkerPool* pool, Db* db, const char* busy_message)
{
    const DbWorkerRequestOps* ops = db_worker_pool_ops(pool);
    for (int32_t i = 0; i < pool->count; i++) {
        uint8_t* record = pool->records + (size_t)i * pool->stride;
        if (__atomic_load_n(db_worker__in_use(pool, record), __ATOMIC_ACQUIRE)) continue;
        __atomic_store_n(db_worker__in_use(pool, record), (uint8_t)1, __ATOMIC_RELAXED);
        memset(record, 0, pool->arena_offset);
        DbWorkerJob* job = (DbWorkerJob*)record;
        job->arena = (Arena*)(record + pool->arena_offset);
        job->db = db;
        *(void**)(record + pool->req_offset) = db_worker__zeroed(job->arena, ops->req_size);
        *(void**)(record + pool->out_offset) = db_worker__zeroed(job->arena, ops->out_size);
        pool->busy_warned = 0;
        return job;
    }
    if (busy_message && !pool->busy_warned) {
        pool->busy_warned = 1;
        fprintf(stderr, "%s\n", busy_message);
    }
    if (s_db_worker_frame_request) s_db_worker_frame_request(DB_WORKER_BUSY_RETRY_SECONDS);
    return nullptr;
}

bool db_worker_pool_owns(const DbWorkerPool* pool, const DbWorkerJob* job)
{
    uintptr_t p = (uintptr_t)job;
    uintptr_t base = (uintptr_t)pool->records;
    if (p < base) return false;
    uintptr_t offset = p - base;
    return offset % pool->stride == 0 && offset / pool->stride < (uintptr_t)pool->count;
}

void db_worker_pool_release(const DbWorkerPool* pool, DbWorkerJob* job, bool free_regions)
{
    uint8_t* record = (uint8_t*)job;
    if (pool->ops.free) pool->ops.free(job);
    Arena* arena = (Arena*)(record + pool->arena_offset);
    if (free_regions)
        arena_free(arena);
    else
        arena_reset(arena);
    __atomic_store_n(db_worker__in_use(pool, record), (uint8_t)0, __ATOMIC_RELEASE);
}

// ---- Request copies shared by the job kinds.
char* db_worker_clone_text(Arena* arena, const char* text)
{
    if (!text) return nullptr;
    size_t n = strlen(text) + 1;
    char* copy = (char*)arena_alloc(arena, n);
    memcpy(copy, text, n);
    return copy;
}

void* db_worker_clone_array(Arena* arena, const void* items, int32_t* count, size_t size)
{
    if (!items || *count <= 0) {
        *count = 0;
        return nullptr;
    }
    void* copy = arena_alloc(arena, (size_t)*count * size);
    memcpy(copy, items, (size_t)*count * size);
    return copy;
}

// A counted array: replaced by its copy, or by null with a count of 0 when a null array or a
// count of 0 or less leaves nothing to copy.
template <typename T>
static void db_worker__clone_counted(Arena* arena, T** items, int32_t* count)
{
    *items = (T*)db_worker_clone_array(arena, (const void*)*items, count, sizeof(T));
}

void db_worker_clone_text_list(Arena* arena, const char*** list, int32_t* count)
{
    db_worker__clone_counted(arena, list, count);
    for (int32_t i = 0; i < *count; i++) (*list)[i] = db_worker_clone_text(arena, (*list)[i]);
}

void db_worker_clone_filters(Arena* arena, DbFilter** filters, int32_t* count)
{
    db_worker__clone_counted(arena, filters, count);
    for (int32_t i = 0; i < *count; i++) {
        DbFilter* f = &(*filters)[i];
        f->column = db_worker_clone_text(arena, f->column);
        f->value = db_worker_clone_text(arena, f->value);
    }
}

void db_worker_clone_range_filters(Arena* arena, DbRangeFilter** filters, int32_t* count)
{
    db_worker__clone_counted(arena, filters, count);
    for (int32_t i = 0; i < *count; i++) {
        DbRangeFilter* f = &(*filters)[i];
        f->column = db_worker_clone_text(arena, f->column);
        f->min_value = db_worker_clone_text(arena, f->min_value);
        f->max_value = db_worker_clone_text(arena, f->max_value);
    }
}

void db_worker_clone_state_filter(Arena* arena, DbStateFilterSpec* filter)
{
    for (const char*& id : filter->state_ids) id = db_worker_clone_text(arena, id);
}

void db_worker_clone_ownership(Arena* arena, DbOwnershipSpec* own)
{
    if (own->enabled != 1) {
        own->individual_indices = nullptr;
        own->individual_indices_count = 0;
        own->explicit_hashes = nullptr;
        own->explicit_hashes_count = 0;
        return;
    }
    db_worker__clone_counted(arena, &own->individual_indices, &own->individual_indices_count);
    db_worker__clone_counted(arena, &own->explicit_hashes, &own->explicit_hashes_count);
}
