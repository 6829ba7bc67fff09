#include "shell/main.h"

#include "mapview/ui_timeline.h"
#include "platform/os/os.h"
#include "platform/os/os_crash.h"
#include "axes/cells.h"
#include "axes/cell_objects.h"
#include "axes/cell_values.h"
#include "axes/headings.h"
#include "axes/labels.h"
#include "axes/map_object_presets_net.h"
#include "axes/ui_edit_label_panel.h"
#include "collab/net.h"
#include "collab/net_mutation.h"
#include "collab/net_cache.h"
#include "collab/qel_net_gns.h"
#include "collab/ui_connection_panel.h"
#include "editors/assets.h"
#include "editors/attachments.h"
#include "editors/ui_cell_panel.h"
#include "editors/ui_cell_panel_objects.h"
#include "editors/ui_cell_state_panel.h"
#include "editors/ui_color_picker_panel.h"
#include "editors/ui_context_panel.h"
#include "editors/ui_edit_cellframe_panel.h"
#include "editors/ui_edit_heading_panel.h"
#include "editors/ui_edit_note_panel.h"
#include "editors/ui_edit_state_panel.h"
#include "editors/ui_filter_panel.h"
#include "editors/ui_filter_values_panel.h"
#include "editors/ui_sort_panel.h"
#include "editors/ui_states_panel.h"
#include "maps/map_labels.h"
#include "maps/map_save.h"
#include "maps/maps.h"
#include "core/time_mono.h"
#include "maps/maps_open.h"
#include "maps/ui.h"
#include "maps/ui_workspace_hooks.h"
#include "maps/workspace.h"
#include "mapview/note_overlay.h"
#include "mapview/notes.h"
#include "mapview/piece_chain_store.h"
#include "mapview/ui_canvas.h"
#include "mapview/ui_map.h"
#include "mapview/ui_map_decoupled.h"
#include "mapview/ui_map_note_overlay.h"
#include "mapview/ui_node_graph.h"
#include "mapview/ui_map_input.h"
#include "panels/files.h"
#include "panels/ui_add_data_panel.h"
#include "panels/ui_add_map_panel.h"
#include "panels/ui_comp_legend_panel.h"
#include "panels/ui_context_controller_panel.h"
#include "panels/ui_copy_map_panel.h"
#include "panels/ui_create_workspace_panel.h"
#include "panels/ui_customise_map_panel.h"
#include "panels/ui_data_panel.h"
#include "panels/ui_display_panel.h"
#include "panels/ui_legend_panel.h"
#include "panels/ui_workspace_panel.h"
#include "panels/ui_workspace_settings_panel.h"
#include "queries/db_cells_label_cache.h"
#include "queries/db_query_attachments.h"
#include "queries/db_query_cells.h"
#include "queries/db_query_label_states.h"
#include "queries/db_query_notes.h"
#include "queries/db_query_panel_size_prefs.h"
#include "shell/g3.h"
#include "shell/input.h"
#include "shell/input_dispatch.h"
#include "shell/instance_lock.h"
#include "shell/keybind.h"
#include "shell/filedialog_worker.h"
#include "shell/prebuilt_seed.h"
#include "shell/ui_prebuilt_panel.h"
#include "shell/ui_controls_panel.h"
#include "states/states.h"
#include "states/sort_filter.h"
#include "states/ui_bookmarks.h"
#include "states/view.h"
#include "storage/db_datadir.h"
#include "storage/qel_db.h"
#include "storage/qel_db_datadir.h"
#include "storage/qel_db_worker.h"
#include "toolkit/gfx.h"
#include "toolkit/gfx_svg.h"
#include "toolkit/gfx_text.h"
#include "toolkit/ui_kit.h"
#include "toolkit/ui_lib.h"
#include "toolkit/ui_lib_runtime.h"
#include "toolkit/ui_panel_size_persist.h"
#include "toolkit/ui_scale.h"

#include <stb/stb_ds.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

OS_FATAL_MODULE(main, "app/src/shell/main.cpp")

