#include "shell/prebuilt_seed.h"

#include "platform/os/os_crash.h"
#include "storage/db_datadir.h"
#include "storage/qel_db_types.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

OS_FATAL_MODULE(prebuilt_seed, "app/src/shell/prebuilt_seed.cpp")

static struct {
    char names[PREBUILT_INSTALLED_MAX][PREBUILT_NAME_CAP];
    int count;
} s_installed;

bool prebuilt_is_demo_folder(const char* path)
{
    if (!path) return false;
    size_t n = strlen(path);
    while (n > 0 && (path[n - 1] == '/' || path[n - 1] == '\\')) n--;
    // The last component, then its parent.
    size_t last = n;
    while (last > 0 && path[last - 1] != '/' && path[last - 1] != '\\') last--;
    if (last == 0 || last == n) return false;
    size_t parent_end = last - 1;
    size_t parent = parent_end;
    while (parent > 0 && path[parent - 1] != '/' && path[parent - 1] != '\\') parent--;
    if (parent == 0) return false;  // nothing in front of the parent
    if (parent_end - parent != 8) return false;
    return strncasecmp(path + parent, "prebuilt", 8) == 0;
}

// Creates `dir` and its missing parents.
static bool prebuilt__mkdirs(const char* dir)
{
    char buf[PREBUILT_PATH_CAP];
    size_t n = strlen(dir);
    if (n == 0 || n >= sizeof buf) return false;
    memcpy(buf, dir, n + 1);
    for (size_t i = 1; i <= n; i++) {
        if (i == n || buf[i] == '/' || buf[i] == '\\') {
            char c = buf[i];
            buf[i] = 0;
            struct stat st;
            if (stat(buf, &st) != 0 && mkdir(buf, 0755) != 0 && stat(buf, &st) != 0) return false;
            buf[i] = c;
        }
    }
    struct stat st;
    return stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
}

static void prebuilt__join(char out[PREBUILT_PATH_CAP], const char* a, const char* b, const char* overflow)
{
    int n = snprintf(out, PREBUILT_PATH_CAP, "%s/%s", a, b);
    OS_CHECK(prebuilt_seed_fatal, n >= 0 && n < PREBUILT_PATH_CAP, overflow);
}

// Writes one entry; false after printing why.
static bool prebuilt_seed_one(const char* data_dir, const PrebuiltEntry* e)
{
    char path[PREBUILT_PATH_CAP];
    prebuilt__join(path, data_dir, e->path, "prebuilt_seed_one: seed path overflow");
    char dir[PREBUILT_PATH_CAP];
    memcpy(dir, path, sizeof dir);
    char* sep = nullptr;
    for (char* p = dir; *p; p++) {
        if (*p == '/' || *p == '\\') sep = p;
    }
    OS_CHECK(prebuilt_seed_fatal, sep, "prebuilt_seed_one: seed path has no parent");
    *sep = 0;
    if (!prebuilt__mkdirs(dir)) {
        fprintf(stderr, "prebuilt seed: cannot create %s\n", dir);
        return false;
    }
    FILE* f = fopen(path, "wb");
    if (!f) {
        fprintf(stderr, "prebuilt seed: fopen(%s) failed\n", path);
        return false;
    }
    size_t put = e->size ? fwrite(e->bytes, 1, (size_t)e->size, f) : 0;
    if (put != e->size) {
        fprintf(stderr, "prebuilt seed: short write to %s (%zu of %zu bytes)\n", path, put, (size_t)e->size);
        fclose(f);
        return false;
    }
    if (fclose(f) != 0) {
        fprintf(stderr, "prebuilt seed: close(%s) failed\n", path);
        return false;
    }
    return true;
}

static bool prebuilt__is_user_column(const char* name)
{
    size_t n = strlen(name);
    if (strcmp(name, "user_id") == 0) return true;
    return n >= 9 && strcmp(name + n - 8, "_user_id") == 0;
}

// Identifiers go into SQL double-quoted, with embedded quotes doubled.
static void prebuilt__quote(char* out, size_t cap, const char* name)
{
    size_t o = 0;
    out[o++] = '"';
    for (const char* p = name; *p && o + 3 < cap; p++) {
        if (*p == '"') out[o++] = '"';
        out[o++] = *p;
    }
    out[o++] = '"';
    out[o] = 0;
}

