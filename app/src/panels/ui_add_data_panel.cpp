#include "panels/ui_add_data_panel.h"

#include "collab/net.h"
#include "editors/assets.h"
#include "maps/ui.h"
#include "maps/ui_workspace_hooks.h"
#include "panels/files.h"
#include "panels/ui_data_panel.h"
#include "platform/os/os_crash.h"
#include "shell/filedialog_worker.h"
#include "shell/g3.h"
#include "storage/db_file_records.h"
#include "storage/qel_db.h"
#include "toolkit/ui_kit.h"
#include "toolkit/ui_lib_dropdown.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

OS_FATAL_MODULE(ui_add_data_panel, "app/src/panels/ui_add_data_panel.cpp")

#define CHECK(cond, msg) OS_CHECK(ui_add_data_panel_fatal, cond, msg)

static const char* const ADP_TYPE_LABELS[] = {"TEXT", "NUMBER", "DATE"};
static const float ADP_SCROLL_BAR_DP = 6.0f;  // the library's scrollbar, before the UI scale

// The one local upload, shared by the UI thread and the worker. The worker writes `status`
// last (release); the UI thread reads it (acquire) and joins before touching anything else.
struct UploadSlot {
    Db* db;
    char path[ADP_PATH_CAP];
    char file_id[37];
    char user_id[37];
    DatasetSchema columns;
    int32_t status;  // 0 running, 1 succeeded, -1 failed
    int32_t rc;
    IngestError error;
    uint64_t rows;
    pthread_t thread;
};

// The one participant's upload: the file read on a thread of its own, then handed to the
// session's sender on the UI thread (which sends it from a job of its own), then the host's
// answer. `awaiting`: sent, no answer yet.
struct RemoteUploadJob {
    AdpFileRead read;
    NetFileColumns file;
    uint8_t awaiting;
    uint32_t link;  // the host connection the upload went on: its answer comes on no other
};

struct AdpStartSlot {
    int32_t in_use;
    void (*fn)(void*);
    void* arg;
};

static struct {
    UiContext* ctx;
    UiPanel* panel;
    uint64_t chevron;  // "adp-chevron"
    Arena file_arena;
    uint64_t file_size;
    char name[ADP_PATH_CAP];
    char path[ADP_PATH_CAP];
    uint8_t chosen;
    int32_t column_count;
    char columns[ADP_COLUMNS_MAX][ADP_COLUMN_NAME_CAP];
    int32_t picks[ADP_COLUMNS_MAX];
    int32_t open_picker;
    float grid_scroll;
    char warning[ADP_WARNING_CAP];
    uint8_t uploading;
    uint8_t choosing;
    uint8_t returning;
    uint8_t held;  // "Upload File" pressed while an upload ran: this file goes when it ends
    UploadSlot slot;
    UploadSlot* running;
    RemoteUploadJob remote;
    AdpStartSlot starts[ADP_START_SLOTS];
} s_adp;

// ---- Threads ---------------------------------------------------------------------------------------

static void* adp__thread_entry(void* arg)
{
    AdpStartSlot* s = (AdpStartSlot*)arg;
    void (*fn)(void*) = s->fn;
    void* user = s->arg;
    __atomic_exchange_n(&s->in_use, 0, __ATOMIC_ACQ_REL);
    fn(user);
    return nullptr;
}