static struct {
    char data_dir_override[MAIN_DATA_DIR_CAP];
    char drive_bind[MAIN_DRIVE_BIND_CAP];
    char drive_token[MAIN_DRIVE_TOKEN_CAP];
    // The demo decided at start-up opens in a second window from the first frame.
    bool demo_decided;
    bool demo_window_pending;
    char demo_folder[MAIN_DATA_DIR_CAP];
} s_main;

// The UI reads this frame's pointer, buttons, wheel, Escape and modifiers from the snapshot.
static void main__fill_ui_input(UiInput* out)
{
    const InputState* in = input_state();
    out->mouse_x = in->pointer_x;
    out->mouse_y = in->pointer_y;
    for (int b = 0; b < 2; b++) {
        out->down[b] = in->buttons_held[b];
        out->pressed[b] = in->buttons_pressed[b];
        out->released[b] = in->buttons_released[b];
    }
    out->wheel = in->wheel;
    out->escape = in->escape_pressed;
    out->ctrl = input_ctrl_held() ? 1 : 0;
    out->shift = input_shift_held() ? 1 : 0;
}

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

// ---- Demo window -----------------------------------------------------------------------

bool app_prebuilt_autoopen_decide(const char* data_dir, char out_folder[MAIN_DATA_DIR_CAP])
{
    OS_CHECK(main_fatal, data_dir && data_dir[0], "app_init_prebuilt_autoopen: data_dir empty");
    out_folder[0] = 0;
    // A window opened on a demo folder never opens another.
    if (prebuilt_is_demo_folder(data_dir)) return false;
    // The path first: a demo folder the databases cannot be opened in is never installed, and
    // one installed by an earlier program could not open its window.
    int n = snprintf(out_folder, MAIN_DATA_DIR_CAP, "%s/prebuilt/%s", data_dir, PREBUILT_DEMO_NAME);
    if (n < 0 || n >= MAIN_DATA_DIR_CAP || !db_datadir_fits(out_folder)) {
        out_folder[0] = 0;
        fprintf(stderr, "prebuilt: the path to '%s' does not fit \xE2\x80\x94 opening the main install only\n",
                PREBUILT_DEMO_NAME);
        return false;
    }
    if (!prebuilt_installed_has(PREBUILT_DEMO_NAME)) {
        out_folder[0] = 0;
        fprintf(stderr, "prebuilt: '%s' is not in %s \xE2\x80\x94 opening the main install only\n", PREBUILT_DEMO_NAME,
                data_dir);
        return false;
    }
    OS_CHECK(main_fatal, strcmp(out_folder, data_dir) != 0, "app_init_prebuilt_autoopen: child dir equals the parent's");
    return true;
}

static void app_init_prebuilt_autoopen(const char* data_dir)
{
    OS_CHECK(main_fatal, !s_main.demo_decided, "app_init_prebuilt_autoopen: already decided");
    s_main.demo_decided = true;
    s_main.demo_window_pending = app_prebuilt_autoopen_decide(data_dir, s_main.demo_folder);
}

// Started after the frame was drawn, never from start-up itself.
static void main__open_demo_window(void)
{
    if (!s_main.demo_window_pending) return;
    OS_CHECK(main_fatal, s_main.demo_folder[0], "prebuilt autoopen: dir empty");
    s_main.demo_window_pending = false;
    if (!ui_prebuilt_panel_launch(s_main.demo_folder)) {
        fprintf(stderr, "prebuilt: could not open %s in its own window\n", s_main.demo_folder);
    }
    OS_CHECK(main_fatal, !s_main.demo_window_pending, "prebuilt autoopen: still pending");
}

