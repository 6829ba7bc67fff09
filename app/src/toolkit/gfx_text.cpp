/*
 * Splits UTF-8 text into runs that one face can serve, shapes each run with HarfBuzz at a fixed
 * reference size, and scales the resulting glyphs for drawing and measuring. Slots 0 to 2 hold the
 * embedded styles and the slots from 3 on hold system faces found through fontconfig. Shaping
 * leaves its result in the record's current glyph list, which the advance, extent and drawing
 * steps then read, so they must follow the shape call directly. Drawing hands over to the GPU
 * layer, and the hook table at the end binds everything to one process-wide record.
 */
#include "toolkit/gfx_text.h"

#include "platform/os/os_crash.h"
#include "toolkit/gfx_text_hbgpu.h"
#include "toolkit/ui_scale.h"
#include "toolkit/utf8_decode.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb-ft.h>
#include <hb.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

OS_FATAL_MODULE(gfx_text, "app/src/toolkit/gfx_text.cpp")

// The embedded faces, made into C arrays at build time (cmake/EmbedList.cmake).
extern "C" const unsigned char embedded_font_regular[];
extern "C" const unsigned long embedded_font_regular_size;
extern "C" const unsigned char embedded_font_bold[];
extern "C" const unsigned long embedded_font_bold_size;
extern "C" const unsigned char embedded_font_bold_italic[];
extern "C" const unsigned long embedded_font_bold_italic_size;

// The record the GPU layer's hooks drive (large: it lives here, not on a stack).
static struct {
    // Static storage starts it zeroed, and gfx_text_init relies on that: a null ft means not yet
    // initialised.
    GfxText record;
} s_gfx_text;

// The program's own FNV-1a start value and the usual prime.
static const uint64_t TEXT_FNV_START = 0x14650FB0739D0383ULL;
static const uint64_t TEXT_FNV_PRIME = 0x100000001B3ULL;
static const int32_t TEXT_FALLBACK_PATH_MAX = 512;
static const char* const TEXT_NO_FALLBACK_ENV = "BRINDLECOT_NO_FONT_FALLBACK";

// The fallback chain in order: for each role a fontconfig pattern and code points the face
// must hold. The first face that fontconfig ranks for the pattern and that holds every
// probe takes the role; when that face is already in the chain the role is served.
struct TextFallbackRole {
    const char* pattern;
    uint32_t probes[3];
    // Entries of probes past this count are zero filler and are not tested.
    int probe_count;
};

// The order is also the lookup priority, since text_slot_for_cp takes the first chain face that
// has the character. The first and last roles share a pattern but differ in probes, so they can
// end on different faces.
static const TextFallbackRole TEXT_FALLBACK_ROLES[] = {
    {"sans-serif", {0x03A9, 0x05D0, 0x0627}, 3},           // Greek, Hebrew, Arabic, extended Latin
    {"sans-serif:lang=zh-cn", {0x4E2D, 0x3042, 0x2500}, 3},  // CJK ideographs, Kana, box drawing
    {"sans-serif:lang=ko", {0xD55C}, 1},                     // Hangul
    {"sans-serif", {0x2B50, 0x1F30D}, 2},                    // emoji and pictographs, monochrome
};

// ---- Checks shared by the public operations; `fn` names the caller in the message, which
// is only formatted when a check fails.

[[noreturn]] static void text__fail(const char* fn, const char* what, int line)
{
    char msg[160];
    // A longer message is cut to fit and still NUL-terminated.
    snprintf(msg, sizeof msg, "%s: %s", fn, what);
    gfx_text_fatal(msg, line, fn);
    // The function is declared noreturn, so control must not reach its end even if the handler
    // came back.
    abort();
}

// The recorded line is that of the check inside the shared helper; the caller is identified by fn.
// The do-while makes the macro one statement, so it can stand under an if without braces.
#define TEXT_CHECK(cond, fn, what)                       \
    do {                                                 \
        if (!(cond)) text__fail((fn), (what), __LINE__); \
    } while (0)

// Operations that take no string or no tracking switch those checks off with has_str and
// has_tracking. The comparisons state what must hold, so a NaN size or tracking fails them too.
static void text__check_common(const char* fn, const GfxText* t, const char* str, bool has_str, int32_t len,
                               float size, uint32_t style, float tracking, bool has_tracking)
{
    TEXT_CHECK(t != nullptr, fn, "t is NULL");
    if (has_str) {
        TEXT_CHECK(str != nullptr, fn, "str is NULL");
        // A length of -1 stands for a NUL-terminated string; gfx_text_shape measures it.
        TEXT_CHECK(len >= -1, fn, "len invalid");
    }
    TEXT_CHECK(size > 0.0f, fn, "size must be positive");
    TEXT_CHECK(style < GFX_TEXT_STYLES, fn, "invalid style");
    if (has_tracking) {
        TEXT_CHECK(tracking >= -size, fn, "tracking below -size");
        TEXT_CHECK(tracking <= size, fn, "tracking above +size");
    }
}

// Drawing and measuring wait for all three embedded styles, not just the one asked for. Fallback
// slots do not count here.
static bool text__all_styles_loaded(const GfxText* t)
{
    return t->loaded[0] && t->loaded[1] && t->loaded[2];
}

// Reference scale s = size x UI scale / 128: reference 26.6 units times s / 64 are pixels.
static float text__scale(float size)
{
    // Size 16 at a UI scale of 1 gives 16 / 128 = 0.125.
    return size * ui_scale_get() / (float)GFX_TEXT_REF_PX;
}

