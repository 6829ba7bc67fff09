// ctest-labels: dispatch peerinput
// The mutation dispatch over the real entity registry, with stand-in descriptors that record
// what runs: applies in order, each distinct commit once, forwarding, and a batch stopped by an
// unknown kind or a refused item.
#include "collab/net_mutation.h"
#include "collab/net_mutation_testing.h"
#include "maps/label_pending.h"
#include "maps/map_labels.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "maps/workspace.h"
#include "shell/g3.h"
#include "shell/g3_testing.h"
#include "support/dispatch_db_fixture.h"
#include "support/dispatch_fakes.h"
#include "support/fuzz_rng.h"

#include <ctype.h>
#include <math.h>
#include <stb/stb_ds.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

std::vector<std::string> g_log;

// Refuses exactly the entity id "refuse" and accepts the rest, so a test picks the failing item by
// its name alone.
bool stand_in_apply(uint8_t is_client, const char*, uint8_t, const char* entity_id, NetRb* rb)
{
    uint8_t b = 0;
    net_rb_u8(rb, &b);
    // Logged before the verdict, so a refused item leaves a trace too: on the host it appears as
    // "h:refuse" and the apply then returns false.
    g_log.push_back(std::string(is_client ? "c:" : "h:") + entity_id);
    return strcmp(entity_id, "refuse") != 0;
}
// Puts scope and origin in the log line, which lets a test see that the dispatcher handed both
// through: scope map-1 and origin 7 give "commit heading map-1 7".
void heading_commit(const char* scope, uint32_t origin) { g_log.push_back("commit heading " + std::string(scope) + " " + std::to_string(origin)); }
void columns_commit(const char*, uint32_t) { g_log.push_back("commit columns"); }
void free_pos_client_commit(const char*) { g_log.push_back("client commit free_pos"); }

const NetEntityOps kHeading = {"heading", stand_in_apply, heading_commit, nullptr};
// Shares its commit function with kHeading on purpose: a batch holding both kinds must log that
// commit once, which shows that commits are told apart by function and not by kind.
const NetEntityOps kShift = {"label_shift", stand_in_apply, heading_commit, nullptr};
const NetEntityOps kColumns = {"display_columns", stand_in_apply, columns_commit, nullptr};
// Has a client commit but no host commit, the reverse of the descriptors above, so the participant
// path has something to run at the end of a batch.
const NetEntityOps kFreePos = {"free_pos", stand_in_apply, nullptr, free_pos_client_commit};
// Registered but without an apply function; the dispatcher has to treat it like an unknown kind
// and stop.
const NetEntityOps kNoApply = {"state", nullptr, nullptr, nullptr};

class Dispatch : public ::testing::Test {
protected:
    // The registry must be emptied before the kinds are registered, because registering a kind
    // twice ends the process.
    void SetUp() override
    {
        g3_testing_reset();
        net_entity_registry_testing_reset();
        net_entity_register_kind(NET_KIND_HEADING, &kHeading);
        net_entity_register_kind(NET_KIND_LABEL_SHIFT, &kShift);
        net_entity_register_kind(NET_KIND_DISPLAY_COLUMNS, &kColumns);
        net_entity_register_kind(NET_KIND_FREE_POS, &kFreePos);
        net_entity_register_kind(NET_KIND_STATE, &kNoApply);
        // Tests start in the host role; a participant test changes the role in the fakes itself.
        dispatch_fakes_install(NET_ROLE_HOST);
        g_log.clear();
    }
    // Leaves the registry empty so that the next test can register the same kind numbers again.
    void TearDown() override
    {
        dispatch_fakes_remove();
        net_entity_registry_testing_reset();
        g3_testing_reset();
    }
    // Items "kind:entity" with a one-byte blob each.
    std::vector<NetMutationItemIn> items(std::initializer_list<std::pair<int, const char*>> spec)
    {
        std::vector<NetMutationItemIn> v;
        for (auto& s : spec) {
            NetMutationItemIn it = {};
            it.kind = (uint8_t)s.first;
            snprintf(it.entity_id, sizeof it.entity_id, "%s", s.second);
            // Every item points at the fixture's own byte, so the vector can be copied freely but
            // must not outlive the test object.
            it.blob = &blob_;
            it.blob_len = 1;
            v.push_back(it);
        }
        return v;
    }
    uint8_t blob_ = 0x5A;
};

}  // namespace

