/*
 * Asks for a workspace name and creates the workspace in one of two ways, chosen when the panel is
 * shown. The frame callback draws the form and records a request in s_cw on a button press or a
 * submitted field; the tick trims the name and carries the request out. The remote path needs a
 * live client connection, while the local path writes the workspace first and then refreshes the
 * list and the selection. The panel hides itself only after a creation has gone through, so a
 * refused one keeps the typed name.
 */
#include "panels/ui_create_workspace_panel.h"

#include "collab/net.h"
#include "core/app_string.h"
#include "core/qel_crypto.h"
#include "maps/ui.h"
#include "maps/ui_workspace_hooks.h"
#include "maps/workspace.h"
#include "panels/ui_workspace_panel.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"
#include "toolkit/ui_kit.h"

#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(ui_create_workspace_panel, "app/src/panels/ui_create_workspace_panel.cpp")

#define CHECK(cond, msg) OS_CHECK(ui_create_workspace_panel_fatal, cond, msg)

static struct {
    UiContext* ctx;
    UiPanel* panel;
    char name[TEXT_SIZE];
    uint32_t name_len;
    uint8_t focus_request;
    uint8_t pending_create;
    // Set by show and read only by the tick, so the target cannot change while the panel is open.
    uint8_t remote;
} s_cw;

void ui_create_workspace_panel_init(UiContext* ctx)
{
    UiPanelDesc d;
    memset(&d, 0, sizeof d);
    d.name = "create_workspace";
    d.flags = UI_PF_RESIZABLE;
    d.frame = create_workspace_frame;
    if (ctx) d.size = ui_kit_form_size(ctx, 22.5f * ui_theme(ctx)->font_md_px);
    s_cw.panel = ui_kit_panel_create(ctx, &d, "ui_create_workspace_panel_init", "create_workspace");
    s_cw.ctx = ctx;
    static const UiPanelOps ops = {ui_create_workspace_panel_is_visible, ui_create_workspace_panel_hide,
                                   ui_create_workspace_panel_hit_test};
    ui_panel_ops_register(UI_PANEL_CREATE_WORKSPACE, &ops);
    ui_workspace_hooks_register_hide(ui_create_workspace_panel_hide);
}

UiPanel* ui_create_workspace_panel(void) { return s_cw.panel; }

void ui_create_workspace_panel_show(int remote)
{
    if (!s_cw.panel) return;
    s_cw.name[0] = 0;
    s_cw.name_len = 0;
    s_cw.focus_request = 1;
    s_cw.pending_create = 0;
    s_cw.remote = remote ? 1 : 0;
    // The minimum is worked out again at each show, so it follows the current theme: a 16 px
    // medium font gives a width of 360 px.
    ui_panel_set_min_size(s_cw.panel, ui_kit_form_size(s_cw.ctx, 22.5f * ui_theme(s_cw.ctx)->font_md_px));
    // Beside the home panel it was opened from, clear of its buttons.
    ui_kit_panel_show_beside(s_cw.ctx, s_cw.panel, ui_workspace_panel(), true);
}

void ui_create_workspace_panel_hide(void)
{
    if (!s_cw.panel) return;
    s_cw.pending_create = 0;
    s_cw.focus_request = 0;
    ui_kit_panel_hide(s_cw.ctx, s_cw.panel);
}

bool ui_create_workspace_panel_is_visible(void) { return ui_kit_panel_is_visible(s_cw.panel); }

bool ui_create_workspace_panel_hit_test(float x, float y) { return ui_kit_panel_hit(s_cw.panel, x, y); }

void create_workspace_frame(UiContext* ctx, UiPanel* p, void*)
{
    const UiTheme* t = ui_theme(ctx);
    UiRect r = ui_get_content_rect(ctx);
    // 1.
    bool closed = false;
    UiRect body = ui_kit_header(ctx, p, r, "Create Workspace", 0.0f, &closed);
    if (closed) {
        ui_create_workspace_panel_hide();
        return;
    }
    float y = body.y;
    // 2.
    ui_kit_hint(ctx, UiRect{body.x, y, body.w, t->font_sm_px}, "Name your new workspace.");
    y += t->font_sm_px + t->gap;
    // 3.
    ui_kit_field(ctx, UiRect{body.x, y, body.w, t->input_h}, "Name...", s_cw.name, sizeof s_cw.name, &s_cw.name_len,
                 true, nullptr, &s_cw.focus_request);
    // Submission is read from the context's text state, not from the field's result, and is taken
    // right after the field has been drawn.
    bool submitted = ctx->text.text_submitted != 0;
    y += t->input_h + t->gap;
    // 4.
    float button_h = 2.0f * t->pad + t->icon_px;
    // A name of only spaces is no name.
    bool named = name_trimmed_span(s_cw.name, nullptr) > 0;
    bool pressed = ui_kit_button(ctx, UiRect{body.x, y, body.w, button_h}, "Create", named);
    y += button_h;
    // 5.
    ui_kit_panel_fit_height(ctx, p, r.y, y, "create_workspace_frame");
    // 6.
    CHECK(!pressed || named, "create_workspace: name is empty despite button enabled");
    // A submit bypasses the button's enabled state and so needs its own test of named; on a blank
    // name it does nothing.
    if ((pressed || (submitted && named)) && !s_cw.pending_create) s_cw.pending_create = 1;
}

void ui_create_workspace_panel_tick(void)
{
    if (!s_cw.pending_create) return;
    // 1.
    s_cw.pending_create = 0;
    G3Context* ctx = g3_context();
    size_t start = 0;
    // The frame stored only a flag, so the name is measured again here. For two spaces, "Lab" and
    // one space, start is 2 and len is 3, and "Lab" is what gets copied.
    size_t len = name_trimmed_span(s_cw.name, &start);
    if (len == 0) return;
    char trimmed[TEXT_SIZE];
    snprintf(trimmed, sizeof trimmed, "%.*s", (int)len, s_cw.name + start);
    Text name = create_text_from_char_string(trimmed);
    if (s_cw.remote) {
        // 2. Only on the host this participant is joined to; otherwise the panel stays open.
        bool joined = net_role() == NET_ROLE_CLIENT && g_net_hooks.host_connection && g_net_hooks.host_connection() != 0;
        if (!joined) return;
        char id[UUID_TEXT_SIZE];
        // The id is made on this side so that the local entry and the operation sent to the host
        // name the same workspace.
        qel_uuid_v4(id);
        net_client_apply_workspace_create(id, name.buffer);
        (void)net_workspace_send_op(ctx, 0, id, name.buffer);
    } else {
        // 3.
        char id[UUID_TEXT_SIZE] = "";
        // A failure returns before anything is announced or selected.
        if (!new_workspace_local(ctx, &name, nullptr, id)) return;
        if (net_role() == NET_ROLE_HOST) (void)net_workspace_send_op(ctx, 0, id, name.buffer);
        // The list is reloaded before the selection below, so the new workspace is already in it
        // when it becomes current.
        get_all_workspaces(ctx);
        ctx->viewing_host_workspace = 0;
        // id starts empty, and the selection changes only if the creation filled it in.
        if (id[0]) ui_set_current_workspace(id);
    }
    // 4.
    ui_create_workspace_panel_hide();
}
