// ctest-labels: blobs collab
#include "collab/net.h"

#include "collab/qel_net_blob.h"
#include "collab/qel_net_gns.h"
#include "core/arena.h"
#include "queries/db_query_attachments.h"
#include "storage/db_file_records.h"
#include "storage/db_query_assets.h"
#include "storage/db_serve.h"
#include "storage/qel_db.h"
#include "storage/qel_db_duckdb.h"
#include "support/fuzz_rng.h"
#include "support/net_blob_fuzz.h"
#include "support/net_files_fuzz.h"
#include "support/net_real_session.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The host's side of subsystems 10 and 11 as test callbacks over the real storage functions.
struct HostFiles {
    Db* db = nullptr;
    std::string user;
    // Held ingests wait here until released.
    std::mutex mu;
    std::condition_variable cv;
    // Read by waiting jobs under mu. Clearing it needs the lock and a notify_all, or a waiting job
    // may miss the change.
    bool hold = false;
    // Counts the ingests that have entered host_ingest_run, including those still held. It is not
    // lowered when they end, so it is a total and not a current load.
    std::atomic<int> running{0};
    std::string fail_text;  // set: the ingest fails with this text
    std::string replace_known;  // the data file a replacement may name
};
// The hooks take no context argument, so they reach the fixture's HostFiles through this pointer.
// NetFilesTest::SetUp must set it before the host starts.
HostFiles* g_host;

// Stores under the host's own user whichever participant sent the upload. The arena lives for this
// call only, and the filled CellAttachment is dropped because the caller needs just success or
// failure.
bool host_store_attachment(uint32_t, const NetAttachmentUpload* up, const uint8_t* bytes, uint64_t size)
{
    Arena a = {};
    DbUploadAttachmentReq req = {};
    req.user_id = g_host->user.c_str();
    req.row_hash = up->row_hash;
    req.col_hash = up->col_hash;
    req.file_name = up->file_name;
    req.value_name = up->value_name;
    req.id = up->attachment_id;
    req.object_id = up->object_id;
    req.scope_id = up->scope_id;
    req.mime_type = up->mime_type;
    req.data = bytes;
    req.size = size;
    CellAttachment out;
    bool ok = db_upload_cell_attachment(g_host->db, &a, &req, &out) == 0;
    arena_free(&a);
    return ok;
}

bool host_load_attachment(Arena* arena, const char* id, const uint8_t** out_bytes, uint64_t* out_size)
{
    DbIdReq req = {};
    req.user_id = g_host->user.c_str();
    // An id that is not a UUID ends here, before the database is asked.
    if (db_uuid_from_str(id, req.id) != 0) return false;
    AttachmentInfo info;
    if (db_get_attachment_info(g_host->db, arena, &req, &info) != 0) return false;
    std::string bytes = read_file(info.path);
    // The file's bytes are copied into the caller's arena, since the local string dies on return
    // while the caller still reads them.
    uint8_t* p = (uint8_t*)arena_alloc(arena, bytes.size());
    memcpy(p, bytes.data(), bytes.size());
    *out_bytes = p;
    *out_size = bytes.size();
    return true;
}

// Copies names and types index by index. f->count must not exceed the columns a DatasetSchema can
// hold.
DatasetSchema schema_of(const NetFileColumns* f)
{
    DatasetSchema s = {};
    s.count = f->count;
    for (int i = 0; i < f->count; i++) {
        snprintf(s.names[i], sizeof s.names[i], "%s", f->columns[i]);
        s.types[i] = f->types[i];
    }
    return s;
}

// Registers the data file before its rows are loaded, so a later failure must be undone by
// host_ingest_abort. Both outputs hold 36 characters and the terminator.
bool host_ingest_begin(const NetFileColumns* f, char out_file_id[37], char out_user_id[37])
{
    Arena a = {};
    DbAssetMetaReq req = {};
    req.user_id = g_host->user.c_str();
    req.filename = f->name;
    req.file_size_bytes = (int64_t)f->size;
    req.schema = schema_of(f);
    uint8_t id[16];
    bool ok = db_insert_asset_metadata(g_host->db, &a, &req, id) == 0;
    // The id's text comes from the local arena, so it is copied out before arena_free.
    if (ok) snprintf(out_file_id, 37, "%s", db_uuid_to_str(&a, id));
    snprintf(out_user_id, 37, "%s", g_host->user.c_str());
    arena_free(&a);
    return ok;
}

