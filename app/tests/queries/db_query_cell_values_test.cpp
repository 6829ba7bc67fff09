// ctest-labels: usertables db filesafety sessionjoin
#include "queries/db_query_cell_values.h"

#include "queries/db_query_attachments.h"
#include "storage/qel_db_sqlite.h"
#include "support/map_db_fixture.h"
#include "support/sql_trace.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Tests batches of value operations (upsert, rename, delete) on one cell, the queries that read
// values back, and the attachment files that belong to some of the rows. A batch goes through
// apply as one unit: it either takes effect as a whole or is undone. The tests then compare three
// views of the outcome: the list from names, the table through SQL, and the files on disk through
// has_file. Files follow the rows only once a delete is committed, so several tests check both
// sides after a refusal, a rollback and a commit.
const uint64_t RH = 0x8000000000000001ull, CH = 2;

class CellValues : public MapDbTest {
protected:
    // Sends the ops to cell RH/CH for user_, or for the user given, and returns the code unchecked
    // so that tests can expect failures. changed starts at 9, neither of the values the tests
    // expect, so a call that never writes it is noticed.
    int apply(const std::vector<CellValueOp>& ops, const std::string& user = "", uint8_t* changed_out = nullptr)
    {
        // The request holds only a pointer into this string, so it has to live until the call
        // returns.
        std::string u = user.empty() ? user_ : user;
        DbCellValueOpsReq req = {u.c_str(), RH, CH, ops.data(), (uint32_t)ops.size()};
        uint8_t changed = 9;
        int rc = db_apply_cell_value_ops(db_, &arena_, &req, &changed);
        if (changed_out) *changed_out = changed;
        return rc;
    }
    // Builds an upsert; tests turn it into a rename or a delete by overwriting op. The op borrows
    // its pointers, so the strings behind them must outlive the apply call.
    static CellValueOp put(const char* name, const char* text, const char* id = nullptr)
    {
        CellValueOp op = {};
        op.op = CELL_VALUE_OP_UPSERT;
        op.id = id;
        op.value_name = name;
        op.value_text = text;
        return op;
    }
    std::vector<std::string> names()
    {
        DbCellKeyReq req = {user_.c_str(), RH, CH};
        CellValueList out = {};
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_EQ(db_list_cell_values(db_, &arena_, &req, &out), 0);
        std::vector<std::string> v;
        for (uint64_t i = 0; i < out.count; i++)
            v.push_back(std::string(out.items[i].value_name) + "=" + out.items[i].value_text);
        return v;
    }
    // Uploads a small file as user_ into the shared cell. The id returned names both the row and,
    // as has_file relies on, the file in the attachments folder.
    std::string attach(const char* value_name)
    {
        std::string bytes = "data";
        DbUploadAttachmentReq req = {user_.c_str(), RH,      CH, "f.txt", value_name, "", nullptr, nullptr, "",
                                     (const uint8_t*)bytes.data(), bytes.size()};
        CellAttachment out = {};
        EXPECT_EQ(db_upload_cell_attachment(db_, &arena_, &req, &out), 0);
        return id_text(out.id);
    }
    bool has_file(const std::string& id)
    {
        struct stat sb;
        return stat((dir_.path() + "/attachments/" + id).c_str(), &sb) == 0;
    }
};

