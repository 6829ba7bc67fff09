// db_seed: the two databases of a data directory image that the demo installer has just
// written: removes what belongs to the author's own installation (the key bindings) and moves
// every user-owned row from the author's identity to a fresh one, so that the window opened on
// the image sees its rows as its own.
// Threads: UI thread, during start-up; works on connections of its own to the files.
#pragma once

enum {
    DB_SEED_ID_CAP = 64,         // an author id of up to 63 characters
    DB_SEED_TABLES_MAX = 128,    // tables of the application database
    DB_SEED_COLUMNS_MAX = 128,   // user columns of one table, or of the whole analytics database
    DB_SEED_NAME_CAP = 64,       // table and column names of up to 63 characters
};

// `app_db_path` names the application database (SQLite); the analytics database is "data.db"
// in the same folder. Deletes the key bindings, then finds the author (the identity row's user,
// else the one owner of every workspace) and, in one transaction, rewrites every column named
// user_id or ending in "_user_id" (9 characters or more) from the author to a fresh version-4
// id, which becomes the identity with an empty display name; then the same columns of the
// analytics database (softly: a failure there is printed and leaves those rows with the author).
// 0 re-keyed (out_author and out_fresh set); 1 no author (printed, nothing re-keyed); -5 the
// application database cannot be opened; -1 a statement failed (printed; rolled back).
int db_seed_rekey(const char* app_db_path, char out_author[DB_SEED_ID_CAP], char out_fresh[37]);
