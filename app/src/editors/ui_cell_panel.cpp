// [SECTION] State and text helpers
// [SECTION] Showing
// [SECTION] Data tab
// [SECTION] State masks and alignment
// [SECTION] Objects tab
// [SECTION] Word wrap
// [SECTION] Frame (ui_cell_panel_frame.cpp)
#include "editors/ui_cell_panel.h"

#include "core/qel_crypto.h"
#include "editors/ui_cell_panel_internal.h"
#include "editors/ui_cell_panel_objects.h"
#include "editors/ui_cell_panel_testing.h"
#include "editors/ui_context_panel.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "platform/os/os_crash.h"
#include "queries/db_query_map_value_prefs.h"
#include "shell/g3.h"
#include "toolkit/ui_kit.h"
#include "toolkit/utf8_decode.h"

#include <stb/stb_ds.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

OS_FATAL_MODULE(cp, "app/src/editors/ui_cell_panel.cpp")

#define CHECK(cond, msg) OS_CHECK(cp_fatal, cond, msg)

static const uint64_t CP_FNV_PRIME = 1099511628211ull;
// Two starting values run over the same input give the two 64-bit halves of the id in
// cp_preset_object_id. Changing either of them, or the prime, would derive different ids for the
// same cell and label.
static const uint64_t CP_FNV_BASIS_A = 14695981039346656037ull;
static const uint64_t CP_FNV_BASIS_B = 11400714819323198485ull;

// The fields set to -1 mean "none". Zero is a usable index or bit, so plain zero initialisation
// would arm the first row and align to state 0.
CellPanelState g_cp = [] {
    CellPanelState s{};
    s.armed_value_delete = -1;
    s.armed_object_delete = -1;
    s.pending_template_object = -1;
    s.alignment_bit = -1;
    s.lit_only = 1;
    return s;
}();
// The template listing reads into this; emptied per load.
static Arena s_cp_arena;

// =============================================================================================
// [SECTION] State and text helpers
// =============================================================================================
const CellPanelState* ui_cell_panel_state(void) { return &g_cp; }

// Copies src (NULL: empty) into dst[cap], cut to whole characters.
void cp_copy(char* dst, size_t cap, const char* src)
{
    if (!src) src = "";
    // cap must be at least 1, since cap - 1 is unsigned. With cap 4 and the 4-byte text "abé", 3
    // bytes are taken, the half "é" is then dropped and "ab" remains.
    uint32_t n = (uint32_t)strnlen(src, cap - 1);
    n = utf8_whole_len(src, n);
    memcpy(dst, src, n);
    dst[n] = 0;
}

static uint64_t cp__parse_hash(const char* text)
{
    // Text that is not a whole decimal number reads as 0, the same as no text: "12x" gives 0 and
    // not 12. A number too large for 64 bits comes back from strtoull as the largest value.
    if (!text[0]) return 0;
    char* end = nullptr;
    unsigned long long v = strtoull(text, &end, 10);
    return (end && *end == 0) ? (uint64_t)v : 0;
}

void ui_cell_panel_shown_cell(uint64_t* out_row_hash, uint64_t* out_col_hash)
{
    // The shown cell is held as text and parsed on each call, so replacing the two texts is enough
    // to switch cells. Either output may be NULL.
    if (out_row_hash) *out_row_hash = cp__parse_hash(g_cp.row_hash_text);
    if (out_col_hash) *out_col_hash = cp__parse_hash(g_cp.col_hash_text);
}

// NULL clears the focus, because cp_copy reads it as an empty text.
void ui_cell_panel_set_focus_object(const char* object_id) { cp_copy(g_cp.focus_object_id, CP_ID_CAP, object_id); }

// Ids are compared as exact text: upper-case hex digits would not match the lower-case ones
// cp_preset_object_id writes.
static bool cp__ids_equal(const char* a, const char* b) { return strcmp(a, b) == 0; }

// The current map shown in free layout holds a free position for this object of the cell: the
// map shows it on its own, outside the cell.
bool cp_object_pulled_out(const char* object_id)
{
    if (!object_id[0] || !g3_current_map_is_decoupled()) return false;
    Map* m = get_current_map();
    if (!m) return false;
    uint64_t rh = 0, ch = 0;
    ui_cell_panel_shown_cell(&rh, &ch);
    return g3_map_free_pos_lookup_obj(m, rh, ch, object_id) != nullptr;
}