bool host_ingest_run(const char* csv_path, const char* file_id, const char* user_id, const NetFileColumns* f, char* err,
                     int err_cap)
{
    // Counted before the wait, so a test can see that a job has arrived while it is still held.
    g_host->running++;
    {
        std::unique_lock<std::mutex> g(g_host->mu);
        // The wait gives up mu, so several jobs can be held here at once. The lock ends with this
        // block, and the load below runs without it.
        g_host->cv.wait(g, [] { return !g_host->hold; });
    }
    // Read without the lock: the test sets the text before it clears hold under mu, so a job
    // released by that sees the finished string.
    if (!g_host->fail_text.empty()) {
        snprintf(err, (size_t)err_cap, "%s", g_host->fail_text.c_str());
        return false;
    }
    duckdb_connection conn = nullptr;
    // Each run opens its own connection, because several ingests can run at the same time.
    if (duckdb_connect(db_get_duckdb_database(g_host->db), &conn) != DuckDBSuccess) return false;
    Arena a = {};
    DatasetSchema schema = schema_of(f);
    uint64_t rows = 0;
    IngestError ie = {};
    int rc = ingest_csv_path(g_host->db, conn, &a, file_id, user_id, csv_path, &schema, &rows, &ie);
    if (rc != 0) db_ingest_error_format(&ie, err, (uint64_t)err_cap);
    duckdb_disconnect(&conn);
    arena_free(&a);
    return rc == 0;
}

// Undoes host_ingest_begin by deleting the registered data file. An id that does not parse is
// ignored, and the result of the delete is dropped because the hook has no way to report it.
void host_ingest_abort(const char* file_id, const char*)
{
    Arena a = {};
    DbIdReq req = {};
    req.user_id = g_host->user.c_str();
    if (db_uuid_from_str(file_id, req.id) == 0) {
        DbDeletedMaps out = {};
        (void)db_delete_file(g_host->db, &a, &req, &out);
    }
    arena_free(&a);
}

bool host_ingest_finish(uint32_t, const char* file_id, NetWb* entry)
{
    // Only the id is real; the other values are fixed. The id has to come first, since the test
    // reads it from byte 6 of the answer. The chain stops at the first write that fails.
    return net_wb_str8(entry, file_id) && net_wb_str8(entry, "people.csv") && net_wb_u64(entry, 1) &&
           net_wb_str8(entry, "now") && net_wb_u16(entry, 0);
}

using Frames = std::vector<NetFrame>;

// Sink for blob_send: copies each frame into the Frames vector behind ctx, so that the frames can
// be sent after blob_send has returned.
bool collect(const uint8_t* bytes, int32_t len, void* ctx)
{
    ((Frames*)ctx)->emplace_back(bytes, bytes + len);
    return true;
}

void put_id(NetFrame& f, const uint8_t id[16]) { f.insert(f.end(), id, id + 16); }
// Appends the value's bytes as they lie in memory, so these numbers travel in the machine's own
// byte order.
void put_u32(NetFrame& f, uint32_t v) { f.insert(f.end(), (uint8_t*)&v, (uint8_t*)&v + 4); }
void put_u64(NetFrame& f, uint64_t v) { f.insert(f.end(), (uint8_t*)&v, (uint8_t*)&v + 8); }
// One length byte, then the characters without a terminator. The text must be at most 255 bytes,
// or the length wraps: 256 would be written as 0.
void put_str(NetFrame& f, const std::string& s)
{
    f.push_back((uint8_t)s.size());
    f.insert(f.end(), s.begin(), s.end());
}

// A real session with the file jobs running and blob files in a temporary folder of the test.
class FilesSessionTest : public NetRealSessionTest {
protected:
    void SetUp() override
    {
        NetRealSessionTest::SetUp();
        // Set before net_io_init starts the jobs, because changing the environment while other
        // threads read it is not thread-safe.
        setenv("TMPDIR", tmp_.path().c_str(), 1);
        net_io_init();
    }
    void TearDown() override
    {
        // The order matters: the jobs call through g_net_file_hooks, so they are shut down before
        // the hooks are cleared. TMPDIR is restored last, after the blob code has shut down too.
        net_io_shutdown();
        g_net_file_hooks = {};
        NetRealSessionTest::TearDown();
        net_blob_shutdown();
        unsetenv("TMPDIR");
    }
    TempDir tmp_;
};

