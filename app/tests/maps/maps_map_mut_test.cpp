// ctest-labels: mutations
// Map-level mutation kinds against a real application database: the exact bytes of every blob,
// and what a host (persisting) and a participant (mirror only) do with received map, display
// column, style and node position items, including items a peer should never have sent.
#include "axes/labels.h"
#include "collab/net.h"
#include "collab/net_mutation.h"
#include "collab/net_mutation_testing.h"
#include "core/qel_crypto.h"
#include "maps/map_props.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "maps/ui_workspace_hooks.h"
#include "shell/g3.h"
#include "shell/g3_testing.h"
#include "support/map_mut_fixture.h"

#include <math.h>
#include <stb/stb_ds.h>
#include <string.h>

#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

std::string hex(const uint8_t* p, size_t n) { return mut_hex(p, n); }
std::string hex(const std::vector<uint8_t>& v) { return mut_hex(v.data(), v.size()); }
// Lets the expected blobs below be written as readable text between their hex length bytes.
std::string hex_text(const std::string& t) { return mut_hex((const uint8_t*)t.data(), t.size()); }

// A fresh random id for each call: 36 characters and the terminator. Where a test needs an unknown
// map, it passes one of these that was never added anywhere.
std::string new_id()
{
    char id[37];
    qel_uuid_v4(id);
    return id;
}

// What scope and entity mean depends on the kind. Map items use the workspace id as scope and the
// map id as entity; the column, style and position items use the map id as scope and a fixed word
// such as "columns" as entity.
bool apply(MapMutApplyFn fn, uint8_t is_client, const std::string& scope, uint8_t op, const std::string& entity,
           const std::vector<uint8_t>& blob)
{
    return mut_apply(fn, is_client, scope, op, entity, blob);
}

// Copies the bytes out, so the result outlives the buffer the item was built in. style_blob
// depends on this, since its buffer is gone when it returns.
std::vector<uint8_t> blob_of(const NetMutItem& it) { return std::vector<uint8_t>(it.blob, it.blob + it.blob_len); }

// Everything but the name stays zero: no data source, no axis names and no flags. Tests set only
// the fields they are about.
MapMutFields fields(const std::string& name)
{
    MapMutFields f = {};
    snprintf(f.name, sizeof f.name, "%s", name.c_str());
    return f;
}

// The entity id "x" is a filler; only the blob is returned, and apply is given the real id
// separately. The static buffer is overwritten by each call, which does no harm because the bytes
// are copied out first.
std::vector<uint8_t> map_blob(const MapMutFields& f)
{
    static uint8_t buf[MAP_MUT_BLOB_MAX];
    NetMutItem it;
    map_mutation_from_fields("x", &f, &it, buf, sizeof buf);
    return blob_of(it);
}

std::vector<uint8_t> style_blob(const MapStyle& st, const Map* m)
{
    uint8_t buf[MAP_STYLE_BLOB_BYTES];
    NetMutItem it;
    g3_map_style_mutation(&st, m, &it, buf, sizeof buf);
    return blob_of(it);
}

// Encodes any count and any axis without checks, so it can exceed what g3_display_columns_mutation
// would write. An entry takes two bytes, a length byte and its name: c100 needs 7 of the 8 bytes
// reserved for each.
std::vector<uint8_t> columns_blob(int count, uint8_t axis)
{
    std::vector<uint8_t> buf(2 + (size_t)count * 8);
    NetWb wb;
    net_wb_init(&wb, buf.data(), buf.size());
    net_wb_u16(&wb, (uint16_t)count);
    for (int i = 0; i < count; i++) {
        net_wb_u8(&wb, axis);
        net_wb_u8(&wb, 0);
        net_wb_str8(&wb, ("c" + std::to_string(i)).c_str());
    }
    buf.resize(wb.pos);
    return buf;
}

class MapMut : public MapMutDbTest {
protected:
    Map* make_map() { return new_map(ctx, ws.c_str()); }
    std::string db_text(const std::string& sql) { return sqlite_one(sql); }
};

}  // namespace

// ---- Blobs ---------------------------------------------------------------------------------------