// =============================================================================================
// [SECTION] Showing
// =============================================================================================
void ui_cell_panel_show(const char* title, const char* row_hash_text, const char* col_hash_text)
{
    CHECK(title && row_hash_text && col_hash_text, "cp_show: NULL arg");
    // Before the panel exists the call changes nothing, and the waiting edit stays where it is.
    if (!g_cp.panel) return;
    // The lists are about to be emptied: a waiting edit is stored first.
    cp_flush_waiting_edit();
    // From here on ui_cell_panel_shown_cell reports the new cell, so the previous cell's edit has
    // to be stored before these texts change.
    cp_copy(g_cp.title, CP_TITLE_CAP, title);
    cp_copy(g_cp.row_hash_text, CP_HASH_TEXT_CAP, row_hash_text);
    cp_copy(g_cp.col_hash_text, CP_HASH_TEXT_CAP, col_hash_text);
    g_cp.tab = CP_TAB_OBJECTS;
    g_cp.data_state = CP_LOADING;
    g_cp.focus_object_id[0] = 0;
    g_cp.lit_only = 1;
    cp_lists_free();
    g_cp.objects_state = CP_LOADING;
    g_cp.last_edit_ns = 0;
    g_cp.store_refused = 0;
    g_cp.armed_value_delete = -1;
    g_cp.armed_value_delete_s = 0;
    g_cp.tab_loaded[CP_TAB_DATA] = g_cp.tab_loaded[CP_TAB_OBJECTS] = 0;
    g_cp.scroll[0] = g_cp.scroll[1] = 0;
    // The objects tab is marked just before it is opened below, while the data tab keeps 0. This
    // mark is separate from objects_state, which becomes CP_LOADED in cp_objects_tab_finish.
    g_cp.tab_loaded[CP_TAB_OBJECTS] = 1;
    context_panel_open_tab(CP_TAB_OBJECTS);
    if (!ui_kit_panel_is_visible(g_cp.panel))
        ui_kit_panel_show_centred(g_cp.panel);
    else
        ui_panel_raise(g_cp.panel);
}

// =============================================================================================
// [SECTION] Data tab
// =============================================================================================
static void cp__items_free(void)
{
    // The items own their two pair arrays, and shortening the outer array would not release them.
    // The outer buffer itself is kept for the next fill; cp_lists_free gives it back.
    for (ptrdiff_t i = 0; i < arrlen(g_cp.items); i++) {
        arrfree(g_cp.items[i].sides[0]);
        arrfree(g_cp.items[i].sides[1]);
    }
    arrsetlen(g_cp.items, 0);
}

void ui_cell_panel_data_clear(uint8_t single_side)
{
    // A fill starts here, goes on with one begin per item followed by that item's pairs, and ends
    // with ui_cell_panel_data_loaded. ui_cell_panel_data_set covers the first two steps but leaves
    // data_state alone.
    cp__items_free();
    g_cp.single_side = single_side ? 1 : 0;
}

void ui_cell_panel_data_item_begin(const char* object_id)
{
    // Zeroed side arrays are NULL, which stb_ds treats as empty. The list takes a plain copy of
    // the item, so the pair arrays later grown belong to the listed one.
    CellPanelDataItem item{};
    cp_copy(item.object_id, CP_ID_CAP, object_id);
    arrput(g_cp.items, item);
}

void ui_cell_panel_data_item_kv(int side, const char* key, const char* value)
{
    CHECK(side == 0 || side == 1, "cp_data_item_kv: axis out of range");
    CHECK(key, "cp_data_item_kv: NULL key");
    CHECK(value, "cp_data_item_kv: NULL val");
    CHECK(arrlen(g_cp.items) > 0, "cp_data_item_kv: no open item");
    CellPanelKv kv;
    cp_copy(kv.key, CP_KEY_CAP, key);
    cp_copy(kv.value, CP_VAL_CAP, value);
    // Pairs go to the newest item, so an item can no longer be extended once the next one has
    // begun.
    arrput(arrlast(g_cp.items).sides[side], kv);
}

void ui_cell_panel_data_loaded(void) { g_cp.data_state = CP_LOADED; }