class NetFilesTest : public FilesSessionTest {
protected:
    void SetUp() override
    {
        FilesSessionTest::SetUp();
        host_.db = db_;
        host_.user = user_;
        g_host = &host_;
        // The hooks are in place before net_host_start, so no request can meet a missing one.
        g_net_file_hooks.host_store_attachment = host_store_attachment;
        g_net_file_hooks.host_load_attachment = host_load_attachment;
        g_net_file_hooks.host_ingest_begin = host_ingest_begin;
        g_net_file_hooks.host_ingest_run = host_ingest_run;
        g_net_file_hooks.host_ingest_abort = host_ingest_abort;
        g_net_file_hooks.host_ingest_finish = host_ingest_finish;
        char err[128] = "";
        ASSERT_TRUE(net_host_start(err, sizeof err)) << err;
        join(peer_, "Ada");
        // Drops what the join itself brought, so the tests see only the answers to their own
        // requests.
        peer_.inbox.clear();
    }
    void TearDown() override
    {
        {
            // Releases held ingests before the base class shuts the jobs down. A job still waiting
            // on cv could not end, and a test that stops early at an ASSERT leaves hold set.
            std::lock_guard<std::mutex> g(host_.mu);
            host_.hold = false;
            host_.cv.notify_all();
        }
        FilesSessionTest::TearDown();
    }
    // The participant sends `data` as a blob, then `request`.
    void send_blob_then(const uint8_t id[16], uint8_t purpose, const std::string& data, const NetFrame& request)
    {
        // All frames are made first and then sent in order, with the request last, so the blob it
        // names is already on its way. Each send must be accepted at once, which suits small
        // blobs; the large upload uses send_pumped instead.
        Frames frames;
        ASSERT_TRUE(blob_send(id, purpose, (const uint8_t*)data.data(), data.size(), collect, &frames, nullptr, 0));
        for (const NetFrame& f : frames) ASSERT_TRUE(peer_.send(f));
        ASSERT_TRUE(peer_.send(request));
    }
    // Layout: kind, u32 correlation, 16-byte blob id, str8 name, u64 size, u16 column count, then
    // for each column a str8 name and a type byte of 0.
    NetFrame ingest_req(uint32_t corr, const uint8_t id[16], const std::string& name, uint64_t size,
                        const std::vector<std::string>& cols)
    {
        NetFrame f = {NET_MSG_ASSET_INGEST_REQ};
        put_u32(f, corr);
        put_id(f, id);
        put_str(f, name);
        put_u64(f, size);
        uint16_t n = (uint16_t)cols.size();
        f.insert(f.end(), (uint8_t*)&n, (uint8_t*)&n + 2);
        for (const std::string& c : cols) {
            put_str(f, c);
            f.push_back(0);
        }
        return f;
    }
    // Pumps until the participant got an answer of `kind`; returns it.
    NetFrame answer(uint8_t kind)
    {
        EXPECT_TRUE(pump_until({&peer_}, [&] {
            // Polled inside the condition, because the results of finished jobs are taken up on
            // this thread by net_io_poll.
            net_io_poll();
            return peer_.has(kind);
        })) << net_status_text();
        return peer_.take(kind);
    }
    // An answer that ends after its status is six bytes long and gives "(short)", so a missing
    // text shows up as a plain mismatch in the comparison.
    std::string answer_text(const NetFrame& f)
    {
        // kind, u32 correlation, u8 status, str8 text
        if (f.size() < 7) return "(short)";
        return std::string((const char*)f.data() + 7, f[6]);
    }
    int64_t asset_rows() { return std::stoll(sqlite_one("SELECT count(*) FROM assets")); }

    HostFiles host_;
    NetRawPeer peer_;
};

// ---- Attachments ----------------------------------------------------------------------------------

TEST_F(NetFilesTest, AnAttachmentIsStoredFromItsBlobAndFetchedByteExact)
{
    std::string data;
    // i * 7 repeats every 256 bytes, and i >> 8 shifts each block by one against the one before,
    // so swapped neighbouring blocks would not compare equal.
    for (int i = 0; i < 200000; i++) data.push_back((char)(i * 7 + (i >> 8)));
    const uint8_t blob[16] = {0x11, 0x22};
    const std::string att_id = "0123abcd-4567-489e-8123-456789abcdef";
    // After the correlation and the blob id come the row hash 5, the column hash 6 and six
    // strings, of which the fourth is the attachment id.
    NetFrame req = {NET_MSG_ATTACHMENT_UPLOAD_REQ};
    put_u32(req, 77);
    put_id(req, blob);
    put_u64(req, 5);
    put_u64(req, 6);
    put_str(req, "photo.png");
    put_str(req, "");
    put_str(req, "");
    put_str(req, att_id);
    put_str(req, "");
    put_str(req, "");
    send_blob_then(blob, NET_BLOB_PURPOSE_ATTACHMENT, data, req);
    NetFrame resp = answer(NET_MSG_ATTACHMENT_UPLOAD_RESP);
    // Kind, four bytes of correlation and the status: this answer carries no text.
    ASSERT_EQ(resp.size(), 6u);
    EXPECT_EQ(resp[5], 0) << "stored";

    // The participant asks for it back: a serve job streams it as a blob named by the id.
    uint8_t id[16];
    // The upload names the attachment by its text form, the fetch by the 16 raw bytes.
    ASSERT_EQ(db_uuid_from_str(att_id.c_str(), id), 0);
    NetFrame fetch = {NET_MSG_ATTACHMENT_FETCH};
    put_id(fetch, id);
    ASSERT_TRUE(peer_.send(fetch));
    ASSERT_TRUE(pump_until({&peer_}, [&] {
        net_io_poll();
        return peer_.has(NET_MSG_BLOB_END);
    }));
    // Chunks are joined in the order they arrived, so the comparison below also fails if they come
    // out of order.
    std::string got;
    for (const NetFrame& f : peer_.inbox) {
        if (f[0] == NET_MSG_BLOB_BEGIN) EXPECT_EQ(memcmp(&f[1], id, 16), 0) << "the blob id is the attachment id";
        if (f[0] == NET_MSG_BLOB_CHUNK) got.append((const char*)f.data() + NET_BLOB_CHUNK_HEADER_BYTES, f.size() - NET_BLOB_CHUNK_HEADER_BYTES);
    }
    EXPECT_TRUE(got == data) << "the served bytes differ (" << got.size() << " of " << data.size() << ")";
}