// Tracking in reference 26.6 units, rounded half away from zero.
static int32_t text__tracking_units(float tracking, float s)
{
    // Dividing by s cancels the later scaling: 1 pixel at s = 0.125 is 512 units, and 512 × 0.125
    // / 64 is 1 pixel again.
    float tr = tracking / s * 64.0f;
    return (int32_t)(tr < 0.0f ? tr - 0.5f : tr + 0.5f);
}

// ---- Reference size (algorithm 2).

static void text_set_face_size_px(GfxText* t, uint32_t slot)
{
    OS_CHECK(gfx_text_fatal, slot < GFX_TEXT_SLOTS, "text_set_face_size_px: bad slot");
    OS_CHECK(gfx_text_fatal, t->loaded[slot] && t->faces[slot] != nullptr, "text_set_face_size_px: slot not loaded");
    // One sizing lasts until destroy. Every text size is shaped at the same reference size and
    // scaled afterwards, which is why the shape and extent caches need no size in their keys.
    if (t->sized[slot]) return;
    OS_CHECK(gfx_text_fatal, FT_Set_Pixel_Sizes(t->faces[slot], GFX_TEXT_REF_PX, GFX_TEXT_REF_PX) == 0,
             "text_set_face_size_px: FT_Set_Pixel_Sizes failed");
    // HarfBuzz keeps its own copy of the face's scale; without this call it would go on giving
    // advances for the size before the change.
    hb_ft_font_changed(t->shape_fonts[slot]);
    t->sized[slot] = 1;
}

// ---- Slots and runs (algorithms 3 and 4).

static uint32_t text_slot_for_cp(const GfxText* t, uint32_t style, uint32_t cp)
{
    // Glyph index 0 means the face lacks the character. The requested style is asked first, so a
    // fallback serves only what that style cannot.
    if (t->loaded[style] && FT_Get_Char_Index(t->faces[style], cp) != 0) return style;
    for (int32_t i = 0; i < t->fallback_count; i++) {
        uint32_t slot = 3 + (uint32_t)i;
        if (t->loaded[slot] && FT_Get_Char_Index(t->faces[slot], cp) != 0) return slot;
    }
    // No face has it: the style's own slot is returned, so the text still shapes, with that face's
    // missing-glyph box.
    return style;
}

// Characters that join the run before them without a face lookup: spaces, variation
// selectors, combining marks, zero-width characters and direction marks, bidirectional
// embeddings and skin-tone modifiers.
static bool text__stays_in_run(uint32_t cp)
{
    // The zero-width joiner U+200D is in the 0x200B range, so a joined emoji sequence is not split
    // at its joiners.
    return cp == 0x20 || (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0x0300 && cp <= 0x036F) ||
           (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x1F3FB && cp <= 0x1F3FF);
}

// Whether a code point belongs to a script written right to left (Hebrew, Arabic, ...).
static bool text__is_rtl(uint32_t cp)
{
    // Digits, common punctuation and spaces belong to no right-to-left script and give false.
    hb_script_t script = hb_unicode_script(hb_unicode_funcs_get_default(), cp);
    return hb_script_get_horizontal_direction(script) == HB_DIRECTION_RTL;
}

// Returns the byte offset where the run beginning at start ends, and the slot that serves it. The
// caller must pass start < len. A run goes on while each character either joins it unconditionally
// or resolves to the first character's slot, so a change of script alone does not end it.
static int32_t text_run_end(const GfxText* t, const char* str, int32_t len, int32_t start, uint32_t style,
                            uint32_t* out_slot)
{
    int32_t n = 0;
    uint32_t cp = utf8_decode(str, len, start, &n);
    uint32_t slot = text_slot_for_cp(t, style, cp);
    int32_t pos = start + n;
    bool rtl = text__is_rtl(cp);
    // A leading space or mark says nothing about direction, so the choice stays open until the
    // first character that is not one of these.
    bool strong_seen = !text__stays_in_run(cp);
    while (pos < len) {
        cp = utf8_decode(str, len, pos, &n);
        // A joining character never ends the run, even when this slot's face has no glyph for it.
        if (!text__stays_in_run(cp) && text_slot_for_cp(t, style, cp) != slot) break;
        if (!strong_seen && !text__stays_in_run(cp)) {
            strong_seen = true;
            rtl = text__is_rtl(cp);
        }
        pos += n;
    }
    // Spaces join the run before them; at the end of a right-to-left run the shaper would
    // put them on its left, before the words they follow. They start the next run instead.
    if (rtl) {
        while (pos - 1 > start && str[pos - 1] == ' ') pos--;
    }
    *out_slot = slot;
    // Trimming stops short of start, so at least one byte is consumed and callers looping on the
    // result move forward.
    return pos;
}

// Shapes one run into the shaping buffer; returns its glyph count.
static uint32_t text__shape_into_buffer(GfxText* t, const char* str, int32_t start, int32_t end, uint32_t slot)
{
    // Sizing comes first because the shaper reads its advances from the face at its current size.
    text_set_face_size_px(t, slot);
    hb_buffer_clear_contents(t->buffer);
    // The run is passed as a text of its own, so cluster values count bytes from the run's start
    // and the shaper sees no neighbouring runs.
    hb_buffer_add_utf8(t->buffer, str + start, end - start, 0, end - start);
    // Script and direction are guessed from the buffer's contents, so the text has to be in it
    // already.
    hb_buffer_guess_segment_properties(t->buffer);
    hb_shape(t->shape_fonts[slot], t->buffer, nullptr, 0);
    // Counts real shaping work; a shape cache hit does not come through here.
    t->runs_shaped++;
    return hb_buffer_get_length(t->buffer);
}