// The pairs of one group; a missing key or value reads as empty. DuckDB's texts come with their
// lengths and need not end in a NUL: each is copied out, then cut at the pair's buffer.
static void cp__add_group(int side, const CellColumnList* g)
{
    // One byte more than the pair's buffer lets CP_KEY_CAP bytes through, and the final cut to
    // whole characters is then made by cp_copy.
    char key[CP_KEY_CAP + 1], val[CP_VAL_CAP + 1];
    for (uint32_t i = 0; i < g->count; i++) {
        const char* k = g->names && g->names[i] ? g->names[i] : "";
        const char* v = g->values && g->values[i] ? g->values[i] : "";
        // The given length counts only for a non-empty text. A missing text was replaced by "",
        // and copying a stale length from it would read past its end.
        uint32_t kn = g->name_lens && k[0] ? g->name_lens[i] : (uint32_t)strlen(k);
        uint32_t vn = g->value_lens && v[0] ? g->value_lens[i] : (uint32_t)strlen(v);
        kn = kn < CP_KEY_CAP ? kn : CP_KEY_CAP;
        vn = vn < CP_VAL_CAP ? vn : CP_VAL_CAP;
        memcpy(key, k, kn);
        key[kn] = 0;
        memcpy(val, v, vn);
        val[vn] = 0;
        ui_cell_panel_data_item_kv(side, key, val);
    }
}

void ui_cell_panel_data_set(const DbCellDataOut* result)
{
    CHECK(result, "cp_data_set: NULL resp");
    ui_cell_panel_data_clear(result->one_sided);
    // A one-sided result carries its rows in side_rows, with the column groups left out, so the
    // three groups of a row go to side 0 and side 1 stays empty.
    if (result->one_sided) {
        for (int32_t i = 0; i < result->side_row_count; i++) {
            const DbCellDataRow* r = &result->side_rows[i];
            ui_cell_panel_data_item_begin(r->object_id);
            cp__add_group(0, &r->row_text);
            cp__add_group(0, &r->row_number);
            cp__add_group(0, &r->row_date);
        }
        return;
    }
    for (int32_t i = 0; i < result->row_count; i++) {
        const DbCellDataRow* r = &result->rows[i];
        ui_cell_panel_data_item_begin(r->object_id);
        cp__add_group(0, &r->row_text);
        cp__add_group(0, &r->row_number);
        cp__add_group(0, &r->row_date);
        cp__add_group(1, &r->col_text);
        cp__add_group(1, &r->col_number);
        cp__add_group(1, &r->col_date);
    }
}

// =============================================================================================
// [SECTION] State masks and alignment
// =============================================================================================
void ui_cell_panel_masks_reset(void)
{
    // A mask load runs from this reset through the appends to ui_cell_panel_masks_finish. Until
    // the finish, masks_loaded is 0 and cp_object_passes_filters does not hide objects by state.
    arrsetlen(g_cp.masks, 0);
    g_cp.default_mask = 0;
    g_cp.masks_loaded = 0;
    g_cp.masks_all_pass = 0;
    g_cp.alignment_bit = -1;
}

void ui_cell_panel_object_mask_append(const char* object_id, uint64_t mask)
{
    CHECK(object_id, "cp_object_mask_append: NULL object_id");
    // Entries past the cap are dropped, and an object whose entry is lost this way falls back to
    // default_mask.
    if (arrlen(g_cp.masks) >= CP_MASKS_MAX) return;
    CellPanelObjectMask m;
    cp_copy(m.object_id, CP_ID_CAP, object_id);
    m.mask = mask;
    arrput(g_cp.masks, m);
    // An entry with an empty id is the default for objects that have no entry of their own.
    if (!object_id[0]) g_cp.default_mask = mask;
}

void ui_cell_panel_masks_finish(uint8_t all_pass)
{
    g_cp.masks_all_pass = all_pass ? 1 : 0;
    g_cp.masks_loaded = 1;
}

static uint64_t cp__mask_of(const char* object_id)
{
    // The first entry for an id wins when there are duplicates. Without an entry the result is
    // default_mask, which a reset sets to 0.
    for (ptrdiff_t i = 0; i < arrlen(g_cp.masks); i++) {
        if (cp__ids_equal(g_cp.masks[i].object_id, object_id)) return g_cp.masks[i].mask;
    }
    return g_cp.default_mask;
}