// The demo panel's rows of the Escape and hit tables, and the hook through which the workspace
// panel shows it.
static void main__register_prebuilt_panel(void)
{
    static const UiPanelOps ops = {ui_prebuilt_panel_is_visible, ui_prebuilt_panel_hide, ui_prebuilt_panel_hit_test};
    ui_panel_ops_register(UI_PANEL_DEMO_WORKSPACE, &ops);
    g_ui_workspace_hooks.show_prebuilt_panel = [] { ui_prebuilt_panel_show(g3_context()->db); };
    g_workspace_panel_hooks.prebuilt_installed_count = prebuilt_installed_count;
    g_workspace_panel_hooks.controls_panel_toggle = [] { ui_controls_panel_toggle(ui_kit_window_rect()); };
}

static void main__register_connection_panel(void)
{
    static const UiPanelOps ops = {ui_connection_panel_is_visible, ui_connection_panel_hide, ui_connection_panel_hit};
    ui_panel_ops_register(UI_PANEL_CONNECTION, &ops);
    static const UiConnectionPanelHooks hooks = {filedialog_worker_busy, filedialog_worker_spawn_confirm_stop_host};
    ui_connection_panel_set_hooks(&hooks);
}

// A key while a text field has the focus goes first to the panel under the pointer that
// handles its own keys: the state editor (region 7) and the filter-values panel (region 2).
static bool main__focused_panel_key(const SappEvent* ev)
{
    switch (ui_hovered_region) {
    case 7: return ui_edit_state_panel_handle_key(ev);
    case 2: return ui_filter_values_panel_handle_key(ev);
    default: return false;
    }
}

// The cell panel's rows of the Escape and hit tables; the context selection it opens from; the
// host's attachment service for participants.
static void main__register_cell_panel(void)
{
    static const UiPanelOps ops = {ui_cell_panel_is_visible, ui_cell_panel_hide, ui_cell_panel_hit_test};
    ui_panel_ops_register(UI_PANEL_CELL, &ops);
    context_panel_init();
    attachments_register_hooks();
    g_context_panel_net_hooks.cell_details_query_send = cell_details_query_send;
    InputDispatchHooks d = input_dispatch_hooks();
    d.multi_select_begin = context_selection_begin_multi;
    d.multi_select_end = context_selection_end_multi;
    input_dispatch_set_hooks(&d);
}

// The context controller's rows of the Escape and hit tables.
static void main__register_context_controller(void)
{
    static const UiPanelOps ops = {ui_cc_panel_is_visible, ui_cc_panel_hide, ui_cc_panel_hit_test};
    ui_panel_ops_register(UI_PANEL_CONTEXT_CONTROLLER, &ops);
}

// The cell-state panel's rows of the Escape and hit tables; its Escape also drops the
// multi-cell target.
static void main__register_cell_state_panel(void)
{
    static const UiPanelOps ops = {ui_cell_state_panel_is_visible, ui_cell_state_panel_hide,
                                   ui_cell_state_panel_hit_test};
    ui_panel_ops_register(UI_PANEL_CELL_STATE, &ops);
}

static void main__register_map_hooks(void)
{
    maps_register_shell_hooks();
    headings_register_hooks();
    sort_filter_register_hooks();
    view_register_hooks();
    ui_bookmarks_register_hooks();
    labels_register_hooks();
    cells_register_hooks();
    cells_register_query_kinds();
    labels_register_query_kinds();
    view_register_query_kinds();
    sort_filter_register_query_kinds();
    cells_register_colouring();
    headings_edit_register_hooks();
    label_selection_register_hooks();
    ui_edit_label_panel_register_hooks();
    ui_map_register_hooks();
    ui_timeline_register_hooks();
    ui_map_decoupled_register_hooks();
    ui_node_graph_register_hooks();
    ui_map_note_overlay_register_graph_hooks();
    ui_map_input_register_hooks();
    ui_canvas_register_hooks();
    // The map kinds peers exchange, registered once before any peer can send one.
    net_entity_register();
    // The collaboration messages and the mutation senders the layers below call.
    net_register_hooks();
    InputDispatchHooks h = input_dispatch_hooks();
    h.save_map = [] { (void)save_map_button(); };
    h.map_mode = [] { return ui_state == UI_STATE_MAP; };
    h.map_view_ready = [] { return map_view_ready != 0; };
    h.node_graph_scroll = ng_handle_scroll;
    h.data_panel_scroll = [](float x, float y, float steps) { (void)ui_data_panel_handle_scroll(x, y, steps); };
    h.overlay_contains = ui_canvas_hit_test;
    h.canvas_unsaved = ui_canvas_unsaved;
    h.focused_panel_key = main__focused_panel_key;
    g_canvas_action_hooks.save_map = [] { (void)save_map_button(); };
    input_dispatch_set_hooks(&h);
    G3Hooks g = g3_hooks();
    g.request_frame_in = sapp_request_frame_in;
    g3_set_hooks(&g);
}