TEST(NetMutationRegistry, LooksUpRegisteredKindsAndRefusesASecondRegistration)
{
    // This test has no fixture, so it clears the registry itself, here and at its end.
    net_entity_registry_testing_reset();
    EXPECT_EQ(net_entity_lookup(3), nullptr);
    // An empty slot and a number beyond the range both answer null, so a lookup needs no range
    // check by the caller, while registering at 21 is fatal.
    EXPECT_EQ(net_entity_lookup(21), nullptr);
    net_entity_register_kind(3, &kHeading);
    EXPECT_EQ(net_entity_lookup(3), &kHeading);
    // A death test runs its statement in a child process, so the registry here still holds
    // kHeading for kind 3 afterwards.
    EXPECT_DEATH(net_entity_register_kind(3, &kShift), "already registered");
    EXPECT_DEATH(net_entity_register_kind(21, &kShift), "out of range");
    net_entity_registry_testing_reset();
}

TEST_F(Dispatch, HostBatches)
{
    struct Case {
        const char* name;
        std::vector<NetMutationItemIn> in;
        uint8_t status;
        std::vector<std::string> log;
        size_t forwarded;
    };
    // Commits run after the applies, in the order in which each was first needed: kinds 3, 4, 8, 3
    // give heading and then columns, while 8, 3 give columns first. The last number is the length
    // of the accepted prefix, so a batch that ends at its third item forwards 2.
    const Case cases[] = {
        {"empty batch counts, answers 0, sends nothing", {}, 0, {}, 0},
        {"heading and label_shift share one commit",
         items({{3, "a"}, {4, "b"}, {8, "columns"}, {3, "c"}}),
         0,
         {"h:a", "h:b", "h:columns", "h:c", "commit heading map-1 7", "commit columns"},
         4},
        {"third item of an unknown kind: items 1-2 committed and forwarded",
         items({{3, "a"}, {8, "columns"}, {21, "x"}, {3, "d"}}),
         NET_MUT_STATUS_STOPPED,
         {"h:a", "h:columns", "commit heading map-1 7", "commit columns"},
         2},
        {"third item refused: items 1-2 committed and forwarded",
         items({{8, "columns"}, {3, "a"}, {3, "refuse"}, {4, "b"}}),
         NET_MUT_STATUS_REFUSED,
         {"h:columns", "h:a", "h:refuse", "commit columns", "commit heading map-1 7"},
         2},
        {"a kind without apply stops at once", items({{2, "s"}, {3, "a"}}), NET_MUT_STATUS_STOPPED, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_log.clear();
        g_dispatch_fakes.sent.clear();
        // The counter is compared with its value just before the call, since it keeps counting
        // from row to row. It goes up by one even for empty, stopped and refused batches.
        uint32_t before = maps_mutation_batch_counter();
        uint8_t st = net_mutation_host_apply(7, "map-1", 42, c.in.data(), (int32_t)c.in.size());
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(maps_mutation_batch_counter(), before + 1);
        EXPECT_EQ(g_log, c.log);
        // Has to be an assertion that ends the test: the loop below indexes the sent list up to
        // the expected number and would run past its end if fewer items had been sent.
        ASSERT_EQ(g_dispatch_fakes.sent.size(), c.forwarded);
        for (size_t i = 0; i < c.forwarded; i++) {
            const DispatchSent& s = g_dispatch_fakes.sent[i];
            EXPECT_TRUE(s.broadcast);
            EXPECT_EQ(s.leave_out, 7u);  // everyone but the sender
            EXPECT_EQ(s.scope, "map-1");
            EXPECT_EQ(s.batch_id, 42u);
            // Item i of the input can be compared with sent item i because forwarding covers a
            // prefix of the batch in its original order.
            EXPECT_EQ(s.kind, c.in[i].kind);
            EXPECT_EQ(s.entity_id, c.in[i].entity_id);
            EXPECT_EQ(s.blob, std::vector<uint8_t>{0x5A});
        }
    }
}

TEST_F(Dispatch, ParticipantBatches)
{
    g_dispatch_fakes.role = NET_ROLE_CLIENT;
    // A refused item is skipped; the items after it still apply and the client commits run.
    auto in = items({{6, "p"}, {3, "refuse"}, {6, "q"}, {3, "r"}});
    // The status is OK although one item was refused, unlike on the host, where a refusal ends the
    // batch and is reported.
    EXPECT_EQ(net_mutation_client_apply("map-1", in.data(), (int32_t)in.size()), NET_MUT_STATUS_OK);
    // Two free positions, p and q, lead to a single client commit. The heading items add no commit
    // line, because their descriptor only has a host commit.
    EXPECT_EQ(g_log, (std::vector<std::string>{"c:p", "c:refuse", "c:q", "c:r", "client commit free_pos"}));
    // A kind above 20 stops the batch there: nothing after it applies, and nothing of it is
    // committed (the free position staged before it is dropped).
    g_log.clear();
    auto bad = items({{6, "p"}, {3, "a"}, {25, "x"}, {3, "b"}});
    EXPECT_EQ(net_mutation_client_apply("map-1", bad.data(), (int32_t)bad.size()), NET_MUT_STATUS_STOPPED);
    EXPECT_EQ(g_log, (std::vector<std::string>{"c:p", "c:a"}));
    // A participant never forwards; an empty batch still counts.
    uint32_t before = maps_mutation_batch_counter();
    // A null item pointer is accepted when the count is 0; with a count of 2 it is a fatal
    // precondition failure.
    EXPECT_EQ(net_mutation_client_apply("map-1", nullptr, 0), NET_MUT_STATUS_OK);
    EXPECT_EQ(maps_mutation_batch_counter(), before + 1);
    EXPECT_TRUE(g_dispatch_fakes.sent.empty());
}

// Checks the local and the mirrored lookup against each other, including what the output buffer
// holds after a miss.
TEST_F(Dispatch, HostLookupFindsOnlyA36CharacterIdInTheLocalList)
{
    G3Context* ctx = g3_context();
    const char* ws_id = "11111111-1111-4111-8111-111111111111";
    const char* map_id = "22222222-2222-4222-8222-222222222222";
    Workspace w = {};
    uuid_set(w.id, ws_id);
    Map m = {};
    map_init_new(&m, map_id);
    // The map has to go into the workspace before the workspace goes into the context, because
    // arrput copies the struct and a later change to w.maps would not reach that copy. The copies
    // share their inner pointers with the locals, so the locals must not be freed separately.
    arrput(w.maps, m);
    arrput(ctx->workspaces, w);
    // Starts with a value that is no id, so the comparison after the lookup proves that the
    // workspace id was written.
    char out[UUID_TEXT_SIZE] = "x";
    // The result is the element stored in the context's array, not the local m it was copied from.
    EXPECT_EQ(host_find_map_by_id_str(ctx, map_id, out), &ctx->workspaces[0].maps[0]);
    EXPECT_STREQ(out, ws_id);
    // One character short of a full id, though otherwise a prefix of a map that exists.
    std::string short_id(map_id, 35);
    EXPECT_EQ(host_find_map_by_id_str(ctx, short_id.c_str(), out), nullptr);
    // A miss overwrites the output with the null id, so the workspace id from the successful
    // lookup above does not linger.
    EXPECT_TRUE(map_id_is_null(out));
    // The host mirror is never searched by the host lookup.
    Workspace hw = {};
    // The mirrored workspace has the same id as the local one; only the map id differs, so a hit
    // could come from nowhere but the mirror list.
    uuid_set(hw.id, ws_id);
    Map hm = {};
    map_init_new(&hm, "33333333-3333-4333-8333-333333333333");
    arrput(hw.maps, hm);
    arrput(ctx->host_workspaces, hw);
    EXPECT_EQ(host_find_map_by_id_str(ctx, "33333333-3333-4333-8333-333333333333", out), nullptr);
    EXPECT_EQ(find_mirror_map_by_id_str(ctx, "33333333-3333-4333-8333-333333333333"), &ctx->host_workspaces[0].maps[0]);
}

TEST_F(Dispatch, PreconditionsAreProgrammingErrors)
{
    // One element larger than the cap, so the count passed in the second check still describes
    // memory that exists.
    NetMutationItemIn many[NET_MUTATION_CHUNK_MAX + 1] = {};
    EXPECT_DEATH(net_mutation_host_apply(1, nullptr, 0, many, 1), "scope_id NULL");
    EXPECT_DEATH(net_mutation_host_apply(1, "s", 0, many, NET_MUTATION_CHUNK_MAX + 1), "count exceeds chunk cap");
    EXPECT_DEATH(net_mutation_client_apply("s", nullptr, 2), "items NULL");
}

// ---- Hostile batches on real databases ----------------------------------------------------

namespace {

const char* const kZeroId = "00000000-0000-0000-0000-000000000000";

// The upsert blob is a length byte followed by the name, so "Upper" becomes 5 and five letters; a
// delete carries an empty blob. Names must stay within 255 bytes for the length byte to hold.
PeerItem workspace_item(uint8_t op, const std::string& id, const std::string& name)
{
    PeerItem it{NET_KIND_WORKSPACE, op, id, {}};
    if (op == NET_MUT_OP_UPSERT) {
        it.blob.push_back((uint8_t)name.size());
        it.blob.insert(it.blob.end(), name.begin(), name.end());
    }
    return it;
}

// Encodes the frame with the program's own wire writer, so that a NaN or an infinity reaches the
// receiving side inside an otherwise well-formed blob.
PeerItem frame_item(const std::string& id, float text_size, float tl_frac_x = 0.0f)
{
    CellframeWire w = {};
    snprintf(w.id, sizeof w.id, "%s", id.c_str());
    snprintf(w.name, sizeof w.name, "Frame");
    // The far corner lies two columns and rows from a zero near corner, which leaves the caller's
    // text size or fraction as the only doubtful value.
    w.br_col_idx = 2;
    w.br_row_idx = 2;
    w.tl_frac_x = tl_frac_x;
    w.text_size = text_size;
    PeerItem it{NET_KIND_CELLFRAME, NET_MUT_OP_UPSERT, id, std::vector<uint8_t>(512)};
    NetWb wb;
    net_wb_init(&wb, it.blob.data(), it.blob.size());
    EXPECT_TRUE(cellframe_wire_write(&wb, &w));
    // Cuts the work buffer to the bytes written. The fixed fields take 91 bytes with an empty
    // name, so the five letters of "Frame" make it 96.
    it.blob.resize(wb.pos);
    return it;
}

// Lets the program's own builder choose kind, op and entity id, so the item matches what a real
// sender would produce for this label value.
PeerItem label_row_item(uint8_t op, const char* value)
{
    std::vector<uint8_t> blob(LABEL_ROW_BLOB_MAX);
    NetMutItem out;
    g3_label_row_mutation(LABEL_WIRE_ROWS, op, value, "", &out, blob.data(), LABEL_ROW_BLOB_MAX);
    blob.resize(out.blob_len);
    return PeerItem{out.kind, out.op, out.entity_id, blob};
}

class PeerBatches : public DispatchDbTest {
protected:
    void SetUp() override
    {
        DispatchDbTest::SetUp();
        maps_map_mut_register_kinds();
        map_labels_register_kinds();
        g_dispatch_fakes.role = NET_ROLE_HOST;
        ws = add_workspace("W");
        // The workspace is added to the database first and then loaded into the context, which
        // new_map needs in order to find it.
        ASSERT_TRUE(get_all_workspaces(ctx));
        Map* m = new_map(ctx, ws.c_str());
        ASSERT_NE(m, nullptr);
        // Keeps the id and not the pointer, since the array that holds the map can move or lose it
        // while batches run.
        map_id = m->id;
    }
    // Searches afresh on each call for the same reason, and gives null once a batch has deleted
    // the map.
    Map* map() { return find_map_in_workspaces(ctx->workspaces, map_id.c_str()); }
    uint8_t run(bool host, const std::string& scope, const std::vector<PeerItem>& items)
    {
        std::vector<NetMutationItemIn> v = peer_items_in(items);
        return host ? net_mutation_host_apply(5, scope.c_str(), 1, v.data(), (int32_t)v.size())
                    : net_mutation_client_apply(scope.c_str(), v.data(), (int32_t)v.size());
    }
    // Everything of the application database a refused batch must leave alone.
    std::string stored() { return dump_rows("SELECT id, name FROM workspaces ORDER BY id;") + dump_map(map_id); }
    std::string ws, map_id;
};

}  // namespace

// Each row is a batch a participant (or the host, for a participant) can send; the program keeps
// running, a refusal leaves the database as it was, and what is kept can still be saved.
TEST_F(PeerBatches, HostileBatchesAreRefusedInOrder)
{
    struct Case {
        const char* name;
        bool host;
        // A function and not a ready list, because a row has to build its items, and sometimes
        // change the map, at its own turn and not while the table is being made.
        std::function<std::vector<PeerItem>()> prepare;
        uint8_t status;
        bool db_unchanged;
        std::function<void()> check;
    };
    // The rows share one fixture and depend on their order. Frame ...0004, kept by the
    // unknown-kind row, is the local frame that the next row tries to delete, and the mirror which
    // that row adds is the one the last row works on.
    const Case cases[] = {
        {"workspace DELETE of the all-zero id", true,
         [this] { return std::vector<PeerItem>{workspace_item(NET_MUT_OP_DELETE, kZeroId, "")}; },
         NET_MUT_STATUS_REFUSED, true, nullptr},
        {"workspace UPSERT of the all-zero id", true,
         [this] { return std::vector<PeerItem>{workspace_item(NET_MUT_OP_UPSERT, kZeroId, "Zero")}; },
         NET_MUT_STATUS_REFUSED, true,
         [this] { EXPECT_EQ(arrlen(this->ctx->workspaces), 1); }},
        {"workspace UPSERT of an upper-case id", true,
         [this] {
             return std::vector<PeerItem>{
                 workspace_item(NET_MUT_OP_UPSERT, "ABCDEF01-0000-4000-8000-00000000000A", "Upper")};
         },
         NET_MUT_STATUS_REFUSED, true, nullptr},
        {"label-row DELETE on a two-file map without a column name", true,
         [this] {
             Map* m = this->map();
             std::string rows_file = this->add_csv("rows.csv", "key,label\napple,Apple\n");
             std::string cols_file = this->add_csv("cols.csv", "key,col\napple,X\n");
             uuid_set(m->row_asset_id, rows_file.c_str());
             uuid_set(m->col_asset_id, cols_file.c_str());
             m->row_name = create_text_from_char_string("label");
             // The row column is named but the other one is left empty, so the delete cannot be
             // carried out for both files; it must be refused before any tombstone is written.
             m->col_name = create_text_from_char_string("");
             m->row_common_key = create_text_from_char_string("key");
             m->col_common_key = create_text_from_char_string("key");
             return std::vector<PeerItem>{label_row_item(NET_MUT_OP_DELETE, "Apple")};
         },
         NET_MUT_STATUS_REFUSED, true,
         [this] { EXPECT_EQ(this->duck_one("SELECT count(*) FROM overlay_tombstones"), "0"); }},
        {"cell frame with a NaN text size", true,
         [this] { return std::vector<PeerItem>{frame_item("aaaaaaaa-0000-4000-8000-000000000001", NAN)}; },
         NET_MUT_STATUS_REFUSED, true,
         [this] {
             EXPECT_EQ(arrlen(this->map()->cellframes), 0);
             EXPECT_TRUE(g_dispatch_fakes.sent.empty()) << "nothing forwarded";
         }},
        {"cell frame with an infinite fraction", true,
         [this] {
             return std::vector<PeerItem>{frame_item("aaaaaaaa-0000-4000-8000-000000000002", 14.0f, INFINITY)};
         },
         NET_MUT_STATUS_REFUSED, true, nullptr},
        {"cell frame with an infinite text size", true,
         [this] { return std::vector<PeerItem>{frame_item("aaaaaaaa-0000-4000-8000-000000000003", INFINITY)}; },
         NET_MUT_STATUS_REFUSED, true, nullptr},
        {"an unknown kind after a kept frame: the frame is kept, the batch stopped", true,
         [this] {
             // The good frame comes first, so it has been applied by the time kind 21 stops the
             // batch. That is why this row expects the database to change.
             return std::vector<PeerItem>{frame_item("aaaaaaaa-0000-4000-8000-000000000004", 14.0f),
                                          PeerItem{21, 0, "x", {1}}};
         },
         NET_MUT_STATUS_STOPPED, false,
         [this] {
             EXPECT_EQ(this->rows("map_cellframes", "map_id = '" + this->map_id + "'"), 1) << "committed";
             ASSERT_EQ(g_dispatch_fakes.sent.size(), 1u) << "the kept item is forwarded";
         }},
        {"participant: a host frame for a mirrored map that shares the open local map's id", false,
         [this] {
             g_dispatch_fakes.role = NET_ROLE_CLIENT;
             // Opening the local map sets up the baseline of saved frames that the check below
             // reads, where frame ...0004 must still be found.
             EXPECT_TRUE(set_current_map(this->ctx, this->ws.c_str(), this->map_id.c_str()));
             Workspace w = {};
             uuid_set(w.id, "bbbbbbbb-0000-4000-8000-00000000000b");
             Map mirror = {};
             // Gives the mirror the id of the open local map, so a lookup by id alone could land
             // on either; the host's items must reach the mirror only.
             map_init_new(&mirror, this->map_id.c_str());
             arrput(w.maps, mirror);
             arrput(this->ctx->host_workspaces, w);
             // The upsert is new to both maps, while the delete names a frame that only the local
             // map has. Deleting a frame the mirror lacks is no refusal, so the batch still ends
             // with OK.
             return std::vector<PeerItem>{frame_item("aaaaaaaa-0000-4000-8000-000000000005", 14.0f),
                                          PeerItem{NET_KIND_CELLFRAME, NET_MUT_OP_DELETE,
                                                   "aaaaaaaa-0000-4000-8000-000000000004", {}}};
         },
         NET_MUT_STATUS_OK, true,
         [this] {
             EXPECT_EQ(arrlen(this->ctx->host_workspaces[0].maps[0].cellframes), 1) << "the mirror takes the frame";
             EXPECT_EQ(arrlen(this->map()->cellframes), 1) << "the local map keeps its own";
             ASSERT_EQ(arrlen(this->ctx->baseline_cellframes), 1);
             EXPECT_STREQ(this->ctx->baseline_cellframes[0].cellframe_id, "aaaaaaaa-0000-4000-8000-000000000004");
             // The local map's next save writes nothing of the host's.
             EXPECT_TRUE(save_map(this->ctx, this->ws.c_str(), this->map_id.c_str(), 0));
             EXPECT_EQ(this->rows("map_cellframes", "cellframe_id = 'aaaaaaaa-0000-4000-8000-000000000005'"), 0);
             EXPECT_EQ(this->rows("map_cellframes", "cellframe_id = 'aaaaaaaa-0000-4000-8000-000000000004'"), 1);
         }},
        {"participant: an unknown kind after a free position commits nothing", false,
         [this] {
             Map* mirror = &this->ctx->host_workspaces[0].maps[0];
             char id[32];
             // The entity id is the key packed from hashes 1 and 1 and an empty text, the same
             // values that are written into the body below.
             snprintf(id, sizeof id, NET_U64_HEX_FMT, g3_cfp_pack3(1, 1, ""));
             PeerItem fp{NET_KIND_FREE_POS, NET_MUT_OP_UPSERT, id, std::vector<uint8_t>(64)};
             NetWb wb;
             net_wb_init(&wb, fp.blob.data(), fp.blob.size());
             // The body is two 8-byte hashes, a zero length byte for the text, two 4-byte integers
             // and two 4-byte floats: 16 + 1 + 8 + 8 = 33 bytes.
             net_wb_u64(&wb, 1);
             net_wb_u64(&wb, 1);
             net_wb_u8(&wb, 0);
             net_wb_i32(&wb, 2);
             net_wb_i32(&wb, 2);
             net_wb_f32(&wb, 0);
             net_wb_f32(&wb, 0);
             fp.blob.resize(wb.pos);
             // Makes sure the mirror starts without free positions, as otherwise the zero expected
             // afterwards would prove nothing about the dropped one.
             EXPECT_EQ(arrlen(mirror->cell_free_positions), 0);
             return std::vector<PeerItem>{fp, PeerItem{30, 0, "x", {}}};
         },
         NET_MUT_STATUS_STOPPED, true,
         [this] { EXPECT_EQ(arrlen(this->ctx->host_workspaces[0].maps[0].cell_free_positions), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs before the snapshot is taken, so whatever a row sets up for itself does not count
        // as a change made by the batch.
        std::vector<PeerItem> items = c.prepare();
        g_dispatch_fakes.sent.clear();
        std::string before = stored();
        // Workspace items travel with an empty scope, while the other kinds are addressed to the
        // map.
        uint8_t st = run(c.host, c.host ? (items[0].kind == NET_KIND_WORKSPACE ? "" : map_id) : map_id, items);
        EXPECT_EQ(st, c.status);
        if (c.db_unchanged) {
            EXPECT_EQ(stored(), before);
        }
        // Comes after the database comparison because a check may save the map itself, as the
        // mirror row does.
        if (c.check) c.check();
    }
}

// ---- Fuzzed batches -----------------------------------------------------------------------

namespace {

// Blobs and ids built from the fields the kinds read (ids, texts, counts, special floats), so
// that many batches get past the first reads; seeded, so a failure repeats.
struct BatchFuzzer : FuzzRng {
    using FuzzRng::FuzzRng;
    // Picks one of six shapes: a known id, an empty text, a long run of one character, the zero
    // id, a known id in upper case, or a few double quotes.
    std::string text(const std::vector<std::string>& ids)
    {
        switch (below(6)) {
        case 0: return ids[below((uint32_t)ids.size())];
        case 1: return "";
        // Gives 1 to 70 copies of one character between '!' and 'z', so some texts are longer than
        // the 63 characters the callers keep.
        case 2: return std::string(1 + below(70), (char)('!' + below(90)));
        case 3: return kZeroId;
        case 4: {
            std::string s = ids[below((uint32_t)ids.size())];
            // The cast matters because toupper is undefined for a negative char.
            for (char& ch : s) ch = (char)toupper((unsigned char)ch);
            return s;
        }
        default: return std::string(1 + below(4), '"');
        }
    }
    void f32(std::vector<uint8_t>& b)
    {
        const float specials[] = {NAN, INFINITY, -INFINITY, 0.0f, -0.0f, 0.25f, -0.5f, 0.5f, 1e38f, -3.0f, 14.0f};
        float v = specials[below(sizeof specials / sizeof specials[0])];
        uint8_t raw[4];
        memcpy(raw, &v, 4);
        b.insert(b.end(), raw, raw + 4);
    }
    std::vector<uint8_t> blob(const std::vector<std::string>& ids)
    {
        std::vector<uint8_t> b;
        // Between 0 and 23 fields. The size is tested before a field is added, so the blob can
        // pass 1500 by one field, at most a length byte and 255 characters.
        int fields = (int)below(24);
        for (int i = 0; i < fields && b.size() < 1500; i++) {
            switch (below(7)) {
            case 0: b.push_back((uint8_t)below(5)); break;
            case 1: {
                // A 16-bit count, low byte first. Three times in four it is 0 to 3, which lets a
                // reader go on; otherwise it covers the full range and usually claims far more
                // than the blob holds.
                uint16_t n = (uint16_t)(below(4) == 0 ? next() : below(4));
                b.push_back((uint8_t)n);
                b.push_back((uint8_t)(n >> 8));
                break;
            }
            case 2: f32(b); break;
            case 3:
            case 4: {
                std::string s = text(ids);
                if (s.size() > 255) s.resize(255);
                // One length byte in eight is random, so it may run past the end of the blob or
                // end early and shift the fields after it.
                b.push_back((uint8_t)(below(8) == 0 ? next() : s.size()));
                b.insert(b.end(), s.begin(), s.end());
                break;
            }
            case 5:
                // An 8-byte integer, low byte first, with a value of 1 to 3, so that different
                // items often name the same hash.
                for (int k = 0; k < 8; k++) b.push_back((uint8_t)(k == 0 ? 1 + below(3) : 0));
                break;
            default:
                for (int k = 0, n = (int)below(6); k < n; k++) b.push_back((uint8_t)next());
            }
        }
        return b;
    }
};

}  // namespace

// Random batches of every registered kind, host and participant by turns, on the real
// databases: no batch stops the program, and the map that is left can still be saved.
TEST_F(PeerBatches, FuzzedBatchesNeverStopTheProgram)
{
    // Mirrors the local map under the same workspace and map ids, so host and participant batches
    // with one scope have to be kept apart by the role.
    Workspace mirror = {};
    uuid_set(mirror.id, ws.c_str());
    Map mm = {};
    map_init_new(&mm, map_id.c_str());
    arrput(mirror.maps, mm);
    arrput(ctx->host_workspaces, mirror);
    std::string rows_file = add_csv("rows.csv", "key,label\napple,Apple\nbanana,Banana\n");
    std::string cols_file = add_csv("cols.csv", "key,col\napple,X\n");
    // Kept as a function because a map that replaces a deleted one needs the same files and column
    // names before label rows can work on it.
    auto bind = [&](Map* m) {
        uuid_set(m->row_asset_id, rows_file.c_str());
        uuid_set(m->col_asset_id, cols_file.c_str());
        m->row_name = create_text_from_char_string("label");
        m->col_name = create_text_from_char_string("col");
        m->row_common_key = create_text_from_char_string("key");
        m->col_common_key = create_text_from_char_string("key");
    };
    bind(map());
    // The first two places are fixed: index 0 is the map and index 1 the workspace, and both are
    // overwritten below when a replacement is made.
    std::vector<std::string> ids = {map_id, ws, rows_file, cols_file, "aaaaaaaa-0000-4000-8000-000000000001",
                                    "style", "columns", "node_pos", "0", "3", "0000000000000001"};
    // The last entries include 21 and 255, which lie beyond the registry's range, so stopped
    // batches occur as well.
    const uint8_t kinds[] = {NET_KIND_CELLFRAME, NET_KIND_LABEL_ROW, NET_KIND_FREE_POS, NET_KIND_DISPLAY_COLUMNS,
                             NET_KIND_MAP_STYLE, NET_KIND_NODE_POS, NET_KIND_WORKSPACE, NET_KIND_MAP,
                             NET_KIND_CONNECTION, NET_KIND_SLOT_COLLAPSE, 2, 21, 255};
    BatchFuzzer fz(0x5eed1234u);
    int applied[2] = {0, 0};  // non-empty batches taken whole, by participant and host
    for (int batch = 0; batch < 2000; batch++) {
        std::vector<PeerItem> items;
        // A tidy batch holds well-formed items (now and then one with a bad value or a changed
        // byte); the others are built from random fields.
        bool tidy = fz.below(2) == 0;
        for (int i = 0, n = (int)fz.below(4); i < n; i++) {
            PeerItem it;
            if (tidy) {
                char frame[40];
                // Eighty possible ids against a cap of 64 frames for a map: ids repeat often
                // enough to update frames, and a map can also fill up.
                snprintf(frame, sizeof frame, "aaaaaaaa-0000-4000-8000-%012u", fz.below(80));
                bool bad = fz.below(8) == 0;
                // Label rows rebuild a data file's table: few of them keep the run short.
                uint32_t pick = fz.below(20);
                // Out of twenty picks, ten give a frame, one a label row and nine a workspace
                // item, of which about a quarter are deletes.
                if (pick < 10)
                    it = frame_item(frame, bad ? NAN : 14.0f, bad ? 0.5f : 0.25f);
                else if (pick == 10)
                    it = label_row_item((uint8_t)fz.below(2), fz.below(2) ? "Apple" : "Cherry");
                else
                    it = workspace_item((uint8_t)(fz.below(4) == 0), bad ? fz.text(ids) : frame, "Fuzzed");
                if (fz.below(8) == 0 && !it.blob.empty()) it.blob[fz.below((uint32_t)it.blob.size())] = (uint8_t)fz.next();
            } else {
                it.kind = kinds[fz.below(sizeof kinds)];
                it.op = (uint8_t)fz.below(3);
                it.entity = fz.text(ids);
                it.blob = fz.blob(ids);
            }
            if (it.entity.size() > 63) it.entity.resize(63);
            if (it.blob.size() > UINT16_MAX) it.blob.resize(UINT16_MAX);
            items.push_back(it);
        }
        bool host = fz.below(2) == 0;
        g_dispatch_fakes.role = host ? NET_ROLE_HOST : NET_ROLE_CLIENT;
        ctx->viewing_host_workspace = host ? 0 : (uint8_t)fz.below(2);
        uint32_t pick = fz.below(4);
        // Half of the batches aim at the live map, a quarter have an empty scope and a quarter a
        // text from the generator.
        std::string scope = pick < 2 ? map_id : pick == 2 ? "" : fz.text(ids);
        if (scope.size() > 63) scope.resize(63);
        uint8_t st = run(host, scope, items);
        EXPECT_TRUE(st == NET_MUT_STATUS_OK || st == NET_MUT_STATUS_REFUSED || st == NET_MUT_STATUS_STOPPED) << batch;
        // The flag serves as the index, 0 for participant and 1 for host. Empty batches are left
        // out because they succeed without doing anything.
        applied[host] += st == NET_MUT_STATUS_OK && !items.empty();
        g_dispatch_fakes.sent.clear();
        g_dispatch_fakes.calls.clear();
        // A peer may delete the map or its workspace; the next batches get new ones to work on.
        if (arrlen(ctx->workspaces) == 0) {
            // Updates the list as well as the member, so later items name the workspace that
            // exists now. This step must come before the map is replaced, which needs a first
            // workspace to go into.
            ws = ids[1] = add_workspace("W");
            ASSERT_TRUE(get_all_workspaces(ctx));
        }
        if (!map()) {
            Map* m = new_map(ctx, ctx->workspaces[0].id);
            ASSERT_NE(m, nullptr);
            map_id = ids[0] = m->id;
            bind(m);
        }
    }
    // Guards the test itself: if nearly all batches were refused at the first read, the loop would
    // pass without having exercised much.
    EXPECT_GT(applied[0], 100);
    EXPECT_GT(applied[1], 100) << "the host took too few batches for the run to say much";
    // The last batch may have left the participant role or the host view switched on; the saves
    // below are meant for the local maps.
    g_dispatch_fakes.role = NET_ROLE_HOST;
    ctx->viewing_host_workspace = 0;
    for (ptrdiff_t w = 0; w < arrlen(ctx->workspaces); w++)
        for (ptrdiff_t i = 0; i < arrlen(ctx->workspaces[w].maps); i++)
            EXPECT_TRUE(save_map(ctx, ctx->workspaces[w].id, ctx->workspaces[w].maps[i].id, 0));
}