TEST_F(NetFilesTest, AnAttachmentRequestIsRefusedWithoutItsBlobOrWithAForeignId)
{
    struct Case {
        const char* name;
        bool send_blob;
        std::string att_id;
    };
    const Case cases[] = {
        {"no blob", false, ""},
        {"an id that names a path", true, "../../../../etc/passwd"},
    };
    uint32_t corr = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Uses corr before the increment two lines down, so the cases get the blob bytes 100 and
        // 101 and the correlations 101 and 102. No case can find the blob of another.
        const uint8_t blob[16] = {0x33, (uint8_t)corr};
        NetFrame req = {NET_MSG_ATTACHMENT_UPLOAD_REQ};
        put_u32(req, ++corr);
        put_id(req, blob);
        put_u64(req, 1);
        put_u64(req, 2);
        for (const std::string& s : {std::string("a.txt"), std::string(""), std::string(""), c.att_id,
                                     std::string(""), std::string("")})
            put_str(req, s);
        // The second case does send its blob, so its refusal is due to the id and not to missing
        // data.
        if (c.send_blob) send_blob_then(blob, NET_BLOB_PURPOSE_ATTACHMENT, "hello", req);
        else ASSERT_TRUE(peer_.send(req));
        NetFrame resp = answer(NET_MSG_ATTACHMENT_UPLOAD_RESP);
        ASSERT_EQ(resp.size(), 6u);
        EXPECT_EQ(resp[5], NET_RESP_REFUSED);
    }
    EXPECT_EQ(sqlite_one("SELECT count(*) FROM cell_contents"), "0");
}

// ---- Data-file ingest -----------------------------------------------------------------------------

// Sends one blob frame of the participant, pumping both sides while the link's queue is full.
bool send_pumped(const uint8_t* bytes, int32_t len, void* ctx)
{
    NetRawPeer* peer = (NetRawPeer*)ctx;
    NetFrame f(bytes, bytes + len);
    // The condition is the send itself: it gives false while the queue is full, and the same frame
    // is offered again after the next pumping.
    return net_session_pump_until({peer}, [&] { return peer->send(f); }, 120000);
}

TEST_F(NetFilesTest, AFiftyMegabyteCsvIsIngestedOnAJobAndAnsweredWithItsEntry)
{
    // Written to a file and mapped, as a participant's upload is: about 50 MB in a million rows.
    TempDir src;
    // The source file has a folder of its own, because the test ends by checking that tmp_ is
    // empty.
    const std::string path = src.file("people.csv");
    const int rows = 1000000;
    FILE* out = fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    fputs("name,age\n", out);
    // A line is 47 bytes of name, a comma, one or two digits and a newline, so 50 or 51 bytes. A
    // million of them pass the 50,000,000 bytes asserted below.
    for (int i = 0; i < rows; i++) fprintf(out, "person-%09d-abcdefghijklmnopqrstuvwxyz0123,%d\n", i, i % 90);
    ASSERT_EQ(fclose(out), 0);
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const uint64_t size = (uint64_t)lseek(fd, 0, SEEK_END);
    ASSERT_GT(size, 50u * 1000 * 1000);
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    // A mapping stays valid after its descriptor is closed.
    close(fd);
    ASSERT_NE(map, MAP_FAILED);

    const uint8_t blob[16] = {0x44};
    char err[128] = "";
    bool sent = blob_send(blob, NET_BLOB_PURPOSE_DATA_FILE, (const uint8_t*)map, size, send_pumped, &peer_, err, sizeof err);
    // Unmapped before the result is checked, so a failed send does not leave the mapping behind.
    // send_pumped copied every frame, so nothing still points into it.
    munmap(map, size);
    ASSERT_TRUE(sent) << err;
    ASSERT_TRUE(peer_.send(ingest_req(9, blob, "people.csv", size, {"name", "age"})));
    // The ingest of a million rows takes what the machine gives it (well over a minute beside
    // other work); the session's deadlines stand still on the test clock meanwhile, and the wait
    // for the answer is only a safety net.
    auto done = [&] {
        net_io_poll();
        return peer_.has(NET_MSG_ASSET_INGEST_RESP);
    };
    // Waits with a much longer limit than answer() is given. Once this returns, answer() finds the
    // frame in the inbox and only takes it out.
    ASSERT_TRUE(net_session_pump_until({&peer_}, done, 400000)) << "no answer to the ingest";
    NetFrame resp = answer(NET_MSG_ASSET_INGEST_RESP);
    ASSERT_GE(resp.size(), 7u);
    ASSERT_EQ(resp[5], 0) << answer_text(resp);
    std::string id((const char*)resp.data() + 7, resp[6]);
    EXPECT_EQ(duck_one("SELECT count(*) FROM " + serve_name(id)), std::to_string(rows));
    // 999989 is 90 * 11110 + 89, the last row number with age 89. The zero-padded numbers make
    // text order equal number order, so sorting down finds it first.
    EXPECT_EQ(duck_one("SELECT name FROM " + serve_name(id) + " WHERE age = 89 ORDER BY name DESC LIMIT 1"),
              "person-000999989-abcdefghijklmnopqrstuvwxyz0123");
    EXPECT_EQ(std::string(net_status_text()), "host: asset ingest succeeded (remote)");
    EXPECT_TRUE(dir_file_names(tmp_.path()).empty()) << "the blob file is gone";
}