TEST_F(CellValues, InsertByKeyMergesAndListsOldestFirst)
{
    uint8_t changed = 0;
    ASSERT_EQ(apply({put("b", "1"), put("a", "2")}, "", &changed), 0);
    EXPECT_EQ(changed, 1);
    // b was inserted first; ageing a makes the creation time, not the order of insertion, put a at
    // the front.
    sqlite_exec("UPDATE cell_contents SET created_at = '2000-01-01T00:00:00.000Z' WHERE value_name = 'a';");
    // Kept to show that the second upsert updates b's row in place: a delete and a new insert
    // would change the id.
    std::string id = sqlite_one("SELECT id FROM cell_contents WHERE value_name = 'b';");
    ASSERT_EQ(apply({put("b", "3"), put(nullptr, "skipped"), put("", "skipped")}), 0);
    EXPECT_EQ(sqlite_one("SELECT id FROM cell_contents WHERE value_name = 'b';"), id);
    EXPECT_EQ(names(), (std::vector<std::string>{"a=2", "b=3"}));
    EXPECT_EQ(sqlite_one("SELECT row_hash FROM cell_contents LIMIT 1;"), std::to_string((int64_t)RH));
    // The hashes can stay 0 here: this listing goes by user alone, and each item brings its own
    // hashes.
    DbCellKeyReq ureq = {user_.c_str(), 0, 0};
    CellValueList all = {};
    ASSERT_EQ(db_list_user_values(db_, &arena_, &ureq, &all), 0);
    ASSERT_EQ(all.count, 2u);
    EXPECT_EQ(all.items[0].row_hash, RH);
    ureq.user_id = "not an id";
    EXPECT_EQ(db_list_user_values(db_, &arena_, &ureq, &all), -2);
    // A stored row whose id is not an id cannot be listed.
    sqlite_exec("UPDATE cell_contents SET id = 'broken' WHERE value_name = 'a';");
    DbCellKeyReq req = {user_.c_str(), RH, CH};
    CellValueList out = {};
    // b's row is still readable, but one bad row fails the whole listing instead of giving a
    // partial one.
    EXPECT_EQ(db_list_cell_values(db_, &arena_, &req, &out), -6);
    EXPECT_EQ(out.count, 0u);
}

TEST_F(CellValues, RenameClobbersTheTargetAndBadOpsUndoTheBatch)
{
    ASSERT_EQ(apply({put("a", "A"), put("b", "B")}), 0);
    CellValueOp rename = put("a", "A2");
    rename.op = CELL_VALUE_OP_RENAME;
    // The op carries a text as well, so a=A and b=B end as the single row b=A2: a's row takes the
    // name and the new text, and b's old row is gone.
    rename.new_value_name = "b";
    ASSERT_EQ(apply({rename}), 0);
    EXPECT_EQ(names(), (std::vector<std::string>{"b=A2"}));
    CellValueOp same = rename;
    same.value_name = "b";
    // Clearing the target name before the rename would delete the very row being renamed.
    ASSERT_EQ(apply({same}), 0);  // renaming to itself changes nothing
    EXPECT_EQ(names(), (std::vector<std::string>{"b=A2"}));
    // Op 1 with an id in third place undoes the first two.
    CellValueOp by_id = put("x", "x", "00000000-0000-4000-8000-000000000009");
    by_id.op = CELL_VALUE_OP_RENAME;
    CellValueOp del = put("b", nullptr);
    del.op = CELL_VALUE_OP_DELETE;
    uint8_t changed = 9;
    EXPECT_EQ(apply({put("c", "C"), del, by_id}, "", &changed), -2);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(names(), (std::vector<std::string>{"b=A2"}));
    EXPECT_EQ(db_->tx_depth, 0);
    CellValueOp unknown = put("z", "z");
    unknown.op = 7;
    EXPECT_EQ(apply({unknown}), -2);
}

TEST_F(CellValues, UpsertByIdKeepsFileFieldsAndRefusesAnotherUsersRow)
{
    std::string att = attach("doc");
    CellValueOp up = put("renamed", "t", att.c_str());
    up.kind = 0;
    ASSERT_EQ(apply({up}), 0);
    // One string checks four columns: name and kind come from the op, while file_id and file_name,
    // which the op leaves unset, keep the upload's values.
    EXPECT_EQ(sqlite_one("SELECT kind || value_name || file_id || file_name FROM cell_contents WHERE id = '" + att + "';"),
              "0renamed" + att + "f.txt");
    // Another user's id: -3, and the batch's earlier ops are undone.
    CellValueOp theirs = put("stolen", "t", att.c_str());
    // -3 is for a well-formed id that belongs to someone else, apart from the -2 for malformed
    // ops. q comes first so that there is a write to undo.
    EXPECT_EQ(apply({put("q", "q"), theirs}, other_user_), -3);
    EXPECT_EQ(rows("cell_contents", "user_id = '" + other_user_ + "'"), 0);
    EXPECT_EQ(sqlite_one("SELECT value_name || user_id FROM cell_contents WHERE id = '" + att + "';"), "renamed" + user_);
}