// ---- Shaping (algorithm 5).

static uint32_t text__shape_cache_index(const char* str, int32_t len, uint32_t style)
{
    uint64_t h = TEXT_FNV_START;
    for (int32_t i = 0; i < len; i++) {
        h ^= (unsigned char)str[i];
        h *= TEXT_FNV_PRIME;
    }
    // The style is mixed in so that the same string in two styles usually lands in different
    // entries.
    uint32_t x = ((uint32_t)h ^ style) * 435u;
    // The mask works as a remainder only while the entry count is a power of two.
    return x & (GFX_TEXT_SHAPE_CACHE_ENTRIES - 1);
}

// Shapes the whole string and returns its glyph count. The glyphs are reached through t->current,
// which points into the cache entry or the shared glyph buffer; either may be overwritten by a
// later call, so the result has to be used before shaping anything else.
uint32_t gfx_text_shape(GfxText* t, const char* str, int32_t len, uint32_t style)
{
    if (len < 0) len = (int32_t)strlen(str);
    GfxTextShapeEntry* e = nullptr;
    // Longer strings bypass the cache: e stays null and they are shaped on every call.
    if (len <= GFX_TEXT_SHAPE_CACHE_BYTES_MAX) {
        e = &t->shape_cache[text__shape_cache_index(str, len, style)];
        // The hash only picks the entry. Style, length and bytes are compared in full, so two
        // strings that share an index replace each other instead of being mixed up.
        if (e->valid && e->style == style && e->len == len && memcmp(e->bytes, str, (size_t)len) == 0) {
            t->current = e->glyphs;
            t->current_count = e->count;
            return e->count;
        }
    }
    uint32_t count = 0;
    int32_t pos = 0;
    while (pos < len) {
        uint32_t slot = 0;
        int32_t end = text_run_end(t, str, len, pos, style, &slot);
        uint32_t n = text__shape_into_buffer(t, str, pos, end, slot);
        const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(t->buffer, nullptr);
        const hb_glyph_position_t* gp = hb_buffer_get_glyph_positions(t->buffer, nullptr);
        // Glyphs beyond the buffer's capacity are dropped, and the returned count stops at that
        // capacity.
        for (uint32_t i = 0; i < n && count < GFX_TEXT_GLYPHS_MAX; i++) {
            GfxTextGlyph& g = t->glyph_buf[count++];
            // After shaping, the codepoint field holds a glyph index of the run's face, no longer
            // a character.
            g.index = info[i].codepoint;
            g.x_advance = gp[i].x_advance;
            g.x_offset = gp[i].x_offset;
            g.y_offset = gp[i].y_offset;
            // Glyph indices mean nothing without their face, and one string may mix faces, so each
            // glyph carries its slot.
            g.slot = (uint8_t)slot;
        }
        pos = end;
    }
    // A short string can still shape to more glyphs than an entry holds. It is then not stored,
    // and the entry keeps what it had.
    if (e && count <= GFX_TEXT_SHAPE_CACHE_GLYPHS_MAX) {
        memcpy(e->bytes, str, (size_t)len);
        e->len = (uint16_t)len;
        e->style = (uint8_t)style;
        e->count = (uint16_t)count;
        e->valid = 1;
        memcpy(e->glyphs, t->glyph_buf, count * sizeof(GfxTextGlyph));
        // From here a fresh result is read from the same place as a later hit.
        t->current = e->glyphs;
    } else {
        t->current = t->glyph_buf;
    }
    t->current_count = count;
    return count;
}

// Total advance in pixels of the glyphs last shaped. Tracking follows each glyph, the last one
// included.
static float text_shaped_advance(const GfxText* t, float s, float tracking)
{
    OS_CHECK(gfx_text_fatal, s > 0.0f, "text_shaped_advance: scale must be positive");
    int32_t track = text__tracking_units(tracking, s);
    // Summed in 64 bits so that a long string cannot overflow.
    int64_t sum = 0;
    for (uint32_t i = 0; i < t->current_count; i++) sum += (int64_t)t->current[i].x_advance + track;
    // The shift drops the fraction of a reference pixel before scaling. Two advances of 4500 units
    // sum to 9000, 9000 >> 6 is 140, and at s = 0.125 the result is 17.5 pixels.
    return (float)(sum >> 6) * s;
}

// ---- Visual right extent (algorithm 6).

