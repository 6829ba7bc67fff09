/*
 * Copies an in-memory set of files into a data directory and keeps a table of the demo folders
 * found there. An install passes through three stages: checks that may end it quietly, writing
 * with the last entry under a temporary name, then re-keying and a rename that marks completion. A
 * failure in the last two stages goes through one discard routine, so a later start finds no
 * marker and begins again. The table is separate state: the lookups see only what the latest
 * refresh stored, so a refresh must follow an install before the new folder shows up.
 */
#include "shell/prebuilt_seed.h"

#include "platform/os/os_crash.h"
#include "storage/db_datadir.h"
#include "storage/db_seed.h"
#include "storage/qel_db.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

OS_FATAL_MODULE(prebuilt_seed, "app/src/shell/prebuilt_seed.cpp")

static struct {
    // One terminated name per row; rows from count onwards may hold leftovers of an earlier
    // refresh and must not be read.
    char names[PREBUILT_INSTALLED_MAX][PREBUILT_NAME_CAP];
    int count;
} s_installed;

// Works on the text alone and never touches the disk. For "/d/prebuilt/x/" the trailing separator
// is trimmed to n = 13, last becomes 12, parent_end 11 and parent 3; the length 11 - 3 = 8 matches
// and so do the letters, giving true.
bool prebuilt_is_demo_folder(const char* path)
{
    if (!path) return false;
    size_t n = strlen(path);
    while (n > 0 && (path[n - 1] == '/' || path[n - 1] == '\\')) n--;
    // The last component, then its parent.
    size_t last = n;
    while (last > 0 && path[last - 1] != '/' && path[last - 1] != '\\') last--;
    // A single component has no parent, and a path made only of separators trims down to nothing;
    // both end here, which also keeps last - 1 from wrapping around.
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
    // Cuts the path at each separator in turn, so parents exist before their children. Starting at
    // 1 skips a leading '/', which would otherwise leave an empty string to stat.
    for (size_t i = 1; i <= n; i++) {
        if (i == n || buf[i] == '/' || buf[i] == '\\') {
            char c = buf[i];
            buf[i] = 0;
            struct stat st;
            // The second stat accepts a folder that appeared between the first stat and mkdir.
            if (stat(buf, &st) != 0 && mkdir(buf, 0755) != 0 && stat(buf, &st) != 0) return false;
            buf[i] = c;
        }
    }
    struct stat st;
    // The loop accepts anything that exists, a plain file included; this last test insists on a
    // directory.
    return stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
}

// The longest result is PREBUILT_PATH_CAP - 1 characters; a longer one trips the check with the
// caller's message instead of being used cut short.
static void prebuilt__join(char out[PREBUILT_PATH_CAP], const char* a, const char* b, const char* overflow)
{
    int n = snprintf(out, PREBUILT_PATH_CAP, "%s/%s", a, b);
    OS_CHECK(prebuilt_seed_fatal, n >= 0 && n < PREBUILT_PATH_CAP, overflow);
}

// Writes one entry to `path`, flushed to disk; false after printing why.
static bool prebuilt_seed_one(const char* path, uint64_t size, const uint8_t* bytes)
{
    char dir[PREBUILT_PATH_CAP];
    // Copies a full PREBUILT_PATH_CAP bytes whatever the string's length, so callers must pass a
    // buffer at least that large, not a short literal.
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
    // An empty entry may carry a NULL bytes pointer, so fwrite is skipped; the file is still
    // created, with zero length.
    size_t put = size ? fwrite(bytes, 1, (size_t)size, f) : 0;
    if (put != size) {
        fprintf(stderr, "prebuilt seed: short write to %s (%zu of %zu bytes)\n", path, put, (size_t)size);
        fclose(f);
        return false;
    }
    // The order matters: fflush hands the stdio buffer to the system, and only then can fsync push
    // those bytes to disk.
    if (fflush(f) != 0 || fsync(fileno(f)) != 0 || fclose(f) != 0) {
        fprintf(stderr, "prebuilt seed: close(%s) failed\n", path);
        return false;
    }
    return true;
}

// The folder part of `path` (up to its last separator) into `out`.
static void prebuilt__folder_of(char out[PREBUILT_PATH_CAP], const char* path)
{
    snprintf(out, PREBUILT_PATH_CAP, "%s", path);
    char* sep = strrchr(out, '/');
    if (sep) *sep = 0;
}