static void prebuilt_seed_scrub_install_rows(const char* app_db)
{
    sqlite3* db = nullptr;
    OS_CHECK(prebuilt_seed_fatal, sqlite3_open_v2(app_db, &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK,
             "prebuilt_seed_scrub: cannot open seeded brindlecot.db");
    char* err = nullptr;
    if (sqlite3_exec(db, "DELETE FROM keybindings;", nullptr, nullptr, &err) != SQLITE_OK) {
        bool missing = err && strstr(err, "no such table");
        sqlite3_free(err);
        OS_CHECK(prebuilt_seed_fatal, missing, "prebuilt_seed_scrub: DELETE failed for a non-missing-table reason");
    }
    OS_CHECK(prebuilt_seed_fatal, sqlite3_close(db) == SQLITE_OK, "prebuilt_seed_scrub: close failed");
}

// The author: the identity row's user id, else the one owner of every workspace.
static bool prebuilt_seed_read_owner(sqlite3* db, char out[PREBUILT_ID_CAP])
{
    out[0] = 0;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT user_id FROM app_identity WHERE id = 1;", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
        const char* v = (const char*)sqlite3_column_text(st, 0);
        if (v && v[0]) {
            OS_CHECK(prebuilt_seed_fatal, strlen(v) < PREBUILT_ID_CAP, "prebuilt_seed_read_owner: id overflow");
            strcpy(out, v);
        }
    }
    sqlite3_finalize(st);
    if (out[0]) return true;
    st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT DISTINCT owner_user_id FROM workspaces WHERE owner_user_id IS NOT NULL;", -1, &st,
                           nullptr) == SQLITE_OK) {
        int rows = 0;
        char first[PREBUILT_ID_CAP] = "";
        while (sqlite3_step(st) == SQLITE_ROW) {
            if (rows++ == 0) {
                const char* v = (const char*)sqlite3_column_text(st, 0);
                if (v) {
                    OS_CHECK(prebuilt_seed_fatal, strlen(v) < PREBUILT_ID_CAP, "prebuilt_seed_read_owner: id overflow");
                    strcpy(first, v);
                }
            }
        }
        if (rows == 1 && first[0]) strcpy(out, first);
    }
    sqlite3_finalize(st);
    return out[0] != 0;
}

