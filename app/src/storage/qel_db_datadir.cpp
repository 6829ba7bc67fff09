/*
 * Keeps the local identity in row 1 of app_identity. db_identity_load reads that row, and when it
 * yields no user id it generates one and stores it through identity_table_write.
 * db_identity_set_display_name only updates the row, so a load must have succeeded on the
 * directory first.
 */
#include "storage/qel_db_datadir.h"

#include "platform/os/os_crash.h"
#include "core/qel_crypto.h"
#include "storage/qel_db_sqlite.h"

#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(qel_db_datadir, "app/src/storage/qel_db_datadir.cpp")

// Copies a column into a buffer, cut to fit; a NULL column leaves it empty.
static void qel_db_datadir__copy_column(sqlite3_stmt* stmt, int col, char* out, size_t cap)
{
    // The column text lives only until the statement is stepped again or finalized, so it is
    // copied out here.
    const unsigned char* text = sqlite3_column_text(stmt, col);
    if (!text) return;
    snprintf(out, cap, "%s", (const char*)text);
}

static int identity_table_write(Db* db, const char* user_id)
{
    sqlite3* conn = db_sqlite_conn(db);
    sqlite3_stmt* stmt = nullptr;
    // The fixed id 1 with OR REPLACE keeps the table at one row, given that id is unique there,
    // and overwrites a row whose user_id is empty.
    if (sqlite3_prepare_v2(conn, "INSERT OR REPLACE INTO app_identity (id, user_id, display_name) VALUES (1, ?, ?);",
                           -1, &stmt, nullptr) != SQLITE_OK) {
        fprintf(stderr, "identity_table_write: prepare failed: %s\n", sqlite3_errmsg(conn));
        sqlite3_finalize(stmt);
        return -1;
    }
    // SQLITE_STATIC makes SQLite keep the pointer without copying, so user_id must stay unchanged
    // until the finalize.
    sqlite3_bind_text(stmt, 1, user_id, -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, "", -1, SQLITE_STATIC);
    int rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE) {
        fprintf(stderr, "identity_table_write: step failed (rc=%d): %s\n", rc, sqlite3_errmsg(conn));
        sqlite3_finalize(stmt);
        return -1;
    }
    sqlite3_finalize(stmt);
    return 0;
}

int db_identity_load(Db* db, char* out_user_id, size_t user_id_cap, char* out_display_name, size_t name_cap)
{
    OS_CHECK(qel_db_datadir_fatal, db, "db_identity_load: db is NULL");
    OS_CHECK(qel_db_datadir_fatal, out_user_id, "db_identity_load: out_user_id is NULL");
    // 36 characters of UUID text and the NUL make 37.
    OS_CHECK(qel_db_datadir_fatal, user_id_cap >= DB_IDENTITY_USER_ID_MIN_CAP, "db_identity_load: user_id_cap too small");
    OS_CHECK(qel_db_datadir_fatal, out_display_name, "db_identity_load: out_display_name is NULL");
    OS_CHECK(qel_db_datadir_fatal, name_cap > 0, "db_identity_load: name_cap is zero");
    // 1.
    out_user_id[0] = 0;
    // Starting empty lets a missing row and a NULL column look the same to the test on out_user_id
    // below.
    out_display_name[0] = 0;

    // 2-3.
    sqlite3* conn = db_sqlite_conn(db);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn, "SELECT user_id, display_name FROM app_identity WHERE id = 1;", -1, &stmt,
                           nullptr) != SQLITE_OK) {
        fprintf(stderr, "db_identity_load: prepare failed: %s\n", sqlite3_errmsg(conn));
        sqlite3_finalize(stmt);
        return -1;
    }
    if (sqlite3_step(stmt) == SQLITE_ROW) {
        qel_db_datadir__copy_column(stmt, 0, out_user_id, user_id_cap);
        qel_db_datadir__copy_column(stmt, 1, out_display_name, name_cap);
    }
    sqlite3_finalize(stmt);
    // The user id alone decides: a row with an id and an empty display name is a complete
    // identity.
    if (out_user_id[0]) {
        printf("Loaded identity %s\n", out_user_id);
        return 0;
    }

    // 4-5. First start with this directory (or a row without an id): a new identity.
    out_display_name[0] = 0;
    // The generator is given no capacity, so the check of user_id_cap above is what guarantees the
    // room.
    qel_uuid_v4(out_user_id);
    if (identity_table_write(db, out_user_id) != 0) {
        // An id that was not stored must not reach the caller, who would write rows under an
        // identity the next start does not find.
        out_user_id[0] = 0;
        return -1;
    }
    printf("Created new identity %s\n", out_user_id);
    return 0;
}

// An UPDATE that matches no row also ends in SQLITE_DONE, so 0 means the statement ran, not that a
// row was changed.
int db_identity_set_display_name(Db* db, const char* display_name)
{
    OS_CHECK(qel_db_datadir_fatal, db, "db_identity_set_display_name: db is NULL");
    sqlite3* conn = db_sqlite_conn(db);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn, "UPDATE app_identity SET display_name = ? WHERE id = 1;", -1, &stmt, nullptr) !=
        SQLITE_OK) {
        fprintf(stderr, "db_identity_set_display_name: prepare failed: %s\n", sqlite3_errmsg(conn));
        sqlite3_finalize(stmt);
        return -1;
    }
    sqlite3_bind_text(stmt, 1, display_name ? display_name : "", -1, SQLITE_STATIC);
    int rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE) {
        fprintf(stderr, "db_identity_set_display_name: step failed (rc=%d): %s\n", rc, sqlite3_errmsg(conn));
        sqlite3_finalize(stmt);
        return -1;
    }
    sqlite3_finalize(stmt);
    return 0;
}
