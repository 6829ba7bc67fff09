// ctest-labels: usertables db
#include "queries/db_query_cell_objects.h"

#include "queries/db_query_attachments.h"
#include "support/map_db_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Exercises batches of object upserts and deletes on one cell, and checks what they leave behind.
// Each test sends its ops through apply(), which also checks the applied flag, then reads the
// result back through the list calls or plain SQL. The delete test also uploads attachments,
// because removing an object must take its values and their files along.
class CellObjects : public MapDbTest {
protected:
    int apply(uint64_t rh, uint64_t ch, const std::vector<CellObjectOp>& ops, const std::string& user = "")
    {
        std::string u = user.empty() ? user_ : user;
        DbCellObjectOpsReq req = {u.c_str(), rh, ch, ops.data(), (uint32_t)ops.size()};
        // Starts at 9, a value the check below never accepts, so the call has to write the flag on
        // failure as well as on success.
        uint8_t applied = 9;
        int rc = db_apply_cell_object_ops(db_, &arena_, &req, &applied);
        EXPECT_EQ(applied, rc == 0 ? 1 : 0);
        return rc;
    }
    static CellObjectOp up(const char* id, const char* label, int64_t order)
    {
        return CellObjectOp{CELL_OBJECT_OP_UPSERT, id, label, order, nullptr, 1, 0};
    }
    std::vector<std::string> user_labels()
    {
        // The zero hashes do not narrow this listing: objects stored under other cells are still
        // expected back.
        DbCellKeyReq req = {user_.c_str(), 0, 0};
        CellObjectList out = {};
        EXPECT_EQ(db_list_user_objects(db_, &arena_, &req, &out), 0);
        std::vector<std::string> v;
        for (uint64_t i = 0; i < out.count; i++) v.push_back(out.items[i].label);
        return v;
    }
};

const char* const O1 = "00000000-0000-4000-8000-000000000001";
const char* const O2 = "00000000-0000-4000-8000-000000000002";
const char* const O3 = "00000000-0000-4000-8000-000000000003";

TEST_F(CellObjects, ListedBySortOrderAndTheUserListingBySignedHashes)
{
    const uint64_t big = 0x8000000000000000ull;  // negative as a signed integer: first
    // O2 goes in before O1 with the same sort order, so insertion order cannot explain "a" being
    // listed first. Ops with a null or empty id are passed over without failing the batch, hence a
    // count of 2.
    ASSERT_EQ(apply(5, 5, {up(O2, "b", 1), up(O1, "a", 1), up(nullptr, "skipped", 0), up("", "skipped", 0)}), 0);
    ASSERT_EQ(apply(big, 5, {up(O3, "big", 9)}), 0);
    DbCellKeyReq req = {user_.c_str(), 5, 5};
    CellObjectList out = {};
    ASSERT_EQ(db_list_cell_objects(db_, &arena_, &req, &out), 0);
    ASSERT_EQ(out.count, 2u);
    EXPECT_EQ(std::string(out.items[0].label), "a");  // tie on sort order: by id
    EXPECT_EQ(out.items[0].from_template, 1);
    // The row hash outranks the sort order: "big" leads despite its 9, against 1 for the others.
    EXPECT_EQ(user_labels(), (std::vector<std::string>{"big", "a", "b"}));
    req.row_hash = big;
    ASSERT_EQ(db_list_cell_objects(db_, &arena_, &req, &out), 0);
    ASSERT_EQ(out.count, 1u);
    EXPECT_EQ(out.items[0].row_hash, big);
    req.row_hash = 6;
    ASSERT_EQ(db_list_cell_objects(db_, &arena_, &req, &out), 0);
    EXPECT_EQ(out.count, 0u);
}

TEST_F(CellObjects, UpsertKeepsTheCellAndOwnerAndBadOpsUndoTheBatch)
{
    ASSERT_EQ(apply(5, 5, {up(O1, "a", 1)}), 0);
    // Same id, different cell: the label changes but the hashes stay 5 and 5, giving "55moved?".
    ASSERT_EQ(apply(6, 6, {up(O1, "moved?", 2)}), 0);
    EXPECT_EQ(sqlite_one(std::string("SELECT row_hash || col_hash || label FROM cell_objects WHERE id = '") + O1 + "';"),
              "55moved?");
    // Another user's id: -3 and nothing of the batch stays.
    EXPECT_EQ(apply(5, 5, {up(O2, "x", 0), up(O1, "taken", 0)}, other_user_), -3);
    // The upsert of O2 was valid and ran ahead of the refused one, so a single remaining row shows
    // it was rolled back.
    EXPECT_EQ(rows("cell_objects", "1"), 1);
    EXPECT_EQ(sqlite_one(std::string("SELECT label FROM cell_objects WHERE id = '") + O1 + "';"), "moved?");
    CellObjectOp two = up(O3, "c", 0);
    // Neither an upsert nor a delete.
    two.op = 2;
    EXPECT_EQ(apply(5, 5, {up(O2, "b", 0), two}), -2);
    EXPECT_EQ(rows("cell_objects", "1"), 1);
    EXPECT_EQ(db_->tx_depth, 0);
}

TEST_F(CellObjects, DeleteRemovesItsValuesAndTheirFilesOnly)
{
    ASSERT_EQ(apply(5, 5, {up(O1, "a", 0), up(O2, "b", 0)}), 0);
    std::string bytes = "z";
    CellAttachment a1 = {}, a2 = {};
    DbUploadAttachmentReq req = {user_.c_str(), 5, 5, "f.txt", "", "", O1, nullptr, "", (const uint8_t*)bytes.data(), 1};
    ASSERT_EQ(db_upload_cell_attachment(db_, &arena_, &req, &a1), 0);
    req.object_id = O2;
    ASSERT_EQ(db_upload_cell_attachment(db_, &arena_, &req, &a2), 0);
    // A value of O1 that has no file, so the delete meets both kinds.
    sqlite_exec(std::string("INSERT INTO cell_contents (id, user_id, row_hash, col_hash, object_id, value_name) VALUES "
                            "('00000000-0000-4000-8000-0000000000aa', '") +
                user_ + "', 5, 5, '" + O1 + "', 'n');");
    CellObjectOp del = {CELL_OBJECT_OP_DELETE, O1, nullptr, 0, nullptr, 0, 0};
    ASSERT_EQ(apply(5, 5, {del}), 0);
    struct stat sb;
    EXPECT_NE(stat((dir_.path() + "/attachments/" + id_text(a1.id)).c_str(), &sb), 0);
    EXPECT_EQ(stat((dir_.path() + "/attachments/" + id_text(a2.id)).c_str(), &sb), 0);
    // Covers the attachment's row and the one inserted by hand.
    EXPECT_EQ(rows("cell_contents", std::string("object_id = '") + O1 + "'"), 0);
    EXPECT_EQ(rows("cell_contents", std::string("object_id = '") + O2 + "'"), 1);
    EXPECT_EQ(user_labels(), (std::vector<std::string>{"b"}));
}

}  // namespace
