// [SECTION] State
// [SECTION] Selecting
// [SECTION] The cell panel
// [SECTION] The cell panel's edits
// [SECTION] Attachments
// [SECTION] The cell-state target
// [SECTION] Start-up
#include "editors/ui_context_panel.h"

#include "axes/cell_state_model.h"
#include "axes/cell_values.h"
#include "axes/cells.h"
#include "axes/labels.h"
#include "axes/map_object_presets_net.h"
#include "collab/net.h"
#include "collab/qel_net_blob.h"
#include "editors/ui_cell_panel.h"
#include "editors/ui_cell_panel_objects.h"
#include "editors/ui_cell_state_panel.h"
#include "editors/ui_color_picker_panel.h"
#include "editors/ui_sort_panel.h"
#include "maps/map_props.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "mapview/ui_map.h"
#include "mapview/ui_map_label_click.h"
#include "panels/ui_context_controller_panel.h"
#include "platform/os/os_crash.h"
#include "queries/db_query_attachments.h"
#include "queries/db_query_cell_objects.h"
#include "shell/g3.h"
#include "states/db_bridge.h"
#include "states/sort_filter.h"
#include "states/view.h"
#include "storage/qel_db.h"
#include "toolkit/utf8_decode.h"

#include <fcntl.h>
#include <stb/stb_ds.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Holds the process-wide selection of labels, headings and cells and decides which panels show for
// it and what they hold. The open functions store the selection, pass the old and new state to
// context_panel_sync, which closes or refills side panels, and then open the controller or the
// cell panel. Loads and edits take the host's data for a participant and the local database
// otherwise. A separate target, one cell, a rectangle of slots or an explicit set, says which
// cells a manual state is toggled on. context_panel_init must run first, since it sets the indexes
// to -1 and fills the hooks.
OS_FATAL_MODULE(ctxp, "app/src/editors/ui_context_panel.cpp")

#define CHECK(cond, msg) OS_CHECK(ctxp_fatal, cond, msg)

enum {
    // Titles are written with snprintf, so a longer pair of labels is cut, not overrun.
    CTXP_TITLE_CAP = 526,        // "<row label>  |  <column label>"
    CTXP_LABELS_TITLE_CAP = 64,  // "%zu labels"
    // The controller gets this as a bare number, so it has to agree with the button numbering used
    // there.
    CTXP_SELECT_ALL_BUTTON = 6,
};

// =============================================================================================
// [SECTION] State
// =============================================================================================
static struct {
    // context_selection hands out the address of this struct, so its callers read and change the
    // live selection, not a copy.
    ContextSelection sel;
    // Every load reads into this arena, emptied per load: the frame arena is still held by other
    // modules in the middle of a frame.
    Arena load_arena;
    // The cell-state target.
    uint8_t multi;
    // A NULL row array is what marks the target as a rectangle. That is why a new rectangle frees
    // the arrays, which sets them to NULL, and does not merely empty them.
    uint64_t* row_hashes;  // stb_ds, parallel to col_hashes; the explicit set when not NULL
    uint64_t* col_hashes;
    // Inclusive slot ranges, read while row_hashes is NULL. They hold slots, not hashes, so the
    // labels behind them are looked up again at each walk.
    int32_t row_first, row_last, col_first, col_last;
    // Input of the running bulk toggle for ctxp__collect_manual_state_fn, which gets no user
    // pointer and reads it from here.
    Uuid toggle_state_id;
    uint8_t toggle_assign;
    // Scratch pairs of a bulk toggle. They are cut to length 0 before each use and freed at
    // shutdown, so their memory is reused between toggles.
    uint64_t* bulk_rows;  // stb_ds
    uint64_t* bulk_cols;
    // The target when it is one cell. For several cells it is a representative: the first resident
    // row and column of a rectangle, or the first pair of a set.
    uint64_t cell_row_hash, cell_col_hash;
    // Set while a heading click clears the selection: a shown sort panel stays to take the
    // clicked heading's sort.
    uint8_t heading_click;
} s_ctxp;

// Slot 0 is a valid index, so zeroing alone would point at the first row and column; -1 stands for
// no index.
static void ctxp__selection_reset(void)
{
    s_ctxp.sel = ContextSelection{};
    s_ctxp.sel.row_index = -1;
    s_ctxp.sel.col_index = -1;
}

ContextSelection* context_selection(void) { return &s_ctxp.sel; }

// The phase is kept behind selection_mode and set_selection_mode, not in s_ctxp, so resetting the
// selection struct does not reset the phase.
int context_selection_phase(void) { return selection_mode(); }
static void ctxp__set_phase(int phase) { set_selection_mode(phase); }

// A client counts as participant only while it views the host's workspace. In any other case the
// loads and edits below take the database path.
bool context_panel_is_participant(void)
{
    return net_role() == NET_ROLE_CLIENT && g3_context()->viewing_host_workspace;
}

// An empty hook reads as "not shown". The wrappers after this one follow the same rule, so the
// callers need no hook checks of their own.
static bool ctxp__sort_panel_shown(void) { return g_sort_panel_hooks.is_shown && g_sort_panel_hooks.is_shown(); }
static bool ctxp__cell_state_labels_mode(void)
{
    return g_cell_state_panel_hooks.is_labels_mode && g_cell_state_panel_hooks.is_labels_mode();
}
// Asks whether the panel exists, not whether it is shown, so hide is also called for a panel that
// exists without being displayed.
static void ctxp__sort_panel_close(void)
{
    if (!g_sort_panel_hooks.exists || !g_sort_panel_hooks.exists()) return;
    if (g_sort_panel_hooks.hide) g_sort_panel_hooks.hide();
}
static void ctxp__controller_open(uint32_t state)
{
    if (g_context_controller_hooks.open) g_context_controller_hooks.open(state);
}
static bool ctxp__controller_shown(void)
{
    return g_context_controller_hooks.is_visible && g_context_controller_hooks.is_visible();
}

// Any selected label on the axis: a selected heading, the whole-axis flag or an explicit label.
static bool ctxp__axis_has_selection(int axis) { return has_selection(axis); }

// =============================================================================================
// [SECTION] Selecting
// =============================================================================================
static void ctxp__select_all_rule(uint32_t state)
{
    if (!g_context_controller_hooks.set_button_visible) return;
    int claimed = selection_claimed_axis();
    int own = state == CCS_ROW_HEADING ? 1 : 2;
    // The button shows while no axis is claimed or the claimed one is the heading's own. With
    // columns claimed (2), a row heading (own 1) hides it and a column heading (own 2) keeps it.
    g_context_controller_hooks.set_button_visible(CTXP_SELECT_ALL_BUTTON, claimed == 0 || claimed == own);
}

// Has to run before the selection is cleared: the clear hides the controller, and a place is noted
// only while the controller is shown.
static void ctxp__keep_place_note(void)
{
    if (ctxp__controller_shown() && !g3_current_map_is_decoupled() && g_context_controller_hooks.keep_place)
        g_context_controller_hooks.keep_place();
}