TEST_F(MapMut, BlobsAreByteExact)
{
    MapStyle st = {};
    st.cell_width = 25;
    st.cell_height = 30;
    st.horizontal_padding = 10;
    st.vertical_padding = 5;
    st.text_size = 12;
    st.text_color = 0xFF0A0E17u;
    st.display_text_size = 14;
    st.display_text_color = 0xFFFFFFFFu;
    st.hide_cells = 1;
    st.show_cell_values = 1;
    st.snap_to_grid = 1;
    st.decoupled_origin_x = 1.5f;
    st.decoupled_origin_y = -2.0f;
    st.show_reset_area = 1;
    Map m;
    map_init_new(&m, new_id().c_str());
    // The paint flags and count modes get a pattern that shows a swapped field: the eight legend
    // bytes must read 01 00 00 01 for the paints, then 02 03 04 00 for the modes. The last mode is
    // left as map_init_new set it.
    m.legend_paint_coupled = 1;
    m.legend_paint_decoupled = 0;
    m.comp_legend_paint_coupled = 0;
    m.comp_legend_paint_decoupled = 1;
    m.legend_count_mode_coupled = 2;
    m.legend_count_mode_decoupled = 3;
    m.comp_legend_count_mode_coupled = 4;
    // In order: cell size and padding as four floats, text size and colour, display text size and
    // colour, three flag bytes, eight legend bytes, the two origin floats and one last flag, 52
    // bytes in all. Numbers are little-endian, so colour FF0A0E17 appears as 170e0aff.
    const std::string style_hex = "0000c841" "0000f041" "00002041" "0000a040" "00004041" "170e0aff" "00006041"
                                  "ffffffff" "010001" "0100000102030400" "0000c03f" "000000c0" "01";
    std::vector<uint8_t> s1 = style_blob(st, &m);
    EXPECT_EQ(s1.size(), 52u);
    EXPECT_EQ(hex(s1), style_hex);
    st.snap_to_grid = 0;
    EXPECT_EQ(hex(style_blob(st, &m)), style_hex) << "snap to grid is not carried";
    // The legend bytes start at byte 35, after eight 4-byte values and three flags, hence hex
    // position 70 and 16 digits. With no map to read from, the first two paints are on and the
    // remaining six bytes are zero.
    EXPECT_EQ(hex(style_blob(st, nullptr)).substr(70, 16), "0101000000000000") << "defaults without a map";

    uint8_t pos[NODE_POS_BLOB_BYTES];
    NetMutItem it;
    g3_node_pos_mutation(1.5f, -2.0f, &it, pos, sizeof pos);
    EXPECT_EQ(hex(blob_of(it)), "0000c03f000000c0");
    EXPECT_STREQ(it.entity_id, "node_pos");
    EXPECT_EQ(it.kind, 11);

    MapMutFields f = fields("Sales");
    snprintf(f.row_name, sizeof f.row_name, "Region");
    f.is_row_empty = 1;
    f.is_col_empty = 1;
    f.is_empty_authored = 1;
    // A text is a length byte and its characters: 05 stands before Sales and 06 before Region.
    EXPECT_EQ(hex(map_blob(f)), "05" + hex_text("Sales") + "00" "06" + hex_text("Region") + "00" "01" "00" "00" "00"
                                    "01" "00" "00" "00" "01");

    DisplayColumn cols[2] = {};
    cols[0].column_name = create_text_from_char_string("a");
    cols[0].axis = 1;
    cols[1].column_name = create_text_from_char_string("bc");
    cols[1].axis = 2;
    cols[1].column_type = 1;
    uint8_t cbuf[DISPLAY_COLUMNS_BLOB_CAP];
    g3_display_columns_mutation(cols, 2, &it, cbuf, sizeof cbuf);
    // A 16-bit count, then for each column its axis, its type, the length of its name and the
    // name. The second column is axis 02, type 01, length 02 and the letters bc.
    EXPECT_EQ(hex(blob_of(it)), "0200" "010001" "61" "020102" "6263");
    EXPECT_STREQ(it.entity_id, "columns");
}

TEST_F(MapMut, TheDisplayColumnsWriterPutsWhatTheViewHolds)
{
    std::vector<DisplayColumn> cols(150);
    for (DisplayColumn& c : cols) {
        c.axis = 1;
        c.column_name = create_text_from_char_string("n");
    }
    static uint8_t buf[DISPLAY_COLUMNS_BLOB_CAP];
    NetMutItem it;
    g3_display_columns_mutation(cols.data(), (int32_t)cols.size(), &it, buf, sizeof buf);
    // Puts the 16-bit count together from its two bytes, low byte first. Of the 150 columns the
    // writer keeps 99, the most a receiver accepts, so the list still applies below; a list of 100
    // would be refused whole.
    EXPECT_EQ(it.blob[0] | it.blob[1] << 8, 99);
    std::string id = new_id();
    Map* mm = mirror_map(id);
    EXPECT_TRUE(apply(display_columns_mut_apply, 1, id, 0, "columns", blob_of(it)));
    EXPECT_EQ(arrlen(mm->display_columns), 99);
}

// ---- Kind 15: map ----------------------------------------------------------------------------------