static void prebuilt_rekey_gen_uuid(char out[37])
{
    uint8_t b[16];
    sqlite3_randomness(16, b);
    b[6] = (uint8_t)((b[6] & 0x0F) | 0x40);
    b[8] = (uint8_t)((b[8] & 0x3F) | 0x80);
    snprintf(out, 37, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3],
             b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

static void prebuilt__exec(sqlite3* db, const char* sql, const char* fatal)
{
    OS_CHECK(prebuilt_seed_fatal, sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, fatal);
}

static void prebuilt_rekey_run(sqlite3* db, const char* author, const char* fresh)
{
    char tables[PREBUILT_REKEY_TABLES_MAX][PREBUILT_NAME_CAP];
    int count = 0;
    sqlite3_stmt* st = nullptr;
    OS_CHECK(prebuilt_seed_fatal,
             sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%';",
                                -1, &st, nullptr) == SQLITE_OK,
             "prebuilt_rekey_run: table list failed");
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        OS_CHECK(prebuilt_seed_fatal, count < PREBUILT_REKEY_TABLES_MAX, "prebuilt_rekey_run: too many tables");
        const char* name = (const char*)sqlite3_column_text(st, 0);
        OS_CHECK(prebuilt_seed_fatal, name && strlen(name) < PREBUILT_NAME_CAP, "prebuilt_rekey_run: table name overflow");
        strcpy(tables[count++], name);
    }
    OS_CHECK(prebuilt_seed_fatal, rc == SQLITE_DONE, "prebuilt_rekey_run: table list step failed");
    sqlite3_finalize(st);
    for (int t = 0; t < count; t++) {
        char qt[2 * PREBUILT_NAME_CAP + 3];
        prebuilt__quote(qt, sizeof qt, tables[t]);
        char sql[1024];
        snprintf(sql, sizeof sql, "PRAGMA table_info(%s);", qt);
        OS_CHECK(prebuilt_seed_fatal, sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK,
                 "prebuilt_rekey_run: table_info failed");
        char cols[PREBUILT_REKEY_COLUMNS_MAX][PREBUILT_NAME_CAP];
        int ncols = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            const char* col = (const char*)sqlite3_column_text(st, 1);
            if (!col || !prebuilt__is_user_column(col)) continue;
            OS_CHECK(prebuilt_seed_fatal, strlen(col) < PREBUILT_NAME_CAP, "prebuilt_rekey_run: column name overflow");
            OS_CHECK(prebuilt_seed_fatal, ncols < PREBUILT_REKEY_COLUMNS_MAX, "prebuilt_rekey_run: too many columns");
            strcpy(cols[ncols++], col);
        }
        sqlite3_finalize(st);
        for (int c = 0; c < ncols; c++) {
            char qc[2 * PREBUILT_NAME_CAP + 3];
            prebuilt__quote(qc, sizeof qc, cols[c]);
            snprintf(sql, sizeof sql, "UPDATE %s SET %s = ?1 WHERE %s = ?2;", qt, qc, qc);
            OS_CHECK(prebuilt_seed_fatal, sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK,
                     "prebuilt_rekey_run: update prepare failed");
            sqlite3_bind_text(st, 1, fresh, -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 2, author, -1, SQLITE_TRANSIENT);
            OS_CHECK(prebuilt_seed_fatal, sqlite3_step(st) == SQLITE_DONE, "prebuilt_rekey_run: update step failed");
            sqlite3_finalize(st);
        }
    }
    OS_CHECK(prebuilt_seed_fatal,
             sqlite3_prepare_v2(db,
                                "INSERT INTO app_identity (id, user_id, display_name) VALUES (1, ?1, '') "
                                "ON CONFLICT(id) DO UPDATE SET user_id = ?1, display_name = '';",
                                -1, &st, nullptr) == SQLITE_OK,
             "prebuilt_rekey_run: identity prepare failed");
    sqlite3_bind_text(st, 1, fresh, -1, SQLITE_TRANSIENT);
    OS_CHECK(prebuilt_seed_fatal, sqlite3_step(st) == SQLITE_DONE, "prebuilt_rekey_run: identity step failed");
    sqlite3_finalize(st);
}

static void prebuilt_rekey_update_duckdb(duckdb_connection conn, const char* table, const char* column,
                                         const char* author, const char* fresh)
{
    char qt[2 * PREBUILT_NAME_CAP + 3], qc[2 * PREBUILT_NAME_CAP + 3], sql[1024];
    prebuilt__quote(qt, sizeof qt, table);
    prebuilt__quote(qc, sizeof qc, column);
    snprintf(sql, sizeof sql, "UPDATE %s SET %s = ?1 WHERE %s = ?2;", qt, qc, qc);
    duckdb_prepared_statement ps = nullptr;
    if (duckdb_prepare(conn, sql, &ps) != DuckDBSuccess) {
        fprintf(stderr, "prebuilt seed: re-key prepare failed on %s.%s: %s\n", table, column, duckdb_prepare_error(ps));
        duckdb_destroy_prepare(&ps);
        return;
    }
    duckdb_bind_varchar(ps, 1, fresh);
    duckdb_bind_varchar(ps, 2, author);
    duckdb_result res;
    if (duckdb_execute_prepared(ps, &res) != DuckDBSuccess) {
        fprintf(stderr, "prebuilt seed: re-key failed on %s.%s: %s\n", table, column, duckdb_result_error(&res));
    }
    duckdb_destroy_result(&res);
    duckdb_destroy_prepare(&ps);
}

