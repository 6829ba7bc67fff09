// ctest-labels: cellpanel session
// Cell attachments between instances on 127.0.0.1: the host is a child process (this binary
// again) with its own database; this process and a second child are participants, each with the
// program's own session, file transfer, context actions and attachment service. An upload lands
// on the host and reaches every participant as one cell_value upsert; a fetch is byte-exact;
// another user's attachment on the host is not served; an attach whose dialog returns after the
// connection was lost is cancelled.
#include "editors/attachments.h"

#include "axes/cells.h"
#include "collab/net_cache.h"
#include "collab/qel_net_blob.h"
#include "editors/ui_context_panel.h"
#include "maps/workspace.h"
#include "queries/db_query_attachments.h"
#include "support/net_peer_proc.h"
#include "support/net_real_session.h"
#include "support/temp_dir.h"

#include <stb/stb_ds.h>
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

const uint64_t kRow = 11, kCol = 22;

// Every cell_value upsert a participant applies is counted on its way to the program's own apply.
const NetEntityOps* g_cell_value_ops = nullptr;
int g_upserts = 0;
bool count_cell_value(uint8_t is_client, const char* scope_id, uint8_t op, const char* entity_id, NetRb* rb)
{
    if (is_client && op == 0) g_upserts++;
    return g_cell_value_ops->apply(is_client, scope_id, op, entity_id, rb);
}

// The registry as the program fills it, with the cell value kind passing through the counter.
void count_cell_value_upserts()
{
    const NetEntityOps* kinds[NET_ENTITY_KIND_MAX + 1];
    for (int k = 0; k <= NET_ENTITY_KIND_MAX; k++) kinds[k] = net_entity_lookup((uint8_t)k);
    g_cell_value_ops = kinds[NET_KIND_CELL_VALUE];
    static NetEntityOps counted;
    counted = *g_cell_value_ops;
    counted.apply = count_cell_value;
    kinds[NET_KIND_CELL_VALUE] = &counted;
    net_entity_registry_testing_reset();
    for (int k = 0; k <= NET_ENTITY_KIND_MAX; k++)
        if (kinds[k]) net_entity_register_kind((uint8_t)k, kinds[k]);
    g_upserts = 0;
}