// A journal beside a database image belongs to an install that was stopped half-way; opened
// with the fresh image it would be replayed into it.
static void prebuilt__drop_journals(const char* path)
{
    static const char* const suffixes[] = {"-journal", "-wal", "-shm", ".wal"};
    for (const char* suffix : suffixes) {
        char journal[PREBUILT_PATH_CAP + 16];
        snprintf(journal, sizeof journal, "%s%s", path, suffix);
        // The result is ignored because usually there is no such file.
        unlink(journal);
    }
}

// Removes every file of the demo, the unfinished application database included.
static void prebuilt__discard(const char* data_dir, const PrebuiltDemo* demo, const char* sentinel_tmp)
{
    fprintf(stderr, "prebuilt seed: '%s' failed \xE2\x80\x94 discarding it and continuing\n", demo->name);
    // Goes through all entries, not just those written so far; unlink simply fails for the rest.
    // Folders that were created stay behind.
    for (int j = 0; j < demo->count; j++) {
        char path[PREBUILT_PATH_CAP];
        prebuilt__join(path, data_dir, demo->entries[j].path, "prebuilt_seed_one: seed path overflow");
        unlink(path);
    }
    unlink(sentinel_tmp);
}

void prebuilt_seed_demo(const char* data_dir, const PrebuiltDemo* demo)
{
    OS_CHECK(prebuilt_seed_fatal, data_dir, "prebuilt_seed_prepare: data_dir NULL");
    OS_CHECK(prebuilt_seed_fatal, data_dir[0], "prebuilt_seed_prepare: data_dir empty");
    // Also guards the entries[count - 1] access below.
    if (!demo || demo->count <= 0) return;
    if (prebuilt_is_demo_folder(data_dir)) {
        fprintf(stderr, "prebuilt seed: %s is itself a prebuilt \xE2\x80\x94 not seeding\n", data_dir);
        return;
    }
    // A demo whose folder could not be opened as a data directory is not installed at all
    // (start-up says that its path does not fit): a half-usable demo would stop the installer
    // or its window.
    const char* last = demo->entries[demo->count - 1].path;
    char demo_dir[PREBUILT_PATH_CAP];
    // Takes the folder from the last entry's path: "prebuilt/Demo/app.db" has its last '/' at
    // offset 13, so 13 characters are printed after data_dir, giving "<data_dir>/prebuilt/Demo".
    int n = snprintf(demo_dir, sizeof demo_dir, "%s/%.*s", data_dir,
                     (int)(strrchr(last, '/') ? strrchr(last, '/') - last : 0), last);
    if (n < 0 || n >= (int)sizeof demo_dir || !db_datadir_fits(demo_dir)) return;
    if (db_datadir_ensure(data_dir) != 0) {
        fprintf(stderr, "prebuilt seed: cannot create %s \xE2\x80\x94 skipping every payload\n", data_dir);
        return;
    }
    char sentinel[PREBUILT_PATH_CAP];
    prebuilt__join(sentinel, data_dir, last, "prebuilt_seed_one: sentinel path overflow");
    struct stat st;
    // An installed demo is left untouched, so changes made in it survive later starts.
    if (stat(sentinel, &st) == 0) return;
    // The application database is written, scrubbed and re-keyed under a temporary name and
    // takes its own name last: present, it means the whole demo is there and is the demo's own.
    char sentinel_tmp[PREBUILT_PATH_CAP + 8];
    snprintf(sentinel_tmp, sizeof sentinel_tmp, "%s.tmp", sentinel);
    for (int i = 0; i < demo->count; i++) {
        const PrebuiltEntry* e = &demo->entries[i];
        char path[PREBUILT_PATH_CAP];
        prebuilt__join(path, data_dir, e->path, "prebuilt_seed_one: seed path overflow");
        // Must come before the file is written and re-keyed. The last entry is the one redirected
        // to the temporary name, here and in the write below.
        prebuilt__drop_journals(i == demo->count - 1 ? sentinel_tmp : path);
        if (prebuilt_seed_one(i == demo->count - 1 ? sentinel_tmp : path, e->size, e->bytes)) continue;
        prebuilt__discard(data_dir, demo, sentinel_tmp);
        return;
    }
    char author[DB_SEED_ID_CAP], fresh[37];
    // A negative result abandons the install; zero reports both identities at the end; a positive
    // one finishes without that line.
    int rc = db_seed_rekey(sentinel_tmp, author, fresh);
    if (rc < 0) {
        prebuilt__discard(data_dir, demo, sentinel_tmp);
        return;
    }
    // Every folder written into, flushed before the sentinel appears and again after.
    for (int i = 0; i < demo->count; i++) {
        char path[PREBUILT_PATH_CAP], folder[PREBUILT_PATH_CAP];
        prebuilt__join(path, data_dir, demo->entries[i].path, "prebuilt_seed_one: seed path overflow");
        prebuilt__folder_of(folder, path);
        db_dir_sync(folder);
    }
    // Both names lie in the same folder, so the rename swaps the finished file in as one step and
    // no partly written database ever bears the final name.
    if (rename(sentinel_tmp, sentinel) != 0) {
        fprintf(stderr, "prebuilt seed: rename to %s failed\n", sentinel);
        prebuilt__discard(data_dir, demo, sentinel_tmp);
        return;
    }
    // Makes the rename itself durable; the two folders above follow because a newly created folder
    // is recorded in its parent.
    db_dir_sync(demo_dir);
    char parent[PREBUILT_PATH_CAP];
    prebuilt__folder_of(parent, demo_dir);
    db_dir_sync(parent);
    db_dir_sync(data_dir);
    if (rc == 0) fprintf(stderr, "prebuilt seed: re-keyed identity %s -> %s\n", author, fresh);
    fprintf(stderr, "prebuilt seed: wrote '%s' (%u file(s)) into %s\n", demo->name, (unsigned)demo->count, data_dir);
}