TEST_F(MapMut, MapIdsMustBeCanonicalText)
{
    std::string good = new_id();
    std::string upper = good;
    for (char& c : upper) c = (char)toupper((unsigned char)c);
    // The blob is a good one in all these cases, so the id or the op is the only reason for the
    // refusal. The 35-character id is tried with both ops because a delete must check its id as
    // well.
    struct Case {
        const char* name;
        std::string id;
        uint8_t op;
    } cases[] = {
        {"35 characters, upsert", good.substr(0, 35), 0},
        {"35 characters, delete", good.substr(0, 35), 1},
        {"upper case, upsert", upper, 0},
        {"37 characters", good + "a", 0},
        {"the null id asks the database for a new one", UUID_NONE_TEXT, 0},
        {"op 2", good, 2},
    };
    std::vector<uint8_t> blob = map_blob(fields("M"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(apply(map_mut_apply, 0, ws, c.op, c.id, blob)) << "the host refuses the batch";
        EXPECT_TRUE(apply(map_mut_apply, 1, ws, c.op, c.id, blob)) << "a participant skips it";
    }
    EXPECT_EQ(arrlen(ctx->workspaces[0].maps), 0);
    EXPECT_EQ(rows("maps", "1"), 0);
    EXPECT_FALSE(apply(map_mut_apply, 0, ws, 0, good, map_blob(fields("")))) << "empty name";
    // The length byte promises one character and M delivers it, but the blob ends before the
    // remaining fields.
    EXPECT_FALSE(apply(map_mut_apply, 0, ws, 0, good, {0x01, 'M'})) << "short blob";
    // The same id and workspace as in the refused items, now with a good blob: the refusals left
    // nothing behind that stands in the way.
    EXPECT_TRUE(apply(map_mut_apply, 0, ws, 0, good, map_blob(fields("M"))));
    EXPECT_EQ(db_text("SELECT name FROM maps WHERE id = '" + good + "';"), "M");
}

TEST_F(MapMut, AnUpsertUpdatesTheMapInWhicheverWorkspaceHoldsIt)
{
    std::string ws2 = add_workspace("W2");
    Workspace w = {};
    uuid_set(w.id, ws2.c_str());
    arrput(ctx->workspaces, w);
    // The map lives in the second workspace while the item below names the first. The host has to
    // find it by its id alone; looking only in the named workspace would create a second map under
    // the same id.
    Map* m = new_map(ctx, ws2.c_str());
    std::string id = m->id;
    MapMutFields f = fields("Renamed");
    ASSERT_TRUE(apply(map_mut_apply, 0, ws, 0, id, map_blob(f)));
    EXPECT_EQ(arrlen(ctx->workspaces[0].maps), 0);
    ASSERT_NE(local(id), nullptr);
    EXPECT_STREQ(local(id)->name.buffer, "Renamed");
    // The upsert has already written the new name to the database, so the record has nothing left
    // to save.
    EXPECT_EQ(local(id)->dirty, 0);
    EXPECT_EQ(db_text("SELECT name FROM maps WHERE id = '" + id + "';"), "Renamed");
    EXPECT_EQ(db_text("SELECT workspace_id FROM maps WHERE id = '" + id + "';"), ws2);
}

TEST_F(MapMut, AParticipantsAuthoredMapGetsOneDataSourceOnTheHost)
{
    std::string id = new_id();
    MapMutFields f = fields("Typed");
    snprintf(f.row_name, sizeof f.row_name, "Rows");
    snprintf(f.col_name, sizeof f.col_name, "Cols");
    // Both axes are typed names without a data source. That is the state in which the host has to
    // make a data file itself.
    f.is_row_empty = f.is_col_empty = f.is_empty_authored = 1;
    ASSERT_TRUE(apply(map_mut_apply, 0, ws, 0, id, map_blob(f)));
    // One data file with the two attributes as its columns.
    ASSERT_EQ(rows("assets", "1"), 1);
    const std::string asset = db_text("SELECT id FROM assets;");
    EXPECT_EQ(db_text("SELECT group_concat(column_name, ',') FROM (SELECT column_name FROM asset_columns WHERE "
                      "asset_id = '" + asset + "' ORDER BY sort_order);"),
              "Rows,Cols");
    Map* m = local(id);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->row_asset_id, asset.c_str());
    EXPECT_STREQ(m->col_asset_id, asset.c_str());
    EXPECT_STREQ(m->row_common_key.buffer, "Rows");
    EXPECT_STREQ(m->col_common_key.buffer, "Cols");
    // With a source in place the axis no longer counts as empty, and authored_axis is 0 because
    // neither side alone was added to an existing file; compare the one-sided case further down,
    // where it is 2.
    EXPECT_EQ(m->is_row_empty, 0);
    EXPECT_EQ(m->authored_axis, 0);
    EXPECT_EQ(db_text("SELECT row_asset_id || '|' || col_asset_id FROM maps WHERE id = '" + id + "';"),
              asset + "|" + asset);
    // Every participant, the sender too, hears of the new data file and of the source the host made.
    std::vector<MapMutSent> maps, files;
    // Whatever is not a data file item lands in maps, so the size checks below also prove that
    // nothing of another kind was sent.
    for (const MapMutSent& s : g_map_mut_fakes.items) (s.item.kind == NET_KIND_ASSET_META ? files : maps).push_back(s);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].item.entity_id, asset);
    ASSERT_EQ(maps.size(), 1u);
    // 0 leaves no connection out. The sender needs this item as well, since it cannot know the id
    // of the file the host made.
    EXPECT_EQ(maps[0].leave_out, 0u);
    EXPECT_EQ(maps[0].scope, ws);
    EXPECT_NE(hex(maps[0].blob).find(hex_text(asset)), std::string::npos);

    // The other participants receive that broadcast, then the forwarded original item: the
    // second changes only the name.
    g_net_fakes.role = NET_ROLE_CLIENT;
    // Mirrors some other map, so the mirror is in place but does not hold this one yet: the first
    // apply has to add it and the second has to update it.
    Map* mm = mirror_map(new_id());
    (void)mm;
    EXPECT_TRUE(apply(map_mut_apply, 1, ws, 0, id, maps[0].blob));
    // f still has no asset ids, just like the item the participant first sent. Applying it after
    // the host's broadcast must not wipe the source the broadcast brought.
    MapMutFields renamed = f;
    snprintf(renamed.name, sizeof renamed.name, "Typed again");
    EXPECT_TRUE(apply(map_mut_apply, 1, ws, 0, id, map_blob(renamed)));
    ASSERT_NE(mirrored(id), nullptr);
    EXPECT_STREQ(mirrored(id)->name.buffer, "Typed again");
    EXPECT_STREQ(mirrored(id)->row_asset_id, asset.c_str());
    EXPECT_STREQ(mirrored(id)->col_common_key.buffer, "Cols");
}

