// The current-state record over a real application database, for the dispatch and workspace
// tests: a fresh record and registry (kinds 0, 6 and 14 registered), the interface flags reset,
// the recording fakes installed in no role, and the database and local user set.
#pragma once
#include "collab/net_mutation_testing.h"
#include "core/arena.h"
#include "maps/maps.h"
#include "maps/ui_workspace_hooks.h"
#include "shell/g3.h"
#include "shell/g3_testing.h"
#include "support/dispatch_fakes.h"
#include "support/map_db_fixture.h"

#include <stdio.h>

#include <string>
#include <vector>

// One received item with its blob kept alive by the test.
struct PeerItem {
    uint8_t kind;
    uint8_t op;
    std::string entity;
    std::vector<uint8_t> blob;
};

// The items as the dispatcher receives them; they point into `items`, which must outlive them.
inline std::vector<NetMutationItemIn> peer_items_in(const std::vector<PeerItem>& items)
{
    std::vector<NetMutationItemIn> v;
    for (const PeerItem& it : items) {
        NetMutationItemIn in = {};
        in.kind = it.kind;
        in.op = it.op;
        snprintf(in.entity_id, sizeof in.entity_id, "%s", it.entity.c_str());
        in.blob_len = (uint16_t)it.blob.size();
        in.blob = it.blob.empty() ? nullptr : it.blob.data();
        v.push_back(in);
    }
    return v;
}

class DispatchDbTest : public MapDbTest {
protected:
    void SetUp() override
    {
        MapDbTest::SetUp();
        g3_testing_reset();
        ui_workspace_hooks_testing_reset();
        net_entity_registry_testing_reset();
        maps_dispatch_register_kinds();
        dispatch_fakes_install(NET_ROLE_NONE);
        ctx = g3_context();
        ctx->db = db_;
        uuid_set(ctx->local_user_id, user_.c_str());
    }
    void TearDown() override
    {
        arena_free(&g3_context()->frame_arena);  // the program keeps it for its whole run
        g3_testing_reset();
        dispatch_fakes_remove();
        net_entity_registry_testing_reset();
        MapDbTest::TearDown();
    }
    G3Context* ctx = nullptr;
};
