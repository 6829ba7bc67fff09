// The map database fixture with the process's current-state record set up over it: the database
// and the local user in the record, one workspace "W" stored and in the local list (and current),
// the collaboration hooks faked (alone until a test picks a role), and everything reset after.
#pragma once
#include "maps/maps.h"
#include "shell/g3.h"
#include "shell/g3_testing.h"
#include "support/map_db_fixture.h"
#include "support/net_fakes.h"

#include <stb/stb_ds.h>

#include <string>

// The process's current-state record over `db`: the database, `user` as the local user, and the
// stored workspace `ws` in the local list. Returns the record.
inline G3Context* map_context_over(Db* db, const std::string& user, const std::string& ws)
{
    G3Context* ctx = g3_context();
    ctx->db = db;
    uuid_set(ctx->local_user_id, user.c_str());
    Workspace w = {};
    uuid_set(w.id, ws.c_str());
    arrput(ctx->workspaces, w);
    return ctx;
}

class MapContextTest : public MapDbTest {
protected:
    void SetUp() override
    {
        MapDbTest::SetUp();
        g3_testing_reset();
        net_fakes_install(NET_ROLE_NONE);
        ws = add_workspace("W");
        ctx = map_context_over(db_, user_, ws);
        uuid_set(ctx->current_workspace_id, ws.c_str());
    }
    void TearDown() override
    {
        net_fakes_remove();
        g3_testing_reset();
        MapDbTest::TearDown();
    }
    Map* map(const std::string& id) { return find_map(ctx, ws.c_str(), id.c_str()); }
    // A new two-file map of workspace `ws` joining both files on their "key" columns, showing
    // non-matching labels on both axes. NULL when the workspace holds no more maps.
    Map* new_keyed_map(const std::string& row_file, const char* row_col, const std::string& col_file,
                       const char* col_col)
    {
        Map* m = new_map(ctx, ws.c_str());
        if (!m) return nullptr;
        uuid_set(m->row_asset_id, row_file.c_str());
        uuid_set(m->col_asset_id, col_file.c_str());
        m->row_name = create_text_from_char_string(row_col);
        m->col_name = create_text_from_char_string(col_col);
        m->row_common_key = create_text_from_char_string("key");
        m->col_common_key = create_text_from_char_string("key");
        m->show_non_matching_rows = m->show_non_matching_cols = 1;
        return m;
    }

    G3Context* ctx = nullptr;
    std::string ws;
};