// Selects the heading or label under the cursor on one axis. Exactly one index must be set: row 3
// with column -1 gives axis 1 and slot 3, while a cell (both set) or an empty spot (neither)
// returns without a change. Both branches then run in the same order: note the controller's place,
// clear, set the phase, store the selection, sync the panels, open the controller.
void context_panel_open_for_axis_item(void)
{
    // 1.
    MapAxisState a = ui_map__axis_state();
    int axis;
    int64_t slot;
    if (a.row != -1 && a.col == -1) {
        axis = 1;
        slot = a.row;
    } else if (a.row == -1 && a.col != -1) {
        axis = 2;
        slot = a.col;
    } else {
        return;
    }
    ContextSelection* s = &s_ctxp.sel;
    // 2. A heading.
    if (get_type(axis, slot)) {
        const Heading* h = get_heading_with_index(axis, slot);
        // Tested before anything is cleared, so a missing heading or a cursor off the item leaves
        // the present selection intact.
        if (!h || !ui_map_cursor_on_outline_item(axis, slot)) return;
        // Copied now, so the uses after the clear and the sync do not depend on the heading
        // pointer staying valid.
        Uuid id;
        uuid_set(id, h->id);
        int held_axis = 0;
        Uuid held_id = {};
        // Asked before the clear, while the heading editor is still as the click found it. The
        // answer decides at the end of this branch which panel stays up.
        bool editing_heading = g_color_target_hooks.edit_heading_target &&
                               g_color_target_hooks.edit_heading_target(&held_axis, held_id);
        ctxp__keep_place_note();
        // Raised for this one call and lowered at once; left at 1, it would keep later clears from
        // closing the sort panel.
        s_ctxp.heading_click = 1;
        context_panel_clear_selection();
        s_ctxp.heading_click = 0;
        // Comes after the clear, which ends by setting the phase to none.
        ctxp__set_phase(CONTEXT_PHASE_HEADING);
        // Still the state of the earlier selection, because the clear does not touch it. It must
        // be read before the lines below overwrite it, or the sync would see no change of kind.
        uint32_t previous = s->state;
        if (axis == 1) {
            s->state = CCS_ROW_HEADING;
            s->kind = CONTEXT_SEL_ROW_HEADING;
            s->row_index = slot;
            uuid_set(s->row_heading_id, id);
        } else {
            s->state = CCS_COL_HEADING;
            s->kind = CONTEXT_SEL_COL_HEADING;
            s->col_index = slot;
            uuid_set(s->col_heading_id, id);
        }
        context_panel_sync(s->state, previous);
        ctxp__controller_open(s->state);
        // Runs after the open, so this rule has the last word on the button.
        ctxp__select_all_rule(s->state);
        // With the heading editor up, the click moves the editor to the clicked heading: the
        // controller opened just above is hidden again and the editor is shown instead.
        if (editing_heading) {
            if (g_context_controller_hooks.hide) g_context_controller_hooks.hide();
            if (g_color_target_hooks.edit_heading_panel_show) g_color_target_hooks.edit_heading_panel_show(axis, id);
        }
        return;
    }
    // 3. A label.
    const Label* l = get_label_with_index(axis, slot);
    if (!l || !ui_map_cursor_on_outline_item(axis, slot)) return;
    // The hash is all that is needed of the label from here on, so the pointer is not used after
    // the clear.
    uint64_t hash = l->hash;
    // A nested call would lower the mark while the outer one still needs it, so it is fatal.
    CHECK(!s->retargeting, "begin_label_panel_retarget: already retargeting");
    // While this is 1 the clear leaves a cell-state panel in labels mode open, and the sync
    // refills it for the new label instead of it closing and reopening. A return added before the
    // mark is lowered at the end would make the next label click fail the check above.
    s->retargeting = 1;
    ctxp__keep_place_note();
    context_panel_clear_selection();
    ctxp__set_phase(CONTEXT_PHASE_LABEL);
    uint32_t previous = s->state;
    if (axis == 1) {
        s->state = CCS_ROW_LABEL;
        s->kind = CONTEXT_SEL_ROW_LABEL;
        s->row_index = slot;
        s->row_hash = hash;
        s->col_hash = 0;
    } else {
        s->state = CCS_COL_LABEL;
        s->kind = CONTEXT_SEL_COL_LABEL;
        s->col_index = slot;
        s->col_hash = hash;
        s->row_hash = 0;
    }
    context_panel_sync(s->state, previous);
    ctxp__controller_open(s->state);
    CHECK(s->retargeting, "end_label_panel_retarget: not retargeting");
    s->retargeting = 0;
}

// Row, column and cell index must all be set. The label lookups then turn away slots without a
// resident label, so the panel opens on two real labels or not at all.
void context_panel_open_hovered_cell(void)
{
    MapAxisState a = ui_map__axis_state();
    if (a.row == -1 || a.col == -1 || a.cell_index == -1) return;
    const Label* r = get_label_with_index(1, a.row);
    const Label* c = get_label_with_index(2, a.col);
    if (!r || !c) return;
    open_cell_data_panel(r->hash, c->hash, a.row, a.col);
}

// Makes its arguments the selection, syncs the panels and opens the controller. Unlike a click it
// neither clears first nor touches the phase, so a multiple selection survives the call;
// context_selection_end_multi depends on that.
void open_context_controller(uint32_t state, uint64_t row_hash, uint64_t col_hash, int64_t row_index,
                             int64_t col_index, const char* row_heading_id, const char* col_heading_id)
{
    // 1.
    CHECK(state <= CCS_CELL, "open_context_controller: invalid CCS state");
    // Labels and headings may come with index -1, as they do at the end of a multiple selection. A
    // cell needs both slots.
    CHECK(state != CCS_CELL || (row_index >= 0 && col_index >= 0),
          "open_context_controller: CCS_CELL requires valid indices");
    // 2.
    ContextSelection* s = &s_ctxp.sel;
    uint32_t previous = s->state;
    s->state = state;
    switch (state) {
    case CCS_ROW_LABEL:
        s->row_index = row_index;
        s->kind = CONTEXT_SEL_ROW_LABEL;
        s->row_hash = row_hash;
        // No clear ran before this, so the other axis may still hold the hash of an earlier cell
        // or label and has to be zeroed. Its index is left as it was.
        s->col_hash = 0;
        break;
    case CCS_COL_LABEL:
        s->col_index = col_index;
        s->kind = CONTEXT_SEL_COL_LABEL;
        s->col_hash = col_hash;
        s->row_hash = 0;
        break;
    case CCS_ROW_HEADING:
        s->row_index = row_index;
        s->kind = CONTEXT_SEL_ROW_HEADING;
        // NULL is stored as the none id, the same value a cleared selection holds.
        uuid_set(s->row_heading_id, row_heading_id ? row_heading_id : UUID_NONE_TEXT);
        break;
    case CCS_COL_HEADING:
        s->col_index = col_index;
        s->kind = CONTEXT_SEL_COL_HEADING;
        uuid_set(s->col_heading_id, col_heading_id ? col_heading_id : UUID_NONE_TEXT);
        break;
    // Reached by CCS_CELL alone, since larger values fail the first check.
    default:
        s->row_index = row_index;
        s->col_index = col_index;
        s->row_hash = row_hash;
        s->col_hash = col_hash;
        break;
    }
    // 3.
    context_panel_sync(state, previous);
    ctxp__controller_open(state);
    // 4.
    if (state == CCS_ROW_HEADING || state == CCS_COL_HEADING) ctxp__select_all_rule(state);
}

// Fills the labels view of the cell-state panel from the axis's selected labels or from the single
// label in s. With the flag true, three selected labels show as "3 labels", while a set of one is
// not above the limit of 1 and falls through to the label in s, titled with its own text. With the
// flag false, a set of one already shows as "1 labels" and an empty set shows nothing.
static void ctxp__show_cell_state_for_labels(int axis, const ContextSelection* s, bool whole_selection_only_if_many)
{
    if (ctxp__axis_has_selection(axis)) {
        uint64_t* hashes = collect_selected_labels_for_groups(axis);
        size_t n = (size_t)arrlen(hashes);
        if (n > (whole_selection_only_if_many ? 1u : 0u)) {
            char title[CTXP_LABELS_TITLE_CAP];
            snprintf(title, sizeof title, "%zu labels", n);
            // The array is freed right after this call, so the hook cannot keep the pointer.
            if (g_cell_state_panel_hooks.show_labels)
                g_cell_state_panel_hooks.show_labels(axis, hashes, (int32_t)n, title);
            arrfree(hashes);
            return;
        }
        arrfree(hashes);
        if (!whole_selection_only_if_many) return;
    }
    uint64_t hash = axis == 1 ? s->row_hash : s->col_hash;
    // If the hash finds no label, the panel keeps what it shows.
    const Label* l = get_label_with_hash(axis, hash);
    if (l && g_cell_state_panel_hooks.show_labels) g_cell_state_panel_hooks.show_labels(axis, &l->hash, 1, l->text.buffer);
}