static float text_glyph_extent(GfxText* t, float s, float tracking)
{
    // Finds the right edge of the rightmost ink by walking the pen over the shaped glyphs.
    // Trailing spaces move the pen but not the edge, so right-aligned text lines up by what is
    // visible.
    int32_t track = text__tracking_units(tracking, s);
    int64_t pen = 0;
    float extent = 0.0f;
    bool ink = false;
    for (uint32_t i = 0; i < t->current_count; i++) {
        const GfxTextGlyph& g = t->current[i];
        OS_CHECK(gfx_text_fatal, g.slot < GFX_TEXT_SLOTS, "text_glyph_extent: glyph carries a bad slot");
        // Direct-mapped: glyphs that share an entry evict each other, and the stored glyph and
        // slot tell them apart. The index is widened to 64 bits so the product cannot wrap.
        GfxTextExtentEntry& e = t->extent_cache[(g.slot + (uint64_t)g.index * 6577u) % GFX_TEXT_EXTENT_CACHE_ENTRIES];
        if (!(e.valid && e.glyph == g.index && e.slot == g.slot)) {
            text_set_face_size_px(t, g.slot);
            hb_glyph_extents_t ext;
            // A glyph without extents is cached as zero width and so counts as having no ink.
            if (!hb_font_get_glyph_extents(t->shape_fonts[g.slot], g.index, &ext)) ext = {};
            e.glyph = g.index;
            e.slot = g.slot;
            e.x_bearing = ext.x_bearing;
            e.width = ext.width;
            e.valid = 1;
        }
        if (e.width != 0) {
            // With the pen at 0, a bearing of 128 and a width of 4096 give 4224 / 64 = 66
            // reference pixels, or 8.25 pixels at s = 0.125.
            float right = (float)(pen + e.x_bearing + e.width) / 64.0f;
            // The first inked glyph sets the edge outright; taking the maximum with the initial 0
            // would hide an edge left of the origin.
            extent = ink ? fmaxf(extent, right) : right;
            ink = true;
        }
        pen += (int64_t)g.x_advance + track;
    }
    // Text without any ink, such as spaces alone, falls back to the pen's final position.
    return ink ? s * extent : s * ((float)pen / 64.0f);
}

// ---- Fallbacks (algorithm 1).

// The best-ranked face for the role that holds every probe; false when none does.
static bool text__fallback_find(const TextFallbackRole* role, char* out_file, int* out_index)
{
    FcPattern* pat = FcNameParse((const FcChar8*)role->pattern);
    if (!pat) return false;
    // Both substitutions have to precede the sort: they apply the user's configuration and fill in
    // what the pattern leaves open.
    FcConfigSubstitute(nullptr, pat, FcMatchPattern);
    FcDefaultSubstitute(pat);
    FcResult result = FcResultNoMatch;
    // Trimming is off, so faces that add no coverage over better-ranked ones stay in the list and
    // can still be picked.
    FcFontSet* set = FcFontSort(nullptr, pat, FcFalse, nullptr, &result);
    bool found = false;
    for (int i = 0; set && i < set->nfont && !found; i++) {
        FcCharSet* cs = nullptr;
        if (FcPatternGetCharSet(set->fonts[i], FC_CHARSET, 0, &cs) != FcResultMatch) continue;
        bool all = true;
        for (int k = 0; k < role->probe_count && all; k++) all = FcCharSetHasChar(cs, role->probes[k]);
        if (!all) continue;
        FcChar8* file = nullptr;
        int index = 0;
        if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) != FcResultMatch) continue;
        // The index keeps its 0 when the pattern has none.
        FcPatternGetInteger(set->fonts[i], FC_INDEX, 0, &index);
        // A path that does not fit with its terminator is passed over rather than cut, and the
        // search goes on with the next face.
        if (strlen((const char*)file) + 1 > (size_t)TEXT_FALLBACK_PATH_MAX) continue;
        strcpy(out_file, (const char*)file);
        *out_index = index;
        found = true;
    }
    // The file string belongs to the set, so the set can go only now that the path has been copied
    // out.
    if (set) FcFontSetDestroy(set);
    FcPatternDestroy(pat);
    return found;
}

// Fills the slots from 3 upwards, one per distinct face. Fallbacks are optional: a role that finds
// no face, or whose file does not open, is skipped and the chain just gets shorter.
static void text_load_fallbacks(GfxText* t)
{
    OS_CHECK(gfx_text_fatal, t->ft != nullptr, "text_load_fallbacks: FreeType not initialised");
    OS_CHECK(gfx_text_fatal, t->fallback_count == 0, "text_load_fallbacks: chain already loaded");
    const char* off = getenv(TEXT_NO_FALLBACK_ENV);
    // Unset, empty and "0" leave fallbacks on; any other value turns them off.
    if (off && off[0] && strcmp(off, "0") != 0) return;
    // Without fontconfig the chain stays empty and the embedded faces serve everything.
    if (!FcInit()) return;
    // Files and face indices already in the chain: one face serves every role it covers.
    char chain_files[GFX_TEXT_FALLBACK_MAX][TEXT_FALLBACK_PATH_MAX];
    int chain_indices[GFX_TEXT_FALLBACK_MAX];
    for (const TextFallbackRole& role : TEXT_FALLBACK_ROLES) {
        char file[TEXT_FALLBACK_PATH_MAX];
        int index = 0;
        if (!text__fallback_find(&role, file, &index)) continue;
        bool held = false;
        for (int32_t i = 0; i < t->fallback_count && !held; i++) {
            // The index is compared as well as the path, because one collection file can hold
            // several faces.
            held = chain_indices[i] == index && strcmp(chain_files[i], file) == 0;
        }
        if (held) continue;
        uint32_t slot = 3 + (uint32_t)t->fallback_count;
        OS_CHECK(gfx_text_fatal, t->fallback_count < GFX_TEXT_FALLBACK_MAX, "text_load_fallbacks: slot past cap");
        FT_Face face = nullptr;
        // Leaving here, before the count is raised, keeps the chain free of gaps: the next role
        // reuses this slot.
        if (FT_New_Face(t->ft, file, index, &face) != 0) continue;
        t->faces[slot] = face;
        // The HarfBuzz font takes its own reference on the face, so each of the two is released
        // separately in gfx_text_destroy.
        t->shape_fonts[slot] = hb_ft_font_create_referenced(face);
        t->loaded[slot] = 1;
        // The GPU layer gets a HarfBuzz face, not the shaping font; the local reference is given
        // up right after the call.
        hb_face_t* hf = hb_ft_face_create_referenced(face);
        gfx_text_hbgpu_load_font(&t->hbgpu, slot, hf);
        hb_face_destroy(hf);
        strcpy(chain_files[t->fallback_count], file);
        chain_indices[t->fallback_count] = index;
        // Raised last, because the slot and both chain arrays are indexed by the old value.
        t->fallback_count++;
    }
    OS_CHECK(gfx_text_fatal, t->fallback_count <= GFX_TEXT_FALLBACK_MAX,
             "text_load_fallbacks: loaded more faces than the chain has");
}

