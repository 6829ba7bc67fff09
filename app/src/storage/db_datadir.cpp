/*
 * Finds the default data directory from environment variables, creates a directory level by level,
 * and flushes a folder to disk. Failures take two forms: when no default path can be formed the
 * process ends with a message, while creating or flushing returns a negative code to the caller.
 * The path from db_default_data_dir is just text until db_datadir_ensure has made the folders, one
 * level at a time through mkdir_one.
 */
#include "storage/db_datadir.h"

#include "platform/os/os_crash.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

OS_FATAL_MODULE(db_datadir, "app/src/storage/db_datadir.cpp")

static void db_datadir__stop(const char* message)
{
    fprintf(stderr, "%s\n", message);
    exit(1);
}

// Folders of the desktop's base-directory rules, used when DATA_DIR is not set.
static int get_data_dir_xdg(char* buf, size_t buf_len, const char* app_name)
{
    // A relative XDG_DATA_HOME is ignored and HOME takes over, as the XDG base directory rules
    // ask; otherwise the data would move with the working directory.
    const char* xdg = getenv("XDG_DATA_HOME");
    int n;
    if (xdg && xdg[0] == '/') {
        n = snprintf(buf, buf_len, "%s/%s", xdg, app_name);
    } else {
        const char* home = getenv("HOME");
        if (!home || !home[0]) db_datadir__stop("get_data_dir_xdg: HOME not set");
        n = snprintf(buf, buf_len, "%s/.local/share/%s", home, app_name);
    }
    // snprintf returns the length the full text needs, so a value of buf_len or more means the
    // path was cut.
    if (n < 0 || (size_t)n >= buf_len) db_datadir__stop("get_data_dir_xdg: path too long");
    return n;
}

int db_default_data_dir(char* buf, size_t buf_len, const char* app_name)
{
    OS_CHECK(db_datadir_fatal, buf, "db_default_data_dir: buf is NULL");
    OS_CHECK(db_datadir_fatal, buf_len > 0, "db_default_data_dir: buf_len is zero");
    OS_CHECK(db_datadir_fatal, app_name, "db_default_data_dir: app_name is NULL");
    OS_CHECK(db_datadir_fatal, app_name[0], "db_default_data_dir: app_name is empty");
    buf[0] = 0;
    const char* env = getenv("DATA_DIR");
    if (env && env[0]) {
        size_t n = strlen(env);
        // A length equal to buf_len is refused too, since the closing NUL needs one more byte.
        if (n >= buf_len) db_datadir__stop("db_default_data_dir: DATA_DIR path too long");
        memcpy(buf, env, n + 1);
        return (int)n;
    }
    return get_data_dir_xdg(buf, buf_len, app_name);
}

int mkdir_one(const char* path)
{
    OS_CHECK(db_datadir_fatal, path, "mkdir_one: path is NULL");
    struct stat st;
    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) return 0;
        fprintf(stderr, "db_datadir_ensure: %s exists but is not a directory\n", path);
        return -5;
    }
    if (errno == ENOENT) {
        // EEXIST means the entry appeared between stat and mkdir, which counts as success;
        // db_datadir_ensure still checks that the final path is a directory.
        if (mkdir(path, 0755) == 0 || errno == EEXIST) return 0;
        fprintf(stderr, "db_datadir_ensure: mkdir(%s) failed: %s\n", path, strerror(errno));
        return -5;
    }
    fprintf(stderr, "db_datadir_ensure: stat(%s) failed: %s\n", path, strerror(errno));
    return -5;
}

int db_datadir_ensure(const char* path)
{
    OS_CHECK(db_datadir_fatal, path, "db_datadir_ensure: data_dir is NULL");
    OS_CHECK(db_datadir_fatal, path[0], "db_datadir_ensure: data_dir is empty");
    size_t len = strlen(path);
    if (len >= DB_DATADIR_CAP) {
        fprintf(stderr, "db_datadir_ensure: path too long (%zu)\n", len);
        return -2;
    }
    char copy[DB_DATADIR_CAP];
    memcpy(copy, path, len + 1);
    // Index 1: a leading separator (the root) is never cut off on its own.
    for (size_t i = 1; i < len; i++) {
        // For "/a/b" the loop cuts the copy to "/a" and makes it; "/a/b" itself follows after the
        // loop.
        if (copy[i] != '/') continue;
        copy[i] = 0;
        int rc = mkdir_one(copy);
        copy[i] = '/';
        if (rc != 0) return rc;
    }
    int rc = mkdir_one(copy);
    if (rc != 0) return rc;
    struct stat st;
    if (stat(path, &st) != 0) {
        fprintf(stderr, "db_datadir_ensure: %s missing after create: %s\n", path, strerror(errno));
        return -5;
    }
    if (!S_ISDIR(st.st_mode)) {
        fprintf(stderr, "db_datadir_ensure: %s exists but is not a directory\n", path);
        return -5;
    }
    return 0;
}

int db_dir_sync(const char* dir)
{
    if (!dir) return -1;
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = fsync(fd) == 0 ? 0 : -1;
    close(fd);
    return rc;
}