TEST_F(CellValues, DeletedAttachmentsLoseTheirFilesOnlyAfterTheCommit)
{
    std::string by_id = attach("one");
    std::string by_key = attach("two");
    std::string clobbered = attach("three");
    std::string kept = attach("four");
    ASSERT_TRUE(has_file(by_id) && has_file(by_key) && has_file(clobbered) && has_file(kept));
    // A batch that fails after its deletes keeps every file (and row).
    CellValueOp del_id = put(nullptr, nullptr, by_id.c_str());
    del_id.op = CELL_VALUE_OP_DELETE;
    CellValueOp del_key = put("two", nullptr);
    del_key.op = CELL_VALUE_OP_DELETE;
    CellValueOp bad = put("x", "x", "00000000-0000-4000-8000-000000000009");
    bad.op = CELL_VALUE_OP_RENAME;
    // The refused op stands last, so both deletes come before it in the batch.
    EXPECT_EQ(apply({del_id, del_key, bad}), -2);
    EXPECT_TRUE(has_file(by_id) && has_file(by_key));
    EXPECT_EQ(rows("cell_contents", "1"), 4);
    // Inside a caller's transaction the files wait for nothing they cannot see: kept.
    ASSERT_EQ(db_tx_begin(db_), 0);
    // The batch succeeds, but the caller can still roll back, and a file already removed could not
    // be restored with its row.
    ASSERT_EQ(apply({del_id}), 0);
    EXPECT_TRUE(has_file(by_id));
    ASSERT_EQ(db_tx_rollback(db_), 0);
    EXPECT_EQ(rows("cell_contents", "id = '" + by_id + "'"), 1);
    // Committed: by id, by key, and the target of a rename.
    CellValueOp rename = put("four", "t");
    rename.op = CELL_VALUE_OP_RENAME;
    rename.new_value_name = "three";
    // With no outer transaction the batch commits by itself, so the files of the deleted and
    // overwritten rows can go.
    ASSERT_EQ(apply({del_id, del_key, rename}), 0);
    EXPECT_FALSE(has_file(by_id));
    EXPECT_FALSE(has_file(by_key));
    EXPECT_FALSE(has_file(clobbered));
    EXPECT_TRUE(has_file(kept));  // renamed, still its own file
    EXPECT_EQ(names(), (std::vector<std::string>{"three=t"}));
    // A text content deleted by id leaves the folder alone; an unknown id is no error.
    ASSERT_EQ(apply({put("t", "t")}), 0);
    std::string text_id = sqlite_one("SELECT id FROM cell_contents WHERE value_name = 't';");
    CellValueOp del_text = put(nullptr, nullptr, text_id.c_str());
    del_text.op = CELL_VALUE_OP_DELETE;
    CellValueOp del_none = put(nullptr, nullptr, "00000000-0000-4000-8000-00000000000f");
    del_none.op = CELL_VALUE_OP_DELETE;
    ASSERT_EQ(apply({del_text, del_none}), 0);
    EXPECT_TRUE(has_file(kept));
}