void cp_resolve_alignment(void)
{
    // The result is a snapshot, to be computed again after the masks, objects or items change.
    // Masks 1100 and 0110 (binary) combine to 1110, whose lowest set bit is 1, so alignment_bit
    // becomes 1. An empty combination gives -1 without calling __builtin_ctzll, which is undefined
    // for 0.
    uint64_t all = 0;
    for (ptrdiff_t i = 0; i < arrlen(g_cp.objects); i++) {
        g_cp.objects[i].state_mask = cp__mask_of(g_cp.objects[i].id);
        all |= g_cp.objects[i].state_mask;
    }
    for (ptrdiff_t i = 0; i < arrlen(g_cp.items); i++) {
        g_cp.items[i].state_mask = cp__mask_of(g_cp.items[i].object_id);
        all |= g_cp.items[i].state_mask;
    }
    // Bit i is legend entry i in paint order: the lowest set bit is the front-most state of the
    // cell, the one whose colour the cell shows.
    g_cp.alignment_bit = all ? __builtin_ctzll(all) : -1;
}

// =============================================================================================
// [SECTION] Objects tab
// =============================================================================================
void ui_cell_panel_values_clear(void)
{
    arrsetlen(g_cp.values, 0);
    arrsetlen(g_cp.objects, 0);
    // The armed and pending fields refer to rows of the lists just emptied; left alone, they would
    // point at unrelated rows after the refill. The data items and masks are not touched here.
    g_cp.armed_value_delete = -1;
    g_cp.armed_value_delete_s = 0;
    g_cp.armed_object_delete = -1;
    g_cp.armed_object_delete_s = 0;
    g_cp.last_edit_ns = 0;
    g_cp.pending_template_object = -1;
    g_cp.template_count = 0;
    g_cp.objects_state = CP_LOADING;
}

void cp_split_date(const char* text, CellPanelDatePart* year, CellPanelDatePart* month, CellPanelDatePart* day)
{
    // The parts are cleared first, so those the text does not reach stay empty: "2024-03-15" gives
    // 2024, 03 and 15, while "2024-03" leaves the day empty. NULL leaves the three of them empty.
    CellPanelDatePart* parts[3] = {year, month, day};
    for (CellPanelDatePart* p : parts) *p = CellPanelDatePart{};
    if (!text) return;
    int part = 0;
    const char* s = text;
    while (part < 3) {
        CellPanelDatePart* p = parts[part];
        // The day takes the rest of the text; the year and the month end at a '-'.
        while (*s && (part == 2 || *s != '-')) {
            // Characters that do not fit are skipped but still consumed, so an overlong year does
            // not spill into the month.
            if (p->len < CP_DATE_PART_CAP - 1) p->text[p->len++] = *s;
            s++;
        }
        p->text[p->len] = 0;
        if (!*s) break;
        s++;
        part++;
    }
}

void ui_cell_panel_value_append(uint8_t kind, const char* id, const char* name, const char* text,
                                const char* file_id, const char* file_name, const char* object_id,
                                const char* scope_id)
{
    CHECK(name, "cp_value_append: NULL key");
    if (arrlen(g_cp.values) >= CP_VALUES_MAX) return;
    CellPanelValue v{};
    // The stored_ copies start equal to the editable fields, so a freshly loaded value shows no
    // difference between the two sets.
    v.kind = v.stored_kind = kind;
    cp_copy(v.id, CP_ID_CAP, id);
    cp_copy(v.name, CP_ID_CAP, name);
    cp_copy(v.stored_name, CP_ID_CAP, name);
    cp_copy(v.text, CP_TEXT_CAP, text);
    cp_copy(v.stored_text, CP_TEXT_CAP, text);
    cp_copy(v.file_id, CP_ID_CAP, file_id);
    cp_copy(v.file_name, CP_FILE_NAME_CAP, file_name);
    cp_copy(v.object_id, CP_ID_CAP, object_id);
    cp_copy(v.scope_id, CP_ID_CAP, scope_id);
    if (kind == CP_VALUE_DATE) cp_split_date(v.text, &v.year, &v.month, &v.day);
    arrput(g_cp.values, v);
}

void ui_cell_panel_object_append(const char* id, const char* label, int32_t sort_order, uint8_t from_template,
                                 uint8_t is_template_owner)
{
    CHECK(id, "cp_object_append: NULL id");
    // An empty id is refused because on a value it means "no owner"; an object carrying it would
    // appear to own those values.
    if (!id[0] || arrlen(g_cp.objects) >= CP_OBJECTS_MAX) return;
    CellPanelObject o{};
    cp_copy(o.id, CP_ID_CAP, id);
    cp_copy(o.label, CP_ID_CAP, label);
    cp_copy(o.stored_label, CP_ID_CAP, label);
    o.sort_order = sort_order;
    o.from_template = from_template;
    o.is_template_owner = is_template_owner;
    arrput(g_cp.objects, o);
}