// An idle window runs no frames: whatever waits for a later frame asks for one here (an opened
// map still loading, label windows still to ask for after their throttle, a participant's view
// still to send, a press flash fading). The layers below ask for their own through the frame
// request the shell registered (g3_request_frame_in, db_worker_set_frame_request).
static void main__request_later_frames(G3Context* g3, UiContext* ui)
{
    if (!uuid_is_none(g3->current_map_id) &&
        (!g3->map_ready || g3->row_labels.needs_fetch || g3->col_labels.needs_fetch || g3->view_sync.pending))
        sapp_request_frame_in(0.1);
    if (ui && ui->click_flash_id && ui_lib_now_seconds() - ui->click_flash_time < 0.5) sapp_request_frame_in(0.05);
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
    // A participant's answer the serve worker finished goes out when the worker wakes the
    // loop, not a paced frame later.
    desc.wake_cb = db_worker_serve_take_completed;
    desc.high_dpi = true;
    desc.window_title = "";
    desc.enable_clipboard = true;
    desc.clipboard_size = 8192;
    desc.max_dropped_files = 1;
    return desc;
}

// ---- Callbacks ---------------------------------------------------------------------------
// Start-up, frame and shutdown call every subsystem in one fixed order. A step whose subsystem
// is not built yet is a one-line comment in its place ("[later: ...]"); that subsystem adds
// its call there.

// ---- Custom cursors ------------------------------------------------------------------------

#define MAIN_CURSOR_SVG(body)                                                                         \
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24' fill='#000' stroke='#fff' "      \
    "stroke-width='1.5' stroke-linejoin='round'>" body "</svg>"

static const struct {
    const char* svg;
    int hot_x, hot_y;
} MAIN_CURSOR_TABLE[MAIN_CURSORS] = {
    {MAIN_CURSOR_SVG("<path d='M3 1v17l4.5-4 3 7 3-1.3-3-6.7H17z'/>"), 3, 1},
    {MAIN_CURSOR_SVG("<path d='M7 5a1.5 1.5 0 0 1 3 0v6h1V9.5a1.5 1.5 0 0 1 3 0V11h1v-.5a1.5 1.5 0 0 1 3 0V12"
                     "h.5a1.5 1.5 0 0 1 1.5 1.5V17c0 3-2 5-5 5h-3c-2 0-3-1-4-2.5L4 15a1.5 1.5 0 0 1 2.3-1.9L7 14z'/>"),
     7, 5},
    {MAIN_CURSOR_SVG("<path d='M8 11V5a1.5 1.5 0 0 1 3 0V2.5a1.5 1.5 0 0 1 3 0V5a1.5 1.5 0 0 1 3 0v2a1.5 1.5 0 0 1"
                     " 3 0v9c0 3.5-2.5 6-6 6h-2c-2.5 0-4-1.5-5-3.5L4.5 13A1.5 1.5 0 0 1 7 11.5z'/>"),
     11, 2},
    {MAIN_CURSOR_SVG("<path d='M7 9a1.5 1.5 0 0 1 3 0V7.5a1.5 1.5 0 0 1 3 0V8a1.5 1.5 0 0 1 3 0v1a1.5 1.5 0 0 1"
                     " 3 0v7c0 3.5-2.5 6-6 6h-2c-3 0-5-2.5-5-5.5V11a1.5 1.5 0 0 1 3 0z'/>"),
     9, 5},
    {MAIN_CURSOR_SVG("<path d='M4 4h7l-2.5 2.5 9 9L20 13v7h-7l2.5-2.5-9-9L4 11z'/>"), 11, 11},
};