static void prebuilt_rekey_run_duckdb(const char* app_db, const char* author, const char* fresh)
{
    char path[PREBUILT_PATH_CAP];
    const char* sep = strrchr(app_db, '/');
    if (!sep || (size_t)(sep - app_db) + 1 + 8 >= sizeof path) {
        fprintf(stderr, "prebuilt seed: cannot derive data.db beside %s; seeded label states will stay owned by the author\n",
                app_db);
        return;
    }
    size_t n = (size_t)(sep - app_db) + 1;
    memcpy(path, app_db, n);
    strcpy(path + n, "data.db");
    duckdb_database ddb = nullptr;
    if (duckdb_open(path, &ddb) != DuckDBSuccess) {
        fprintf(stderr, "prebuilt seed: cannot open %s to re-key; seeded label states will stay owned by the author\n", path);
        return;
    }
    duckdb_connection conn = nullptr;
    if (duckdb_connect(ddb, &conn) != DuckDBSuccess) {
        fprintf(stderr, "prebuilt seed: cannot connect to %s to re-key\n", path);
        duckdb_close(&ddb);
        return;
    }
    duckdb_result res;
    static char pairs[PREBUILT_REKEY_COLUMNS_MAX][2][PREBUILT_NAME_CAP];
    int count = 0;
    if (duckdb_query(conn, "SELECT table_name, column_name FROM information_schema.columns WHERE table_schema = 'main';",
                     &res) == DuckDBSuccess) {
        idx_t rows = duckdb_row_count(&res);
        for (idx_t r = 0; r < rows; r++) {
            char* t = duckdb_value_varchar(&res, 0, r);
            char* c = duckdb_value_varchar(&res, 1, r);
            if (t && c && prebuilt__is_user_column(c)) {
                OS_CHECK(prebuilt_seed_fatal, count < PREBUILT_REKEY_COLUMNS_MAX,
                         "prebuilt_rekey_duckdb: too many user-scoped columns");
                OS_CHECK(prebuilt_seed_fatal, strlen(t) < PREBUILT_NAME_CAP && strlen(c) < PREBUILT_NAME_CAP,
                         "prebuilt_rekey_duckdb: name overflow");
                strcpy(pairs[count][0], t);
                strcpy(pairs[count][1], c);
                count++;
            }
            duckdb_free(t);
            duckdb_free(c);
        }
    } else {
        fprintf(stderr, "prebuilt seed: cannot list the columns of %s: %s\n", path, duckdb_result_error(&res));
    }
    duckdb_destroy_result(&res);
    for (int i = 0; i < count; i++) prebuilt_rekey_update_duckdb(conn, pairs[i][0], pairs[i][1], author, fresh);
    duckdb_disconnect(&conn);
    duckdb_close(&ddb);
}