static void cp__fnv(uint64_t* h, const uint8_t* bytes, size_t n)
{
    // The xor comes before the multiplication, as in FNV-1a. The state carries over between calls,
    // so hashing the key and then the label equals hashing both joined together.
    for (size_t i = 0; i < n; i++) {
        *h ^= bytes[i];
        *h *= CP_FNV_PRIME;
    }
}

void cp_preset_object_id(uint64_t row_hash, uint64_t col_hash, const char* label, char* out)
{
    // The same cell and label give the same id on each load, with nothing looked up. out needs 37
    // bytes: 32 hex digits, 4 dashes and the NUL.
    CHECK(label, "cp_preset_object_id: label NULL");
    CHECK(out, "cp_preset_object_id: out NULL");
    uint8_t key[16];
    // Shifting puts the low byte first whatever the machine's byte order, so different machines
    // derive the same id.
    for (int i = 0; i < 8; i++) {
        key[i] = (uint8_t)(row_hash >> (8 * i));
        key[8 + i] = (uint8_t)(col_hash >> (8 * i));
    }
    // Bytes past this limit do not enter the hash, so labels that differ only beyond it share an
    // id within a cell.
    size_t label_len = strnlen(label, CP_TEMPLATE_PRESET_LABEL_BYTES);
    uint64_t h[2] = {CP_FNV_BASIS_A, CP_FNV_BASIS_B};
    uint8_t bytes[16];
    for (int k = 0; k < 2; k++) {
        cp__fnv(&h[k], key, sizeof key);
        cp__fnv(&h[k], (const uint8_t*)label, label_len);
        for (int i = 0; i < 8; i++) bytes[8 * k + i] = (uint8_t)(h[k] >> (8 * i));
    }
    static const char hex[] = "0123456789abcdef";
    int o = 0;
    for (int i = 0; i < 16; i++) {
        // Dashes before bytes 4, 6, 8 and 10 produce the 8-4-4-4-12 digit groups of a UUID text.
        if (i == 4 || i == 6 || i == 8 || i == 10) out[o++] = '-';
        out[o++] = hex[bytes[i] >> 4];
        out[o++] = hex[bytes[i] & 15];
    }
    out[o] = 0;
}

static bool cp__object_id_listed(const char* id)
{
    // Deleted objects still count while they are in the list, so their ids are not handed out a
    // second time.
    for (ptrdiff_t i = 0; i < arrlen(g_cp.objects); i++) {
        if (cp__ids_equal(g_cp.objects[i].id, id)) return true;
    }
    return false;
}

CellPanelObject* cp_inject_preset_label(const char* label)
{
    CHECK(label, "cp_inject_preset_label: NULL label");
    // NULL is returned for an empty label, a full list or a live placeholder with this label. A
    // returned pointer lasts only until the object list grows again.
    if (!label[0] || arrlen(g_cp.objects) >= CP_OBJECTS_MAX) return nullptr;
    for (ptrdiff_t i = 0; i < arrlen(g_cp.objects); i++) {
        const CellPanelObject* o = &g_cp.objects[i];
        // An ordinary object with the same label does not block the placeholder; the id check
        // further down handles the clash of ids that can follow.
        if (o->placeholder && !o->deleted && strcmp(o->label, label) == 0) return nullptr;
    }
    CellPanelObject o{};
    uint64_t rh = 0, ch = 0;
    ui_cell_panel_shown_cell(&rh, &ch);
    cp_preset_object_id(rh, ch, label, o.id);
    // The derived id is taken when the template was made into an object of this cell earlier.
    if (cp__object_id_listed(o.id)) qel_uuid_v4(o.id);
    cp_copy(o.label, CP_ID_CAP, label);
    cp_copy(o.stored_label, CP_ID_CAP, label);
    o.placeholder = 1;
    arrput(g_cp.objects, o);
    return &arrlast(g_cp.objects);
}

void cp_inject_preset_value(const CellPanelObject* object, const char* name, uint8_t kind)
{
    CHECK(object && name, "cp_inject_preset_value: NULL arg");
    if (arrlen(g_cp.values) >= CP_VALUES_MAX) return;
    CellPanelValue v{};
    // Value ids are random, unlike the derived id of a placeholder, so filling the tab again gives
    // the template values new ids.
    qel_uuid_v4(v.id);
    v.kind = v.stored_kind = kind;
    cp_copy(v.name, CP_ID_CAP, name);
    cp_copy(v.stored_name, CP_ID_CAP, name);
    cp_copy(v.object_id, CP_ID_CAP, object->id);
    v.from_template = 1;
    arrput(g_cp.values, v);
}