// Brings the side panels in line with a selection already stored in s_ctxp; the previous state has
// to be passed in because it is overwritten by then. It first closes what does not fit the new
// kind of selection, then refills what does. Opening the controller or a hidden cell panel is left
// to the callers.
void context_panel_sync(uint32_t new_state, uint32_t previous_state)
{
    ContextSelection* s = &s_ctxp.sel;
    // 1. An empty selection (the multi-label one included) leaves the panels as they are.
    if (new_state == CCS_ROW_LABEL && s->row_hash == 0) return;
    if (new_state == CCS_COL_LABEL && s->col_hash == 0) return;
    // A cell counts as empty only with both hashes 0, whereas a label is judged by its own axis.
    if (new_state == CCS_CELL && s->row_hash == 0 && s->col_hash == 0) return;
    // 2.
    bool both_labels = new_state <= CCS_COL_LABEL && previous_state <= CCS_COL_LABEL;
    bool both_headings = (new_state == CCS_ROW_HEADING || new_state == CCS_COL_HEADING) &&
                         (previous_state == CCS_ROW_HEADING || previous_state == CCS_COL_HEADING);
    // Moving between rows and columns is no change of kind, so row label to column label closes
    // nothing. A label to a heading drops the multi-cell target but leaves the sort panel; a
    // heading to a label closes the sort panel and drops the target too.
    if (new_state != previous_state && !both_labels && !both_headings) {
        if (new_state == CCS_ROW_HEADING || new_state == CCS_COL_HEADING) {
            context_panel_multi_cell_drop();
        } else {
            ctxp__sort_panel_close();
            // A move to a single cell keeps the multi-cell target.
            if (new_state != CCS_CELL) context_panel_multi_cell_drop();
        }
    }
    // 3.
    switch (new_state) {
    case CCS_ROW_LABEL:
    case CCS_COL_LABEL:
        // The axis is the state plus one: row labels are state 0 and axis 1, column labels state 1
        // and axis 2. Renumbering those two states would break this line.
        if (ctxp__cell_state_labels_mode()) ctxp__show_cell_state_for_labels((int)new_state + 1, s, true);
        break;
    case CCS_ROW_HEADING:
    case CCS_COL_HEADING: {
        if (!ctxp__sort_panel_shown()) break;
        // The draft is shared with the sort panel and is rewritten in place. It takes a copy of
        // the heading's stored sort, or is emptied when there is none, so nothing of the previous
        // heading's sort carries over.
        SortSpec* e = sort_edit_get();
        const char* id = new_state == CCS_ROW_HEADING ? s->row_heading_id : s->col_heading_id;
        const SortSpec* own = nullptr;
        G3Context* g = g3_context();
        // The second condition ends the search at the first match, so with two entries for one
        // heading the earlier one counts.
        for (ptrdiff_t i = 0; i < arrlen(g->heading_sorts) && !own; i++) {
            if (uuid_equals(g->heading_sorts[i].heading_id, id)) own = &g->heading_sorts[i];
        }
        if (own) {
            *e = *own;
        } else {
            *e = SortSpec{};
        }
        // Type and id are written after the copy in both cases: an emptied draft has neither, and
        // the draft must name the heading it will be applied to.
        e->label_sort_type = new_state == CCS_ROW_HEADING ? CONTEXT_SEL_ROW_HEADING : CONTEXT_SEL_COL_HEADING;
        uuid_set(e->heading_id, id);
        if (g_sort_panel_hooks.show) g_sort_panel_hooks.show(new_state == CCS_ROW_HEADING ? 1 : 2, false);
        break;
    }
    default:
        if (ui_cell_panel_is_visible()) context_panel_refresh_cell_panel();
        break;
    }
}

// Ends the selection, whatever its kind, and closes the panels that belong to it. Two marks soften
// it: heading_click spares the sort panel, retargeting spares the cell-state panel. Callers that
// select something new run this first and store afterwards, because it wipes hashes, ids and
// phase.
void context_panel_clear_selection(void)
{
    ContextSelection* s = &s_ctxp.sel;
    // 1.
    context_panel_multi_cell_drop();
    clear_label_selection();
    // 2. The state and the indexes stay: a later selection compares against them.
    s->kind = CONTEXT_SEL_NONE;
    s->row_hash = s->col_hash = 0;
    uuid_set(s->row_heading_id, UUID_NONE_TEXT);
    uuid_set(s->col_heading_id, UUID_NONE_TEXT);
    // 3.-5.
    if (g_context_controller_hooks.hide) g_context_controller_hooks.hide();
    if (!s_ctxp.heading_click) ctxp__sort_panel_close();
    if (ctxp__cell_state_labels_mode() && !s->retargeting && g_cell_state_panel_hooks.hide)
        g_cell_state_panel_hooks.hide();
    // 6.
    ctxp__set_phase(CONTEXT_PHASE_NONE);
}

// Enters the multiple phase from whatever phase is current. A single chosen label first joins the
// explicit set, so it stays part of the selection; a heading or a finished multiple selection
// simply continues; with nothing chosen, leftovers are cleared. Calling it again while the phase
// is already multiple changes nothing.
void context_selection_begin_multi(void)
{
    ContextSelection* s = &s_ctxp.sel;
    switch (context_selection_phase()) {
    case CONTEXT_PHASE_LABEL:
        if (s->state == CCS_ROW_LABEL && s->row_hash != 0) {
            // The call toggles, so a label that is already selected has to be skipped or it would
            // be taken out again. With an empty hook the label is taken as not selected.
            if (!g_label_selection_hooks.is_label_selected ||
                !g_label_selection_hooks.is_label_selected(1, s->row_index, s->row_hash))
                toggle_explicit_label_selection(1, s->row_hash);
        } else if (s->state == CCS_COL_LABEL && s->col_hash != 0) {
            if (!g_label_selection_hooks.is_label_selected ||
                !g_label_selection_hooks.is_label_selected(2, s->col_index, s->col_hash))
                toggle_explicit_label_selection(2, s->col_hash);
        }
        ctxp__set_phase(CONTEXT_PHASE_MULTI);
        break;
    case CONTEXT_PHASE_HEADING:
    case CONTEXT_PHASE_MULTI_DONE: ctxp__set_phase(CONTEXT_PHASE_MULTI); break;
    case CONTEXT_PHASE_MULTI: break;
    default:
        context_panel_clear_selection();
        ctxp__set_phase(CONTEXT_PHASE_MULTI);
        break;
    }
}

// Closes the multiple phase and opens the controller for the axis that was selected on; outside
// that phase it does nothing. The claimed axis wins, then rows, then columns. If no label is
// selected the phase falls back to none and no controller opens.
void context_selection_end_multi(void)
{
    if (context_selection_phase() != CONTEXT_PHASE_MULTI) return;
    int axis = selection_claimed_axis();
    if (axis == 0) {
        // Nothing claimed an axis: a label chosen before Shift joined the row or column set.
        if (ctxp__axis_has_selection(1))
            axis = 1;
        else if (ctxp__axis_has_selection(2))
            axis = 2;
    }
    if (axis == 0 || !ctxp__axis_has_selection(axis)) {
        ctxp__set_phase(CONTEXT_PHASE_NONE);
        return;
    }
    ctxp__set_phase(CONTEXT_PHASE_MULTI_DONE);
    // Zero hashes and -1 indexes stand for a whole set instead of one label. With row_hash 0 the
    // sync returns at its first test, and the controller still opens.
    open_context_controller(axis == 1 ? CCS_ROW_LABEL : CCS_COL_LABEL, 0, 0, -1, -1, UUID_NONE_TEXT, UUID_NONE_TEXT);
}

// =============================================================================================
// [SECTION] The cell panel
// =============================================================================================
// Shows the cell panel on the cell of these hashes and loads it; nothing unless both labels are
// resident.
static void ctxp__show_cell_panel(uint64_t row_hash, uint64_t col_hash)
{
    const Label* r = get_label_with_hash(1, row_hash);
    const Label* c = get_label_with_hash(2, col_hash);
    if (!r || !c) return;
    char title[CTXP_TITLE_CAP];
    snprintf(title, sizeof title, "%s  |  %s", r->text.buffer, c->text.buffer);
    char rt[CP_HASH_TEXT_CAP], ct[CP_HASH_TEXT_CAP];
    // ui_cell_panel_show takes the hashes as text; the cast makes the argument match %llu whatever
    // type uint64_t is on the platform.
    snprintf(rt, sizeof rt, "%llu", (unsigned long long)row_hash);
    snprintf(ct, sizeof ct, "%llu", (unsigned long long)col_hash);
    ui_cell_panel_show(title, rt, ct);
    // This load finds its cell through the selection, not through the arguments here, so both must
    // name the same cell. The callers therefore store the selection before they come here.
    context_panel_load_cell_data();
}