// ---- Life.

void gfx_text_init(GfxText* t)
{
    OS_CHECK(gfx_text_fatal, t != nullptr, "gfx_text_init: t is NULL");
    // A second init without a destroy between is fatal. gfx_text_destroy sets ft back to null,
    // which allows a new one.
    OS_CHECK(gfx_text_fatal, t->ft == nullptr, "gfx_text_init: already initialised");
    FT_Library ft = nullptr;
    OS_CHECK(gfx_text_fatal, FT_Init_FreeType(&ft) == 0, "gfx_text_init: FT_Init_FreeType failed");
    t->ft = ft;
    t->buffer = hb_buffer_create();
    // hb_buffer_create does not return null when memory runs out but an inert buffer, so success
    // is asked for explicitly.
    OS_CHECK(gfx_text_fatal, hb_buffer_allocation_successful(t->buffer), "gfx_text_init: hb_buffer_create failed");
    t->text_layer = GFX_TEXT_DEFAULT_LAYER;
    // Must come before the fallbacks, which register their faces with the GPU layer as they load.
    gfx_text_hbgpu_init(&t->hbgpu);
    text_load_fallbacks(t);
}

void gfx_text_load_font(GfxText* t, uint32_t style, const uint8_t* data, int64_t size_bytes)
{
    OS_CHECK(gfx_text_fatal, t != nullptr, "gfx_text_load_font: t is NULL");
    OS_CHECK(gfx_text_fatal, t->ft != nullptr, "gfx_text_load_font: not initialised");
    OS_CHECK(gfx_text_fatal, data != nullptr, "gfx_text_load_font: data is NULL");
    OS_CHECK(gfx_text_fatal, size_bytes > 0, "gfx_text_load_font: size must be positive");
    OS_CHECK(gfx_text_fatal, style < GFX_TEXT_STYLES, "gfx_text_load_font: invalid style");
    // A style can be loaded once per life of the record; replacing a face would leave the old one
    // without an owner.
    OS_CHECK(gfx_text_fatal, !t->loaded[style], "gfx_text_load_font: font already loaded for this style");
    FT_Face face = nullptr;
    // FreeType reads from this memory for as long as the face lives and makes no copy, so the
    // caller must keep data valid until gfx_text_destroy.
    OS_CHECK(gfx_text_fatal, FT_New_Memory_Face(t->ft, data, (FT_Long)size_bytes, 0, &face) == 0,
             "gfx_text_load_font: FT_New_Memory_Face failed");
    t->faces[style] = face;
    t->shape_fonts[style] = hb_ft_font_create_referenced(face);
    hb_face_t* hf = hb_ft_face_create_referenced(face);
    gfx_text_hbgpu_load_font(&t->hbgpu, style, hf);
    hb_face_destroy(hf);
    t->loaded[style] = 1;
}

// Copies each embedded face into the record and loads it from there, so the bytes live exactly as
// long as the record that uses them. gfx_text_init must have run.
void gfx_text_load_embedded_fonts(GfxText* t)
{
    struct Embedded {
        uint32_t style;
        const unsigned char* data;
        unsigned long size;
    };
    const Embedded faces[] = {
        {0, embedded_font_regular, embedded_font_regular_size},
        {2, embedded_font_bold_italic, embedded_font_bold_italic_size},
        {1, embedded_font_bold, embedded_font_bold_size},
    };
    for (const Embedded& e : faces) {
        // This bound is what keeps the copy below inside font_data.
        OS_CHECK(gfx_text_fatal, e.size <= GFX_TEXT_FONT_BYTES_MAX,
                 "gfx_text_load_embedded_fonts: font larger than GFX_TEXT_FONT_BYTES_MAX");
        memcpy(t->font_data[e.style], e.data, e.size);
        gfx_text_load_font(t, e.style, t->font_data[e.style], (int64_t)e.size);
    }
}

void gfx_text_destroy(GfxText* t)
{
    OS_CHECK(gfx_text_fatal, t != nullptr, "gfx_text_destroy: t is NULL");
    gfx_text_hbgpu_destroy(&t->hbgpu);
    // Covers styles and fallbacks alike; slots never filled hold null and are skipped. Faces are
    // released before the FreeType library that made them.
    for (uint32_t i = 0; i < GFX_TEXT_SLOTS; i++) {
        if (t->shape_fonts[i]) hb_font_destroy(t->shape_fonts[i]);
        if (t->faces[i]) FT_Done_Face(t->faces[i]);
        t->shape_fonts[i] = nullptr;
        t->faces[i] = nullptr;
        t->loaded[i] = 0;
        // A later face in this slot starts unsized, so text_set_face_size_px must not skip it.
        t->sized[i] = 0;
    }
    t->fallback_count = 0;
    if (t->buffer) hb_buffer_destroy(t->buffer);
    t->buffer = nullptr;
    if (t->ft) FT_Done_FreeType(t->ft);
    t->ft = nullptr;
    // It may point into the shape cache, which is cleared below.
    t->current = nullptr;
    t->current_count = 0;
    // Cached glyph indices and extents belong to the faces just released. After a new init the
    // same slots could hold other faces, and stale entries would match them.
    memset(t->shape_cache, 0, sizeof t->shape_cache);
    memset(t->extent_cache, 0, sizeof t->extent_cache);
}