static void cp__template_label_add(const char* label)
{
    if (!label[0] || g_cp.template_count >= CP_TEMPLATES_MAX) return;
    // Rows sharing a label collapse into one entry at the place of the first. cp__template_rows
    // has already cut the labels to the list's size, so the comparison sees the form that is
    // stored.
    for (int32_t i = 0; i < g_cp.template_count; i++) {
        if (strcmp(g_cp.template_labels[i], label) == 0) return;
    }
    cp_copy(g_cp.template_labels[g_cp.template_count++], CP_ID_CAP, label);
}

// One template row: its label (cut as the list keeps it), value name and kind.
struct CpTemplateRow {
    char label[CP_ID_CAP];
    // Borrowed from the participant's mirror or from s_cp_arena: valid until the mirror changes or
    // the template rows are read again.
    const char* value_name;
    uint8_t kind;
};

// A participant reads its mirror of the host's templates, anyone else the local database. The
// caller frees the returned array; NULL is an empty list and also what a missing database or a
// failed query gives.
static CpTemplateRow* cp__template_rows(G3Context* g)
{
    CpTemplateRow* rows = nullptr;
    arena_reset(&s_cp_arena);
    if (context_panel_is_participant()) {
        for (ptrdiff_t i = 0; i < arrlen(g->client_object_presets); i++) {
            const MapObjectPresetMirror* p = &g->client_object_presets[i];
            // The mirror can hold templates of other maps, so those not belonging to the current
            // one are passed over.
            if (strcmp(p->map_id, g->current_map_id) != 0) continue;
            CpTemplateRow r;
            cp_copy(r.label, CP_ID_CAP, p->object_label);
            r.value_name = p->value_name;
            r.kind = p->value_kind;
            arrput(rows, r);
        }
        return rows;
    }
    if (!g->db) return rows;
    DbMapKeyListReq req{g3_local_user_id(), g->current_map_id};
    MapObjectPresetList list{};
    if (db_list_map_object_presets(g->db, &s_cp_arena, &req, &list) != 0) return rows;
    for (uint64_t i = 0; i < list.count; i++) {
        CpTemplateRow r;
        cp_copy(r.label, CP_ID_CAP, list.items[i].object_label);
        // A missing name becomes empty because cp_objects_tab_finish reads the first character
        // without a NULL test.
        r.value_name = list.items[i].value_name ? list.items[i].value_name : "";
        r.kind = list.items[i].value_kind;
        arrput(rows, r);
    }
    return rows;
}

void cp_objects_tab_finish(void)
{
    // 1. One default object owns the values stored without one; it is stored by the next flush.
    bool ownerless = false;
    // Deleted values do not by themselves call for a default object. When the object list is full
    // none is made, and the values stay without an owner.
    for (ptrdiff_t i = 0; i < arrlen(g_cp.values); i++) {
        if (!g_cp.values[i].deleted && !g_cp.values[i].object_id[0]) ownerless = true;
    }
    if (ownerless && arrlen(g_cp.objects) < CP_OBJECTS_MAX) {
        uint64_t rh = 0, ch = 0;
        ui_cell_panel_shown_cell(&rh, &ch);
        CellPanelObject o{};
        // The empty label makes the default object's id repeatable for the cell. Templates do not
        // use it, since their empty labels are refused.
        cp_preset_object_id(rh, ch, "", o.id);
        o.unsaved = 1;
        arrput(g_cp.objects, o);
        for (ptrdiff_t i = 0; i < arrlen(g_cp.values); i++) {
            if (!g_cp.values[i].object_id[0]) cp_copy(g_cp.values[i].object_id, CP_ID_CAP, o.id);
        }
    }
    // 2. The map's templates, each label once, with a placeholder and its template values.
    G3Context* g = g3_context();
    if (!uuid_is_none(g->current_map_id)) {
        g_cp.template_count = 0;
        CpTemplateRow* rows = cp__template_rows(g);
        // Labels are gathered first so that scattered rows end up grouped: rows A/x, B/y, A/z give
        // placeholder A with values x and z, then placeholder B with y.
        for (ptrdiff_t i = 0; i < arrlen(rows); i++) cp__template_label_add(rows[i].label);
        for (int32_t t = 0; t < g_cp.template_count; t++) {
            CellPanelObject* ph = cp_inject_preset_label(g_cp.template_labels[t]);
            if (!ph) continue;
            CellPanelObject placeholder = *ph;  // the value list may grow; the object stays put
            for (ptrdiff_t i = 0; i < arrlen(rows); i++) {
                // A row with an empty value name contributes its placeholder but no value.
                if (strcmp(rows[i].label, placeholder.label) != 0 || !rows[i].value_name[0]) continue;
                cp_inject_preset_value(&placeholder, rows[i].value_name, rows[i].kind);
            }
        }
        arrfree(rows);
    }
    // 3.
    cp_resolve_alignment();
    g_cp.objects_state = CP_LOADED;
}