TEST_F(MapMut, AParticipantsAuthoredMapWhoseNamesDifferOnlyInCaseGetsOneColumn)
{
    // Storage matches column names ignoring ASCII case, so "Region" and "REGION" cannot both be
    // columns of the new data file: the host makes one, as for equal names, rather than refusing.
    std::string id = new_id();
    MapMutFields f = fields("Folded");
    snprintf(f.row_name, sizeof f.row_name, "Region");
    snprintf(f.col_name, sizeof f.col_name, "REGION");
    f.is_row_empty = f.is_col_empty = f.is_empty_authored = 1;
    ASSERT_TRUE(apply(map_mut_apply, 0, ws, 0, id, map_blob(f)));
    const std::string asset = db_text("SELECT id FROM assets;");
    EXPECT_EQ(db_text("SELECT group_concat(column_name, ',') FROM asset_columns WHERE asset_id = '" + asset + "';"),
              "Region");
    ASSERT_NE(local(id), nullptr);
    EXPECT_STREQ(local(id)->row_common_key.buffer, "Region");
    // The two names share one column, which goes to the rows; the column side is left without a
    // key.
    EXPECT_STREQ(local(id)->col_common_key.buffer, "");
}

TEST_F(MapMut, AOneSidedAuthoredMapRefusesATakenColumnName)
{
    std::string file = add_csv("regions.csv", "Region,Amount\nNorth,1\n");
    // Reads the file's columns in their stored order. It is called after the refusals and again
    // after the accepted item, to compare the two states.
    auto columns = [&] {
        return db_text("SELECT group_concat(column_name, ',') FROM (SELECT column_name FROM asset_columns WHERE "
                       "asset_id = '" + file + "' ORDER BY sort_order);");
    };
    MapMutFields f = fields("Half typed");
    // The row side already has a source, the existing file, and only the column side is a typed
    // name. The host therefore has to add a column to that file and cannot make a new one.
    snprintf(f.row_asset_id, sizeof f.row_asset_id, "%s", file.c_str());
    snprintf(f.row_name, sizeof f.row_name, "Region");
    f.is_empty_authored = 1;
    f.is_col_empty = 1;
    // The first two differ from existing columns only in case, which counts as taken. The empty
    // text gives no name to add a column under.
    for (const char* taken : {"region", "AMOUNT", ""}) {
        SCOPED_TRACE(taken);
        snprintf(f.col_name, sizeof f.col_name, "%s", taken);
        EXPECT_FALSE(apply(map_mut_apply, 0, ws, 0, new_id(), map_blob(f)));
    }
    // A refused item must leave neither a column in the file nor a map in the list.
    EXPECT_EQ(columns(), "Region,Amount");
    EXPECT_EQ(rows("maps", "1"), 0);
    snprintf(f.col_name, sizeof f.col_name, "Quarter");
    std::string id = new_id();
    ASSERT_TRUE(apply(map_mut_apply, 0, ws, 0, id, map_blob(f)));
    EXPECT_EQ(columns(), "Region,Amount,Quarter") << "the new axis is a column of the file";
    EXPECT_TRUE(duck_ok("SELECT \"Quarter\" FROM " + serve_name(file))) << "and of what its queries read";
    // 2 stands for the column side, the one that was typed; the row side came from the file.
    EXPECT_EQ(local(id)->authored_axis, 2);
    EXPECT_STREQ(local(id)->col_asset_id, file.c_str());
    EXPECT_STREQ(local(id)->col_common_key.buffer, "Quarter");
}

TEST_F(MapMut, DeletesRemoveTheMapOnBothSides)
{
    Map* m = make_map();
    std::string id = m->id;
    EXPECT_FALSE(apply(map_mut_apply, 0, ws, 1, new_id(), {})) << "unknown map";
    ASSERT_TRUE(apply(map_mut_apply, 0, ws, 1, id, {}));
    EXPECT_EQ(local(id), nullptr);
    EXPECT_EQ(rows("maps", "id = '" + id + "'"), 0);

    mirror_map(id);
    // A second mirrored map that must survive: the count of 1 below shows that only the named map
    // was removed.
    mirror_map(new_id());
    EXPECT_TRUE(apply(map_mut_apply, 1, ws, 1, id, {}));
    EXPECT_EQ(mirrored(id), nullptr);
    EXPECT_EQ(arrlen(ctx->host_workspaces[0].maps), 1);

    // A participant's own map under the id of a host's map (both installed one demo) stays open.
    std::string shared = make_map()->id;
    mirror_map(shared);
    // Opens the participant's own map. The delete is for the host's map with the same id, so it
    // may touch the mirror only and must leave both the local record and the open map alone.
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), shared.c_str()));
    g_net_fakes.role = NET_ROLE_CLIENT;
    EXPECT_TRUE(apply(map_mut_apply, 1, ws, 1, shared, {}));
    EXPECT_EQ(mirrored(shared), nullptr);
    EXPECT_NE(local(shared), nullptr);
    EXPECT_STREQ(ctx->current_map_id, shared.c_str());
}