TEST_F(NetFilesTest, IngestRefusalsAnswerWithTheirTextAndLeaveNothingBehind)
{
    // Four ingests held on their jobs take every context.
    host_.hold = true;
    for (uint32_t i = 0; i < NET_INGEST_CONTEXTS; i++) {
        const uint8_t blob[16] = {0x50, (uint8_t)i};
        send_blob_then(blob, NET_BLOB_PURPOSE_DATA_FILE, "a\n1\n",
                       ingest_req(20 + i, blob, "held" + std::to_string(i) + ".csv", 4, {"a"}));
    }
    // The next request must find every context taken, so the test waits until all held jobs have
    // entered their hook.
    ASSERT_TRUE(pump_until({&peer_}, [&] { return host_.running.load() == NET_INGEST_CONTEXTS; }));
    // Already includes the rows of the held ingests, since host_ingest_begin registers a file
    // before its job runs.
    const int64_t assets_before = asset_rows();

    const uint8_t busy_blob[16] = {0x51};
    // This blob does arrive, so the answer is about the lack of a free context. The row that the
    // begin hook added has to be gone again, which brings the count back to assets_before.
    send_blob_then(busy_blob, NET_BLOB_PURPOSE_DATA_FILE, "a\n1\n", ingest_req(30, busy_blob, "busy.csv", 4, {"a"}));
    NetFrame busy = answer(NET_MSG_ASSET_INGEST_RESP);
    EXPECT_EQ(answer_text(busy), "Host is busy with other uploads. Try again in a moment.");
    EXPECT_EQ(asset_rows(), assets_before) << "the half-registered data file is deleted again";
    EXPECT_EQ(dir_file_names(tmp_.path()).size(), (size_t)NET_INGEST_CONTEXTS) << "only the held jobs' files";

    const uint8_t lost_blob[16] = {0x52};
    // No blob with this id was ever sent.
    ASSERT_TRUE(peer_.send(ingest_req(31, lost_blob, "lost.csv", 4, {"a"})));
    EXPECT_EQ(answer_text(answer(NET_MSG_ASSET_INGEST_RESP)), "Upload data did not arrive at the host.");

    // A failing ingest's long text is cut where a character ends, and still answered.
    // 300 bytes with a three-byte character across the 255-byte line.
    std::string text = std::string(254, 'x') + "\xE2\x82\xAC" + std::string(43, 'y');
    // All jobs are still held at this point. The lock taken next to clear hold makes the new text
    // visible to them.
    host_.fail_text = text;
    {
        std::lock_guard<std::mutex> g(host_.mu);
        host_.hold = false;
        host_.cv.notify_all();
    }
    // The answers may come in any order, which does not matter because all of them carry the same
    // text.
    for (int i = 0; i < NET_INGEST_CONTEXTS; i++) {
        std::string t = answer_text(answer(NET_MSG_ASSET_INGEST_RESP));
        // A str8 holds 255 bytes and the three-byte character fills bytes 254 to 256. A plain cut
        // at 255 would keep its first byte alone, so the text has to end at 254.
        EXPECT_EQ(t.size(), 254u) << "cut before the character that does not fit";
        EXPECT_EQ(t, text.substr(0, 254));
    }
    EXPECT_EQ(asset_rows(), assets_before - NET_INGEST_CONTEXTS) << "failed ingests leave no data file";
    EXPECT_TRUE(dir_file_names(tmp_.path()).empty());
    EXPECT_EQ(net_host_joined_peer_count(), 1);
}

}  // namespace

// ---- Replacing a data file's contents --------------------------------------------------------------

const char* const STAGING_ID = "5eed0000-0000-4000-8000-000000000001";

// Compares the contents, as one side is a std::string. An empty replace_known matches no real id.
bool host_replace_check(uint32_t, const char* file_id, const char*) { return g_host->replace_known == file_id; }