void prebuilt_seed(const char* data_dir) { prebuilt_seed_demo(data_dir, prebuilt_embedded_demo()); }

// ---- Installed list ----------------------------------------------------------------------------

static int prebuilt__cmp(const void* a, const void* b) { return strcmp((const char*)a, (const char*)b); }

void prebuilt_installed_refresh(const char* data_dir)
{
    OS_CHECK(prebuilt_seed_fatal, data_dir, "prebuilt_installed_refresh: data_dir NULL");
    OS_CHECK(prebuilt_seed_fatal, data_dir[0], "prebuilt_installed_refresh: data_dir empty");
    // Reset before any early return, so a missing or unreadable folder yields an empty list rather
    // than the old one.
    s_installed.count = 0;
    char root[PREBUILT_PATH_CAP];
    int n = snprintf(root, sizeof root, "%s/prebuilt", data_dir);
    OS_CHECK(prebuilt_seed_fatal, n >= 0, "prebuilt_installed_refresh: root snprintf failed");
    if (n >= PREBUILT_PATH_CAP - 1) return;
    DIR* d = opendir(root);
    if (!d) return;
    struct dirent* e;
    // Beyond PREBUILT_INSTALLED_MAX folders, the ones kept depend on the order readdir delivers,
    // since sorting happens afterwards.
    while ((e = readdir(d)) != nullptr && s_installed.count < PREBUILT_INSTALLED_MAX) {
        size_t len = strlen(e->d_name);
        // The dot test drops "." and ".." along with hidden folders; a name of 64 bytes or more
        // would not fit its row with the terminator.
        if (e->d_name[0] == '.' || len < 1 || len >= PREBUILT_NAME_CAP) continue;
        char full[PREBUILT_PATH_CAP + PREBUILT_NAME_CAP];
        snprintf(full, sizeof full, "%s/%s", root, e->d_name);
        struct stat st;
        // stat follows symbolic links, so a link to a directory counts as installed.
        if (stat(full, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        memcpy(s_installed.names[s_installed.count++], e->d_name, len + 1);
    }
    closedir(d);
    // Sorts whole fixed-size rows by byte value, so "Zeta" comes before "alpha".
    qsort(s_installed.names, (size_t)s_installed.count, PREBUILT_NAME_CAP, prebuilt__cmp);
}

int prebuilt_installed_count(void)
{
    OS_CHECK(prebuilt_seed_fatal, s_installed.count >= 0 && s_installed.count <= PREBUILT_INSTALLED_MAX,
             "prebuilt_installed_count: count out of range");
    return s_installed.count;
}

// Matches the exact name, letter case included, against the stored table; before the first refresh
// the answer is false.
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

// The pointer leads into the shared table, so the next refresh may change the text behind it; copy
// the name to keep it longer.
const char* prebuilt_installed_name_at(int index)
{
    OS_CHECK(prebuilt_seed_fatal, index >= 0 && index < prebuilt_installed_count(), "prebuilt_installed_name_at: index out of range");
    OS_CHECK(prebuilt_seed_fatal, s_installed.names[index][0], "prebuilt_installed_name_at: empty name");
    return s_installed.names[index];
}
