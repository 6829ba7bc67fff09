#include "shell/main.h"

#include "platform/os/os.h"
#include "platform/os/os_crash.h"
#include "maps/maps.h"
#include "queries/db_cells_label_cache.h"
#include "queries/db_query_label_states.h"
#include "shell/instance_lock.h"
#include "storage/db_datadir.h"
#include "storage/qel_db.h"
#include "storage/qel_db_datadir.h"
#include "storage/qel_db_worker.h"
#include "toolkit/gfx.h"
#include "toolkit/gfx_text.h"
#include "toolkit/ui_scale.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

OS_FATAL_MODULE(main, "app/src/shell/main.cpp")

static struct {
    char data_dir_override[MAIN_DATA_DIR_CAP];
    char drive_bind[MAIN_DRIVE_BIND_CAP];
    char drive_token[MAIN_DRIVE_TOKEN_CAP];
    char data_dir[MAIN_DATA_DIR_CAP];
    Db* db;
    char user_id[37];
    char display_name[64];
} s_main;

// A command-line value that breaks its limit: an orderly stop before the window exists.
static void main__stop(const char* message)
{
    fprintf(stderr, "%s\n", message);
    exit(1);
}

// ---- Command line ----------------------------------------------------------------------

const char* cli_flag_value(int argc, const char* const* argv, int* index, const char* name)
{
    OS_CHECK(main_fatal, argv, "cli_flag_value: argv NULL");
    OS_CHECK(main_fatal, index, "cli_flag_value: null index");
    OS_CHECK(main_fatal, name, "cli_flag_value: null flag name");
    OS_CHECK(main_fatal, *index >= 1 && *index < argc, "cli_flag_value: index out of range");
    char prefix[MAIN_FLAG_PREFIX_CAP];
    int n = snprintf(prefix, sizeof prefix, "--%s", name);
    OS_CHECK(main_fatal, n >= 0, "cli_flag_value: prefix snprintf failed");
    OS_CHECK(main_fatal, (size_t)n < sizeof prefix, "cli_flag_value: flag name too long");
    const char* arg = argv[*index];
    if (strcmp(arg, prefix) == 0) {
        if (*index + 1 >= argc) return nullptr;
        *index += 1;
        return argv[*index];
    }
    if (strncmp(arg, prefix, (size_t)n) == 0 && arg[n] == '=') return arg + n + 1;
    return nullptr;
}

// Copies a value into a buffer or stops with `too_long`.
static void main__copy_value(char* dst, size_t cap, const char* value, const char* too_long)
{
    size_t n = strlen(value);
    if (n >= cap) main__stop(too_long);
    memcpy(dst, value, n + 1);
}

// Reads the port like the C library's integer reader: blanks, a sign, then digits up to the
// first other character; no digits read as 0.
static long main__read_port(const char* s)
{
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\f' || *s == '\v') s++;
    bool neg = false;
    if (*s == '+' || *s == '-') neg = *s++ == '-';
    long v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        if (v < 1000000) v = v * 10 + (*s - '0');  // anything this large is out of range anyway
    }
    return neg ? -v : v;
}

void parse_cli_args(int argc, const char* const* argv)
{
    OS_CHECK(main_fatal, argc >= 0, "parse_cli_args: argc negative");
    OS_CHECK(main_fatal, argc == 0 || argv, "parse_cli_args: argv NULL");
    for (int i = 1; i < argc; i++) {
        OS_CHECK(main_fatal, argv[i], "parse_cli_args: null argv entry");
        int at = i;
        const char* v;
        if ((v = cli_flag_value(argc, argv, &at, "data-dir")) && v[0]) {
            main__copy_value(s_main.data_dir_override, sizeof s_main.data_dir_override, v,
                             "parse_cli_args: --data-dir path too long");
        } else if ((at = i, v = cli_flag_value(argc, argv, &at, "drive-port")) && v[0]) {
            long port = main__read_port(v);
            if (port < 1 || port > 65535) main__stop("parse_cli_args: --drive-port outside 1..65535");
        } else if ((at = i, v = cli_flag_value(argc, argv, &at, "drive-bind")) && v[0]) {
            main__copy_value(s_main.drive_bind, sizeof s_main.drive_bind, v, "parse_cli_args: --drive-bind too long");
        } else if ((at = i, v = cli_flag_value(argc, argv, &at, "drive-token")) && v[0]) {
            main__copy_value(s_main.drive_token, sizeof s_main.drive_token, v, "parse_cli_args: --drive-token too long");
        } else {
            continue;  // unknown, or an option whose value is empty
        }
        i = at;
    }
}

