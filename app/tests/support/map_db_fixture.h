// The database fixture with helpers for workspace, map and state rows of the application
// database, and a text dump of every row a map owns, for comparing saves.
#pragma once
#include "core/arena.h"
#include "core/qel_crypto.h"
#include "queries/db_query_workspaces.h"
#include "support/serve_fixture.h"

#include <sqlite3.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

// Adds rows to the application database and reads them back as text. The add helpers go through
// the real queries or plain SQL and return the new id as text, which later helpers take as input,
// so a workspace comes before its maps. Request memory comes from one arena that lives until
// TearDown. A test dumps a map before and after a save and compares the two strings.
class MapDbTest : public ServeDbTest {
protected:
    void TearDown() override
    {
        arena_free(&arena_);
        ServeDbTest::TearDown();
    }

    // Uses an arena of its own, so it can be static; the text is copied into a std::string before
    // that arena is freed.
    static std::string id_text(const uint8_t id[16])
    {
        Arena a = {};
        std::string s = db_uuid_to_str(&a, id);
        arena_free(&a);
        return s;
    }
    // ASSERT_EQ needs a void function, hence the out parameter. On bad text it leaves only this
    // helper, and the caller goes on.
    static void id_bytes(const std::string& text, uint8_t out[16]) { ASSERT_EQ(db_uuid_from_str(text.c_str(), out), 0); }

    std::string add_workspace(const std::string& name, const std::string& user = "")
    {
        DbAddWorkspaceReq req = {};
        // An empty user means the fixture's own. The named string keeps the pointer in the request
        // valid through the call.
        std::string u = user.empty() ? user_ : user;
        req.user_id = u.c_str();
        req.name = name.c_str();
        uint8_t id[16];
        EXPECT_EQ(db_add_workspace(db_, &arena_, &req, id), 0);
        return id_text(id);
    }
    std::string add_map(const std::string& ws, const std::string& user = "")
    {
        DbAddMapReq req = {};
        std::string u = user.empty() ? user_ : user;
        req.user_id = u.c_str();
        id_bytes(ws, req.workspace_id);
        uint8_t id[16];
        EXPECT_EQ(db_add_map(db_, &arena_, &req, id), 0);
        return id_text(id);
    }
    std::string add_state(const std::string& name)
    {
        // Room for the 36 characters of a UUID and the closing NUL.
        char id[37];
        qel_uuid_v4(id);
        sqlite_exec("INSERT INTO states (id, user_id, name) VALUES ('" + std::string(id) + "', '" + user_ + "', '" +
                    name + "');");
        return id;
    }
    int rows(const std::string& table, const std::string& where)
    {
        return std::stoi(sqlite_one("SELECT COUNT(*) FROM " + table + " WHERE " + where + ";"));
    }
    // Every column of every row the map owns, table by table in insertion order.
    std::string dump_map(const std::string& map_id)
    {
        static const char* const tables[] = {
            "map_headings", "map_label_shifts", "map_legend_entries", "map_filters", "map_range_filters",
            "map_heading_sorts", "map_connections", "map_display_columns", "map_label_ownership", "map_sort_states",
            "map_state_filter_opts", "map_state_filter_states", "map_slot_collapses", "map_slot_collapse_members",
            "map_decoupled_positions", "map_cellframes"};
        // Table headings are written even when a table has no rows, so a difference between two
        // dumps shows which table it belongs to.
        std::string out = dump_rows("SELECT * FROM maps WHERE id = '" + map_id + "';");
        for (const char* t : tables)
            out += std::string("\n# ") + t + "\n" +
                   dump_rows(std::string("SELECT * FROM ") + t + " WHERE map_id = '" + map_id + "' ORDER BY rowid;");
        return out;
    }
    // Each value ends in a bar and each row in a newline: 1 and a null give "1|NULL|". SQL that
    // does not prepare fails the test and returns an empty string.
    std::string dump_rows(const std::string& sql)
    {
        sqlite3_stmt* st = nullptr;
        std::string out;
        if (sqlite3_prepare_v2(db_->sqlite, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_->sqlite);
            return out;
        }
        while (sqlite3_step(st) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(st); c++) {
                // SQLite owns this text only until the next step or finalize, so it is appended at
                // once.
                const unsigned char* v = sqlite3_column_text(st, c);
                out += v ? (const char*)v : "NULL";
                out += "|";
            }
            out += "\n";
        }
        sqlite3_finalize(st);
        return out;
    }

    Arena arena_ = {};
};