// Loads the new rows under STAGING_ID, so the file's current contents stay in use until
// host_replace_swap. The schema is fixed to the two columns this test sends, with their types left
// at zero.
bool host_replace_load(uint32_t, const char*, const char* csv_path)
{
    duckdb_connection conn = nullptr;
    if (duckdb_connect(db_get_duckdb_database(g_host->db), &conn) != DuckDBSuccess) return false;
    Arena a = {};
    DatasetSchema schema = {};
    schema.count = 2;
    snprintf(schema.names[0], sizeof schema.names[0], "name");
    snprintf(schema.names[1], sizeof schema.names[1], "age");
    uint64_t rows = 0;
    IngestError ie = {};
    int rc = ingest_csv_path_replacing(g_host->db, conn, &a, STAGING_ID, g_host->user.c_str(), csv_path, &schema,
                                       &rows, &ie);
    duckdb_disconnect(&conn);
    arena_free(&a);
    return rc == 0;
}

// Puts the staged rows in the place of file_id. It relies on a host_replace_load that succeeded,
// since that is what fills STAGING_ID.
bool host_replace_swap(uint32_t, const char* file_id, const char*)
{
    ServeBuildReport report = {};
    return db_serve_swap_in(g_host->db, file_id, STAGING_ID, &report) == 0;
}

TEST_F(NetFilesTest, AReplacementLoadsOnAJobAndSwapsInWhileThePeerStaysJoined)
{
    const std::string id = add_csv("people.csv", "name,age\nAda,36\nBo,40\n");
    host_.replace_known = id;
    g_net_file_hooks.host_replace_check = host_replace_check;
    g_net_file_hooks.host_replace_load = host_replace_load;
    g_net_file_hooks.host_replace_swap = host_replace_swap;
    struct Case {
        const char* name;
        std::string file_id;
        uint8_t status;
        std::string rows;
    };
    // The refused case has to run first: it expects the two original rows, and the accepted one
    // leaves three.
    const Case cases[] = {
        {"an unknown file", "0123abcd-4567-489e-8123-456789abcdef", NET_RESP_REFUSED, "2"},
        {"the file", id, 0, "3"},
    };
    uint8_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The increment here also sets the correlation below, so the first case uses blob byte 1
        // and correlation 501.
        const uint8_t blob[16] = {0x60, ++n};
        NetFrame req = {NET_MSG_ASSET_REPLACE_REQ};
        put_u32(req, 500 + n);
        put_id(req, blob);
        put_str(req, c.file_id);
        put_str(req, "people.csv");
        // The exact length of the CSV sent below: 9 bytes of header and three lines of 5.
        put_u64(req, 24);
        send_blob_then(blob, NET_BLOB_PURPOSE_DATA_FILE, "name,age\nCy,1\nDi,2\nEd,3\n", req);
        NetFrame resp = answer(NET_MSG_ASSET_REPLACE_RESP);
        ASSERT_GE(resp.size(), 6u);
        EXPECT_EQ(resp[5], c.status);
        // An accepted replacement adds the file id as a str8 after the status; for a refusal only
        // the status is checked.
        if (c.status == 0) EXPECT_EQ(std::string((const char*)resp.data() + 7, resp[6]), id);
        EXPECT_EQ(duck_one("SELECT count(*) FROM " + serve_name(id)), c.rows);
    }
    EXPECT_EQ(serve_column(id, "name"), (std::vector<std::string>{"Cy", "Di", "Ed"}));
    EXPECT_EQ(net_host_joined_peer_count(), 1);
    EXPECT_TRUE(dir_file_names(tmp_.path()).empty()) << "no blob file stays";
}

// ---- The participant's side ----------------------------------------------------------------------

struct ClientHeard {
    std::vector<std::string> replaced;
    std::vector<std::string> failed;
    std::vector<std::string> entries;  // the file id of each installed entry
};
// The client hooks are plain functions without captures, so they record what they hear through
// this pointer.
ClientHeard* g_client;

