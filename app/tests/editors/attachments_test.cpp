// ctest-labels: cellpanel
// Cell attachments on a real application database: the local attach dialog's completion stores
// a kind-3 row and the bytes and reloads the shown cell with the user's own object still listed,
// the download of an empty file opens no dialog, a delete arms the
// cell panel's reload; the host's side for participants loads exactly the host user's bytes and
// stores an upload under its file name or a new id, announcing one cell_value upsert.
#include "editors/attachments.h"

#include "axes/cell_values.h"
#include "editors/ui_cell_panel_testing.h"
#include "editors/ui_context_panel.h"
#include "shell/filedialog_worker.h"
#include "support/map_context_fixture.h"
#include "support/net_fakes.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

namespace {

// Kept at file scope because the dialog table takes plain functions, and a lambda can only become
// one when it captures nothing.
int g_save_dialogs = 0;

// Drives attachments against the real test database and data folder, with canned dialogs in place
// of windows. Tests enter through the functions a finished dialog or a peer would call, then check
// rows, files, panel state or recorded network items.
class Attachments : public MapContextTest {
protected:
    void SetUp() override
    {
        MapContextTest::SetUp();
        context_panel_init();
        ui_cell_panel_testing_reset();
        attachments_register_hooks();
        g_save_dialogs = 0;
        // Static, so the table outlives SetUp and the pointer handed to the worker stays valid
        // through the test body and TearDown.
        static const FdwDialogs dialogs = {
            [] { return true; },
            [](const char*, const char*, const char* const*, int, char*, int) { return 0; },
            [](const char*, char* out, int cap) {
                g_save_dialogs++;
                snprintf(out, (size_t)cap, "/dev/null");
                return 0;  // cancelled: nothing is written
            },
            [](const char*, const char*, const char*, const char*, int) { return 1; },
        };
        filedialog_worker_set_dialogs(&dialogs);
    }
    void TearDown() override
    {
        // A dialog job may still be running when a test ends. It gets up to 200 polls of 5 ms,
        // about one second, to finish before the dialog table and the hooks are taken away from
        // under it.
        for (int i = 0; i < 200 && filedialog_worker_busy(); i++) {
            filedialog_worker_poll();
            struct timespec ts = {0, 5 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
        filedialog_worker_set_dialogs(nullptr);
        // Both hook tables are globals, so they are emptied here or the next test in this process
        // would start with them still filled.
        g_net_file_hooks = {};
        g_context_panel_net_hooks = {};
        context_panel_shutdown();
        MapContextTest::TearDown();
    }
    // Attaches `bytes` to cell (11, 22) through the dialog's completion, as the local user.
    void attach(const std::string& name, const std::string& bytes, const char* value_name = "Doc",
                const char* object_id = "")
    {
        // The zeroed request leaves client at 0, which selects the local store. The cancellation
        // test at the end sets it to 1 to take the participant's path.
        FdwCellAttach req{};
        req.row_hash = 11;
        req.col_hash = 22;
        snprintf(req.value_name, sizeof req.value_name, "%s", value_name);
        snprintf(req.object_id, sizeof req.object_id, "%s", object_id);
        Arena arena{};
        void* data = nullptr;
        // Empty bytes pass a null pointer and size 0 with an untouched arena, the same input a
        // cancelled dialog gives.
        if (!bytes.empty()) {
            data = arena_alloc(&arena, bytes.size());
            memcpy(data, bytes.data(), bytes.size());
        }
        // The completion takes over the arena and frees it whether or not something was stored, so
        // data must not be used after this call.
        context_panel_trigger_file_picker_done(&req, name.c_str(), data, bytes.size(), &arena);
        EXPECT_EQ(arena.begin, nullptr) << "the arena is freed";
    }
    // The query has no order, so the result is definite only while a single attachment row exists.
    std::string stored_id() { return sqlite_one("SELECT id FROM cell_contents WHERE kind = 3 LIMIT 1"); }
    // A file that cannot be opened gives "<missing>", which keeps it distinct from an existing
    // empty file.
    static std::string file_bytes(const std::string& path)
    {
        std::string out;
        FILE* f = fopen(path.c_str(), "rb");
        if (!f) return "<missing>";
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        fclose(f);
        return out;
    }
    std::string path_of(const std::string& id) { return std::string(db_->data_dir) + "/attachments/" + id; }
};

TEST_F(Attachments, ALocalAttachIsStoredWithItsNameAndSize)
{
    // The explicit length is needed because the first byte is zero: 2 control bytes, 7 letters and
    // 0xFF make the 10 expected in file_size_bytes.
    std::string bytes("\x00\x01payload\xff", 10);
    attach("/home/u/report.pdf", bytes);
    EXPECT_EQ(sqlite_one("SELECT COUNT(*) FROM cell_contents WHERE kind = 3"), "1");
    EXPECT_EQ(sqlite_one("SELECT file_name || '|' || file_size_bytes || '|' || value_name || '|' || row_hash "
                         "FROM cell_contents WHERE kind = 3"),
              "report.pdf|10|Doc|11");
    std::string id = stored_id();
    EXPECT_EQ(file_bytes(path_of(id)), bytes);
    // An empty file (or a cancelled dialog) stores nothing.
    attach("empty.txt", "");
    EXPECT_EQ(sqlite_one("SELECT COUNT(*) FROM cell_contents WHERE kind = 3"), "1");
}

TEST_F(Attachments, AFileAttachedToTheUsersNewObjectKeepsItListed)
{
    const char* mine = "aaaaaaaa-0000-4000-8000-000000000001";
    sqlite_exec("INSERT INTO cell_objects (id, user_id, row_hash, col_hash, label) VALUES ('" + std::string(mine) +
                "', '" + user_ + "', 11, 22, 'Inspection');");
    ui_cell_panel_testing_set_cell(11, 22);
    // The object is put in the panel as well as in the database, since the attach reloads the
    // shown cell and must find it in both the old list and the stored rows.
    ui_cell_panel_object_append(mine, "Inspection", 0, 0, 0);
    ui_cell_panel_testing_state()->objects[0].user_kept = 1;
    // The cell's lit state is another object's.
    ui_cell_panel_object_mask_append("aaaaaaaa-0000-4000-8000-000000000002", 0x4);
    // The only mask belongs to the other object, so the user's own object has no lit state to help
    // it through the filters; user_kept has to survive the reload.
    ui_cell_panel_masks_finish(0);
    attach("notes.txt", "abc", "Report", mine);
    const CellPanelState* st = ui_cell_panel_testing_state();
    ASSERT_EQ(arrlen(st->objects), 1);
    ASSERT_EQ(arrlen(st->values), 1) << "the panel was loaded again with the file";
    EXPECT_EQ(st->objects[0].user_kept, 1);
    EXPECT_TRUE(cp_object_passes_filters(0));
}

TEST_F(Attachments, APeersFileNameIsCleanedToItsLastPart)
{
    // Both slash styles separate parts, and a last part that is empty or ".." falls back to
    // "attachment". In the final case the bytes 0x01, 0x1b and the newline are dropped while the
    // printable "[31m" stays.
    struct Case {
        const char* given;
        const char* want;
    };
    const Case cases[] = {
        {"../../etc/passwd", "passwd"},
        {"C:\\Users\\x\\a.txt", "a.txt"},
        {"dir/", "attachment"},
        {"", "attachment"},
        {"..", "attachment"},
        {"a\x01\x1b[31mb\n.txt", "a[31mb.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        char out[256];
        context_panel_safe_file_name(c.given, out, sizeof out);
        EXPECT_STREQ(out, c.want);
    }
}

TEST_F(Attachments, DownloadOfAnEmptyFileOpensNoDialog)
{
    attach("a.bin", "abc");
    std::string id = stored_id();
    // Emptied on disk behind the row's back.
    FILE* f = fopen(path_of(id).c_str(), "wb");
    ASSERT_TRUE(f);
    fclose(f);
    context_panel_download_file(id.c_str(), "a.bin");
    // Checked without polling: the empty file has to be noticed within the call, before a job is
    // handed to the worker.
    EXPECT_FALSE(filedialog_worker_busy());
    // With bytes, the save dialog opens.
    f = fopen(path_of(id).c_str(), "wb");
    fputs("abc", f);
    fclose(f);
    context_panel_download_file(id.c_str(), "a.bin");
    for (int i = 0; i < 400 && filedialog_worker_busy(); i++) {
        filedialog_worker_poll();
        struct timespec ts = {0, 5 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    // The count covers both downloads, so 1 also shows that the empty file added none.
    EXPECT_EQ(g_save_dialogs, 1);
}

TEST_F(Attachments, ADeleteArmsTheReloadAndOnlyARealOneIsSent)
{
    net_fakes_install(NET_ROLE_HOST);
    attach("a.bin", "abc");
    std::string id = stored_id();
    // Anything the attach announced is dropped and the reload flag cleared, so the checks below
    // see the delete's effects alone.
    g_net_fakes.items.clear();
    ctx->cell_panel_refill_armed = 0;
    context_panel_delete_file(id.c_str());
    EXPECT_EQ(ctx->cell_panel_refill_armed, 1);
    EXPECT_EQ(sqlite_one("SELECT COUNT(*) FROM cell_contents"), "0");
    ASSERT_EQ(g_net_fakes.items.size(), 1u);
    EXPECT_EQ(g_net_fakes.items[0].op, 1) << "a mutation DELETE";
    EXPECT_EQ(g_net_fakes.items[0].entity_id, id);
    // Gone already: still armed, nothing sent.
    ctx->cell_panel_refill_armed = 0;
    context_panel_delete_file(id.c_str());
    EXPECT_EQ(ctx->cell_panel_refill_armed, 1);
    EXPECT_EQ(g_net_fakes.items.size(), 1u);
}

TEST_F(Attachments, TheHostServesOnlyItsOwnUsersBytesExactly)
{
    // Carriage return, newline and an embedded zero byte would expose line-ending conversion or a
    // copy that stops at the zero. The length 14 counts the zero and the "!" after it.
    std::string bytes("exact\r\nbytes\0!", 14);
    attach("a.bin", bytes);
    std::string id = stored_id();
    Arena arena{};
    uint8_t* out = nullptr;
    uint64_t n = 0;
    ASSERT_TRUE(net_host_load_attachment(id.c_str(), &out, &n, &arena));
    EXPECT_EQ(std::string((const char*)out, n), bytes);
    // Another user's row of the same id is not found.
    sqlite_exec("UPDATE cell_contents SET user_id = '00000000-0000-4000-8000-0000000000ee'");
    // A failed load must also overwrite the outputs, which still hold the pointer and the size 14
    // from the successful load above.
    EXPECT_FALSE(net_host_load_attachment(id.c_str(), &out, &n, &arena));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(n, 0u);
    // Ownership is restored so that the next failure can come only from the removed file.
    sqlite_exec("UPDATE cell_contents SET user_id = '" + user_ + "'");
    // A removed file is not served; an empty one is served as zero bytes.
    remove(path_of(id).c_str());
    EXPECT_FALSE(net_host_load_attachment(id.c_str(), &out, &n, &arena));
    FILE* f = fopen(path_of(id).c_str(), "wb");
    fclose(f);
    // Size 0 follows both a failure and an empty file, so a caller has to go by the return value.
    EXPECT_TRUE(net_host_load_attachment(id.c_str(), &out, &n, &arena));
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(net_host_load_attachment("not-an-id", &out, &n, &arena));
    arena_free(&arena);
}

TEST_F(Attachments, AnUploadIsStoredUnderItsFileNameAndANewIdIsAnnounced)
{
    net_fakes_install(NET_ROLE_HOST);
    const uint8_t bytes[] = {1, 2, 3, 4};
    ctx->cell_panel_refill_armed = 0;
    // With the optional strings empty, the value name falls back to the cleaned file name, the
    // type follows from the ".png" ending and a new 36-character id is made.
    ASSERT_TRUE(net_apply_remote_attachment_upload(5, 6, "../x/photo.png", "", "", "", "", "", bytes, 4));
    EXPECT_EQ(ctx->cell_panel_refill_armed, 1);
    std::string id = stored_id();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(sqlite_one("SELECT value_name || '|' || file_name || '|' || mime_type FROM cell_contents"),
              "photo.png|photo.png|image/png");
    ASSERT_EQ(g_net_fakes.items.size(), 1u);
    // This reference points into the recorded items, and the second upload below adds another,
    // which may move them. It is therefore used only before that call.
    const NetFakeItem& it = g_net_fakes.items[0];
    EXPECT_EQ(it.op, CELL_VALUE_OP_UPSERT);
    EXPECT_EQ(it.entity_id, id);
    NetRb rb;
    net_rb_init(&rb, it.blob.data(), it.blob.size());
    CellValueFields fields;
    ASSERT_TRUE(cell_value_mut_decode(&rb, &fields));
    EXPECT_STREQ(fields.value_name, "photo.png");
    // For an attachment the file id equals the value's own id, which is also the name of the file
    // on disk.
    EXPECT_STREQ(fields.file_id, id.c_str());
    EXPECT_EQ(fields.kind, CELL_VALUE_KIND_ATTACHMENT);
    EXPECT_EQ(fields.file_size_bytes, 4u);
    EXPECT_EQ(fields.row_hash, 5u);
    // A given value id is kept.
    const char* kept = "abcdef01-0000-4000-8000-000000000001";
    ASSERT_TRUE(net_apply_remote_attachment_upload(5, 6, "b.txt", "", "Notes", kept, "", "", bytes, 4));
    EXPECT_EQ(g_net_fakes.items.back().entity_id, kept);
    // Two rows exist by now, so the row is picked by its id. The given name "Notes" wins over the
    // file name "b.txt".
    EXPECT_EQ(sqlite_one(std::string("SELECT value_name FROM cell_contents WHERE id = '") + kept + "'"), "Notes");
}

}  // namespace

namespace {

std::vector<std::string> g_status;

// The dialog was opened while joined; the session ended before it returned.
TEST_F(Attachments, AnUploadWhoseConnectionChangedIsCancelledAndNothingIsStored)
{
    g_status.clear();
    g_net_hooks.status_set = [](const char* text) { g_status.push_back(text); };
    FdwCellAttach req{};
    req.row_hash = 11;
    req.col_hash = 22;
    // Marks the dialog as opened by a participant. No session is joined here, so the completion
    // finds the state changed and must not fall back to storing the file locally.
    req.client = 1;
    Arena arena{};
    void* data = arena_alloc(&arena, 3);
    memcpy(data, "abc", 3);
    context_panel_trigger_file_picker_done(&req, "a.txt", data, 3, &arena);
    // The cancelled path owns the arena too and has to free it.
    EXPECT_EQ(arena.begin, nullptr);
    EXPECT_EQ(g_status, (std::vector<std::string>{"attachment upload cancelled (connection changed)"}));
    EXPECT_EQ(sqlite_one("SELECT COUNT(*) FROM cell_contents"), "0");
}

}  // namespace