static void prebuilt_seed_reidentify(const char* app_db)
{
    sqlite3* db = nullptr;
    OS_CHECK(prebuilt_seed_fatal, sqlite3_open_v2(app_db, &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK,
             "prebuilt_seed_reidentify: cannot open seeded brindlecot.db");
    char author[PREBUILT_ID_CAP];
    if (!prebuilt_seed_read_owner(db, author)) {
        fprintf(stderr, "prebuilt seed: no content owner to re-key from; seeded content may be hidden until an identity owns it\n");
        sqlite3_close(db);
        return;
    }
    char fresh[37];
    prebuilt_rekey_gen_uuid(fresh);
    OS_CHECK(prebuilt_seed_fatal, strcmp(fresh, author) != 0, "prebuilt_seed_reidentify: uuid collision");
    prebuilt__exec(db, "BEGIN;", "prebuilt_seed_reidentify: BEGIN failed");
    prebuilt_rekey_run(db, author, fresh);
    prebuilt__exec(db, "COMMIT;", "prebuilt_seed_reidentify: COMMIT failed");
    OS_CHECK(prebuilt_seed_fatal, sqlite3_close(db) == SQLITE_OK, "prebuilt_seed_reidentify: close failed");
    prebuilt_rekey_run_duckdb(app_db, author, fresh);
    fprintf(stderr, "prebuilt seed: re-keyed identity %s -> %s\n", author, fresh);
}

void prebuilt_seed_demo(const char* data_dir, const PrebuiltDemo* demo)
{
    OS_CHECK(prebuilt_seed_fatal, data_dir, "prebuilt_seed_prepare: data_dir NULL");
    OS_CHECK(prebuilt_seed_fatal, data_dir[0], "prebuilt_seed_prepare: data_dir empty");
    if (!demo || demo->count <= 0) return;
    if (prebuilt_is_demo_folder(data_dir)) {
        fprintf(stderr, "prebuilt seed: %s is itself a prebuilt — not seeding\n", data_dir);
        return;
    }
    if (db_datadir_ensure(data_dir) != 0) {
        fprintf(stderr, "prebuilt seed: cannot create %s — skipping every payload\n", data_dir);
        return;
    }
    char sentinel[PREBUILT_PATH_CAP];
    prebuilt__join(sentinel, data_dir, demo->entries[demo->count - 1].path, "prebuilt_seed_one: sentinel path overflow");
    struct stat st;
    if (stat(sentinel, &st) == 0) return;
    for (int i = 0; i < demo->count; i++) {
        if (prebuilt_seed_one(data_dir, &demo->entries[i])) continue;
        fprintf(stderr, "prebuilt seed: '%s' failed — discarding it and continuing\n", demo->name);
        for (int j = 0; j < demo->count; j++) {
            char path[PREBUILT_PATH_CAP];
            prebuilt__join(path, data_dir, demo->entries[j].path, "prebuilt_seed_one: seed path overflow");
            unlink(path);
        }
        return;
    }
    prebuilt_seed_scrub_install_rows(sentinel);
    prebuilt_seed_reidentify(sentinel);
    fprintf(stderr, "prebuilt seed: wrote '%s' (%u file(s)) into %s\n", demo->name, (unsigned)demo->count, data_dir);
}

void prebuilt_seed(const char* data_dir) { prebuilt_seed_demo(data_dir, prebuilt_embedded_demo()); }

// ---- Installed list ----------------------------------------------------------------------------

static int prebuilt__cmp(const void* a, const void* b) { return strcmp((const char*)a, (const char*)b); }

void prebuilt_installed_refresh(const char* data_dir)
{
    OS_CHECK(prebuilt_seed_fatal, data_dir, "prebuilt_installed_refresh: data_dir NULL");
    OS_CHECK(prebuilt_seed_fatal, data_dir[0], "prebuilt_installed_refresh: data_dir empty");
    s_installed.count = 0;
    char root[PREBUILT_PATH_CAP];
    int n = snprintf(root, sizeof root, "%s/prebuilt", data_dir);
    OS_CHECK(prebuilt_seed_fatal, n >= 0, "prebuilt_installed_refresh: root snprintf failed");
    if (n >= PREBUILT_PATH_CAP - 1) return;
    DIR* d = opendir(root);
    if (!d) return;
    struct dirent* e;
    while ((e = readdir(d)) != nullptr && s_installed.count < PREBUILT_INSTALLED_MAX) {
        size_t len = strlen(e->d_name);
        if (e->d_name[0] == '.' || len < 1 || len >= PREBUILT_NAME_CAP) continue;
        char full[PREBUILT_PATH_CAP + PREBUILT_NAME_CAP];
        snprintf(full, sizeof full, "%s/%s", root, e->d_name);
        struct stat st;
        if (stat(full, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        memcpy(s_installed.names[s_installed.count++], e->d_name, len + 1);
    }
    closedir(d);
    qsort(s_installed.names, (size_t)s_installed.count, PREBUILT_NAME_CAP, prebuilt__cmp);
}

int prebuilt_installed_count(void)
{
    OS_CHECK(prebuilt_seed_fatal, s_installed.count >= 0 && s_installed.count <= PREBUILT_INSTALLED_MAX,
             "prebuilt_installed_count: count out of range");
    return s_installed.count;
}

bool prebuilt_installed_has(const char* name)
{
    OS_CHECK(prebuilt_seed_fatal, name, "prebuilt_installed_has: name NULL");
    OS_CHECK(prebuilt_seed_fatal, name[0], "prebuilt_installed_has: name empty");
    OS_CHECK(prebuilt_seed_fatal, s_installed.count >= 0 && s_installed.count <= PREBUILT_INSTALLED_MAX,
             "prebuilt_installed_has: count out of range");
    for (int i = 0; i < s_installed.count; i++) {
        if (strcmp(s_installed.names[i], name) == 0) return true;
    }
    return false;
}

const char* prebuilt_installed_name_at(int index)
{
    OS_CHECK(prebuilt_seed_fatal, index >= 0 && index < prebuilt_installed_count(), "prebuilt_installed_name_at: index out of range");
    OS_CHECK(prebuilt_seed_fatal, s_installed.names[index][0], "prebuilt_installed_name_at: empty name");
    return s_installed.names[index];
}