class NetFilesClientTest : public FilesSessionTest {
protected:
    void SetUp() override
    {
        FilesSessionTest::SetUp();
        g_client = &heard_;
        g_net_file_hooks.client_replace_done = [](const char* id) { g_client->replaced.push_back(id); };
        g_net_file_hooks.client_ingest_failed = [](const char* text) { g_client->failed.push_back(text); };
        g_net_file_hooks.client_ingest_done = [](NetRb* rb) {
            char id[64];
            // Reads only the id at the front of the entry, which is why the answers in these tests
            // can stop after it. An entry without a readable id is reported as a failure.
            if (!net_rb_str8(rb, id, sizeof id)) return false;
            g_client->entries.push_back(id);
            return true;
        };
        join_raw_host(host_);
        // Drops the frames of the join, so that request() and the check for an empty inbox see
        // only file traffic.
        host_.inbox.clear();
    }
    // The request frame of `kind` the host received, after the blob it names.
    NetFrame request(uint8_t kind)
    {
        EXPECT_TRUE(pump_until({&host_}, [&] {
            // The upload's job results are taken up here as well, so the wait moves both the link
            // and the jobs forward.
            net_io_poll();
            return host_.has(kind);
        }));
        return host_.take(kind);
    }
    // Sends the host's answer and pumps until the participant took it from its table.
    void answer(const NetFrame& f)
    {
        ASSERT_TRUE(host_.send(f));
        EXPECT_TRUE(pump_until({&host_}, [&] {
            net_io_poll();
            // Zero means that the answer was matched to its request. This works as long as a test
            // has one request open at a time.
            return g3_client_pending_inflight_count() == 0;
        }));
    }
    // The correlation sits at the odd offset 1, so it is copied out and not read through a
    // pointer. An answer must repeat it to be matched.
    static uint32_t corr_of(const NetFrame& f)
    {
        uint32_t c = 0;
        memcpy(&c, f.data() + 1, 4);
        return c;
    }
    // *out points into the returned arena and lives as long as that arena, or as long as whoever
    // takes it over keeps it.
    Arena bytes_arena(const std::string& s, const uint8_t** out)
    {
        Arena a = {};
        uint8_t* p = (uint8_t*)arena_alloc(&a, s.size());
        memcpy(p, s.data(), s.size());
        *out = p;
        return a;
    }
    NetRawPeer host_;
    ClientHeard heard_;
};

TEST_F(NetFilesClientTest, UploadsSendTheirBlobThenARequestThatNamesItAndHearTheAnswer)
{
    // An attachment: the request carries the cell and the texts; a refusal sets the status line.
    NetAttachmentUpload up = {};
    up.row_hash = 41;
    up.col_hash = 42;
    snprintf(up.file_name, sizeof up.file_name, "photo.png");
    const uint8_t* bytes = nullptr;
    Arena a = bytes_arena(std::string(70000, 'p'), &bytes);
    // On success the job owns the memory and the caller's arena is left empty, so the test does
    // not free it.
    ASSERT_TRUE(net_client_upload_attachment(&up, bytes, 70000, &a));
    EXPECT_EQ(a.begin, nullptr) << "the arena moved to the job";
    // The cell's File row shows a spinner while its upload runs, and only that cell's.
    EXPECT_TRUE(net_client_attachment_upload_running(41, 42));
    // Checked before any polling, while the job's report cannot have been taken up, so the result
    // does not depend on how fast the job runs.
    EXPECT_FALSE(net_client_attachment_upload_running(41, 43));
    EXPECT_FALSE(net_client_attachment_upload_running(40, 42));
    NetFrame req = request(NET_MSG_ATTACHMENT_UPLOAD_REQ);
    // The request can reach the host before the job's own report is polled, so the end of the
    // spinner needs a wait of its own.
    EXPECT_TRUE(pump_until({&host_}, [&] {
        net_io_poll();
        return !net_client_attachment_upload_running(41, 42);
    })) << "the spinner goes once the job reported";
    ASSERT_GT(req.size(), 1u + 4 + 16 + 16);
    uint64_t row = 0;
    // The row hash follows 1 byte of kind, 4 of correlation and 16 of blob id, hence offset 21.
    memcpy(&row, req.data() + 21, 8);
    EXPECT_EQ(row, 41u);
    NetFrame resp = {NET_MSG_ATTACHMENT_UPLOAD_RESP};
    put_u32(resp, corr_of(req));
    resp.push_back(NET_RESP_REFUSED);
    answer(resp);
    EXPECT_EQ(std::string(net_status_text()), "attachment upload failed");

    // A data file: a refused ingest hands its text to the add-data panel, an accepted one its entry.
    NetFileColumns file = {};
    snprintf(file.name, sizeof file.name, "people.csv");
    file.count = 1;
    snprintf(file.columns[0], sizeof file.columns[0], "name");
    // Round 0 is refused and round 1 accepted. The string after the status is a reason in the
    // first and the file id in the second.
    for (int round = 0; round < 2; round++) {
        a = bytes_arena("name\nAda\n", &bytes);
        ASSERT_TRUE(net_client_send_asset_ingest(&file, bytes, 9, &a));
        NetFrame ing = request(NET_MSG_ASSET_INGEST_REQ);
        NetFrame r = {NET_MSG_ASSET_INGEST_RESP};
        put_u32(r, corr_of(ing));
        r.push_back(round == 0 ? NET_RESP_REFUSED : 0);
        put_str(r, round == 0 ? "Host could not register the upload (name already in use?)." : "file-1");
        answer(r);
    }
    ASSERT_EQ(heard_.failed.size(), 1u);
    EXPECT_EQ(heard_.failed[0], "Host could not register the upload (name already in use?).");
    ASSERT_EQ(heard_.entries.size(), 1u);
    EXPECT_EQ(heard_.entries[0], "file-1");

    // A replacement: its answer re-asks the open map's cells.
    const std::string id = "0123abcd-4567-489e-8123-456789abcdef";
    a = bytes_arena("name\nBo\n", &bytes);
    ASSERT_TRUE(net_client_send_asset_replace(id.c_str(), "people.csv", bytes, 8, &a));
    NetFrame rep = request(NET_MSG_ASSET_REPLACE_REQ);
    EXPECT_LE(rep.size(), (size_t)NET_ASSET_REPLACE_REQ_MAX);
    NetFrame rr = {NET_MSG_ASSET_REPLACE_RESP};
    put_u32(rr, corr_of(rep));
    rr.push_back(0);
    put_str(rr, id);
    answer(rr);
    ASSERT_EQ(heard_.replaced.size(), 1u);
    EXPECT_EQ(heard_.replaced[0], id);
    EXPECT_EQ(g3_client_pending_inflight_count(), 0) << "every answered request left the table";
    EXPECT_TRUE(net_client_is_joined());
}