const char* main_cursor_svg(int k, int* out_hot_x, int* out_hot_y)
{
    if (k < 0 || k >= MAIN_CURSORS) return nullptr;
    *out_hot_x = MAIN_CURSOR_TABLE[k].hot_x;
    *out_hot_y = MAIN_CURSOR_TABLE[k].hot_y;
    return MAIN_CURSOR_TABLE[k].svg;
}

// Draws each cursor at 24 x 24 and hands it to the window layer; a cursor the window cannot
// make leaves the system's own in its place.
static void main__bind_cursors(void)
{
    Arena scratch = {};
    for (int k = 0; k < MAIN_CURSORS; k++) {
        int hx = 0, hy = 0;
        const char* svg = main_cursor_svg(k, &hx, &hy);
        uint8_t* px = nullptr;
        gfx_svg_rasterize_rgba(svg, (int32_t)strlen(svg), MAIN_CURSOR_PX, MAIN_CURSOR_PX, &scratch, &px);
        SappImage img = {MAIN_CURSOR_PX, MAIN_CURSOR_PX, px};
        if (!sapp_bind_mouse_cursor_image((SappMouseCursor)(SAPP_MOUSECURSOR_CUSTOM_0 + k), &img, hx, hy))
            fprintf(stderr, "WARN: custom cursor %d could not be made\n", k);
    }
    arena_free(&scratch);
}

// The window's icons come from the logo's square mark at its left (as high as the artwork),
// reduced to the usual icon sizes; the mark itself serves the larger uses, never enlarged.
static void main__bind_window_icon(void)
{
    int32_t w = 0, h = 0;
    uint8_t* logo = ui_workspace_logo_decode(&w, &h);
    OS_CHECK(main_fatal, logo && w >= h && h >= 48, "bind_window_icon: logo decode failed");
    static const int32_t sizes[] = {16, 32, 48};
    enum { ICONS = 4 };
    static uint8_t mark[WP_LOGO_SCRATCH_SIDE * WP_LOGO_SCRATCH_SIDE * 4];
    static uint8_t small[3][48 * 48 * 4];
    OS_CHECK(main_fatal, h <= WP_LOGO_SCRATCH_SIDE, "bind_window_icon: logo too large");
    for (int32_t y = 0; y < h; y++)
        memcpy(mark + (size_t)y * (size_t)h * 4, logo + (size_t)y * (size_t)w * 4, (size_t)h * 4);
    ui_workspace_logo_free(logo);
    SappImage images[ICONS];
    for (int i = 0; i < 3; i++) {
        logo_downsample(mark, h, h, small[i], sizes[i], sizes[i]);
        images[i] = SappImage{sizes[i], sizes[i], small[i]};
    }
    images[3] = SappImage{h, h, mark};
    sapp_set_icon(images, ICONS);
}