// Makes one cell the selection and gets the cell panel onto it, by way of the sync if the panel is
// already up and directly if not. The phase and a multi-cell target are left alone.
void open_cell_data_panel(uint64_t row_hash, uint64_t col_hash, int64_t row_index, int64_t col_index)
{
    CHECK(row_index >= 0 && col_index >= 0, "open_cell_data_panel: requires valid indices");
    ContextSelection* s = &s_ctxp.sel;
    uint32_t previous = s->state;
    s->state = CCS_CELL;
    s->row_index = row_index;
    s->col_index = col_index;
    s->row_hash = row_hash;
    s->col_hash = col_hash;
    // The sync reopens a shown panel on this cell; a hidden one is shown below.
    bool shown = ui_cell_panel_is_visible();
    context_panel_sync(CCS_CELL, previous);
    // Uses the visibility from before the sync, so a panel that the sync has just refreshed is not
    // loaded a second time.
    if (!shown) ctxp__show_cell_panel(row_hash, col_hash);
}

void context_panel_refresh_cell_panel(void) { ctxp__show_cell_panel(s_ctxp.sel.row_hash, s_ctxp.sel.col_hash); }

// The cell data request of the open map for two label texts, its strings in the load arena.
static void ctxp__cell_data_request(G3Context* g, const char* row_label, const char* col_label, DbCellDataReq* req)
{
    // Allocated in the load arena like the request's strings, so it outlives this function and
    // lasts until the next reset. A caller has to reset the arena before this call, not after.
    HostViewState* view = (HostViewState*)arena_alloc(&s_ctxp.load_arena, sizeof(HostViewState));
    host_view_state_from_current_view(view, g);
    cells_build_cell_data_request(g, g->current_workspace_id, g->current_map_id, view, row_label, col_label,
                                  &s_ctxp.load_arena, req);
}

// Fills the data tab for the selected cell. A participant sends a query and returns. Otherwise the
// rows are read and shown first, and a second query into the same arena adds the state masks of
// the cell's objects; a return between the two leaves the rows on screen without new masks.
void context_panel_load_cell_data(void)
{
    G3Context* g = g3_context();
    ContextSelection* s = &s_ctxp.sel;
    // 1.
    const Label* r = get_label_with_hash(1, s->row_hash);
    const Label* c = get_label_with_hash(2, s->col_hash);
    if (!r || !c) return;
    // 2. The host answers; its answer fills the panel.
    if (context_panel_is_participant()) {
        if (g_context_panel_net_hooks.cell_details_query_send)
            g_context_panel_net_hooks.cell_details_query_send(g->current_map_id, s->row_hash, s->col_hash, r->text.buffer,
                                                     c->text.buffer);
        return;
    }
    // 3.-4. A failed query shows no rows.
    arena_reset(&s_ctxp.load_arena);
    DbCellDataReq* req = (DbCellDataReq*)arena_alloc(&s_ctxp.load_arena, sizeof(DbCellDataReq));
    ctxp__cell_data_request(g, r->text.buffer, c->text.buffer, req);
    DbCellDataOut out{};
    // Without a database out stays zeroed, and the panel is still told of that empty result, so it
    // does not go on showing the cell before.
    if (g->db) (void)db_get_cell_data(g->db, &s_ctxp.load_arena, req, &out);
    ui_cell_panel_data_set(&out);
    ui_cell_panel_data_loaded();
    // Called here as well as at the end, because the mask part below can return early.
    cp_resolve_alignment();
    // 5. The state masks of the cell's objects.
    if (uuid_is_none(g->current_workspace_id) || uuid_is_none(g->current_map_id) || !g->db) return;
    Map* m = find_map(g, g->current_workspace_id, g->current_map_id);
    if (!m) return;
    // Built again because the first view is local to ctxp__cell_data_request. There is no reset in
    // between, so the rows read above remain valid.
    HostViewState* view = (HostViewState*)arena_alloc(&s_ctxp.load_arena, sizeof(HostViewState));
    host_view_state_from_current_view(view, g);
    // Cleared ahead of the two returns below, so neither of them leaves the masks of an earlier
    // cell in place.
    ui_cell_panel_masks_reset();
    DbCellsRangeOut cells{};
    bool no_legend = false;
    // A staged insert has no database cell, so no objects.
    if (r->db_index < 0 || c->db_index < 0) return;
    if (cells_query_cell_object_masks(g, g->current_workspace_id, g->current_map_id, m, view, 0, r->db_index,
                                      c->db_index, &s_ctxp.load_arena, &cells, &no_legend) != 0)
        return;
    for (uint64_t i = 0; i < cells.count; i++)
        ui_cell_panel_object_mask_append(cells.cells[i].object_id, cells.cells[i].rule_mask);
    ui_cell_panel_masks_finish(no_legend ? 1 : 0);
    cp_resolve_alignment();
}

// Rebuilds the objects tab from nothing: the lists are cleared, objects and values are appended
// one at a time, and cp_objects_tab_finish ends the fill. Both paths reach that last call, even
// when nothing was appended.
static void ctxp__load_objects_tab(uint64_t row_hash, uint64_t col_hash)
{
    G3Context* g = g3_context();
    // 1.
    ui_cell_panel_values_clear();
    // Lowered because this call is itself a complete refill; context_panel_delete_file is what
    // raises it.
    g->cell_panel_refill_armed = 0;
    // 2. The mirrors of the host's objects and values.
    if (context_panel_is_participant()) {
        for (ptrdiff_t i = 0; i < arrlen(g->client_cell_objects); i++) {
            const CellObjectMirror* o = &g->client_cell_objects[i];
            if (o->row_hash != row_hash || o->col_hash != col_hash) continue;
            // The last two arguments are the template flags, which are filled on the database path
            // alone.
            ui_cell_panel_object_append(o->id, o->label, (int32_t)o->sort_order, 0, 0);
        }
        for (ptrdiff_t i = 0; i < arrlen(g->client_cell_values); i++) {
            const CellValueMirror* v = &g->client_cell_values[i];
            if (v->row_hash != row_hash || v->col_hash != col_hash) continue;
            // An attachment has a file and no text, any other kind the reverse. The fields that do
            // not apply go in as empty strings.
            bool file = v->kind == CELL_VALUE_KIND_ATTACHMENT;
            ui_cell_panel_value_append(v->kind, v->id, v->value_name ? v->value_name : "",
                                       file ? "" : v->value_text, file ? v->file_id : "", file ? v->file_name : "",
                                       v->object_id, "");
        }
        cp_objects_tab_finish();
        return;
    }
    // 3. A failed listing adds nothing of its kind.
    if (g->db) {
        // Reset once for both listings. A second reset before the values would cut the ground from
        // under the objects' strings.
        arena_reset(&s_ctxp.load_arena);
        DbCellKeyReq req{g3_local_user_id(), row_hash, col_hash};
        CellObjectList objects{};
        if (db_list_cell_objects(g->db, &s_ctxp.load_arena, &req, &objects) == 0) {
            for (uint64_t i = 0; i < objects.count; i++) {
                const CellObject* o = &objects.items[i];
                char* id = db_uuid_to_str(&s_ctxp.load_arena, o->id);
                ui_cell_panel_object_append(id, o->label, (int32_t)o->sort_order, o->from_template,
                                            o->is_template_owner);
            }
        }
        CellValueList values{};
        if (db_list_cell_values(g->db, &s_ctxp.load_arena, &req, &values) == 0) {
            for (uint64_t i = 0; i < values.count; i++) {
                const CellValue* v = &values.items[i];
                bool file = v->kind == CELL_VALUE_KIND_ATTACHMENT;
                char* id = db_uuid_to_str(&s_ctxp.load_arena, v->id);
                ui_cell_panel_value_append(v->kind, id, v->value_name ? v->value_name : "", file ? "" : v->value_text,
                                           file ? v->file_id : "", file ? v->file_name : "", v->object_id,
                                           v->scope_id);
            }
        }
    }
    // 4.
    cp_objects_tab_finish();
}