TEST_F(NetFilesClientTest, RequestsThatCannotTravelAreRefusedBeforeAnyByteIsSent)
{
    // The lambdas below capture this pointer by reference, so each sees the value that bytes_arena
    // sets just before it is called.
    const uint8_t* bytes = nullptr;
    struct Case {
        const char* name;
        std::function<bool(Arena*)> send;
    };
    NetFileColumns wide = {};
    snprintf(wide.name, sizeof wide.name, "wide.csv");
    wide.count = NET_FILE_COLUMNS_MAX + 1;
    // 1 byte of kind, 4 of correlation, 16 of blob id, 37 for the file id, 256 for this name and 8
    // of size make 322. The name alone still fits a str8, so only the frame as a whole is too
    // long.
    const std::string long_name(255, 'n');  // with the id, 322 bytes
    const Case cases[] = {
        {"65 columns", [&](Arena* a) { return net_client_send_asset_ingest(&wide, bytes, 1, a); }},
        {"a replace frame over 320 bytes",
         [&](Arena* a) {
             return net_client_send_asset_replace("0123abcd-4567-489e-8123-456789abcdef", long_name.c_str(), bytes, 1, a);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Arena a = bytes_arena("x", &bytes);
        EXPECT_FALSE(c.send(&a));
        // A refusal takes over the arena just as a success does, so a caller must not touch the
        // bytes after either result.
        EXPECT_EQ(a.begin, nullptr) << "the refusal freed the bytes";
    }
    // There is no event to wait for when nothing should come, so a few rounds give a wrongly
    // queued frame time to arrive.
    for (int i = 0; i < 20; i++) {
        net_io_poll();
        host_.pump();
    }
    EXPECT_TRUE(host_.inbox.empty()) << "nothing was sent";
    EXPECT_EQ(g3_client_pending_inflight_count(), 0);
}

// ---- Hostile frames -------------------------------------------------------------------------------

std::atomic<int> g_claims{0};

class NetFilesFuzzTest : public FilesSessionTest {
protected:
    void SetUp() override
    {
        FilesSessionTest::SetUp();
        // The counter is global, so it is set back before the hooks that raise it are installed.
        g_claims = 0;
        // Every operation refuses after counting: the rows' refusals and clean-ups are what runs.
        g_net_file_hooks.host_ingest_begin = [](const NetFileColumns*, char*, char*) { return g_claims++, false; };
        g_net_file_hooks.host_store_attachment = [](uint32_t, const NetAttachmentUpload*, const uint8_t*, uint64_t) {
            // The comma expression counts the call and then returns false.
            return g_claims++, false;
        };
        g_net_file_hooks.host_replace_check = [](uint32_t, const char*, const char*) { return g_claims++, false; };
        // Load and swap refuse without counting, so g_claims holds only the calls of begin, store
        // and check.
        g_net_file_hooks.host_replace_load = [](uint32_t, const char*, const char*) { return false; };
        g_net_file_hooks.host_replace_swap = [](uint32_t, const char*, const char*) { return false; };
    }
};

TEST_F(NetFilesFuzzTest, SeededMutatedRequestsAndAnswersInBothRolesLeaveNoStrayFile)
{
    for (uint32_t seed = 1; seed <= 64; seed++) {
        // The seed alone decides the run's random input, so the number in a failure message is
        // enough to repeat it.
        SCOPED_TRACE(seed);
        FuzzRng in{seed};
        // The blob code starts anew for each seed and is shut down before the folder is checked,
        // so a file that stays belongs to the seed named.
        net_blob_init();
        for (int step = 0; step < 300; step++) {
            ASSERT_TRUE(net_blob_fuzz_step(in));
            net_files_fuzz_step(in);
            // Polled at each step, so finished jobs are taken up between the mutated frames and
            // not only at the end.
            net_io_poll();
        }
        net_blob_shutdown();
        EXPECT_TRUE(dir_file_names(tmp_.path()).empty()) << "a file stayed after seed " << seed;
    }
    // Without this the test could pass with every frame turned away early, and the clean-up after
    // a claimed blob would never have run.
    EXPECT_GT(g_claims.load(), 0) << "some requests found their parked blobs";
}