TEST_F(MapMut, AParticipantsCreateSendsTheMapThenItsPosition)
{
    g_net_fakes.role = NET_ROLE_CLIENT;
    mirror_map(new_id());
    std::string id = new_id();
    MapMutFields f = fields("New");
    ASSERT_TRUE(net_map_client_create(ws.c_str(), id.c_str(), &f, 40, -8));
    // The order matters. A host refuses a position for a map it does not know, so the map item has
    // to go first. The scopes differ too: the workspace for the map, the map's own id for its
    // position.
    ASSERT_EQ(g_map_mut_fakes.items.size(), 2u);
    EXPECT_EQ(g_map_mut_fakes.items[0].item.kind, 15);
    EXPECT_EQ(g_map_mut_fakes.items[0].scope, ws);
    EXPECT_EQ(g_map_mut_fakes.items[1].item.kind, 11);
    EXPECT_EQ(g_map_mut_fakes.items[1].scope, id);
    // The new map is in the mirror, at its position, right after the request is sent and before
    // any answer from the host.
    EXPECT_EQ(mirrored(id)->node_pos_x, 40);
    Text name = create_text_from_char_string("Renamed");
    EXPECT_TRUE(net_map_client_rename(id.c_str(), &name));
    EXPECT_STREQ(mirrored(id)->name.buffer, "Renamed");
    EXPECT_EQ(g_map_mut_fakes.items.size(), 3u);
    // A map that is not in the mirror cannot be renamed.
    EXPECT_FALSE(net_map_client_rename(new_id().c_str(), &name));
}

TEST_F(MapMut, AParticipantsCreateThatCannotBeSentLeavesNoMapShown)
{
    // No answer comes for a request that never left: the list must not keep a map the host never heard of.
    g_net_fakes.role = NET_ROLE_CLIENT;
    mirror_map(new_id());
    g_net_hooks.client_send_mutations = [](const char*, uint32_t, const NetMutItem*, int32_t) { return false; };
    // Static because the hook is a plain function pointer, and a lambda can only become one if it
    // captures nothing.
    static std::string status;
    g_net_hooks.status_set = [](const char* line) { status = line; };
    std::string id = new_id();
    MapMutFields f = fields("Unsent");
    EXPECT_FALSE(net_map_client_create(ws.c_str(), id.c_str(), &f, 40, -8));
    // The map has to be taken out of the mirror again when sending fails, and the status line is
    // the user's only sign of it here.
    EXPECT_EQ(mirrored(id), nullptr);
    EXPECT_EQ(status, "map \"Unsent\" was not created: the host could not be reached");
}

// ---- Kind 8: display columns -----------------------------------------------------------------------