void app_init(void)
{
    G3Context* g3 = g3_context();
    // 1. The fault handler is installed by sokol_main, before the window exists.
    // 2. The C library's generator serves only non-secret choices; ids use qel_random_bytes.
    // Files older than this moment were left by an earlier run (step 13 sweeps them).
    int64_t started_at = (int64_t)time(nullptr);
    srand((unsigned)started_at);
    // 3.
    char data_dir[MAIN_DATA_DIR_CAP];
    app_resolve_data_dir(data_dir);
    // 4.
    instance_lock_publish_window(sapp_window_id());
    // 5-6. The demo workspace: installed once, then opened in a window of its own.
    prebuilt_seed(data_dir);
    prebuilt_installed_refresh(data_dir);
    app_init_prebuilt_autoopen(data_dir);
    // 7-8. The databases; without them there is nothing to show.
    int rc = 0;
    Db* db = db_create(data_dir, &rc);
    if (rc != 0) {
        fprintf(stderr, "FATAL: db_open(%s) failed with code %d\n", data_dir, rc);
        fflush(stderr);
        exit(1);
    }
    db_queries_register_storage_callbacks();
    // Before the workers start: every job kind they take needs its request functions.
    db_queries_register_worker_jobs();
    g3->db = db;
    main__register_map_hooks();
    states_register_hooks();
    // 9. Note bodies live in "<data dir>/content"; without it no note could be kept.
    if (piece_chain_store_init(data_dir) != 0) {
        fprintf(stderr, "FATAL: the note content folder under %s could not be made\n", data_dir);
        fflush(stderr);
        exit(1);
    }
    notes_register_hooks();
    // Peers' note changes: the senders the notes call and the "note" kind of mutation items.
    notes_sync_register();
    // 10.
    keybind_init(db);
    // 11.
    // A finished job wakes the idle window loop so its completion runs without waiting.
    db_worker_set_wake(sapp_wake);
    // A request refused by a full job pool is retried on a later frame, which an idle loop
    // runs only when asked.
    db_worker_set_frame_request(sapp_request_frame_in);
    if (db_worker_init(db, MAIN_WORKER_SLOTS, db_cells_label_invalidate_file_local, db_cells_label_drop_all) != 0) {
        fprintf(stderr, "WARN: db_worker_init failed; cell/label fetches will run on the UI thread (expect stutters).\n");
    }
    // 12.
    rc = db_identity_load(db, g3->local_user_id, sizeof g3->local_user_id, g3->local_display_name,
                          sizeof g3->local_display_name);
    if (rc != 0) {
        fprintf(stderr, "FATAL: db_identity_load failed with code %d\n", rc);
        fflush(stderr);
        exit(1);
    }
    // 13.
    label_states_boot_sweep(db, g3->local_user_id);
    maps_boot_sweeps(db, g3->local_user_id);
    att_sweep_leftovers(db, started_at);
    db_notes_sweep_leftovers(db, started_at);
    // 14.
    cells_load_manual_states_from_db(g3);
    // 15-16.
    ui_scale_init(data_dir);
    gfx_set_text_hooks(gfx_text_hooks());
    gfx_init();
    // 17.
    main__bind_cursors();
    // 18.
    main__bind_window_icon();
    // 19.
    ui_layout_init();
    // 20.
    if (!net_cache_init(data_dir)) fprintf(stderr, "WARN: net_cache_init failed\n");
    // 21. The session's hook table, and the slots of the stop confirmation's answer.
    net_app_register();
    static const FdwCompletions fdw_done = {context_panel_trigger_file_picker_done,
                                            context_panel_download_file_pick_done,
                                            nullptr,
                                            nullptr,
                                            net_host_stop,
                                            net_status_put};
    filedialog_worker_set_completions(&fdw_done);
    // 22. A message or a connection change waiting on the transport wakes the idle loop.
    net_set_wake(sapp_wake);
    {
        char net_err[128] = "";
        if (!net_init(net_err, sizeof net_err)) fprintf(stderr, "WARN: net_init failed: %s\n", net_err);
    }
    // 23. The background file jobs (uploads, attachment serves and saves, a participant's ingest).
    net_io_init();
    // 24-25. The UI context, and the GPU layer's cell colours from its theme.
    ui_lib_runtime_init();
    UiContext* ui = ui_lib_runtime_context();
    gfx_set_default_cell_colors(ui_theme(ui)->cell_empty, ui_theme(ui)->cell_data);
    // 26. Panels, in their fixed order. The data files' kind and hooks first: the data
    // panels announce and mirror files through them.
    assets_register_kind();
    assets_register_hooks();
    ui_copy_map_panel_init(ui);
    ui_create_workspace_panel_init(ui);
    ui_workspace_settings_panel_init(ui);
    ui_filter_panel_init(ui);
    ui_sort_panel_init(ui);
    ui_filter_values_panel_init(ui);
    ui_customise_map_panel_init(ui);
    ui_cc_panel_init(ui);
    main__register_context_controller();
    ui_edit_heading_panel_init(ui);
    ui_edit_label_panel_init(ui);
    ui_edit_cellframe_panel_init(ui);
    ui_edit_note_panel_init(ui);
    ui_cell_state_panel_init(ui);
    main__register_cell_state_panel();
    ui_connection_panel_init(ui);
    main__register_connection_panel();
    ui_controls_panel_init(ui);
    ui_prebuilt_panel_init(ui);
    main__register_prebuilt_panel();
    ui_display_panel_init(ui);
    // [later: ui_timeline_column_panel_init]
    ui_states_panel_init(ui);
    ui_legend_panel_init(ui);
    ui_comp_legend_panel_init(ui);
    ui_add_data_panel_init(ui);
    ui_data_panel_init(ui);
    ui_workspace_panel_init(ui);
    ui_add_map_panel_init(ui);
    ui_edit_state_panel_init(ui);
    ui_cell_panel_init(ui);
    main__register_cell_panel();
    ui_map_init(ui);
    ui_canvas_init(ui);
    note_overlay_init();
    ui_node_graph_init(ui);
    ui_color_picker_panel_init(ui);
    input_dispatch_set_ui(ui);
    // 27. From here on window events reach the dispatcher, and the UI reads the snapshot.
    input_init();
    static const UiRuntimeInputHooks ui_input_hooks = {main__fill_ui_input};
    ui_lib_runtime_set_input_hooks(&ui_input_hooks);
    // 28.
    static const UiPanelSizeQueries panel_size_queries = {db_panel_size_prefs_get, db_panel_size_prefs_upsert,
                                                          db_panel_size_prefs_delete};
    ui_panel_size_persist_register(&panel_size_queries);
    ui_panel_sizes_load(db);
    // 29. Enter the workspace view: every transient panel hidden, the node graph shown.
    ui_state = UI_STATE_WORKSPACE;
    map_view_ready = 0;
    node_graph_visible = 1;
    ui_hide_transient_panels();
    // 30.
    get_all_workspaces(g3);
    // 31.
    if (uuid_is_none(g3->current_workspace_id) && arrlen(g3->workspaces) > 0)
        ui_set_current_workspace(g3->workspaces[0].id);
    // 32. The data-file registry, and the column types the sorting reads from it.
    clear_and_get_all_files();
    files_register_hooks();
}

