/*
 * Compares and resets textual map ids, and forces a map's settings into the values the rest of the
 * program may hold. Equality validates only its first id, because a match gives the second the
 * same text. The rules edit the caller's record in place and keep no state, so repeating them
 * changes nothing.
 */
#include "queries/db_map_records.h"

#include "platform/os/os_crash.h"

#include <math.h>
#include <string.h>

OS_FATAL_MODULE(db_map_records, "app/src/queries/db_map_records.cpp")

#define CHECK(cond, msg) OS_CHECK(db_map_records_fatal, cond, msg)

// ---- Ids ---------------------------------------------------------------------------------

bool map_id_equal(const char* a, const char* b)
{
    // Compared as strings, not bytes: a peer's text may end before byte 36.
    return (uuid_is_valid(a) || map_id_is_null(a)) && b && strncmp(a, b, UUID_TEXT_SIZE) == 0;
}

bool map_id_is_null(const char* id) { return id && strncmp(id, UUID_NONE_TEXT, UUID_TEXT_SIZE) == 0; }

void map_id_set_null(char* dst)
{
    CHECK(dst, "map_id_set_null: dst is NULL");
    // Copies a fixed UUID_TEXT_SIZE bytes, so dst needs that much room.
    memcpy(dst, UUID_NONE_TEXT, UUID_TEXT_SIZE);
}

// ---- Rules -------------------------------------------------------------------------------

void g3_style_set_decoupled_origin(MapStyle* style, float x, float y)
{
    CHECK(style, "g3_style_set_decoupled_origin: style is NULL");
    // Must precede the clamp: fmaxf drops a NaN operand, so NaN would otherwise be stored as
    // -1000000.
    CHECK(isfinite(x), "g3_style_set_decoupled_origin: x not finite");
    CHECK(isfinite(y), "g3_style_set_decoupled_origin: y not finite");
    style->decoupled_origin_x = fminf(fmaxf(x, -MAP_ORIGIN_ABS_MAX), MAP_ORIGIN_ABS_MAX);
    style->decoupled_origin_y = fminf(fmaxf(y, -MAP_ORIGIN_ABS_MAX), MAP_ORIGIN_ABS_MAX);
}

// One layout: exactly one of the legend and the overlay legend paints.
static void maps__paint_pair(uint8_t* legend, uint8_t* comp)
{
    // Reduced to 0/1 before comparing, so 2 and 1 count as both set and become 1 and 0, while 0
    // and 5 become 0 and 1.
    uint8_t l = *legend ? 1 : 0, c = *comp ? 1 : 0;
    if (l == c) {
        l = 1;
        c = 0;
    }
    *legend = l;
    *comp = c;
}

static void maps__count_mode(uint8_t* mode)
{
    // Unsigned, so only the upper bound needs a test; 5 falls back to 0 and is not clamped to 4.
    if (*mode > MAP_COUNT_MODE_MAX) *mode = 0;
}

void g3_map_normalise_paint_flags(Map* m)
{
    CHECK(m, "g3_map_normalise_paint_flags: m is NULL");
    // Each layout's pair is settled separately, so coupled and decoupled may paint different
    // legends.
    maps__paint_pair(&m->legend_paint_coupled, &m->comp_legend_paint_coupled);
    maps__paint_pair(&m->legend_paint_decoupled, &m->comp_legend_paint_decoupled);
    maps__count_mode(&m->legend_count_mode_coupled);
    maps__count_mode(&m->legend_count_mode_decoupled);
    maps__count_mode(&m->comp_legend_count_mode_coupled);
    maps__count_mode(&m->comp_legend_count_mode_decoupled);
}