// ---- Layer and clip.

void gfx_text_set_layer(GfxText* t, int32_t layer)
{
    OS_CHECK(gfx_text_fatal, layer >= 0 && layer < GFX_TEXT_LAYER_MAX, "gfx_text_set_layer: layer out of range");
    // Stays in force until the next call; gfx_text_init sets the default.
    t->text_layer = layer;
}

void gfx_text_set_clip(GfxText* t, bool enabled, int32_t x, int32_t y, int32_t w, int32_t h)
{
    t->clip_enabled = enabled ? 1 : 0;
    t->clip_x = x;
    t->clip_y = y;
    // A negative width or height becomes an empty clip, while x and y are stored as given.
    t->clip_w = w < 0 ? 0 : w;
    t->clip_h = h < 0 ? 0 : h;
}

// ---- Drawing (algorithms 7 and 8).

static void text__draw_shaped(GfxText* t, const char* str, int32_t len, float x, float y, float size,
                              uint32_t align_flags, uint32_t colour, bool rotated, uint32_t style, float tracking,
                              uint8_t cap_flag)
{
    // Before all styles are loaded, drawing does nothing rather than fail.
    if (!text__all_styles_loaded(t)) return;
    // Needed even if the string is in the shape cache: a hit sizes no face, and the vertical
    // metrics below are read from this one.
    text_set_face_size_px(t, style);
    gfx_text_shape(t, str, len, style);
    float d = size * ui_scale_get();
    float s = d / (float)GFX_TEXT_REF_PX;
    float u = text_shaped_advance(t, s, tracking);
    if (align_flags & GFX_TEXT_ALIGN_RIGHT) {
        // Right alignment goes by ink, not advance, so trailing spaces and side bearing do not
        // push the text left. An edge at or left of the origin keeps the advance.
        float ink = text_glyph_extent(t, s, tracking);
        if (ink > 0.0f) u = ink;
    }
    // With both flags set, centring wins, but by the ink width taken above.
    if (align_flags & GFX_TEXT_ALIGN_CENTER) {
        x -= u / 2.0f;
    } else if (align_flags & GFX_TEXT_ALIGN_RIGHT) {
        x -= u;
    }
    // FreeType gives these in 26.6 units at the reference size; the shift makes whole reference
    // pixels. The descender is normally negative.
    const FT_Size_Metrics& m = t->faces[style]->size->metrics;
    float asc = s * (float)(m.ascender >> 6);
    float desc = s * (float)(m.descender >> 6);
    // With neither flag y is the baseline. Top puts the ascent line at y; middle moves the
    // baseline down by half the ascent, so an ascent of 12 adds 6.
    if (align_flags & GFX_TEXT_ALIGN_MIDDLE) {
        y += asc / 2.0f;
    } else if (align_flags & GFX_TEXT_ALIGN_TOP) {
        y += asc;
    }
    float dir_x = 1.0f, dir_y = 0.0f;
    if (rotated) {
        // With y growing downwards, direction (0, -1) makes the text read from bottom to top.
        dir_x = 0.0f;
        dir_y = -1.0f;
        // Rotated, the ascent points left and the descent right. With asc = 12 and desc = -4 the
        // text spans x - 12 to x + 4; adding 4 makes it x - 8 to x + 8, centred on x.
        x += (asc + desc) / 2.0f;
    }
    // The glyphs are not an argument: they are t->current, so nothing may shape other text between
    // the shape call and this one.
    gfx_text_hbgpu_emit_quads(&t->hbgpu, t, colour, style, d, s, tracking, cap_flag, dir_x, dir_y, x, y);
}

void gfx_text_draw(GfxText* t, const char* str, int32_t len, float x, float y, float size, uint32_t align_flags,
                   uint32_t colour, bool rotated, uint32_t style, float tracking, uint8_t cap_flag)
{
    text__check_common("gfx_text_draw", t, str, true, len, size, style, tracking, true);
    text__draw_shaped(t, str, len, x, y, size, align_flags, colour, rotated, style, tracking, cap_flag);
}

void gfx_text_setup_batch(GfxText* t, float size, uint32_t align_flags, uint32_t colour, uint32_t style,
                          float tracking, uint8_t cap_flag)
{
    text__check_common("gfx_text_setup_batch", t, nullptr, false, 0, size, style, tracking, true);
    // Kept until the next setup, so one call can serve many gfx_text_draw_fast calls.
    t->batch_size = size;
    t->batch_align = align_flags;
    t->batch_colour = colour;
    t->batch_style = style;
    t->batch_tracking = tracking;
    t->batch_cap = cap_flag;
}

