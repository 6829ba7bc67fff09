// The database fixture with two users and helpers to ingest small CSV texts as data files
// and to read either database back as text.
#pragma once
#include "support/db_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

class ServeDbTest : public DbTest {
protected:
    void SetUp() override;

    // Registers and ingests `csv` as a data file of `user` (the local user by default);
    // `types` gives column types by name ("price:1,day:2"). Returns the id text.
    std::string add_csv(const std::string& filename, const std::string& csv, const std::string& types = "",
                        const std::string& user = "");
    // Every row of a DuckDB query, each value as text, NULL as "NULL".
    std::vector<std::vector<std::string>> duck_rows(const std::string& sql);
    std::string duck_one(const std::string& sql);  // first value of the first row, "" without
    bool duck_ok(const std::string& sql);          // runs it; false when it fails
    std::string sqlite_one(const std::string& sql);
    void sqlite_exec(const std::string& sql);
    // "serve_<id>" / "d_<id>" of a data file.
    static std::string serve_name(const std::string& id);
    static std::string d_name(const std::string& id);
    // First column of serve_<id> ordered by row_number, as text.
    std::vector<std::string> serve_column(const std::string& id, const std::string& column);

    std::string user_;
    std::string other_user_;
};
