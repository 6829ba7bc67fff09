// libFuzzer target: mutated bodies of every catalogued message kind, in both roles, through the
// dispatcher and the program's rows on a real database in a temporary folder. Build with clang
// and -DBRINDLECOT_FUZZ=ON; run build/dispatch_fuzz. A crash, a fatal stop or a result outside
// the result codes is a finding.
#include "core/arena.h"
#include "core/qel_crypto.h"
#include "maps/workspace.h"
#include "queries/db_cells_label_cache.h"
#include "queries/db_query_workspaces.h"
#include "storage/qel_db.h"
#include "support/net_dispatch_fuzz.h"

#include <stdlib.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::vector<uint8_t> kinds;
    static char ws[37];
    if (kinds.empty()) {
        static char dir[] = "/tmp/dispatch_fuzz.XXXXXX";
        if (!mkdtemp(dir)) abort();
        db_queries_register_storage_callbacks();
        int rc = -1;
        Db* db = db_create(dir, &rc);
        if (!db || rc != 0) abort();
        static char user[37];
        qel_uuid_v4(user);
        net_dispatch_fuzz_install(db, user);
        Arena arena = {};
        DbAddWorkspaceReq req = {};
        req.user_id = user;
        req.name = "fuzz";
        uint8_t id[16];
        if (db_add_workspace(db, &arena, &req, id) != 0) abort();
        snprintf(ws, sizeof ws, "%s", db_uuid_to_str(&arena, id));
        arena_free(&arena);
        get_all_workspaces(g3_context());
        kinds = net_dispatch_fuzz_kinds();
    }
    NetFuzzBytes in{data, size};
    while (!in.done()) {
        int r = net_dispatch_fuzz_step(in, kinds, ws);
        if (r < 0 || r > NET_ERR_NOT_HANDLED) abort();
    }
    return 0;
}