// Reloads the chosen tab if the panel shows a cell; a zero hash means there is none. The objects
// tab loads the hashes taken from the panel, while the data tab loads the cell of the selection.
void context_panel_open_tab(int tab)
{
    CHECK(tab == CP_TAB_DATA || tab == CP_TAB_OBJECTS, "context_panel_open_tab: invalid tab");
    uint64_t rh = 0, ch = 0;
    ui_cell_panel_shown_cell(&rh, &ch);
    if (rh == 0 || ch == 0) return;
    if (tab == CP_TAB_DATA)
        context_panel_load_cell_data();
    else
        ctxp__load_objects_tab(rh, ch);
}

// =============================================================================================
// [SECTION] The cell panel's edits
// =============================================================================================
bool context_panel_apply_values(uint64_t row_hash, uint64_t col_hash, const CellValueOp* ops, int32_t count)
{
    // An empty batch may come with NULL ops and counts as success; with a positive count NULL is
    // fatal.
    CHECK(ops || count <= 0, "context_panel_apply_values: NULL ops");
    if (count <= 0) return true;
    bool ok = true;
    // In both roles the batch is applied here first and sent only if that worked, so peers are not
    // told of an edit that failed locally. The role decides whether the mirrored copy or the
    // host's own data is changed.
    if (context_panel_is_participant()) {
        ok = net_client_apply_cell_value_ops(row_hash, col_hash, ops, count);
        if (ok) net_cell_value_send_ops(row_hash, col_hash, ops, count);
    } else {
        ok = net_host_apply_cell_value_ops(row_hash, col_hash, ops, count);
        if (ok) net_cell_value_send_ops(row_hash, col_hash, ops, count);
    }
    // Cancels a refill armed earlier, also when the batch failed.
    g3_context()->cell_panel_refill_armed = 0;
    return ok;
}

// Works in the same order as context_panel_apply_values: apply by role, send on success, lower the
// refill mark. The map id is checked before the count, so even an empty batch needs one.
bool context_panel_apply_object_presets(const char* map_id, const MapObjectPresetOp* ops, int32_t count)
{
    CHECK(ops || count <= 0, "context_panel_apply_object_presets: NULL ops");
    CHECK(map_id, "context_panel_apply_object_presets: NULL map_id");
    if (count <= 0) return true;
    bool ok = true;
    if (context_panel_is_participant()) {
        ok = net_client_apply_map_object_preset_ops(map_id, ops, count);
        if (ok) net_map_object_preset_send_ops(map_id, ops, count);
    } else {
        ok = net_host_apply_map_object_preset_ops(map_id, ops, count);
        if (ok) net_map_object_preset_send_ops(map_id, ops, count);
    }
    g3_context()->cell_panel_refill_armed = 0;
    return ok;
}

// =============================================================================================
// [SECTION] Attachments
// =============================================================================================
void context_panel_safe_file_name(const char* name, char* out, size_t cap)
{
    CHECK(out && cap > 0, "context_panel_safe_file_name: out NULL");
    const char* base = name ? name : "";
    // base moves behind each slash or backslash, so "a/b\c.txt" ends as "c.txt". For "dir/"
    // nothing is left, and the fallback at the end supplies a name. A NULL name takes the same way
    // as an empty one.
    for (const char* p = base; *p; p++) {
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    size_t n = 0;
    // n + 1 < cap keeps one byte for the terminator. Control characters are skipped and use up no
    // room.
    for (const char* p = base; *p && n + 1 < cap; p++) {
        unsigned char ch = (unsigned char)*p;
        if (ch < 0x20 || ch == 0x7F) continue;
        out[n++] = (char)ch;
    }
    // The cut at cap can fall inside a multi-byte character, so the length is taken back to the
    // last whole one before the terminator is written.
    n = utf8_whole_len(out, (uint32_t)n);
    out[n] = 0;
    // "." and ".." name directories and cannot serve as file names, so they are replaced just like
    // an empty result.
    if (n == 0 || strcmp(out, ".") == 0 || strcmp(out, "..") == 0) snprintf(out, cap, "attachment");
}

// The upsert that announces a stored attachment to the peers.
void context_panel_announce_attachment(const CellAttachment* a, uint64_t row_hash, uint64_t col_hash,
                                       const char* file_name, uint64_t size, Arena* arena)
{
    char* id = db_uuid_to_str(arena, a->id);
    CellValueOp op{};
    op.op = CELL_VALUE_OP_UPSERT;
    // One id text names both the value and its file, which is why ctxp__mirrored_attachment can
    // find a file by comparing value ids.
    op.id = id;
    op.file_id = id;
    // An attachment without a name of its own goes by its file name. The other texts missing from
    // the record are sent as empty strings, not as NULL.
    op.value_name = (a->value_name && a->value_name[0]) ? a->value_name : file_name;
    op.scope_id = a->scope_id ? a->scope_id : "";
    op.object_id = a->object_id ? a->object_id : "";
    op.mime_type = a->mime_type ? a->mime_type : "";
    op.kind = CELL_VALUE_KIND_ATTACHMENT;
    op.value_text = "";
    op.file_name = file_name;
    op.file_size_bytes = (int64_t)size;
    op.show_as_cell_text = 0;
    net_cell_value_send_ops(row_hash, col_hash, &op, 1);
}

// Finishes an upload after the file dialog has answered. The function takes over the arena: each
// way out frees it or has passed it to upload_attachment, so a new early return must free it as
// well. A participant sends the bytes to the host, otherwise they are stored in the database and
// then announced.
void context_panel_trigger_file_picker_done(const FdwCellAttach* req, const char* base_name, void* bytes,
                                            uint64_t size, Arena* arena)
{
    // 1.
    CHECK(req, "file_picker_done: req is NULL");
    CHECK(arena, "file_picker_done: arena is NULL");
    // 2. Cancelled, or an empty file.
    if (!bytes || size == 0) {
        arena_free(arena);
        return;
    }
    // 3.
    bool participant = context_panel_is_participant();
    // req->client records the role the upload was asked for under. If the role has changed since,
    // in either direction, the upload is dropped, because it would end up on the other side's
    // data.
    if (participant != (req->client != 0)) {
        arena_free(arena);
        net_status_set("attachment upload cancelled (connection changed)");
        return;
    }
    // 4.
    char file_name[CP_FILE_NAME_CAP];
    context_panel_safe_file_name(base_name, file_name, sizeof file_name);
    G3Context* g = g3_context();
    // 5.
    if (participant) {
        // This limit applies to the network path alone; a file of exactly the maximum size still
        // passes.
        if (size > NET_BLOB_ATTACHMENT_MAX) {
            arena_free(arena);
            net_status_set("attachment upload refused (over 256 MiB)");
            return;
        }
        NetAttachmentUpload up{};
        up.row_hash = req->row_hash;
        up.col_hash = req->col_hash;
        // The texts are copied into the struct's own buffers, cut to fit, so the upload does not
        // point into req or into file_name on this stack.
        snprintf(up.file_name, sizeof up.file_name, "%s", file_name);
        snprintf(up.value_name, sizeof up.value_name, "%s", req->value_name);
        snprintf(up.attachment_id, sizeof up.attachment_id, "%s", req->attachment_id);
        snprintf(up.object_id, sizeof up.object_id, "%s", req->object_id);
        snprintf(up.scope_id, sizeof up.scope_id, "%s", g->current_map_id);
        // The sender frees the arena on its own refusals; only an empty slot leaves it here.
        bool has_sender = g_context_panel_net_hooks.upload_attachment != nullptr;
        bool started = has_sender && g_context_panel_net_hooks.upload_attachment(&up, (const uint8_t*)bytes, size, arena);
        if (!has_sender) arena_free(arena);
        // With no sender started is false as well, so this one message covers both cases.
        if (!started) net_status_set("attachment upload dropped (not connected)");
        return;
    }
    // 6.
    if (g->db) {
        DbUploadAttachmentReq up{};
        up.user_id = g3_local_user_id();
        up.row_hash = req->row_hash;
        up.col_hash = req->col_hash;
        up.file_name = file_name;
        up.value_name = req->value_name;
        up.id = req->attachment_id;
        up.object_id = req->object_id;
        up.scope_id = g->current_map_id;
        up.mime_type = "";
        up.data = (const uint8_t*)bytes;
        up.size = size;
        CellAttachment stored{};
        if (db_upload_cell_attachment(g->db, arena, &up, &stored) == 0) {
            // The announcement allocates its id text from the arena, so it must come before the
            // free at the end.
            context_panel_announce_attachment(&stored, req->row_hash, req->col_hash, file_name, size, arena);
            uint64_t rh = 0, ch = 0;
            ui_cell_panel_shown_cell(&rh, &ch);
            // The user may have moved to another cell while the dialog was open; the tab is
            // reloaded only if it still shows the cell that got the file.
            if (rh == req->row_hash && ch == req->col_hash) cp_objects_tab_reload();
        }
    }
    // 7.
    arena_free(arena);
}

// Looks through the host's mirrored values for an attachment with this id. The result points into
// the mirror array, so it is good only until that array changes.
static const CellValueMirror* ctxp__mirrored_attachment(const char* file_id)
{
    G3Context* g = g3_context();
    for (ptrdiff_t i = 0; i < arrlen(g->client_cell_values); i++) {
        const CellValueMirror* v = &g->client_cell_values[i];
        if (v->kind == CELL_VALUE_KIND_ATTACHMENT && strcmp(v->id, file_id) == 0) return v;
    }
    return nullptr;
}

static bool ctxp__download_registered(const char* file_id)
{
    return g_context_panel_net_hooks.download_registered && g_context_panel_net_hooks.download_registered(file_id);
}

// Reads a whole regular file into the arena. The outputs are set at the very end, so on failure
// they stay NULL and 0, even when the file shrank during the read. An empty file succeeds with
// NULL bytes and size 0, so callers have to test the size too. The arena is left to the caller in
// either case.
bool context_panel_read_attachment_file(const char* path, Arena* arena, uint8_t** out_bytes, uint64_t* out_size)
{
    *out_bytes = nullptr;
    *out_size = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    // Asks the open descriptor, not the path, so type and size belong to the very file that is
    // read. Directories, pipes and devices are refused.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        close(fd);
        return false;
    }
    uint64_t size = (uint64_t)st.st_size;
    uint8_t* buf = size ? (uint8_t*)arena_alloc(arena, size) : nullptr;
    uint64_t got = 0;
    while (got < size) {
        // Each call asks for at most 1 GiB, so a file of 2.5 GiB takes at least three. A short
        // read is normal and the loop goes on from where it stopped.
        ssize_t n = read(fd, buf + got, (size - got) > (1u << 30) ? (1u << 30) : (size_t)(size - got));
        // An error and an early end of file both stop the loop; the size test below turns either
        // into a failure.
        if (n <= 0) break;
        got += (uint64_t)n;
    }
    close(fd);
    if (got < size) return false;
    *out_bytes = buf;
    *out_size = size;
    return true;
}