static int adp__start(void (*fn)(void*), void* arg, pthread_t* out)
{
    for (int i = 0; i < ADP_START_SLOTS; i++) {
        AdpStartSlot* s = &s_adp.starts[i];
        int32_t expected = 0;
        if (!__atomic_compare_exchange_n(&s->in_use, &expected, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) continue;
        s->fn = fn;
        s->arg = arg;
        pthread_t t;
        if (pthread_create(&t, nullptr, adp__thread_entry, s) != 0) {
            __atomic_exchange_n(&s->in_use, 0, __ATOMIC_ACQ_REL);
            return 1;
        }
        if (out) *out = t;
        else pthread_detach(t);
        return 0;
    }
    return 1;
}

int adp_pthread_create(void (*fn)(void*), void* arg)
{
    CHECK(fn, "adp_pthread_create: fn NULL");
    return adp__start(fn, arg, nullptr);
}

static void upload_thread_fn(void* arg)
{
    CHECK(arg, "upload_thread_fn: arg is NULL");
    UploadSlot* slot = (UploadSlot*)arg;
    DbJobConn* conn = db_job_conn_open(slot->db);
    if (!conn) {
        fprintf(stderr, "upload_thread_fn: duckdb_connect failed\n");
        __atomic_store_n(&slot->status, -1, __ATOMIC_RELEASE);
        return;
    }
    Arena arena = {};
    int rc = db_ingest_csv_path_on(slot->db, conn, &arena, slot->file_id, slot->user_id, slot->path, &slot->columns,
                                   &slot->rows, &slot->error);
    arena_free(&arena);
    db_job_conn_close(conn);
    slot->rc = rc;
    __atomic_store_n(&slot->status, rc == 0 ? 1 : -1, __ATOMIC_RELEASE);
}

// Reads the whole file as stored: the host decides its encoding as it does for its own uploads.
static void remote_upload_thread_fn(void* arg)
{
    CHECK(arg, "remote_upload_thread_fn: arg is NULL");
    AdpFileRead* job = (AdpFileRead*)arg;
    int32_t error = ADP_READ_OK;
    FILE* f = fopen(job->path, "rb");
    struct stat st;
    if (!f || fstat(fileno(f), &st) != 0) {
        error = ADP_READ_CANNOT_OPEN;
    } else if (st.st_size < 1) {
        error = ADP_READ_EMPTY;
    } else {
        job->size = (uint64_t)st.st_size;
        // The size is the user's file's: a file the heap cannot hold is refused, not a stop.
        job->data = (uint8_t*)arena_try_alloc(&job->arena, job->size);
        if (!job->data) error = ADP_READ_TOO_LARGE;
        else if (fread(job->data, 1, job->size, f) != job->size) error = ADP_READ_SHORT;
    }
    if (f) fclose(f);
    job->error = error;
    __atomic_store_n(&job->status, error == ADP_READ_OK ? 1 : -1, __ATOMIC_RELEASE);
}

bool adp_file_read_start(AdpFileRead* job, const char* path)
{
    CHECK(job && path, "adp_file_read_start: NULL argument");
    CHECK(!job->running, "adp_file_read_start: a read is running");
    arena_free(&job->arena);
    memset(job, 0, sizeof *job);
    snprintf(job->path, sizeof job->path, "%s", path);
    if (adp__start(remote_upload_thread_fn, job, &job->thread) != 0) return false;
    job->running = 1;
    return true;
}

bool adp_file_read_collect(AdpFileRead* job)
{
    CHECK(job, "adp_file_read_collect: job NULL");
    if (!job->running || __atomic_load_n(&job->status, __ATOMIC_ACQUIRE) == 0) return false;
    pthread_join(job->thread, nullptr);
    job->running = 0;
    if (job->status != 1) {
        arena_free(&job->arena);
        job->data = nullptr;
        job->size = 0;
    }
    return true;
}

// ---- State -----------------------------------------------------------------------------------------

static void adp__warn(const char* text) { snprintf(s_adp.warning, sizeof s_adp.warning, "%s", text); }

static void adp__forget_file(void)
{
    arena_free(&s_adp.file_arena);
    s_adp.file_size = 0;
    s_adp.name[0] = 0;
    s_adp.path[0] = 0;
    s_adp.chosen = 0;
    s_adp.column_count = 0;
    s_adp.open_picker = -1;
    if (s_adp.ctx) ui_dropdown_close(s_adp.ctx);
    s_adp.warning[0] = 0;
    memset(s_adp.picks, 0, sizeof s_adp.picks);
    s_adp.grid_scroll = 0.0f;
}

static bool adp__remote(void) { return net_role() == NET_ROLE_CLIENT && g3_context()->viewing_host_workspace; }

// The stored type of a pick: NUMBER 1, DATE 2, TEXT 0.
static int32_t adp__stored_type(int32_t pick)
{
    return pick == ADP_PICK_NUMBER ? 1 : pick == ADP_PICK_DATE ? 2 : 0;
}

static bool adp__all_picked(void)
{
    if (s_adp.column_count == 0) return false;
    for (int32_t i = 0; i < s_adp.column_count; i++)
        if (s_adp.picks[i] == ADP_PICK_UNSET) return false;
    return true;
}

static float adp__side(const UiTheme* t) { return 2.0f * t->pad + t->icon_px; }

// Cells of the grid a row holds in `width`: each counts with one gap after it; 1 to 6.
static int32_t adp__per_row(float width, float cell_w, float gap)
{
    int32_t n = (int32_t)((width + gap) / (cell_w + gap));
    return n < 1 ? 1 : n > 6 ? 6 : n;
}

static float adp__grid_height(int32_t per_row, float row_h, float gap)
{
    int32_t rows = (s_adp.column_count + per_row - 1) / per_row;
    return rows > 0 ? (float)rows * row_h + (float)(rows - 1) * gap : 0.0f;
}

static UiVec2 adp__size(const UiTheme* t)
{
    float w = 22.5f * t->font_md_px;
    if (s_adp.column_count > 0) {
        int32_t n = s_adp.column_count < 6 ? s_adp.column_count : 6;
        float grid = 2.0f * (t->gap + t->border) + (float)(n - 1) * t->gap + (float)n * 7.5f * t->font_md_px;
        if (grid > w) w = grid;
        float cap = 0.9f * ui_kit_window_rect().w;
        if (w > cap) w = cap;
    }
    return UiVec2{w, 4.0f * adp__side(t)};
}

// The host accepted the participant's upload: its record goes into the mirror first, so the
// data panel lists the file as it shows again.
static bool adp__host_accepted(NetRb* entry)
{
    if (!net_client_apply_asset_meta_entry(entry)) {
        // The answer is spent: no other comes for this upload, so it must not wait for one.
        ui_add_data_panel_remote_upload_failed(nullptr);
        return false;
    }
    ui_add_data_panel_remote_upload_done();
    return true;
}

// ---- Panel ---------------------------------------------------------------------------------------

void ui_add_data_panel_init(UiContext* ctx)
{
    CHECK(ctx, "ui_add_data_panel_init: ui_lib runtime not initialised");
    UiPanelDesc d;
    memset(&d, 0, sizeof d);
    d.name = "add_data";
    d.flags = UI_PF_RESIZABLE;
    d.layer_span = 2;  // the type list's popup
    d.frame = adp_frame;
    d.size = adp__size(ui_theme(ctx));
    s_adp.panel = ui_kit_panel_create(ctx, &d, "ui_add_data_panel_init", "adp");
    s_adp.ctx = ctx;
    s_adp.open_picker = -1;
    const UiTheme* t = ui_theme(ctx);
    uint16_t px = (uint16_t)(t->icon_px > 16.0f ? t->icon_px : 16.0f);
    UiIconDesc icon{UI_KIT_CHEVRON_DOWN_SVG, px, px, "adp-chevron"};
    s_adp.chevron = ui_icon_create(ctx, &icon);
    static const UiPanelOps ops = {ui_add_data_panel_is_visible, ui_add_data_panel_hide, ui_add_data_panel_hit_test};
    ui_panel_ops_register(UI_PANEL_ADD_DATA, &ops);
    ui_workspace_hooks_register_hide(ui_add_data_panel_hide);
    filedialog_worker_completions()->adp_choose_done = ui_adp_choose_file_done;
    if (!g_data_file_send_hooks.send_ingest) g_data_file_send_hooks.send_ingest = net_client_send_asset_ingest;
    if (!g_data_file_send_hooks.send_replace) g_data_file_send_hooks.send_replace = net_client_send_asset_replace;
    g_net_file_hooks.client_ingest_done = adp__host_accepted;
    g_net_file_hooks.client_ingest_failed = ui_add_data_panel_remote_upload_failed;
}

UiPanel* ui_add_data_panel(void) { return s_adp.panel; }

void ui_add_data_panel_shutdown(void)
{
    if (s_adp.ctx && s_adp.chevron) ui_icon_destroy(s_adp.ctx, s_adp.chevron);
    s_adp.chevron = 0;
}

void ui_add_data_panel_choose_file(void)
{
    // 1-2.
    adp__forget_file();
    s_adp.returning = 1;
    s_adp.choosing = 1;
    // 3-4.
    if (filedialog_worker_busy() || !filedialog_worker_spawn_adp_choose()) {
        s_adp.choosing = 0;
        s_adp.returning = 0;
        ui_data_panel_show();
    }
}

// The panel at the size its content asks, centred, in place of the data panel.
static void adp__show_from_data_panel(void)
{
    s_adp.returning = 0;
    ui_data_panel_hide();
    ui_panel_set_min_size(s_adp.panel, adp__size(ui_theme(s_adp.ctx)));
    ui_kit_panel_show_centred(s_adp.panel);
}

void ui_adp_choose_file_done(const char* path, const char* const* names, uint64_t name_count, const char* refusal,
                             void* data, uint64_t size, Arena* arena)
{
    CHECK(path, "ui_adp_choose_file_done: path is NULL");
    CHECK(arena, "ui_adp_choose_file_done: arena is NULL");
    bool usable = data && size > 0 && names && name_count > 0;
    // A file was chosen but cannot be loaded: the panel says why, in place of its columns.
    if (!usable && refusal && refusal[0]) {
        fprintf(stderr, "ui_adp_choose_file_done: %s refused: %s\n", path, refusal);
        arena_free(arena);
        s_adp.choosing = 0;
        adp__warn(refusal);
        if (s_adp.returning) adp__show_from_data_panel();
        return;
    }
    if (data && size > 0 && !usable) fprintf(stderr, "ui_adp_choose_file_done: CSV has no header row\n");
    // 6.
    if (!usable) {
        arena_free(arena);
        s_adp.choosing = 0;
        if (s_adp.returning) {
            s_adp.returning = 0;
            ui_data_panel_show();
        }
        return;
    }
    // 3. The names the ingest will give the columns; past the 64th they are not stored.
    s_adp.open_picker = -1;
    if (s_adp.ctx) ui_dropdown_close(s_adp.ctx);
    s_adp.warning[0] = 0;
    memset(s_adp.picks, 0, sizeof s_adp.picks);
    s_adp.column_count = 0;
    for (uint64_t i = 0; i < name_count && s_adp.column_count < ADP_COLUMNS_MAX; i++) {
        CHECK(names[i], "ui_add_data_panel_add_column: name is NULL");
        snprintf(s_adp.columns[s_adp.column_count++], ADP_COLUMN_NAME_CAP, "%s", names[i]);
    }
    // 4. Whole path and name: only '/' separates a Linux path.
    arena_free(&s_adp.file_arena);
    s_adp.file_arena = *arena;
    memset(arena, 0, sizeof *arena);
    s_adp.file_size = size;
    const char* slash = strrchr(path, '/');
    snprintf(s_adp.name, sizeof s_adp.name, "%s", slash ? slash + 1 : path);
    snprintf(s_adp.path, sizeof s_adp.path, "%s", path);
    s_adp.chosen = 1;
    s_adp.choosing = 0;
    // 5.
    if (s_adp.returning) adp__show_from_data_panel();
}

void ui_add_data_panel_hide(void)
{
    // A held press belongs to the panel's file: closing drops it; a running upload goes on and
    // the tick still collects it.
    s_adp.uploading = 0;
    s_adp.held = 0;
    adp__forget_file();
    if (ui_add_data_panel_is_visible()) ui_kit_panel_hide(s_adp.ctx, s_adp.panel);
}

bool ui_add_data_panel_is_visible(void) { return ui_kit_panel_is_visible(s_adp.panel); }

bool ui_add_data_panel_hit_test(float x, float y)
{
    if (ui_kit_panel_hit(s_adp.panel, x, y)) return true;
    // An open type list reaches past the panel's lower edge.
    const UiContext* ctx = s_adp.ctx;
    if (!ctx || !ui_add_data_panel_is_visible() || ctx->dd.open_id == UI_ID_NONE || ctx->dd.owner != s_adp.panel)
        return false;
    UiRect list = ctx->dd.popup;
    return list.w > 0.0f && x >= list.x && x < list.x + list.w && y >= list.y && y < list.y + list.h;
}

int32_t ui_add_data_panel_column_count(void) { return s_adp.column_count; }

const char* ui_add_data_panel_column_name(int32_t i)
{
    CHECK(i >= 0 && i < s_adp.column_count, "ui_add_data_panel_column_name: index out of range");
    return s_adp.columns[i];
}

void ui_add_data_panel_set_pick(int32_t i, int32_t pick)
{
    CHECK(i >= 0 && i < s_adp.column_count, "ui_add_data_panel_set_pick: index out of range");
    CHECK(pick >= ADP_PICK_TEXT && pick <= ADP_PICK_DATE, "adp_frame: type pick out of range");
    s_adp.picks[i] = pick;
}

const char* ui_add_data_panel_warning(void) { return s_adp.warning; }

bool ui_add_data_panel_uploading(void) { return s_adp.uploading != 0; }

// ---- Upload ----------------------------------------------------------------------------------------

// Removes a registration whose rows never loaded.
static void adp__unregister(const char* file_id)
{
    G3Context* g3 = g3_context();
    if (!g3->db) return;
    DbIdReq req = {};
    req.user_id = g3->local_user_id;
    if (db_uuid_from_str(file_id, req.id) != 0) return;
    Arena scratch = {};
    DbDeletedMaps gone = {};
    (void)db_delete_file(g3->db, &scratch, &req, &gone);
    arena_free(&scratch);
}

static void spawn_upload_worker(const char* file_id)
{
    CHECK(!s_adp.running, "spawn_upload_worker: slot busy");
    G3Context* g3 = g3_context();
    UploadSlot* slot = &s_adp.slot;
    memset(slot, 0, sizeof *slot);
    slot->db = g3->db;
    snprintf(slot->path, sizeof slot->path, "%s", s_adp.path);
    snprintf(slot->file_id, sizeof slot->file_id, "%s", file_id);
    snprintf(slot->user_id, sizeof slot->user_id, "%.36s", g3->local_user_id);
    for (int32_t i = 0; i < s_adp.column_count; i++) {
        snprintf(slot->columns.names[i], DATASET_COLUMN_NAME_CAP, "%s", s_adp.columns[i]);
        slot->columns.types[i] = adp__stored_type(s_adp.picks[i]);
    }
    slot->columns.count = s_adp.column_count;
    if (adp__start(upload_thread_fn, slot, &slot->thread) != 0) {
        fprintf(stderr, "spawn_upload_worker: pthread_create failed\n");
        adp__unregister(file_id);
        adp__warn("Upload failed. Try again.");
        s_adp.uploading = 0;
        return;
    }
    s_adp.running = slot;
}

// A participant's upload into the host's workspace: the file is read on a thread of its own;
// the tick hands it to the session's sender.
static void adp__start_remote(void)
{
    RemoteUploadJob* job = &s_adp.remote;
    // 2.1
    if (!s_adp.path[0]) {
        s_adp.uploading = 0;
        return;
    }
    // The name travels in a length byte: a longer one could not be the host's file name.
    if (strlen(s_adp.name) >= sizeof job->file.name) {
        adp__warn("Upload failed: the file name is longer than 255 bytes.");
        s_adp.uploading = 0;
        return;
    }
    // 2.5 The columns as the header named them, with their stored types.
    memset(&job->file, 0, sizeof job->file);
    snprintf(job->file.name, sizeof job->file.name, "%s", s_adp.name);
    for (int32_t i = 0; i < s_adp.column_count; i++) {
        snprintf(job->file.columns[i], sizeof job->file.columns[i], "%s", s_adp.columns[i]);
        job->file.types[i] = (uint8_t)adp__stored_type(s_adp.picks[i]);
    }
    job->file.count = s_adp.column_count;
    job->awaiting = 0;
    if (!adp_file_read_start(&job->read, s_adp.path)) {
        fprintf(stderr, "ui_adp_do_upload: remote pthread_create failed\n");
        adp__warn("Upload failed. Try again.");
        s_adp.uploading = 0;
        return;
    }
    ui_data_panel_set_pending_upload(s_adp.name);
}

// An upload is under way: the local worker, the participant's read, or its wait for the host.
static bool adp__busy(void) { return s_adp.running || s_adp.remote.read.running || s_adp.remote.awaiting; }

void ui_adp_do_upload(void)
{
    if (!adp__all_picked()) return;
    // 1. One upload at a time: a press while one runs waits for it.
    s_adp.uploading = 1;
    if (adp__busy()) {
        s_adp.held = 1;
        return;
    }
    s_adp.held = 0;
    // 2.
    if (adp__remote()) {
        adp__start_remote();
        return;
    }
    // 3.
    G3Context* g3 = g3_context();
    CHECK(g3->db, "ui_adp_do_upload: db is NULL");
    CHECK(s_adp.chosen && s_adp.file_size > 0, "ui_adp_do_upload: peek_size <= 0");
    struct stat st;
    int64_t size = stat(s_adp.path, &st) == 0 ? (int64_t)st.st_size : (int64_t)s_adp.file_size;
    Arena scratch = {};
    DbAssetMetaReq* req = (DbAssetMetaReq*)arena_alloc(&scratch, sizeof *req);
    memset(req, 0, sizeof *req);
    req->user_id = g3->local_user_id;
    req->filename = s_adp.name;
    req->file_size_bytes = size;
    for (int32_t i = 0; i < s_adp.column_count; i++) {
        snprintf(req->schema.names[i], DATASET_COLUMN_NAME_CAP, "%s", s_adp.columns[i]);
        req->schema.types[i] = adp__stored_type(s_adp.picks[i]);
    }
    req->schema.count = s_adp.column_count;
    uint8_t id[16];
    int rc = db_insert_asset_metadata(g3->db, &scratch, req, id);
    if (rc != 0) {
        fprintf(stderr, "ui_adp_do_upload: metadata insert failed (%d)\n", rc);
        adp__warn("Upload failed. Try again.");
        s_adp.uploading = 0;
        arena_free(&scratch);
        return;
    }
    char file_id[37];
    snprintf(file_id, sizeof file_id, "%s", db_uuid_to_str(&scratch, id));
    arena_free(&scratch);
    spawn_upload_worker(file_id);
}

// Collects a finished local upload. `shown`: its outcome belongs to the file the panel shows
// (no held press replaced it).
static void ui_adp_poll_upload(void)
{
    UploadSlot* slot = s_adp.running;
    if (!slot || __atomic_load_n(&slot->status, __ATOMIC_ACQUIRE) == 0) return;
    pthread_join(slot->thread, nullptr);
    s_adp.running = nullptr;
    bool held = s_adp.held != 0;
    if (slot->status == 1) {
        clear_and_get_all_files();
        net_asset_meta_host_broadcast_create(0, slot->file_id);
        if (!held) {
            s_adp.uploading = 0;
            ui_add_data_panel_hide();
            ui_data_panel_show();
        }
    } else {
        adp__unregister(slot->file_id);
        fprintf(stderr, "ui_adp_poll_upload: ingest failed (rc=%d, kind=%d)\n", slot->rc, slot->error.kind);
        if (!held) {
            db_ingest_error_format(&slot->error, s_adp.warning, sizeof s_adp.warning);
            s_adp.uploading = 0;
        }
    }
    if (!held) s_adp.uploading = 0;
}

// The end of a participant's upload that did not reach the host, or that the host refused.
// A held press belongs to another file: it neither sees this warning nor loses its spinner.
static void adp__remote_ended(const char* warning)
{
    s_adp.remote.awaiting = 0;
    ui_data_panel_set_pending_upload("");
    if (s_adp.held) return;
    if (warning) adp__warn(warning);
    s_adp.uploading = 0;
}

static uint32_t adp__host_link(void) { return g_net_hooks.host_connection ? g_net_hooks.host_connection() : 0; }

// Collects the participant's read and hands the bytes to the session's sender, which sends
// them from a job of its own and parks the request for the host's answer.
static void ui_adp_poll_remote(void)
{
    RemoteUploadJob* job = &s_adp.remote;
    if (job->awaiting && (net_role() != NET_ROLE_CLIENT || adp__host_link() != job->link)) {
        // The link went (or went and came back) before the host answered: no answer will come.
        adp__remote_ended("Upload failed.");
        return;
    }
    if (!adp_file_read_collect(&job->read)) return;
    if (job->read.status != 1) {
        adp__remote_ended(job->read.error == ADP_READ_CANNOT_OPEN ? "Upload failed: cannot read file."
                          : job->read.error == ADP_READ_SHORT     ? "Upload failed: read error."
                          : job->read.error == ADP_READ_TOO_LARGE ? "Upload failed: the file is too large to load."
                                                                   : nullptr);
        return;
    }
    job->file.size = job->read.size;
    bool sent = g_data_file_send_hooks.send_ingest &&
                g_data_file_send_hooks.send_ingest(&job->file, job->read.data, job->read.size, &job->read.arena);
    arena_free(&job->read.arena);  // taken by the sender; emptied either way
    job->read.data = nullptr;
    if (!sent) {
        fprintf(stderr, "ui_adp_poll_remote: the upload could not be sent\n");
        adp__remote_ended("Upload failed. Try again.");
        return;
    }
    job->awaiting = 1;
    job->link = adp__host_link();
}

void ui_add_data_panel_remote_upload_done(void)
{
    if (!s_adp.remote.awaiting) return;
    s_adp.remote.awaiting = 0;
    if (s_adp.held) return;
    s_adp.uploading = 0;
    ui_add_data_panel_hide();
    ui_data_panel_show();
}

void ui_add_data_panel_remote_upload_failed(const char* message)
{
    if (!s_adp.remote.awaiting) return;
    adp__remote_ended(message && message[0] ? message : "Upload failed.");
}

void ui_add_data_panel_tick(void)
{
    ui_adp_poll_upload();
    ui_adp_poll_remote();
    // The held press goes now that the earlier upload has ended.
    if (s_adp.held && !adp__busy()) {
        s_adp.held = 0;
        if (s_adp.chosen) ui_adp_do_upload();
        else s_adp.uploading = 0;
    }
}

// ---- Frame ---------------------------------------------------------------------------------------

void adp_frame(UiContext* ctx, UiPanel* p, void*)
{
    const UiTheme* t = ui_theme(ctx);
    float side = adp__side(t);
    UiRect r = ui_get_content_rect(ctx);
    // 1.
    bool closed = false;
    UiRect body = ui_kit_header(ctx, p, r, "Add Data", 0.0f, &closed);
    if (closed) {
        ui_add_data_panel_hide();
        ui_data_panel_show();
        return;
    }
    float y = body.y;
    // 2.
    ui_kit_hint(ctx, UiRect{body.x, y, body.w, t->font_sm_px}, "Tell us what kind of value each column holds.");
    y += t->font_sm_px + t->gap;
    // 3.
    if (s_adp.warning[0]) {
        CHECK(body.w > 0.0f, "adp warning draw: content width zero");
        ui_set_cursor_pos(ctx, UiVec2{body.x, y});
        ui_text_wrapped_colored(ctx, s_adp.warning, body.w, UI_KIT_WARNING_RGBA);
        y += ui_text_wrap_height(ctx, s_adp.warning, body.w) + t->gap;
    }
    // 4.
    y += ui_kit_section(ctx, UiVec2{body.x, y}, body.w, "COLUMNS", nullptr) + t->gap;
    // 5. The grid: cells 7.5 font sizes wide, 1 to 6 a row; it scrolls inside the panel's 60% of
    // the window, and a scrollbar narrows it (the count per row is taken again).
    float cell_w = 7.5f * t->font_md_px;
    float row_h = t->font_md + t->gap + side;
    // The panel grows downwards from where it was shown small, so the grid's room also ends at
    // the window's bottom: many columns scroll rather than push "Upload File" out of the window.
    UiRect win = ui_kit_window_rect();
    float high = 0.6f * win.h;
    float below = win.y + win.h - ui_panel_rect(p).y;
    if (win.h > 0.0f && below < high) high = below;
    float room = high - (y - r.y) - (t->gap + side) - 2.0f * (t->pad + t->border);
    if (room < row_h) room = row_h;
    int32_t per_row = adp__per_row(body.w, cell_w, t->gap);
    float grid_h = adp__grid_height(per_row, row_h, t->gap);
    if (grid_h > room) {
        per_row = adp__per_row(body.w - (ADP_SCROLL_BAR_DP * ui_dpi_scale(ctx) + t->gap), cell_w, t->gap);
        grid_h = adp__grid_height(per_row, row_h, t->gap);
    }
    float view_h = grid_h < room ? grid_h : room;
    bool locked = s_adp.uploading || s_adp.choosing;
    int32_t toggled = -1;
    UiRect toggled_box = {};
    if (s_adp.column_count > 0) {
        UiScrollArea area = ui_scroll_begin(ctx, "adp_grid", UiRect{body.x, y, body.w, view_h}, grid_h, row_h,
                                            &s_adp.grid_scroll);
        for (int32_t i = 0; i < s_adp.column_count; i++) {
            float cx = area.x + (float)(i % per_row) * (cell_w + t->gap);
            float cy = area.y - area.scroll_y + (float)(i / per_row) * (row_h + t->gap);
            if (cy + row_h < area.y || cy > area.y + area.h) continue;
            // A name wider than its cell is cut at the cell's edge, clear of the next column.
            ui_draw_scissor_push(ctx, UiRect{cx, cy, cell_w, t->font_md + t->gap});
            ui_kit_body(ctx, UiRect{cx, cy, cell_w, t->font_md}, s_adp.columns[i], t->text_normal);
            ui_draw_scissor_pop(ctx);
            UiRect box = {cx, cy + t->font_md + t->gap, cell_w, side};
            const char* label = s_adp.picks[i] ? ADP_TYPE_LABELS[s_adp.picks[i] - 1] : "TYPE";
            ui_push_id_int(ctx, (uint32_t)i);
            ui_set_cursor_pos(ctx, UiVec2{box.x, box.y});
            bool pressed = ui_button_toggle(ctx, label, UiVec2{box.w, box.h}, false);
            ui_pop_id(ctx);
            if (locked) continue;
            if (s_adp.chevron) {
                float icon = t->icon_px;
                ui_draw_icon(ctx, UiRect{box.x + box.w - icon - t->pad, box.y + 0.5f * (box.h - icon), icon, icon},
                             s_adp.chevron, t->text_muted);
            }
            if (pressed) {
                toggled = i;
                toggled_box = box;
            }
        }
        ui_draw_scissor_pop(ctx);
    }
    // The type list is drawn outside the grid's clip, over whatever lies below the box.
    if (!locked) {
        char dd[32];
        if (toggled >= 0) {
            snprintf(dd, sizeof dd, "adp_col_%d", (int)toggled);
            ui_dropdown_toggle(ctx, dd, toggled_box);
            s_adp.open_picker = toggled;
        }
        uint32_t picked = 0;
        if (s_adp.open_picker >= 0) {
            snprintf(dd, sizeof dd, "adp_col_%d", (int)s_adp.open_picker);
            if (ui_dropdown_is_open(ctx, dd) && ui_dropdown_popup_list(ctx, ADP_TYPE_LABELS, 3, &picked)) {
                CHECK(picked < 3, "adp_frame: type pick out of range");
                s_adp.picks[s_adp.open_picker] = (int32_t)picked + 1;
                s_adp.open_picker = -1;
            }
        }
    }
    y += view_h + (s_adp.column_count > 0 ? t->gap : 0.0f);
    // 6.
    if (locked) {
        ui_draw_spinner(ctx, body.x + 0.5f * body.w, y + 0.5f * side, 0.32f * side);
    } else if (ui_kit_button(ctx, UiRect{body.x, y, body.w, side}, "Upload File", adp__all_picked())) {
        ui_adp_do_upload();
    }
    y += side;
    // The width follows the column count and the window.
    ui_kit_panel_fit(ctx, p, adp__size(t).x, r.y, y, "adp_frame");
}
