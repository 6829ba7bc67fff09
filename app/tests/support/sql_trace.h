// Statement texts run on the application database while the trace is installed.
#pragma once
#include "storage/qel_db.h"

#include <sqlite3.h>

#include <string>
#include <vector>

struct SqlTrace {
    std::vector<std::string> sql;
    static int cb(unsigned type, void* ctx, void* st, void*)
    {
        // The statement's own text (bound values not expanded).
        if (type == SQLITE_TRACE_STMT) ((SqlTrace*)ctx)->sql.push_back(sqlite3_sql((sqlite3_stmt*)st));
        return 0;
    }
    explicit SqlTrace(Db* db) : db_(db) { sqlite3_trace_v2(db->sqlite, SQLITE_TRACE_STMT, cb, this); }
    ~SqlTrace() { sqlite3_trace_v2(db_->sqlite, 0, nullptr, nullptr); }
    bool ran(const std::string& text) const
    {
        for (const std::string& s : sql)
            if (s == text) return true;
        return false;
    }
    int count_prefix(const std::string& p) const
    {
        int n = 0;
        for (const std::string& s : sql) n += s.compare(0, p.size(), p) == 0;
        return n;
    }
    Db* db_;
};
