// A test with a fresh data directory and the program's databases open in it (the one Db of
// the process), closed and removed again after the test.
#pragma once
#include "queries/db_cells_label_cache.h"
#include "storage/db.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

class DbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        db_queries_register_storage_callbacks();
        int rc = -99;
        db_ = db_create(dir_.path().c_str(), &rc);
        ASSERT_EQ(rc, 0);
    }
    void TearDown() override { db_destroy(db_); }

    TempDir dir_;
    Db* db_ = nullptr;
};