void app_resolve_data_dir(char out[MAIN_DATA_DIR_CAP])
{
    OS_CHECK(main_fatal, out, "app_resolve_data_dir: out NULL");
    if (s_main.data_dir_override[0] == 0) {
        db_default_data_dir(out, MAIN_DATA_DIR_CAP, "Brindlecot");
    } else {
        size_t n = strlen(s_main.data_dir_override);
        if (n >= MAIN_DATA_DIR_CAP) main__stop("app_resolve_data_dir: --data-dir override too long");
        memcpy(out, s_main.data_dir_override, n + 1);
    }
    OS_CHECK(main_fatal, out[0], "app_resolve_data_dir: resolved to nothing");
}

// ---- Entry -----------------------------------------------------------------------------

SappDesc sokol_main(int argc, char* argv[])
{
    // Faults before the window exists are reported too.
    os_crash_install_fault_handler();
    // Diagnostics are lines: keep standard output's in step with standard error's when both
    // go to a file or a pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    parse_cli_args(argc, (const char* const*)argv);
    char data_dir[MAIN_DATA_DIR_CAP];
    app_resolve_data_dir(data_dir);
    os_crash_set_fallback_dir(data_dir);
    if (!instance_lock_acquire(data_dir)) {
        bool raised = instance_lock_raise_owner();
        fprintf(stderr, "%s is already open in another window%s\n", data_dir, raised ? " — raised it" : "");
        instance_lock_release();
        exit(0);
    }
    SappDesc desc;
    memset(&desc, 0, sizeof desc);
    desc.init_cb = app_init;
    desc.frame_cb = app_frame;
    desc.cleanup_cb = app_cleanup;
    desc.event_cb = app_event;
    desc.device_lost_pre_cb = gfx_device_lost_pre;
    desc.device_lost_post_cb = gfx_device_lost_post;
    desc.high_dpi = true;
    desc.window_title = "";
    desc.enable_clipboard = true;
    desc.clipboard_size = 8192;
    desc.max_dropped_files = 1;
    return desc;
}

// ---- Callbacks ---------------------------------------------------------------------------

void app_init(void)
{
    app_resolve_data_dir(s_main.data_dir);
    instance_lock_publish_window(sapp_window_id());
    int rc = 0;
    s_main.db = db_create(s_main.data_dir, &rc);
    if (rc != 0) {
        fprintf(stderr, "FATAL: db_open(%s) failed with code %d\n", s_main.data_dir, rc);
        fflush(stderr);
        exit(1);
    }
    db_queries_register_storage_callbacks();
    if (db_worker_init(s_main.db, 6, db_cells_label_invalidate_file_local, db_cells_label_drop_all) != 0) {
        fprintf(stderr, "WARN: db_worker_init failed; cell/label fetches will run on the UI thread (expect stutters).\n");
    }
    rc = db_identity_load(s_main.db, s_main.user_id, sizeof s_main.user_id, s_main.display_name,
                          sizeof s_main.display_name);
    if (rc != 0) {
        fprintf(stderr, "FATAL: db_identity_load failed with code %d\n", rc);
        fflush(stderr);
        exit(1);
    }
    label_states_boot_sweep(s_main.db, s_main.user_id);
    maps_boot_sweeps(s_main.db, s_main.user_id);
    ui_scale_init(s_main.data_dir);
    gfx_set_text_hooks(gfx_text_hooks());
    gfx_init();
}

void app_frame(void)
{
    // A second start on our data directory asked us to come forward.
    if (os_raise_take_request()) sapp_raise_window();
    // Finished database jobs complete on this thread, outside the workers' lock.
    db_worker_take_completed();
    db_worker_serve_take_completed();
    gfx_new_frame();
    gfx_begin(sapp_widthf(), sapp_heightf());
    gfx_end();
}

void app_cleanup(void)
{
    gfx_shutdown();
    // The workers close their own connections; the databases close after them.
    db_worker_shutdown();
    db_destroy(s_main.db);
    s_main.db = nullptr;
    instance_lock_release();
}

void app_event(const SappEvent* ev)
{
    (void)ev;
}
