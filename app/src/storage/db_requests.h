// db_requests: the two request records that name a user, or one record of a user; storage and
// every query family take them.
// Threads: plain records.
#pragma once
#include <stdint.h>

// One record of a user.
struct DbIdReq {
    const char* user_id;  // UUID text
    uint8_t id[16];
};

// All records of a user.
struct DbUserReq {
    const char* user_id;  // UUID text
};