// Starts saving an attachment to a place the user picks. For a participant the dialog comes first
// and the bytes are fetched later, through context_panel_download_file_pick_done. On the database
// path the file is read first and handed to the dialog worker along with its name.
void context_panel_download_file(const char* file_id, const char* file_name)
{
    CHECK(file_id, "context_panel_download_file: file_id is NULL");
    CHECK(file_name, "context_panel_download_file: name is NULL");
    char safe[CP_FILE_NAME_CAP];
    // 1. Participant: the host serves it once a path is chosen.
    if (context_panel_is_participant()) {
        const CellValueMirror* v = ctxp__mirrored_attachment(file_id);
        // No dialog opens for a file that is gone from the mirrors or already registered as a
        // download.
        if (!v || ctxp__download_registered(file_id)) return;
        context_panel_safe_file_name(v->file_name, safe, sizeof safe);
        filedialog_worker_spawn_save_path(file_id, safe);
        return;
    }
    // 2.
    G3Context* g = g3_context();
    if (!g->db) return;
    arena_reset(&s_ctxp.load_arena);
    DbIdReq req{};
    req.user_id = g3_local_user_id();
    if (db_uuid_from_str(file_id, req.id) != 0) return;
    AttachmentInfo info{};
    if (db_get_attachment_info(g->db, &s_ctxp.load_arena, &req, &info) != 0 || !info.path) return;
    context_panel_safe_file_name(info.file_name, safe, sizeof safe);
    // Kept apart from the load arena, which the next load would reset while the save still needs
    // the bytes. On success it is passed on together with them and not freed here.
    Arena bytes_arena{};
    uint8_t* bytes = nullptr;
    uint64_t size = 0;
    // An empty file reads successfully, so it needs a test of its own; either way the arena is
    // still owned here and is freed.
    if (!context_panel_read_attachment_file(info.path, &bytes_arena, &bytes, &size) || size == 0) {
        arena_free(&bytes_arena);
        return;
    }
    filedialog_worker_spawn_save_bytes(safe, bytes, size, &bytes_arena);
}

// Second half of a participant's download. The dialog may have been open for a long time, so role,
// registration and the mirrored value are all tested again before anything is requested.
void context_panel_download_file_pick_done(const char* file_id, const char* path, bool chosen)
{
    CHECK(file_id, "download_file_pick_done: file_id is NULL");
    CHECK(path, "download_file_pick_done: path is NULL");
    if (!chosen) return;
    if (!context_panel_is_participant()) {
        net_status_set("download cancelled (connection changed)");
        return;
    }
    if (ctxp__download_registered(file_id)) return;
    if (!ctxp__mirrored_attachment(file_id)) {
        net_status_set("download cancelled (file no longer available)");
        return;
    }
    static const uint8_t no_digest[32] = {};
    // The path is registered before the request goes out, so it is already known when data
    // arrives. If registering fails, nothing is requested.
    if (!g_context_panel_net_hooks.register_download ||
        !g_context_panel_net_hooks.register_download(file_id, path, no_digest))
        return;
    // The registration goes by the id's text, the request by its 16 bytes.
    uint8_t id[16];
    if (db_uuid_from_str(file_id, id) == 0 && g_context_panel_net_hooks.request_attachment)
        g_context_panel_net_hooks.request_attachment(id);
}

// Deletes an attachment by id alone and asks for a refill of the cell panel. A participant removes
// it from the mirrors and sends the delete to the host; otherwise the database is changed and
// peers are told if something really went.
void context_panel_delete_file(const char* file_id)
{
    CHECK(file_id, "context_panel_delete_file: file_id is NULL");
    // The copy keeps op.id valid even if file_id points into a list that applying the delete
    // changes.
    char id[CP_ID_CAP];
    snprintf(id, sizeof id, "%s", file_id);
    CellValueOp op{};
    op.op = CELL_VALUE_OP_DELETE;
    op.id = id;
    G3Context* g = g3_context();
    if (context_panel_is_participant()) {
        // 1.
        (void)net_client_apply_cell_value_ops(0, 0, &op, 1);
        // Sent whatever the local apply answered, since the mirror is a copy and not the place
        // where the value is stored.
        net_cell_value_send_ops(0, 0, &op, 1);
    } else if (g->db) {
        // 2. Only an attachment the database still has is deleted and sent: a delete by id
        //    succeeds without a row, and peers need not hear of one that changed nothing.
        arena_reset(&s_ctxp.load_arena);
        DbIdReq probe{};
        probe.user_id = g3_local_user_id();
        AttachmentInfo info{};
        bool present = db_uuid_from_str(id, probe.id) == 0 &&
                       db_get_attachment_info(g->db, &s_ctxp.load_arena, &probe, &info) == 0;
        // The two zeros stand where a cell's hashes would go; the delete is found by the id in op.
        DbCellValueOpsReq req{g3_local_user_id(), 0, 0, &op, 1};
        uint8_t changed = 0;
        // changed is tested as well as the return code, because the call can succeed without
        // having altered anything.
        if (present && db_apply_cell_value_ops(g->db, &s_ctxp.load_arena, &req, &changed) == 0 && changed) {
            // Data derived from the values is marked out of date before the peers are told.
            g->value_names_stale = 1;
            kv_filter_set_invalidate();
            net_cell_value_send_ops(0, 0, &op, 1);
        }
    }
    // 3.
    g->cell_panel_refill_armed = 1;
}