TEST_F(MapMut, DisplayColumnListsOfTheWrongSizeOrAxisAreRefused)
{
    Map* m = make_map();
    std::string id = m->id;
    // One column that is there beforehand, so a refusal that wrongly cleared the list would show
    // as 0 where 1 is expected.
    DisplayColumn old = {};
    old.axis = 1;
    old.column_name = create_text_from_char_string("old");
    arrput(m->display_columns, old);
    // after is the length of the list once the item was applied. The cases share one map, so their
    // order counts: all refused lists come first and must leave the old column, then 99 entries
    // replace it, then the empty list clears those.
    struct Case {
        const char* name;
        std::vector<uint8_t> blob;
        bool ok;
        int64_t after;
    } cases[] = {
        {"101 entries fail the reader", columns_blob(101, 1), false, 1},
        {"100 entries are more than the view holds", columns_blob(100, 1), false, 1},
        {"axis 0", columns_blob(3, 0), false, 1},
        {"axis 3", columns_blob(1, 3), false, 1},
        {"short", {0x02, 0x00, 0x01}, false, 1},
        {"99 entries", columns_blob(99, 2), true, 99},
        {"empty empties", columns_blob(0, 1), true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(apply(display_columns_mut_apply, 0, id, 0, "columns", c.blob), c.ok);
        EXPECT_EQ(arrlen(local(id)->display_columns), c.after);
    }
    // The entity id is fixed for this kind: a list under another word is refused even though its
    // blob is good.
    EXPECT_FALSE(apply(display_columns_mut_apply, 0, id, 0, "cols", columns_blob(1, 1)));
    EXPECT_FALSE(apply(display_columns_mut_apply, 0, new_id(), 0, "columns", columns_blob(1, 1)));
    ASSERT_TRUE(apply(display_columns_mut_apply, 0, id, 0, "columns", columns_blob(2, 2)));
    EXPECT_EQ(local(id)->dirty, 1);
    // Applying changes only the record and marks it dirty. The commit writes the two columns,
    // clears the mark and invalidates the map once.
    display_columns_mut_commit(id.c_str(), 5);
    EXPECT_EQ(local(id)->dirty, 0);
    EXPECT_EQ(rows("map_display_columns", "map_id = '" + id + "' AND axis = 2"), 2);
    EXPECT_EQ(g_map_mut_fakes.invalidated, std::vector<std::string>{id});
}

// ---- Kind 10: style --------------------------------------------------------------------------------

TEST_F(MapMut, StyleItemsAreCheckedAndNormalisedInBothRoles)
{
    // edit changes the sender's style or map before encoding; check looks at the receiver
    // afterwards and is null where the item is refused. Values that would break the cell layout
    // are refused, such as a width of 5 with padding of -6, a pitch of -1. Values with a sensible
    // substitute are corrected and accepted.
    struct Case {
        const char* name;
        void (*edit)(MapStyle*, Map*);
        bool ok;
        void (*check)(const Map*);
    } cases[] = {
        {"width 0", [](MapStyle* s, Map*) { s->cell_width = 0; }, false, nullptr},
        {"display text size 0", [](MapStyle* s, Map*) { s->display_text_size = 0; }, false, nullptr},
        {"negative pitch", [](MapStyle* s, Map*) { s->cell_width = 5, s->horizontal_padding = -6; }, false, nullptr},
        {"NaN height", [](MapStyle* s, Map*) { s->cell_height = NAN; }, false, nullptr},
        {"infinite padding", [](MapStyle* s, Map*) { s->vertical_padding = INFINITY; }, false, nullptr},
        {"huge pitch", [](MapStyle* s, Map*) { s->cell_width = 3e38f, s->horizontal_padding = 3e38f; }, false, nullptr},
        {"NaN origin", [](MapStyle* s, Map*) { s->decoupled_origin_x = NAN, s->decoupled_origin_y = 2e7f; }, true,
         [](const Map* m) {
             // An origin that is not a number becomes 0, and one that is too large is limited: 2e7
             // arrives as 1e6.
             EXPECT_EQ(m->style.decoupled_origin_x, 0.0f);
             EXPECT_EQ(m->style.decoupled_origin_y, 1e6f);
         }},
        {"both paints", [](MapStyle*, Map* m) { m->legend_paint_coupled = 1, m->comp_legend_paint_coupled = 1; }, true,
         [](const Map* m) {
             // Both paints were sent as on. Only one of the pair can be, and the map's own legend
             // wins over the comp one.
             EXPECT_EQ(m->legend_paint_coupled, 1);
             EXPECT_EQ(m->comp_legend_paint_coupled, 0);
         }},
        {"count 7", [](MapStyle*, Map* m) { m->comp_legend_count_mode_decoupled = 7; }, true,
         [](const Map* m) { EXPECT_EQ(m->comp_legend_count_mode_decoupled, 0); }},
        {"width 40, snap off", [](MapStyle* s, Map*) { s->cell_width = 40, s->snap_to_grid = 0; }, true,
         [](const Map* m) {
             EXPECT_EQ(m->style.cell_width, 40.0f);
             EXPECT_EQ(m->style.snap_to_grid, 1) << "snap to grid stays as it is";
         }},
    };
    Map* hm = make_map();
    std::string id = hm->id;
    mirror_map(id);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new sender for each case, so each item differs from the default style in just the
        // edited values. The receiving maps are shared and keep what earlier accepted cases left.
        Map sender;
        map_init_new(&sender, id.c_str());
        MapStyle st = sender.style;
        c.edit(&st, &sender);
        std::vector<uint8_t> blob = style_blob(st, &sender);
        for (uint8_t role : {0, 1}) {
            Map* m = role ? mirrored(id) : local(id);
            // A plain copy of the record, used only to compare the style bytes. It shares the
            // map's pointers and must not be freed.
            Map before = *m;
            EXPECT_EQ(apply(map_style_mut_apply, role, id, 0, "style", blob), c.ok) << "role " << (int)role;
            if (c.check) c.check(m);
            if (!c.ok) EXPECT_EQ(memcmp(&before.style, &m->style, sizeof m->style), 0);
        }
    }
    // One byte short of the fixed size of 52.
    EXPECT_FALSE(apply(map_style_mut_apply, 0, id, 0, "style", std::vector<uint8_t>(51))) << "51 bytes";
    EXPECT_FALSE(apply(map_style_mut_apply, 0, new_id(), 0, "style", style_blob(hm->style, hm))) << "unknown map";
    EXPECT_EQ(local(id)->dirty, 1);
    EXPECT_EQ(mirrored(id)->dirty, 0);
}

TEST_F(MapMut, AfterAStyleCommitTheHostsDiffSaveStillWorks)
{
    Map* m = make_map();
    std::string id = m->id;
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), id.c_str()));
    // An unsaved free position of the open map: a commit that wrote it without moving the
    // baseline on would make the next diff save insert it a second time.
    g3_map_set_free_pos_indexed_obj(local(id), 5, 6, "", 1, 1, 0, 0);
    // A copy of the current style with one value changed, so the item changes nothing but the cell
    // width.
    MapStyle st = local(id)->style;
    st.cell_width = 31;
    ASSERT_TRUE(apply(map_style_mut_apply, 0, id, 0, "style", style_blob(st, local(id))));
    const uint8_t paint[8] = {1, 0, 0, 1, 2, 2, 0, 0};
    // Gives connection 7 its own legend paint for this map before its style item is committed. The
    // commit must report the override for that connection and leave its view record in place with
    // paint_armed at 0.
    net_host_apply_legend_paint_view_override(7, id.c_str(), paint);
    map_style_mut_commit(id.c_str(), 7);
    EXPECT_EQ(g_map_mut_fakes.overrides, std::vector<std::string>{"7|" + id});
    ASSERT_NE(host_client_view_find(7, id.c_str()), nullptr);
    EXPECT_EQ(host_client_view_find(7, id.c_str())->paint_armed, 0);
    host_client_views_remove_conn(7);
    // The commit saved the whole open map, the pending free position included.
    EXPECT_EQ(rows("map_decoupled_positions", "map_id = '" + id + "'"), 1);
    // This map is open, so the received style also has to reach the view's copy in ctx.
    EXPECT_EQ(ctx->style.cell_width, 31.0f);
    // Moves the position that is already stored and adds a new one. The diff save has to update
    // the first and insert the second, giving two rows; with an old baseline it would try to
    // insert the first again.
    g3_map_set_free_pos_indexed_obj(local(id), 5, 6, "", 2, 2, 0, 0);
    g3_map_set_free_pos_indexed_obj(local(id), 7, 8, "", 3, 3, 0, 0);
    EXPECT_TRUE(save_map(ctx, ws.c_str(), id.c_str(), 0));
    EXPECT_EQ(rows("map_decoupled_positions", "map_id = '" + id + "'"), 2);
    EXPECT_EQ(db_text("SELECT cell_width FROM maps WHERE id = '" + id + "';"), "31.0");
}