// Ids meet in one form: the upper-case form of another user's attachment id is that user's
// row, and a row of one's own that carries it (as an older program could store it) owns no
// file of anyone's.
TEST_F(CellValues, ACaseVariantIdReachesNoOtherUsersFile)
{
    std::string theirs = attach("doc");
    std::string upper = theirs;
    for (char& ch : upper) ch = (char)toupper((unsigned char)ch);
    CellValueOp up = put("mine", "t", upper.c_str());
    // The upper-case id resolves to the same row as the lower-case one, so this is a foreign row
    // and not a new value.
    EXPECT_EQ(apply({up}, other_user_), -3);
    for (const char* how : {"by id", "by key"}) {
        SCOPED_TRACE(how);
        // Written with plain SQL because the upsert with this id was just refused. RH is cast to
        // signed, as SQLite would read a literal above the signed range as a floating-point
        // number.
        sqlite_exec("INSERT INTO cell_contents (id, user_id, row_hash, col_hash, kind, value_name, file_id, file_name) "
                    "VALUES ('" + upper + "', '" + other_user_ + "', " + std::to_string((int64_t)RH) + ", " +
                    std::to_string(CH) + ", 3, 'copy', '" + upper + "', 'f.txt');");
        CellValueOp del = std::string(how) == "by id" ? put(nullptr, nullptr, upper.c_str()) : put("copy", nullptr);
        del.op = CELL_VALUE_OP_DELETE;
        ASSERT_EQ(apply({del}, other_user_), 0);
        EXPECT_TRUE(has_file(theirs));
        EXPECT_EQ(rows("cell_contents", "id = '" + theirs + "' AND user_id = '" + user_ + "'"), 1);
        // Removes the copy if the delete above left it, so the second pass can insert the same id
        // again.
        sqlite_exec("DELETE FROM cell_contents WHERE id = '" + upper + "';");
    }
    // Not an id at all: refused.
    CellValueOp bad = put("x", "x", "not-an-id");
    EXPECT_EQ(apply({bad}), -2);
}

TEST_F(CellValues, OneValueIsFoundByItsIdAmongTheUsersOwnOnly)
{
    const std::string id = "00000000-0000-4000-8000-0000000000aa";
    ASSERT_EQ(apply({put("a", "1", id.c_str())}), 0);
    ASSERT_EQ(apply({put("b", "2", "00000000-0000-4000-8000-0000000000bb")}, other_user_), 0);
    CellValue v = {};
    ASSERT_EQ(db_get_user_value(db_, &arena_, user_.c_str(), "00000000-0000-4000-8000-0000000000AA", &v), 0)
        << "any form of the id";
    EXPECT_EQ(id_text(v.id), id);
    EXPECT_EQ(v.row_hash, RH);
    EXPECT_STREQ(v.value_name, "a");
    EXPECT_STREQ(v.value_text, "1");
    // The same code as for an id that does not exist, so the caller does not learn that another
    // user has it.
    EXPECT_EQ(db_get_user_value(db_, &arena_, user_.c_str(), "00000000-0000-4000-8000-0000000000bb", &v), 1)
        << "another user's value";
    EXPECT_EQ(db_get_user_value(db_, &arena_, user_.c_str(), "00000000-0000-4000-8000-0000000000cc", &v), 1);
    EXPECT_EQ(db_get_user_value(db_, &arena_, user_.c_str(), "not-an-id", &v), -2);
    EXPECT_EQ(db_get_user_value(db_, &arena_, "not a user", id.c_str(), &v), -2);
}

TEST_F(CellValues, StatementTextsAreTheFixedOnes)
{
    SqlTrace trace(db_);
    CellValueOp del = put("a", nullptr);
    del.op = CELL_VALUE_OP_DELETE;
    ASSERT_EQ(apply({put("a", "1"), del}), 0);
    EXPECT_TRUE(trace.ran("DELETE FROM cell_contents WHERE user_id = ? AND row_hash = ? AND col_hash = ? AND value_name "
                          "= ? AND scope_id = ? AND object_id = ?;"));
    // Only the start of the statement is compared; the SET list is left open. The conflict target
    // covers named values only, so rows with an empty name are not merged with each other.
    EXPECT_EQ(trace.count_prefix("INSERT INTO cell_contents (id, user_id, row_hash, col_hash, scope_id, object_id, "
                                 "value_name,  kind, value_text, file_id, file_name, file_size_bytes, mime_type, "
                                 "show_as_cell_text) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON "
                                 "CONFLICT(user_id, row_hash, col_hash, scope_id, object_id, value_name) WHERE "
                                 "value_name <> '' DO UPDATE SET"),
              1);
    EXPECT_EQ(trace.count_prefix("BEGIN"), 1);
    EXPECT_EQ(trace.count_prefix("COMMIT"), 1);
}

}  // namespace