void gfx_text_draw_fast(GfxText* t, const char* str, int32_t len, float x, float y, bool rotated, uint32_t style)
{
    OS_CHECK(gfx_text_fatal, t != nullptr, "gfx_text_draw_fast: t is NULL");
    OS_CHECK(gfx_text_fatal, str != nullptr, "gfx_text_draw_fast: str is NULL");
    OS_CHECK(gfx_text_fatal, len >= -1, "gfx_text_draw_fast: len invalid");
    OS_CHECK(gfx_text_fatal, style < GFX_TEXT_STYLES, "gfx_text_draw_fast: invalid style");
    // Comes before the batch check, so drawing ahead of the fonts is ignored even without a batch.
    if (!text__all_styles_loaded(t)) return;
    // A record that never had a batch set up has size 0 and stops here.
    OS_CHECK(gfx_text_fatal, t->batch_size > 0.0f, "text_display_px: size must be positive");
    // The style is the caller's argument; size, alignment, colour, tracking and cap flag come from
    // the batch.
    text__draw_shaped(t, str, len, x, y, t->batch_size, t->batch_align, t->batch_colour, rotated, style,
                      t->batch_tracking, t->batch_cap);
}

void gfx_text_flush_layer(GfxText* t, int32_t layer)
{
    OS_CHECK(gfx_text_fatal, t != nullptr, "gfx_text_flush_layer: t is NULL");
    OS_CHECK(gfx_text_fatal, layer >= 0 && layer < GFX_TEXT_LAYER_MAX, "gfx_text_flush_layer: layer out of range");
    // The atlas goes up first, so that glyphs added since the last upload are there when the layer
    // draws.
    gfx_text_hbgpu_upload_atlas(&t->hbgpu);
    gfx_text_hbgpu_flush_layer(&t->hbgpu, (uint32_t)layer);
}

// ---- Metrics.

// The shaped advance for measure and visual_advance, which answer the same question.
static float text__advance(const char* fn, GfxText* t, const char* str, int32_t len, float size, uint32_t style,
                           float tracking)
{
    text__check_common(fn, t, str, true, len, size, style, tracking, true);
    if (!text__all_styles_loaded(t)) return 0.0f;
    // Sizes the style's own slot even when the string is cached or is served by a fallback.
    text_set_face_size_px(t, style);
    gfx_text_shape(t, str, len, style);
    return text_shaped_advance(t, text__scale(size), tracking);
}

float gfx_text_measure(GfxText* t, const char* str, int32_t len, float size, uint32_t style, float tracking)
{
    return text__advance("gfx_text_measure", t, str, len, size, style, tracking);
}

float gfx_text_visual_advance(GfxText* t, const char* str, int32_t len, float size, uint32_t style, float tracking)
{
    return text__advance("gfx_text_visual_advance", t, str, len, size, style, tracking);
}

// Writes the pen x before each byte of str, and the total advance at pens[len]. It shapes the runs
// itself instead of calling gfx_text_shape, because the glyphs kept there have no cluster and
// cannot be traced back to bytes.
void gfx_text_pen_positions(GfxText* t, const char* str, int32_t len, float size, uint32_t style, float tracking,
                            float* pens, int32_t pens_cap)
{
    // Passes 0 for the length because -1 is not allowed here; the real length is checked next.
    text__check_common("gfx_text_pen_positions", t, str, true, 0, size, style, tracking, true);
    OS_CHECK(gfx_text_fatal, len >= 0, "gfx_text_pen_positions: len negative");
    OS_CHECK(gfx_text_fatal, pens != nullptr, "gfx_text_pen_positions: pens is NULL");
    OS_CHECK(gfx_text_fatal, pens_cap > 0, "gfx_text_pen_positions: pens_cap must be positive");
    OS_CHECK(gfx_text_fatal, pens_cap >= len + 1, "gfx_text_pen_positions: pens_cap < len + 1");
    // -1 marks bytes that no glyph has claimed yet.
    for (int32_t i = 0; i <= len; i++) pens[i] = -1.0f;
    pens[0] = 0.0f;
    if (!text__all_styles_loaded(t) || len == 0) {
        // Empty text, or fonts not loaded yet, gives zeros throughout, so no marker reaches the
        // caller.
        for (int32_t i = 0; i <= len; i++) pens[i] = 0.0f;
        return;
    }
    float s = text__scale(size);
    int32_t track = text__tracking_units(tracking, s);
    int64_t p = 0;
    int32_t pos = 0;
    while (pos < len) {
        uint32_t slot = 0;
        int32_t end = text_run_end(t, str, len, pos, style, &slot);
        uint32_t n = text__shape_into_buffer(t, str, pos, end, slot);
        OS_CHECK(gfx_text_fatal, n <= 65535, "gfx_text_pen_positions: run of more than 65535 glyphs");
        const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(t->buffer, nullptr);
        const hb_glyph_position_t* gp = hb_buffer_get_glyph_positions(t->buffer, nullptr);
        for (uint32_t i = 0; i < n; i++) {
            // Clusters count from the run's start, so the run's offset is added to get a position
            // in str.
            int32_t byte = pos + (int32_t)info[i].cluster;
            // The first glyph of a cluster sets its pen; further glyphs of the same character
            // leave it alone. Fractions are dropped as in text_shaped_advance, so pens and
            // measured widths agree.
            if (byte >= 0 && byte <= len && pens[byte] < 0.0f) pens[byte] = s * (float)(p >> 6);
            p += (int64_t)gp[i].x_advance + track;
        }
        pos = end;
    }
    pens[len] = s * (float)(p >> 6);
    // Bytes inside a character or a ligature take the pen of the byte before them. A
    // right-to-left run comes back in visual order, so its pens run backwards; that is
    // left as it is rather than treated as an error.
    for (int32_t i = 1; i <= len; i++) {
        // Going upwards lets a value spread over several bytes. For "éa" with a first advance of
        // 4500 units at s = 0.125, pens[0] and pens[1] are 0 and pens[2] is 70 × 0.125 = 8.75.
        if (pens[i] < 0.0f) pens[i] = pens[i - 1];
    }
}