// ---- Kind 11: node position ------------------------------------------------------------------------

TEST_F(MapMut, NodePositionsMustBeFinite)
{
    Map* m = make_map();
    std::string id = m->id;
    mirror_map(id);
    // Builds the 8-byte blob by hand, so values that are not finite can be sent.
    auto pos = [](float x, float y) {
        std::vector<uint8_t> b(8);
        NetWb wb;
        net_wb_init(&wb, b.data(), b.size());
        net_wb_f32(&wb, x);
        net_wb_f32(&wb, y);
        return b;
    };
    for (uint8_t role : {0, 1}) {
        SCOPED_TRACE(role);
        // These are refused in both roles, unlike bad map ids, which a participant skips. A bad
        // number, a blob of half the size and a delete op all count as malformed.
        EXPECT_FALSE(apply(node_pos_mut_apply, role, id, 0, "node_pos", pos(1, INFINITY)));
        EXPECT_FALSE(apply(node_pos_mut_apply, role, id, 0, "node_pos", pos(NAN, 1)));
        EXPECT_FALSE(apply(node_pos_mut_apply, role, id, 0, "node_pos", {0, 0, 0, 0}));
        EXPECT_FALSE(apply(node_pos_mut_apply, role, id, 1, "node_pos", pos(1, 1)));
        EXPECT_TRUE(apply(node_pos_mut_apply, role, id, 0, "node_pos", pos(12, -3)));
    }
    EXPECT_EQ(local(id)->node_pos_x, 12.0f);
    EXPECT_EQ(mirrored(id)->node_pos_y, -3.0f);
    // An unknown map is an error on the host, but a participant may simply not hold that map and
    // skips the item.
    EXPECT_FALSE(apply(node_pos_mut_apply, 0, new_id(), 0, "node_pos", pos(1, 1)));
    EXPECT_TRUE(apply(node_pos_mut_apply, 1, new_id(), 0, "node_pos", pos(1, 1)));
}

TEST_F(MapMut, ANodePositionCommitSavesLeavingNoOneOut)
{
    Map* m = make_map();
    std::string id = m->id;
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), id.c_str()));
    // The host's own layout change that no participant has yet.
    g3_map_set_free_pos_indexed_obj(local(id), 5, 6, "", 1, 1, 0, 0);
    // Little-endian floats: 00 00 80 3f is 1.0 and 00 00 00 40 is 2.0.
    std::vector<uint8_t> b = {0, 0, 0x80, 0x3f, 0, 0, 0, 0x40};
    ASSERT_TRUE(apply(node_pos_mut_apply, 0, id, 0, "node_pos", b));
    // The commit saves the whole map, so it also sends out the host's own pending free position.
    // Connection 9 sent only the node position and has not seen that change, which is why it must
    // not be left out.
    node_pos_mut_commit(id.c_str(), 9);
    EXPECT_EQ(db_text("SELECT node_pos_x || ',' || node_pos_y FROM maps WHERE id = '" + id + "';"), "1.0,2.0");
    int free_pos = 0;
    for (const MapMutSent& s : g_map_mut_fakes.items) {
        if (s.item.kind != NET_KIND_FREE_POS) continue;
        free_pos++;
        EXPECT_EQ(s.leave_out, 0u) << "the sender gets the host's own change too";
    }
    EXPECT_EQ(free_pos, 1);
}

TEST_F(MapMut, TheKindsRegisterWithTheirNamesAndCommits)
{
    // The registry is shared by the whole process. Clearing it first shows that this one call
    // registers all six kinds, and clearing it at the end keeps them away from other tests.
    net_entity_registry_testing_reset();
    maps_map_mut_register_kinds();
    struct Case {
        // Kinds 8, 10 and 11 only change the record when applied and need a commit to save it.
        // Kinds 15, 17 and 18 write to the database while applying, so they have none.
        uint8_t kind;
        const char* name;
        bool commit;
    } cases[] = {{15, "map", false},  {8, "display_columns", true}, {10, "map_style", true},
                 {11, "node_pos", true}, {17, "connection", false},  {18, "slot_collapse", false}};
    for (const Case& c : cases) {
        const NetEntityOps* ops = net_entity_lookup(c.kind);
        ASSERT_NE(ops, nullptr) << (int)c.kind;
        EXPECT_STREQ(ops->name, c.name);
        EXPECT_NE(ops->apply, nullptr);
        EXPECT_EQ(ops->commit != nullptr, c.commit) << c.name;
        EXPECT_EQ(ops->client_commit, nullptr);
    }
    net_entity_registry_testing_reset();
}

