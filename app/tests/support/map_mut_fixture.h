// The fixture of the map mutation tests: a real application database with one workspace of the
// local user, in the host's list and (same id) in the participant's mirror, so one process plays
// both sides; the network and neighbour fakes of map_mut_fakes, the role host. Helpers apply an
// item to an apply function and print bytes as hex.
#pragma once
#include "collab/net.h"
#include "maps/maps.h"
#include "maps/ui_workspace_hooks.h"
#include "shell/g3.h"
#include "shell/g3_testing.h"
#include "support/map_context_fixture.h"
#include "support/map_db_fixture.h"
#include "support/map_mut_fakes.h"
#include "support/net_fakes.h"

#include <stb/stb_ds.h>

#include <string>
#include <vector>
#include <gtest/gtest.h>

class MapMutDbTest : public MapDbTest {
protected:
    void SetUp() override
    {
        MapDbTest::SetUp();
        g3_testing_reset();
        ui_workspace_hooks_testing_reset();
        net_fakes_install(NET_ROLE_HOST);
        map_mut_fakes_install();
        ws = add_workspace("W");
        ctx = map_context_over(db_, user_, ws);
        Workspace mirror = {};
        uuid_set(mirror.id, ws.c_str());
        arrput(ctx->host_workspaces, mirror);
    }
    void TearDown() override
    {
        g3_testing_reset();
        net_fakes_remove();
        map_mut_fakes_remove();
        MapDbTest::TearDown();
    }
    Map* local(const std::string& id) { return find_map_in_workspaces(ctx->workspaces, id.c_str()); }
    Map* mirrored(const std::string& id) { return find_map_in_workspaces(ctx->host_workspaces, id.c_str()); }
    // A map record of the participant's mirror only.
    Map* mirror_map(const std::string& id)
    {
        Map m;
        map_init_new(&m, id.c_str());
        arrput(ctx->host_workspaces[0].maps, m);
        return mirrored(id);
    }

    G3Context* ctx = nullptr;
    std::string ws;
};

typedef bool (*MapMutApplyFn)(uint8_t, const char*, uint8_t, const char*, NetRb*);

inline bool mut_apply(MapMutApplyFn fn, uint8_t is_client, const std::string& scope, uint8_t op,
                      const std::string& entity, const std::vector<uint8_t>& blob)
{
    NetRb rb;
    net_rb_init(&rb, blob.data(), blob.size());
    return fn(is_client, scope.c_str(), op, entity.c_str(), &rb);
}

inline std::string mut_hex(const uint8_t* p, size_t n)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