class AttachmentsProc : public NetRealSessionTest {
protected:
    void SetUp() override
    {
        NetRealSessionTest::SetUp();
        setenv("TMPDIR", tmp_.path().c_str(), 1);
        net_io_init();
        // As at the program's start: a participant keeps what the host sends in its cache.
        ASSERT_TRUE(net_cache_init(db_->data_dir));
        context_panel_init();
        attachments_register_hooks();  // the host's service and a participant's senders
        count_cell_value_upserts();
    }
    void TearDown() override
    {
        g_context_panel_net_hooks = {};
        context_panel_shutdown();
        net_io_shutdown();
        net_cache_shutdown();
        g_net_file_hooks = {};
        NetRealSessionTest::TearDown();
        net_blob_shutdown();
        unsetenv("TMPDIR");
    }
    // Polls the session and the file jobs until pred holds (false after ms), counting every
    // arrival that armed the cell panel's reload (one per applied cell value batch).
    template <typename Pred>
    bool pump(Pred pred, int ms = NET_PEER_PROC_WAIT_MS)
    {
        return net_session_pump_until({}, [&] {
            net_io_poll();
            if (ctx->cell_panel_refill_armed) {
                armed_++;
                ctx->cell_panel_refill_armed = 0;
            }
            return pred();
        }, ms);
    }
    void pump_for(int ms) { pump([] { return false; }, ms); }
    // The mirrored values of the test cell.
    std::vector<const CellValueMirror*> mirrored()
    {
        std::vector<const CellValueMirror*> out;
        for (ptrdiff_t i = 0; i < arrlen(ctx->client_cell_values); i++) {
            const CellValueMirror* m = &ctx->client_cell_values[i];
            if (m->row_hash == kRow && m->col_hash == kCol) out.push_back(m);
        }
        return out;
    }
    static std::string read_file(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Joined, the host's workspace list arrived: work in its workspace, as a participant does
    // once it opened it.
    void view_host_workspace()
    {
        ASSERT_TRUE(pump([&] { return arrlen(ctx->host_workspaces) == 1; }));
        uuid_set(ctx->current_workspace_id, ctx->host_workspaces[0].id);
        ctx->viewing_host_workspace = 1;
    }
    TempDir tmp_;
    int armed_ = 0;
};

std::string payload()
{
    std::string s;
    for (int i = 0; i < 70000; i++) s.push_back((char)((i * 131 + 7) & 0xFF));
    return s;
}

// The host: stores another user's attachment first, then serves until told it is done, and
// reports what the participant's upload left in its database and attachments folder.
TEST_F(AttachmentsProc, NetPeerChildHost)
{
    if (!getenv("NET_PEER_SCRIPT")) GTEST_SKIP() << "runs as the child of a two-process test";
    std::string other_user = "99999999-9999-4999-8999-999999999999";
    const char secret[] = "not yours";
    DbUploadAttachmentReq up{};
    up.user_id = other_user.c_str();
    up.row_hash = kRow;
    up.col_hash = kCol;
    up.file_name = "secret.txt";
    up.value_name = "";
    up.id = "";
    up.mime_type = "";
    up.data = (const uint8_t*)secret;
    up.size = sizeof secret - 1;
    CellAttachment stored{};
    ASSERT_EQ(db_upload_cell_attachment(db_, &arena_, &up, &stored), 0);
    net_peer_proc_write("other", id_text(stored.id));
    add_workspace("Shared");
    ASSERT_TRUE(get_all_workspaces(ctx));
    char err[128];
    ASSERT_TRUE(net_host_start(err, sizeof err)) << err;
    net_peer_proc_write("code", net_join_code());
    ASSERT_TRUE(pump([] { return net_host_joined_peer_count() == 2; }));
    ASSERT_TRUE(pump([&] { return armed_ > 0; }, NET_PEER_PROC_WAIT_MS)) << "no upload was stored";
    std::string row = sqlite_one("SELECT id || '|' || file_name || '|' || file_size_bytes || '|' || value_name "
                                 "FROM cell_contents WHERE kind = 3 AND user_id <> '" + other_user + "'");
    std::string id = row.substr(0, row.find('|'));
    net_peer_proc_write("stored", row);
    net_peer_proc_write("stored_bytes", read_file(std::string(db_->data_dir) + "/attachments/" + id));
    pump([] { return net_peer_proc_wait("done", 0); }, NET_PEER_PROC_WAIT_MS);
    pump([] { return net_host_joined_peer_count() == 0; }, 2000);
}

// A second participant: reports the values of the cell its mirror holds once one arrived, and
// how many cell_value upserts it applied.
TEST_F(AttachmentsProc, NetPeerChildParticipant)
{
    const char* code = getenv("NET_PEER_SCRIPT");
    if (!code) GTEST_SKIP() << "runs as the child of a two-process test";
    char err[128];
    ASSERT_TRUE(net_client_connect(code, err, sizeof err)) << err;
    ASSERT_TRUE(pump([] { return net_client_is_joined(); }));
    view_host_workspace();
    ASSERT_TRUE(pump([&] { return !mirrored().empty(); }, NET_PEER_PROC_WAIT_MS));
    pump_for(300);
    std::vector<const CellValueMirror*> got = mirrored();
    net_peer_proc_write("values", std::to_string(got.size()) + "|" + got[0]->value_name + "|" + std::to_string(g_upserts));
    pump([] { return net_peer_proc_wait("done", 0); }, NET_PEER_PROC_WAIT_MS);
    net_client_disconnect();
    pump_for(200);
}

TEST_F(AttachmentsProc, AnUploadReachesTheHostAndEveryParticipantOnceAndAFetchIsExact)
{
    TempDir dir;
    NetPeerProc host, other;
    host.start("AttachmentsProc.NetPeerChildHost", "host", net_peer_proc_folder(dir.path(), "host"));
    std::string code = host.wait_file("code");
    ASSERT_EQ(code.size(), 18u);
    other.start("AttachmentsProc.NetPeerChildParticipant", code, net_peer_proc_folder(dir.path(), "other"));
    char err[128];
    ASSERT_TRUE(net_client_connect(code.c_str(), err, sizeof err)) << err;
    ASSERT_TRUE(pump([] { return net_client_is_joined(); }));
    view_host_workspace();
    ASSERT_TRUE(context_panel_is_participant());

    // The dialog's completion: no value name and no value id.
    std::string bytes = payload();
    FdwCellAttach req{};
    req.row_hash = kRow;
    req.col_hash = kCol;
    req.client = 1;
    Arena arena{};
    void* data = arena_alloc(&arena, bytes.size());
    memcpy(data, bytes.data(), bytes.size());
    context_panel_trigger_file_picker_done(&req, "/home/u/report.bin", data, bytes.size(), &arena);

    // Stored on the host under the file name and a new id, the bytes whole.
    std::string stored = host.wait_file("stored", NET_PEER_PROC_WAIT_MS);
    ASSERT_FALSE(stored.empty());
    std::string id = stored.substr(0, stored.find('|'));
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(stored.substr(id.size()), "|report.bin|70000|report.bin");
    EXPECT_TRUE(host.wait_file("stored_bytes") == bytes) << "the host's copy differs";

    // One upsert for each participant, the uploader included.
    ASSERT_TRUE(pump([&] { return !mirrored().empty(); }));
    pump_for(300);
    std::vector<const CellValueMirror*> got = mirrored();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_STREQ(got[0]->id, id.c_str());
    EXPECT_EQ(got[0]->kind, 3);
    EXPECT_STREQ(got[0]->value_name, "report.bin");
    EXPECT_STREQ(got[0]->file_name, "report.bin");
    EXPECT_EQ(got[0]->file_size_bytes, 70000);
    EXPECT_EQ(g_upserts, 1);
    EXPECT_EQ(other.wait_file("values"), "1|report.bin|1");

    // Another user's attachment on the host: asked for by id, nothing comes.
    std::string foreign = host.wait_file("other");
    ASSERT_EQ(foreign.size(), 36u);
    std::string foreign_path = dir.path() + "/foreign.bin";
    uint8_t zero[32] = {};
    ASSERT_TRUE(net_io_register_download(foreign.c_str(), foreign_path.c_str(), zero));
    uint8_t raw[16];
    id_bytes(foreign, raw);
    ASSERT_TRUE(net_client_request_attachment(raw));
    pump_for(1500);
    EXPECT_FALSE(std::filesystem::exists(foreign_path));

    // The fetch writes the host's bytes to the chosen path, exactly.
    std::string path = dir.path() + "/fetched.bin";
    context_panel_download_file_pick_done(id.c_str(), path.c_str(), true);
    struct stat st;
    ASSERT_TRUE(pump([&] {
        return stat(path.c_str(), &st) == 0 && st.st_size == (off_t)bytes.size() && !net_io_download_registered(id.c_str());
    }, NET_PEER_PROC_WAIT_MS)) << "written: " << (stat(path.c_str(), &st) == 0 ? std::to_string(st.st_size) : "no")
               << ", still registered: " << net_io_download_registered(id.c_str()) << ", status: " << net_status_text();
    EXPECT_TRUE(read_file(path) == bytes) << "the fetched file differs";

    // The connection is lost while a second attach dialog is open: nothing goes out.
    other.signal("done");
    host.signal("done");
    EXPECT_EQ(other.wait_exit(NET_PEER_PROC_WAIT_MS), 0);
    net_client_disconnect();
    pump_for(200);
    EXPECT_EQ(host.wait_exit(NET_PEER_PROC_WAIT_MS), 0);
    ASSERT_FALSE(context_panel_is_participant());
    Arena late{};
    void* late_bytes = arena_alloc(&late, 3);
    memcpy(late_bytes, "abc", 3);
    context_panel_trigger_file_picker_done(&req, "late.txt", late_bytes, 3, &late);
    EXPECT_STREQ(net_status_text(), "attachment upload cancelled (connection changed)");
    EXPECT_EQ(late.begin, nullptr) << "the bytes are freed";
}

}  // namespace