// =============================================================================================
// [SECTION] The cell-state target
// =============================================================================================
void context_panel_multi_cell_drop(void) { s_ctxp.multi = 0; }

// Describes the multi-cell target, or zeroes out and answers false when there is none. For an
// explicit set the ranges stay 0 and say nothing; membership then has to be asked of
// multi_cell_set_contains.
bool context_panel_multi_cell_selection(MultiCellSelection* out)
{
    CHECK(out, "context_panel_multi_cell_selection: out NULL");
    memset(out, 0, sizeof *out);
    if (!s_ctxp.multi) return false;
    out->active = 1;
    out->is_cell_set = s_ctxp.row_hashes != nullptr;
    if (!out->is_cell_set) {
        out->row_from = s_ctxp.row_first, out->row_to = s_ctxp.row_last;
        out->col_from = s_ctxp.col_first, out->col_to = s_ctxp.col_last;
    }
    return true;
}

// Writes the hashes in either case, and each pointer may be NULL. When the answer is true they are
// just the representative cell, not the whole target.
bool context_panel_cell_state_target(uint64_t* out_row_hash, uint64_t* out_col_hash)
{
    if (out_row_hash) *out_row_hash = s_ctxp.cell_row_hash;
    if (out_col_hash) *out_col_hash = s_ctxp.cell_col_hash;
    return s_ctxp.multi != 0;
}

static void ctxp__show_state_panel(const char* title)
{
    if (g_cell_state_panel_hooks.show) g_cell_state_panel_hooks.show(title);
}

// Aims the state panel at one cell and ends any multi-cell target. Hash 0 is refused because
// toggle_manual_state_for_cell takes it to mean that no cell is set.
void open_custom_state_panel(uint64_t row_hash, uint64_t col_hash)
{
    const Label* r = get_label_with_hash(1, row_hash);
    const Label* c = get_label_with_hash(2, col_hash);
    CHECK(r, "open_custom_state_panel: row_label is NULL");
    CHECK(c, "open_custom_state_panel: col_label is NULL");
    CHECK(r->hash, "open_custom_state_panel: row_label hash is 0");
    CHECK(c->hash, "open_custom_state_panel: col_label hash is 0");
    s_ctxp.multi = 0;
    s_ctxp.cell_row_hash = r->hash;
    s_ctxp.cell_col_hash = c->hash;
    char title[CTXP_TITLE_CAP];
    snprintf(title, sizeof title, "%s  |  %s", r->text.buffer, c->text.buffer);
    ctxp__show_state_panel(title);
}

static void ctxp__explicit_free(void)
{
    arrfree(s_ctxp.row_hashes);
    arrfree(s_ctxp.col_hashes);
}

// The first slot of [first, last] that holds a resident label (heading slots hold none).
static const Label* ctxp__first_resident(int axis, int32_t first, int32_t last)
{
    for (int32_t slot = first; slot <= last; slot++) {
        // Negative slots are passed over, so a range of -2 to 3 looks at slots 0 to 3.
        if (slot < 0 || get_type(axis, slot)) continue;
        const Label* l = get_label_with_index(axis, slot);
        if (l) return l;
    }
    return nullptr;
}

// Makes a rectangle of slots the target, both ends included, so a single cell would be 4, 4, 7, 7.
// The state panel is shown if the rectangle has a resident row and a resident column.
void open_multi_cell_custom_state_panel(int32_t row_first, int32_t row_last, int32_t col_first, int32_t col_last)
{
    CHECK(row_first <= row_last, "open_multi_cell_custom_state_panel: row range inverted");
    CHECK(col_first <= col_last, "open_multi_cell_custom_state_panel: col range inverted");
    // Needed although only slots are stored: a set left over from before would win over the
    // rectangle in ctxp__for_each_multi_cell.
    ctxp__explicit_free();
    s_ctxp.multi = 1;
    s_ctxp.row_first = row_first;
    s_ctxp.row_last = row_last;
    s_ctxp.col_first = col_first;
    s_ctxp.col_last = col_last;
    const Label* r = ctxp__first_resident(1, row_first, row_last);
    const Label* c = ctxp__first_resident(2, col_first, col_last);
    if (!r || !c) return;
    s_ctxp.cell_row_hash = r->hash;
    s_ctxp.cell_col_hash = c->hash;
    ctxp__show_state_panel("Multiple Cells");
}

// The arrays are read as pairs, not as rows times columns: rows 5, 5 with columns 8, 9 are the
// cells 5/8 and 5/9. The pairs are copied, so the caller keeps its own arrays.
void open_multi_cell_custom_state_panel_set(const uint64_t* row_hashes, const uint64_t* col_hashes, int32_t count)
{
    CHECK(row_hashes, "open_multi_cell_custom_state_panel_set: row_hashes NULL");
    CHECK(col_hashes, "open_multi_cell_custom_state_panel_set: col_hashes NULL");
    CHECK(count > 0, "open_multi_cell_custom_state_panel_set: count not positive");
    for (int32_t i = 0; i < count; i++) {
        CHECK(row_hashes[i], "open_multi_cell_custom_state_panel_set: row_hash 0");
        CHECK(col_hashes[i], "open_multi_cell_custom_state_panel_set: col_hash 0");
    }
    ctxp__explicit_free();
    for (int32_t i = 0; i < count; i++) {
        arrput(s_ctxp.row_hashes, row_hashes[i]);
        arrput(s_ctxp.col_hashes, col_hashes[i]);
    }
    // The ranges are not read while a set exists; zeroing them keeps nothing of an earlier
    // rectangle.
    s_ctxp.row_first = s_ctxp.row_last = s_ctxp.col_first = s_ctxp.col_last = 0;
    s_ctxp.multi = 1;
    s_ctxp.cell_row_hash = row_hashes[0];
    s_ctxp.cell_col_hash = col_hashes[0];
    ctxp__show_state_panel("Multiple Cells");
}

// Searches the explicit set and answers false for a rectangle, whose ranges come from
// context_panel_multi_cell_selection instead. The scan is linear, so a query for each cell of a
// large view costs view size times set size.
bool multi_cell_set_contains(uint64_t row_hash, uint64_t col_hash)
{
    // A dropped target keeps its arrays until the next set replaces them: they no longer count.
    if (!s_ctxp.multi || !s_ctxp.row_hashes) return false;
    CHECK(arrlen(s_ctxp.row_hashes) == arrlen(s_ctxp.col_hashes),
          "multi_cell_set_contains: row/col arrays length mismatch");
    for (ptrdiff_t i = 0; i < arrlen(s_ctxp.row_hashes); i++) {
        if (s_ctxp.row_hashes[i] == row_hash && s_ctxp.col_hashes[i] == col_hash) return true;
    }
    return false;
}

// Called while the target's arrays are being walked, so it must not open, replace or free the
// target.
typedef bool (*CtxpCellFn)(uint64_t row_hash, uint64_t col_hash, void* user);

// Visits every cell of the target: the explicit set, or the rectangle's cells whose two labels
// are resident. Stops when fn returns false.
static void ctxp__for_each_multi_cell(CtxpCellFn fn, void* user)
{
    if (s_ctxp.row_hashes) {
        CHECK(arrlen(s_ctxp.row_hashes) == arrlen(s_ctxp.col_hashes),
              "for_each_multi_cell: row/col arrays length mismatch");
        for (ptrdiff_t i = 0; i < arrlen(s_ctxp.row_hashes); i++) {
            CHECK(s_ctxp.row_hashes[i], "for_each_multi_cell: row_hash 0");
            CHECK(s_ctxp.col_hashes[i], "for_each_multi_cell: col_hash 0");
            if (!fn(s_ctxp.row_hashes[i], s_ctxp.col_hashes[i], user)) return;
        }
        return;
    }
    // Goes row by row with both ends included: rows 2 to 3 by columns 5 to 6 give at most four
    // cells. Slots that are negative, hold a heading or have no resident label are skipped.
    for (int32_t r = s_ctxp.row_first; r <= s_ctxp.row_last; r++) {
        if (r < 0 || get_type(1, r)) continue;
        const Label* rl = get_label_with_index(1, r);
        if (!rl) continue;
        for (int32_t c = s_ctxp.col_first; c <= s_ctxp.col_last; c++) {
            if (c < 0 || get_type(2, c)) continue;
            const Label* cl = get_label_with_index(2, c);
            if (!cl) continue;
            if (!fn(rl->hash, cl->hash, user)) return;
        }
    }
}