float gfx_text_ascent(GfxText* t, float size, uint32_t style)
{
    text__check_common("gfx_text_ascent", t, nullptr, false, 0, size, style, 0.0f, false);
    if (!text__all_styles_loaded(t)) return 0.0f;
    text_set_face_size_px(t, style);
    return text__scale(size) * (float)(t->faces[style]->size->metrics.ascender >> 6);
}

float gfx_text_descent(GfxText* t, float size, uint32_t style)
{
    text__check_common("gfx_text_descent", t, nullptr, false, 0, size, style, 0.0f, false);
    if (!text__all_styles_loaded(t)) return 0.0f;
    text_set_face_size_px(t, style);
    // Normally negative, below the baseline. The shift rounds downwards, so -1900 units become -30
    // reference pixels, not -29.
    return text__scale(size) * (float)(t->faces[style]->size->metrics.descender >> 6);
}

float gfx_text_cap_height(GfxText* t, float size, uint32_t style)
{
    text__check_common("gfx_text_cap_height", t, nullptr, false, 0, size, style, 0.0f, false);
    if (!text__all_styles_loaded(t)) return 0.0f;
    text_set_face_size_px(t, style);
    FT_Face face = t->faces[style];
    float s = text__scale(size);
    // The height of a capital H above the baseline, measured at the reference size. If the glyph
    // cannot be loaded, the ascender stands in.
    if (FT_Load_Char(face, 'H', FT_LOAD_DEFAULT) == 0) return s * (float)(face->glyph->metrics.horiBearingY >> 6);
    return s * (float)(face->size->metrics.ascender >> 6);
}

float gfx_text_bounds(GfxText* t, const char* str, int32_t len, float size, uint32_t style, float tracking,
                      GfxTextBounds* out)
{
    text__check_common("gfx_text_bounds", t, str, true, len, size, style, tracking, true);
    OS_CHECK(gfx_text_fatal, out != nullptr, "gfx_text_bounds: bounds is NULL");
    // The box is nominal, not inked: it runs from the pen's start to its final position and one
    // scaled size up from a baseline at 0, so descenders fall below it.
    float advance = gfx_text_measure(t, str, len, size, style, tracking);
    out->min_x = 0.0f;
    out->min_y = -(size * ui_scale_get());
    out->max_x = advance;
    out->max_y = 0.0f;
    return advance;
}

// ---- The process's record and the GPU layer's hooks.

GfxText* gfx_text_get(void)
{
    // The address is valid from program start, but the record is usable only after the init hook
    // has run.
    return &s_gfx_text.record;
}

static void gfx_text__hook_init(void)
{
    gfx_text_init(&s_gfx_text.record);
    // Needs the FreeType library and GPU layer that gfx_text_init sets up. The fallbacks are
    // loaded by then, which does no harm as they use other slots.
    gfx_text_load_embedded_fonts(&s_gfx_text.record);
}

static void gfx_text__hook_draw(const char* str, int len, float x, float y, float size, uint32_t align_flags,
                                uint32_t colour, bool rotated, int style, float tracking, bool cap_flag)
{
    // A negative style turns into a huge unsigned value and fails the style check.
    gfx_text_draw(&s_gfx_text.record, str, len, x, y, size, align_flags, colour, rotated, (uint32_t)style, tracking,
                  cap_flag ? 1 : 0);
}

static void gfx_text__hook_flush_layer(int layer)
{
    gfx_text_flush_layer(&s_gfx_text.record, layer);
}

static void gfx_text__hook_frame_reset(void)
{
    gfx_text_hbgpu_frame_reset(&s_gfx_text.record.hbgpu);
}

static void gfx_text__hook_device_lost_pre(void)
{
    // Device loss is passed to the GPU layer alone; faces and the shaping caches are left as they
    // are.
    gfx_text_hbgpu_device_lost_pre(&s_gfx_text.record.hbgpu);
}

static void gfx_text__hook_device_lost_post(void)
{
    gfx_text_hbgpu_device_lost_post(&s_gfx_text.record.hbgpu);
}

static uint64_t gfx_text__hook_frame_digest(void)
{
    return gfx_text_hbgpu_frame_digest(&s_gfx_text.record.hbgpu);
}

static void gfx_text__hook_frame_end(void)
{
    gfx_text_hbgpu_frame_end(&s_gfx_text.record.hbgpu);
}

static void gfx_text__hook_destroy(void)
{
    gfx_text_destroy(&s_gfx_text.record);
}

const GfxTextHooks* gfx_text_hooks(void)
{
    // Filled by position, so the order must follow GfxTextHooks. Several hooks share a signature,
    // and swapping two of those would still compile.
    static const GfxTextHooks hooks = {
        gfx_text__hook_init,       gfx_text__hook_draw,           gfx_text__hook_flush_layer,
        gfx_text__hook_frame_reset, gfx_text__hook_device_lost_pre, gfx_text__hook_device_lost_post,
        gfx_text__hook_destroy,    gfx_text__hook_frame_digest,    gfx_text__hook_frame_end,
    };
    return &hooks;
}