TEST_F(MapMut, AParticipantsOpenMapTakesReceivedColumnsAndStyleIntoTheView)
{
    // Static so that the hook, which cannot capture, can count in it; set to zero by hand because
    // a static keeps its value if the test runs again in the same process.
    static int refetches;
    refetches = 0;
    g_labels_hooks = {};
    g_labels_hooks.cell_data_query_refetch = [] { refetches++; };
    std::string id = new_id();
    mirror_map(id);
    // Together with the client role this makes the open map the mirrored one. Received items then
    // have to reach both the mirror record and the view's copies in ctx.
    ctx->viewing_host_workspace = 1;
    g_net_fakes.role = NET_ROLE_CLIENT;
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), id.c_str()));
    ASSERT_TRUE(apply(display_columns_mut_apply, 1, id, 0, "columns", columns_blob(3, 2)));
    ASSERT_EQ(arrlen(ctx->display_columns), 3);
    EXPECT_STREQ(ctx->display_columns[2].column_name.buffer, "c2");
    MapStyle st = mirrored(id)->style;
    st.cell_height = 44;
    ASSERT_TRUE(apply(map_style_mut_apply, 1, id, 0, "style", style_blob(st, mirrored(id))));
    EXPECT_EQ(ctx->style.cell_height, 44.0f);
    // One refetch for the columns and one for the style.
    EXPECT_EQ(refetches, 2);
    EXPECT_EQ(mirrored(id)->dirty, 0) << "a mirror record is never saved";
    // The hook table is global, so the counting hook is removed again.
    g_labels_hooks = {};
}

TEST_F(MapMut, RenamesAndSavedStylesTravel)
{
    Map* m = make_map();
    std::string id = m->id;
    Text name = create_text_from_char_string("Host name");
    ASSERT_TRUE(set_map_name(ctx, ws.c_str(), id.c_str(), &name));
    ASSERT_EQ(g_map_mut_fakes.items.size(), 1u);
    EXPECT_EQ(g_map_mut_fakes.items[0].item.kind, NET_KIND_MAP);
    EXPECT_EQ(g_map_mut_fakes.items[0].scope, ws);
    EXPECT_TRUE(g_map_mut_fakes.items[0].broadcast);

    g_map_mut_fakes.items.clear();
    g_net_fakes.role = NET_ROLE_CLIENT;
    // The same id is now in the participant's own list and in the mirror, with the host's
    // workspace on view. The rename has to go to the mirror record.
    mirror_map(id);
    ctx->viewing_host_workspace = 1;
    name = create_text_from_char_string("Participant name");
    ASSERT_TRUE(set_map_name(ctx, ws.c_str(), id.c_str(), &name));
    EXPECT_STREQ(mirrored(id)->name.buffer, "Participant name");
    EXPECT_STREQ(local(id)->name.buffer, "Host name") << "the participant's own list is not touched";
    ctx->style = mirrored(id)->style;
    ctx->style.text_size = 19;
    save_current_style(ctx, ws.c_str(), id.c_str());
    EXPECT_EQ(mirrored(id)->style.text_size, 19.0f);
    // The rename and the style, in that order. Neither is a broadcast of the participant's own:
    // the style goes to the host, under the map's id as scope.
    ASSERT_EQ(g_map_mut_fakes.items.size(), 2u);
    EXPECT_EQ(g_map_mut_fakes.items[1].item.kind, NET_KIND_MAP_STYLE);
    EXPECT_EQ(g_map_mut_fakes.items[1].scope, id);
    EXPECT_FALSE(g_map_mut_fakes.items[1].broadcast);
}

TEST_F(MapMut, AHostBatchOfTwoColumnListsCommitsOnceAndIsForwarded)
{
    net_entity_registry_testing_reset();
    maps_map_mut_register_kinds();
    Map* m = make_map();
    std::string id = m->id;
    // Lists of different length and axis, so the stored rows tell which one won. Each item
    // replaces the whole list: three rows remain, not five.
    std::vector<uint8_t> first = columns_blob(2, 1), second = columns_blob(3, 2);
    NetMutationItemIn items[2] = {};
    const std::vector<uint8_t>* blobs[2] = {&first, &second};
    for (int i = 0; i < 2; i++) {
        items[i].kind = NET_KIND_DISPLAY_COLUMNS;
        snprintf(items[i].entity_id, sizeof items[i].entity_id, "columns");
        items[i].blob = blobs[i]->data();
        items[i].blob_len = (uint16_t)blobs[i]->size();
    }
    // The first argument is the sending connection, 6, which is the one left out when the items
    // are forwarded.
    EXPECT_EQ(net_mutation_host_apply(6, id.c_str(), 3, items, 2), NET_MUT_STATUS_OK);
    EXPECT_EQ(g_map_mut_fakes.invalidated, std::vector<std::string>{id}) << "one commit for the batch";
    EXPECT_EQ(rows("map_display_columns", "map_id = '" + id + "'"), 3);
    // Both lists are forwarded, although the second replaces the first and only one commit was
    // made.
    ASSERT_EQ(g_map_mut_fakes.items.size(), 2u);
    EXPECT_EQ(g_map_mut_fakes.items[0].leave_out, 6u);
    net_entity_registry_testing_reset();
}