void cp_objects_tab_reload(void)
{
    // Opening the tab can replace the object list, so the kept marks are carried across as ids and
    // not as indexes or pointers.
    char kept[CP_OBJECTS_MAX][CP_ID_CAP];
    int32_t kept_count = 0;
    for (ptrdiff_t i = 0; i < arrlen(g_cp.objects) && kept_count < CP_OBJECTS_MAX; i++) {
        const CellPanelObject* o = &g_cp.objects[i];
        if (o->user_kept && o->id[0]) cp_copy(kept[kept_count++], CP_ID_CAP, o->id);
    }
    context_panel_open_tab(CP_TAB_OBJECTS);
    // Marks return only to ids present once the tab has been opened; an object that disappeared
    // loses its mark, and new ones start without it.
    for (ptrdiff_t i = 0; i < arrlen(g_cp.objects); i++) {
        CellPanelObject* o = &g_cp.objects[i];
        for (int32_t k = 0; k < kept_count && !o->user_kept; k++) {
            if (cp__ids_equal(o->id, kept[k])) o->user_kept = 1;
        }
    }
}

static bool cp__object_has_values(const char* id)
{
    for (ptrdiff_t i = 0; i < arrlen(g_cp.values); i++) {
        if (!g_cp.values[i].deleted && cp__ids_equal(g_cp.values[i].object_id, id)) return true;
    }
    return false;
}

bool cp_object_passes_filters(int32_t index)
{
    CHECK(index >= 0 && index < arrlen(g_cp.objects), "cp_object_passes_filters: oob");
    const CellPanelObject* o = &g_cp.objects[index];
    // The order of these tests decides. Deleted and pulled-out objects are hidden whatever else
    // holds. Placeholders, objects with a template's label, unsaved and user-kept ones are then
    // shown even without values or the right state; the rest must pass both remaining tests.
    if (o->deleted) return false;
    if (o->id[0] && cp_object_pulled_out(o->id)) return false;
    if (o->placeholder) return true;
    for (int32_t t = 0; t < g_cp.template_count; t++) {
        if (strcmp(g_cp.template_labels[t], o->label) == 0) return true;
    }
    if (o->unsaved || o->user_kept) return true;
    if (!cp__object_has_values(o->id)) return false;
    // With alignment_bit 1, a mask of 0110 (binary) passes and 1100 is hidden. When no state was
    // found, alignment_bit is -1 and the filter hides the object; testing for it first also avoids
    // a shift by a negative count.
    if (g_cp.lit_only && g_cp.masks_loaded && !g_cp.masks_all_pass)
        return g_cp.alignment_bit != -1 && (o->state_mask >> g_cp.alignment_bit & 1);
    return true;
}

bool cp_value_name_dup_before(int32_t index)
{
    CHECK(index >= 0 && index < arrlen(g_cp.values), "cp_value_name_dup_before: oob");
    const CellPanelValue* v = &g_cp.values[index];
    // Just the later of two equal names is reported: for x, y, x within one object, index 2 is a
    // duplicate and index 0 is not. Unnamed values, deleted earlier ones and values of other
    // objects do not clash.
    if (!v->name[0]) return false;
    for (int32_t i = 0; i < index; i++) {
        const CellPanelValue* e = &g_cp.values[i];
        if (!e->deleted && strcmp(e->object_id, v->object_id) == 0 && strcmp(e->name, v->name) == 0) return true;
    }
    return false;
}

void cp_lists_free(void)
{
    // The inner pair arrays go before the array that holds their pointers. arrfree leaves NULL
    // behind, so calling this again is harmless and the lists can be filled anew.
    cp__items_free();
    arrfree(g_cp.items);
    arrfree(g_cp.values);
    arrfree(g_cp.objects);
    arrfree(g_cp.masks);
    g_cp.default_mask = 0;
    g_cp.masks_loaded = 0;
    g_cp.masks_all_pass = 0;
    g_cp.alignment_bit = -1;
}

