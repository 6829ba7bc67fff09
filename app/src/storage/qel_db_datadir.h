// qel_db_datadir: what one data directory holds besides its files: the local identity, the
// random user id under which every user-owned row is written and the display name shown to
// collaboration peers (table app_identity, one row).
// Threads: UI thread; works on the calling thread's SQLite connection.
#pragma once
#include "storage/qel_db_types.h"

#include <stddef.h>

enum { DB_IDENTITY_USER_ID_MIN_CAP = 37 };

// Fills both buffers from app_identity (each cut to its buffer), creating a new random
// identity with an empty display name when there is none or its user id is empty.
// 0 or -1 (printed).
int db_identity_load(Db* db, char* out_user_id, size_t user_id_cap, char* out_display_name, size_t name_cap);
// Stores a new display name; NULL stores the empty text. 0 or -1 (printed).
int db_identity_set_display_name(Db* db, const char* display_name);