void app_frame(void)
{
    G3Context* g3 = g3_context();
    UiContext* ui = ui_lib_runtime_context();
    // A second start on our data directory asked us to come forward.
    if (os_raise_take_request()) sapp_raise_window();
    // 1.
    ui_map_update_view();
    // 2.
    OS_CHECK(main_fatal, gfx_is_valid(), "GFX is not valid. Call gfx_init() first.");
    // 3. Finished database jobs complete here, outside the workers' lock.
    update_view(g3);
    // 4.
    ui_flash_frame_begin(ui);
    // 5. Which region owns the mouse this frame, then what this frame's Escape closes.
    ui_update_mouse_owner();
    ui_handle_escape();
    // 6.
    ui_lib_runtime_begin_frame();
    // 7. At the window size the map view recorded.
    gfx_new_frame();
    float view_w = 1.0f, view_h = 1.0f;
    ui_map_viewport_size(&view_w, &view_h);
    gfx_begin(view_w, view_h);
    // 8.
    ui_map_sync_panel();
    // 9. A participant's save that stalled left the host without the map's changes.
    if (net_client_save_outbox_take_stalled()) {
        G3Hooks hooks = g3_hooks();
        if (hooks.set_canvas_unsaved) hooks.set_canvas_unsaved(true);
    }
    // 10.
    ui_canvas_sync_panel();
    // 11.
    ui_node_graph_sync_panel();
    // 12.
    net_poll();
    net_io_poll();
    // 13.
    reload_graph_if_pending(g3);
    // 14.
    if (g3->recount_labels_requested) {
        g3->recount_labels_requested = 0;
        maps_refetch_current_labels();
        OS_CHECK(main_fatal, !g3->recount_labels_requested, "recount_labels_if_pending: recount re-armed the pending flag");
    }
    // 15.
    map_switch_settle_tick(g3);
    // 16.
    net_client_save_outbox_drain();
    // 17. Note text is written after a pause; saves that failed are tried again now and then.
    note_tick_all_surfaces();
    maps_save_retry_tick(g3, time_mono_now_ms());
    // 18. A dialog that has closed delivers its answer.
    filedialog_worker_poll();
    // 19.
    ui_workspace_panel_tick();
    ui_add_data_panel_tick();
    // 20.
    ui_cell_panel_reload_tick();
    // 21-23. Every visible panel, the sizes the user changed, the draw list.
    if (ui) {
        ui_lib_runtime_end_frame();
        ui_panel_sizes_save_dirty(g3->db);
        ui_lib_runtime_render();
    }
    // 24.
    gfx_end();
    // 25. Deferred actions, each request cleared before its action runs: switch workspace, the
    //     demo panel, the demo window, workspace deleted (the keyboard focus is dropped first),
    //     open map, delete map; then a new workspace, a new map and a copy of the open map. A
    //     data file's delete or replacement goes first.
    flush_replace();
    ui_workspace_run_switch_request(g3);
    ui_prebuilt_panel_flush(g3->db);
    main__open_demo_window();
    if (ui_workspace_requests.workspace_deleted && ui) ui->focus_id = 0;
    ui_workspace_run_deleted_request(g3);
    ui_workspace_run_map_requests(g3);
    ui_create_workspace_panel_tick();
    ui_add_map_panel_commit_tick();
    ui_copy_map_panel_tick();
    ui_cc_panel_tick();
    ui_display_panel_tick();
    main__request_later_frames(g3, ui);
    // 26.
    input_clear();
    arena_reset(&g3->frame_arena);
}