// =============================================================================================
// [SECTION] Word wrap
// =============================================================================================
bool cp_wrap_next_line(const char* s, uint32_t len, float width, CpMeasureFn measure, void* user, CpWrap* w,
                       uint32_t* out_start, uint32_t* out_end)
{
    // The caller zeroes w once and passes the same text and width until false is returned. Lines
    // are half-open byte ranges, start included and end excluded.
    if (w->done) return false;
    if (w->pos >= len) {
        // An empty text is one line; a text ending in a line feed ends with an empty one.
        w->done = 1;
        // "abc" gives one line and stops here. "abc\n" gives 0 to 3 and then an empty line at 4,
        // because after_lf is still set; an empty text gets its single line because started is 0.
        if (w->started && !w->after_lf) return false;
        *out_start = *out_end = len;
        return true;
    }
    uint32_t start = w->pos;
    w->started = 1;
    // Zero can stand for "none" because a space counts only after the line's first character,
    // which puts the position behind it at 2 or more.
    uint32_t after_space = 0;  // the position after the line's last space; 0 none
    for (uint32_t i = start; i < len;) {
        if (s[i] == '\n') {
            *out_start = start;
            *out_end = i;
            // The line feed is stepped over and belongs to neither line.
            w->pos = i + 1;
            w->after_lf = 1;
            return true;
        }
        uint32_t next = utf8_next(s, len, i);
        // The first character is accepted unmeasured, so a width narrower than one character still
        // moves forward and the loop ends. The whole line so far is measured, not the sum of
        // single characters.
        if (i > start && measure(user, s + start, next - start) > width) {
            uint32_t end = after_space ? after_space : i;
            *out_start = start;
            *out_end = end;
            while (end < len && s[end] == ' ') end++;  // a continuation line skips its leading spaces
            // With one unit per character and width 4, "aa bb" overflows at the second b and
            // breaks after the space: the line is 0 to 3 and the next starts at 3. "aaaa b" has no
            // earlier space, so it breaks at 4 and the skipped space makes the next line start at
            // 5.
            w->pos = end;
            w->after_lf = 0;
            return true;
        }
        if (s[i] == ' ' && i > start) after_space = next;
        i = next;
    }
    *out_start = start;
    *out_end = len;
    w->pos = len;
    w->after_lf = 0;
    return true;
}

int32_t cp_wrap_line_count(const char* s, uint32_t len, float width, CpMeasureFn measure, void* user)
{
    // Counting uses a walk of its own, so it does not disturb one in progress. An empty text
    // counts 1 and "a\n" counts 2.
    CpWrap w{};
    uint32_t a = 0, b = 0;
    int32_t n = 0;
    while (cp_wrap_next_line(s, len, width, measure, user, &w, &a, &b)) n++;
    return n;
}

// =============================================================================================
// [SECTION] Lifecycle glue shared with the frame file
// =============================================================================================
void cp_module_shutdown(void)
{
    // Only memory is released here; a waiting edit is not stored.
    cp_lists_free();
    arena_free(&s_cp_arena);
}

// =============================================================================================
// Test seam (ui_cell_panel_testing.h)
// =============================================================================================
void ui_cell_panel_testing_set_cell(uint64_t row_hash, uint64_t col_hash)
{
    // Decimal text is what cp__parse_hash reads back, so the full 64-bit range survives the round
    // trip.
    snprintf(g_cp.row_hash_text, sizeof g_cp.row_hash_text, "%llu", (unsigned long long)row_hash);
    snprintf(g_cp.col_hash_text, sizeof g_cp.col_hash_text, "%llu", (unsigned long long)col_hash);
}

void ui_cell_panel_testing_reset(void)
{
    // The arrays are freed before the state is overwritten, since their pointers would otherwise
    // be lost. The panel is carried over because it outlives the reset.
    cp_lists_free();
    ui_cell_panel_values_clear();
    UiPanel* keep = g_cp.panel;
    g_cp = CellPanelState{};
    g_cp.panel = keep;
    g_cp.armed_value_delete = g_cp.armed_object_delete = g_cp.pending_template_object = -1;
    g_cp.alignment_bit = -1;
    g_cp.lit_only = 1;
}

CellPanelState* ui_cell_panel_testing_state(void) { return &g_cp; }