// Result of one walk over the target. any starts false and is ORed, all starts true and is ANDed;
// visited tells a real "all" from a walk that met no cell.
struct CtxpHaveState {
    const char* state_id;
    bool any, all;
    int64_t visited;
};

static bool ctxp__have_state_fn(uint64_t row_hash, uint64_t col_hash, void* user)
{
    CtxpHaveState* h = (CtxpHaveState*)user;
    bool has = has_manual_state(row_hash, col_hash, h->state_id);
    h->visited++;
    h->any |= has;
    h->all &= has;
    return true;
}

static CtxpHaveState ctxp__have_state(const char* state_id)
{
    CtxpHaveState h{state_id, false, true, 0};
    if (s_ctxp.multi) ctxp__for_each_multi_cell(ctxp__have_state_fn, &h);
    return h;
}

bool multi_cell_any_have_state(const char* state_id) { return s_ctxp.multi && ctxp__have_state(state_id).any; }

bool multi_cell_all_have_state(const char* state_id)
{
    if (!s_ctxp.multi) return false;
    CtxpHaveState h = ctxp__have_state(state_id);
    // Without the count, a rectangle with no resident labels would answer true, since all is never
    // cleared when no cell is visited.
    return h.visited > 0 && h.all;
}

static bool ctxp__collect_manual_state_fn(uint64_t row_hash, uint64_t col_hash, void*)
{
    CHECK(row_hash, "collect_manual_state_fn: row_hash is 0");
    CHECK(col_hash, "collect_manual_state_fn: col_hash is 0");
    // Collects the cells that the toggle has to change. With toggle_assign 1 a cell lacking the
    // state is taken and one that has it is skipped; with 0 it is the other way round.
    if (has_manual_state(row_hash, col_hash, s_ctxp.toggle_state_id) != (s_ctxp.toggle_assign != 0)) {
        arrput(s_ctxp.bulk_rows, row_hash);
        arrput(s_ctxp.bulk_cols, col_hash);
    }
    return true;
}

// A single cell just flips. Several cells end up alike: if all have the state it is removed from
// all, otherwise it is added where it is lacking. With three cells of which two have it,
// toggle_assign becomes 1 and one cell goes into the bulk call.
void toggle_manual_state_for_cell(const char* state_id)
{
    // 1.
    CHECK(state_id, "create_uuid_from_char_string: string is NULL");
    Uuid id = {};
    if (uuid_is_valid(state_id)) uuid_set(id, state_id);
    // 2.
    if (!s_ctxp.multi) {
        // Hash 0 means no cell has been aimed at yet.
        if (s_ctxp.cell_row_hash == 0 || s_ctxp.cell_col_hash == 0) return;
        if (has_manual_state(s_ctxp.cell_row_hash, s_ctxp.cell_col_hash, id))
            remove_manual_state(s_ctxp.cell_row_hash, s_ctxp.cell_col_hash, id);
        else
            add_manual_state(s_ctxp.cell_row_hash, s_ctxp.cell_col_hash, id);
        return;
    }
    // 3. One bulk call for every cell whose state differs from the toggle's target.
    uuid_set(s_ctxp.toggle_state_id, id);
    // Settled before the cells are collected, since the collector compares each of them with it.
    s_ctxp.toggle_assign = multi_cell_all_have_state(id) ? 0 : 1;
    arrsetlen(s_ctxp.bulk_rows, 0);
    arrsetlen(s_ctxp.bulk_cols, 0);
    // This walk only gathers; the states change in one call afterwards, so no cell is judged by a
    // half-finished toggle.
    ctxp__for_each_multi_cell(ctxp__collect_manual_state_fn, nullptr);
    CHECK(arrlen(s_ctxp.bulk_rows) == arrlen(s_ctxp.bulk_cols),
          "toggle_manual_state_for_cell: bulk arrays length mismatch");
    // An empty list means there is nothing to change, and the bulk call is skipped.
    if (arrlen(s_ctxp.bulk_rows) > 0)
        manual_state_bulk(s_ctxp.toggle_assign, s_ctxp.bulk_rows, s_ctxp.bulk_cols, (uint32_t)arrlen(s_ctxp.bulk_rows),
                          id);
}

// Shows the selected labels in the cell-state panel again. Rows are the default axis, used
// whenever the selection is not a column label or heading. A single label is enough by itself,
// while a heading or an empty selection needs selected labels on that axis.
void context_panel_refresh_cell_state_labels(void)
{
    const ContextSelection* s = &s_ctxp.sel;
    // 1.
    int axis = (s->kind == CONTEXT_SEL_COL_LABEL || s->kind == CONTEXT_SEL_COL_HEADING) ? 2 : 1;
    // 2.-3.
    if (!ctxp__axis_has_selection(axis) && s->kind != CONTEXT_SEL_ROW_LABEL && s->kind != CONTEXT_SEL_COL_LABEL)
        return;
    // Passing false makes even a single selected label count as the set, so it is titled "1
    // labels".
    ctxp__show_cell_state_for_labels(axis, s, false);
}

// =============================================================================================
// [SECTION] Start-up
// =============================================================================================
static void ctxp__hook_open_custom_state_panel(uint64_t row_hash, uint64_t col_hash)
{
    open_custom_state_panel(row_hash, col_hash);
}

// Makes the same test as the clear: while a label click is retargeting, the panel stays open for
// its new content.
static void ctxp__hide_cell_state_panel_if_labels(void)
{
    if (ctxp__cell_state_labels_mode() && !s_ctxp.sel.retargeting && g_cell_state_panel_hooks.hide)
        g_cell_state_panel_hooks.hide();
}

// Sets the empty selection and fills the hook tables through which other modules reach these
// functions. Before it runs the indexes are 0, which would read as the first slot.
void context_panel_init(void)
{
    ctxp__selection_reset();
    g_context_panel_hooks.clear_selection = context_panel_clear_selection;
    // Drops the slot numbers alone; the hashes and heading ids still name what is selected.
    g_context_panel_hooks.forget_indexes = [] { s_ctxp.sel.row_index = s_ctxp.sel.col_index = -1; };
    g_context_panel_hooks.store_waiting_cell_edit = cp_flush_waiting_edit;
    g_context_panel_hooks.hide_cell_state_panel_if_labels = ctxp__hide_cell_state_panel_if_labels;
    g_context_panel_hooks.reset_selection_mode = [] { ctxp__set_phase(CONTEXT_PHASE_NONE); };
    g_context_panel_hooks.selection = context_selection;
    g_context_panel_hooks.open_for_axis_item = context_panel_open_for_axis_item;
    g_context_panel_hooks.open_hovered_cell = context_panel_open_hovered_cell;
    g_context_panel_hooks.open_custom_state_panel = ctxp__hook_open_custom_state_panel;
    g_context_panel_hooks.open_multi_cell_custom_state_panel = open_multi_cell_custom_state_panel;
    g_context_panel_hooks.open_multi_cell_custom_state_panel_set = open_multi_cell_custom_state_panel_set;
    g_context_panel_hooks.multi_cell_set_contains = multi_cell_set_contains;
    g_context_panel_hooks.multi_cell_selection = context_panel_multi_cell_selection;
    g_context_panel_hooks.drop_multi_cell = context_panel_multi_cell_drop;
    g_context_panel_hooks.sort_draft = sort_edit_get;
    g_cell_panel_hooks.open_cell_data_panel = open_cell_data_panel;
}

// Frees what s_ctxp owns. The freed arrays are NULL again afterwards, and the hooks stay filled.
void context_panel_shutdown(void)
{
    ctxp__explicit_free();
    arrfree(s_ctxp.bulk_rows);
    arrfree(s_ctxp.bulk_cols);
    arena_free(&s_ctxp.load_arena);
    ctxp__selection_reset();
    // With the arrays gone, a target still marked active would read as a rectangle, so the mark is
    // cleared too.
    s_ctxp.multi = 0;
}