void app_cleanup(void)
{
    G3Context* g3 = g3_context();
    // A cell edit still waiting its half second is stored while its map, the link and the
    // databases are all there: a quit right after the last key would lose it otherwise.
    cp_flush_waiting_edit();
    // 1.
    ui_canvas_shutdown();
    note_overlay_shutdown();
    // 2.
    ui_map_shutdown();
    // 3.
    ui_node_graph_shutdown();
    ui_connection_panel_shutdown();
    ui_workspace_panel_shutdown();
    // 4. The jobs first: a held bulk send gives up at the stop flag, then the transport goes.
    net_io_shutdown();
    net_shutdown();
    // 5. Changed note bodies are written back while the databases are still open, and saves
    //    that failed earlier get their last try.
    note_save_all_unsaved();
    maps_save_retry_failed(g3);
    piece_chain_store_shutdown();
    // 6. The workers close their own connections; the databases close after them.
    db_worker_shutdown();
    // 7.
    db_destroy(g3->db);
    g3->db = nullptr;
    // 8.
    ui_cc_panel_shutdown();
    ui_add_data_panel_shutdown();
    ui_legend_panel_shutdown();
    ui_comp_legend_panel_shutdown();
    ui_states_panel_shutdown();
    ui_edit_state_panel_shutdown();
    ui_cell_panel_shutdown();
    context_panel_shutdown();
    // 9.
    input_dispatch_set_ui(nullptr);
    ui_lib_runtime_set_input_hooks(nullptr);
    ui_lib_runtime_shutdown();
    // 10.
    outlines_clear();
    // 11.
    input_shutdown();
    arena_free(&g3->frame_arena);
    // 12-13.
    gfx_shutdown();
    instance_lock_release();
}

void app_event(const SappEvent* ev)
{
    // Shortcuts first, so that they see the snapshot as it was before this event.
    input_dispatch_event(ev);
    input_handle_event(ev);
    ui_lib_runtime_handle_event(ev);
}
