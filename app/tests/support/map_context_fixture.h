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

    G3Context* ctx = nullptr;
    std::string ws;
};
