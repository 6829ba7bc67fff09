/*
 * Shows file and message dialogs without stopping the UI, by running each on a thread of its own
 * that waits for a zenity child process. There is one request slot: a spawn function fills it on
 * the UI side, the thread runs the dialog, does the file work and sets the done flag last, and the
 * poll function joins the thread, frees the slot and passes the answer to a completion. Between
 * spawn and poll the request belongs to the thread, and new requests are dropped. File bytes
 * travel in the request's arena, whose ownership moves along with them.
 */
#include "shell/filedialog_worker.h"

#include "platform/window/sapp.h"

#include "collab/net.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"
#include "storage/db_query_assets.h"

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

OS_FATAL_MODULE(filedialog_worker, "app/src/shell/filedialog_worker.cpp")

extern char** environ;

// Carries the function and its request into a new thread. busy goes from 0 to 1 when the UI side
// claims the record and back to 0 once the thread has copied both pointers.
struct FdwLaunchRecord {
    std::atomic<int32_t> busy;
    FdwThreadFn fn;
    FileDialogRequest* req;
};

static struct {
    FileDialogRequest request;
    // Points at the request from the thread's start until the poll takes the answer, and is null
    // otherwise. Only the UI side reads or writes it.
    FileDialogRequest* live;
    FdwLaunchRecord launch[FDW_LAUNCH_RECORDS];
    FdwCompletions done;
    // Null selects the zenity table.
    const FdwDialogs* dialogs;
} s_fdw;

void filedialog_worker_set_completions(const FdwCompletions* completions)
{
    // Copied by value, so the caller's struct need not outlive the call. Passing null clears every
    // callback, which is why each one is tested before use.
    if (completions) s_fdw.done = *completions;
    else memset(&s_fdw.done, 0, sizeof s_fdw.done);
}

FdwCompletions* filedialog_worker_completions(void) { return &s_fdw.done; }

// Keeps the pointer and not a copy, so the table must stay valid while dialogs can run.
void filedialog_worker_set_dialogs(const FdwDialogs* dialogs) { s_fdw.dialogs = dialogs; }

static const FdwDialogs* fdw__dialogs(void) { return s_fdw.dialogs ? s_fdw.dialogs : filedialog_worker_zenity(); }

// ---- zenity ------------------------------------------------------------------------------

static char s_zenity_path[FDW_PATH_CAP];

// Tries each folder of PATH in order and leaves the first hit in the output buffer. Empty entries
// are skipped and do not stand for the current directory.
static bool fdw__find_on_path(const char* name, char* out, size_t cap)
{
    const char* path = getenv("PATH");
    if (!path || !path[0]) path = "/usr/local/bin:/usr/bin:/bin";
    while (*path) {
        const char* end = strchr(path, ':');
        size_t n = end ? (size_t)(end - path) : strlen(path);
        // Counts the folder, the slash and the name, with one byte left for the NUL: "/usr/bin"
        // and "zenity" give 8 + 1 + 6 = 15 and need a buffer of 16. A folder that is too long is
        // passed over and the search goes on.
        if (n > 0 && n + 1 + strlen(name) < cap) {
            memcpy(out, path, n);
            out[n] = '/';
            strcpy(out + n + 1, name);
            struct stat st;
            // Folders can carry the execute permission as well, so the file type is tested along
            // with it.
            if (stat(out, &st) == 0 && S_ISREG(st.st_mode) && access(out, X_OK) == 0) return true;
        }
        if (!end) break;
        path = end + 1;
    }
    // Failed candidates were built in this buffer. Clearing it matters because fdw__zenity_run
    // takes a non-empty path as found.
    out[0] = 0;
    return false;
}

// Needs an X11 or a Wayland display and the program itself. It also fills s_zenity_path:
// filedialog_worker_spawn calls it before it creates the thread, so the worker starts with the
// path already in place.
static bool fdw__zenity_available(void)
{
    const char* x = getenv("DISPLAY");
    const char* w = getenv("WAYLAND_DISPLAY");
    if (!(x && x[0]) && !(w && w[0])) return false;
    return fdw__find_on_path("zenity", s_zenity_path, sizeof s_zenity_path);
}

// Runs zenity with `argv` (argv[0] unused), its standard output into `out`. The exit status,
// or -1 when it could not run. A path answer is the whole output less the one line end zenity
// adds, so that a name holding line breaks arrives whole; output that does not fit, lacks that
// line end or holds a NUL is -2 (unreadable), because a cut or guessed path must never be
// opened or written. zenity dies with the thread that started it, so a dialog still open when
// the program ends closes with it.
static int fdw__zenity_run(const char** argv, char* out, int out_cap)
{
    // Searches here only if no earlier lookup has stored a path.
    if (!s_zenity_path[0] && !fdw__zenity_available()) return -1;
    argv[0] = s_zenity_path;
    int fds[2];
    // Close-on-exec keeps both ends out of any program started meanwhile; a stray copy of the
    // write end would keep the read loop from seeing the end of the output. The duplicate made on
    // descriptor 1 does not inherit the flag, so zenity keeps that one.
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    // Taken before the fork so that the child can compare it with its parent. If the program died
    // before the child asked for the death signal, that signal would not come, and the child has
    // to exit by itself.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec: this process is a copy of a threaded one.
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
        // zenity's own warnings are discarded; only its standard output reaches the pipe. A failed
        // setup or exec ends with status 127, which the callers treat like a cancelled dialog.
        int null_fd = open("/dev/null", O_WRONLY);
        if (dup2(fds[1], 1) < 0 || null_fd < 0 || dup2(null_fd, 2) < 0) _exit(127);
        execve(s_zenity_path, (char* const*)argv, environ);
        _exit(127);
    }
    // The parent's copy of the write end must go before the read loop, or the loop would wait for
    // an end that cannot come. Closing it ahead of the fork test covers both outcomes.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return -1;
    }
    int used = 0;
    bool overflow = false;
    char buf[512];
    // Reads to the end even after the buffer is full, so that zenity does not block on a full pipe
    // while this thread waits for it.
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; i++) {
            // Leaves one byte for the NUL, so a buffer of 4 takes 3 bytes. Without an output
            // buffer the flag is set too, but it is read only when there is one.
            if (out && used + 1 < out_cap) out[used++] = buf[i];
            else overflow = true;
        }
    }
    close(fds[0]);
    int status = 0;
    // Collects the child so that it does not stay behind as a zombie; a wait interrupted by a
    // signal is repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // A zenity ended by a signal has no exit status and counts as -1.
    int rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (out) {
        out[used] = 0;
        // strlen stops at the first NUL, so the lengths agree only if the output contains none.
        bool whole = !overflow && (size_t)used == strlen(out);
        // Only a successful exit is judged, since a cancelled dialog's output is not used as a
        // path. The 7 bytes of "/tmp/a" with its line end become the path /tmp/a, while the same
        // text without the line end gives -2.
        if (rc == 0 && used > 0 && (!whole || out[used - 1] != '\n')) {
            out[0] = 0;
            return -2;
        }
        if (used > 0 && out[used - 1] == '\n') out[used - 1] = 0;
    }
    return rc;
}

// 1 with a path, -1 when the answer cannot be read, 0 cancelled.
static int fdw__zenity_answer(int rc, const char* out) { return rc == -2 ? -1 : rc == 0 && out[0] ? 1 : 0; }

// Builds an argument array and not a shell line, so titles and patterns need no quoting. The two
// text buffers are locals that the array points into, and they stay valid because the run returns
// only after zenity has ended.
static int fdw__zenity_open(const char* title, const char* filter_desc, const char* const* patterns,
                            int pattern_count, char* out_path, int out_cap)
{
    char title_arg[FDW_TITLE_CAP + 16];
    char filter_arg[512];
    const char* argv[8];
    int n = 0;
    argv[n++] = nullptr;
    argv[n++] = "--file-selection";
    if (title && title[0]) {
        snprintf(title_arg, sizeof title_arg, "--title=%s", title);
        argv[n++] = title_arg;
    }
    if (pattern_count > 0) {
        // Produces one argument such as --file-filter=CSV files (*.csv) | *.csv *.CSV, with the
        // description before the bar and the patterns after it.
        int used = snprintf(filter_arg, sizeof filter_arg, "--file-filter=%s |", filter_desc ? filter_desc : "");
        // snprintf returns the length it wanted, which may exceed the buffer. The test stops the
        // loop at that point, before the remaining size could wrap around below zero.
        for (int i = 0; i < pattern_count && used > 0 && (size_t)used < sizeof filter_arg; i++) {
            used += snprintf(filter_arg + used, sizeof filter_arg - (size_t)used, " %s", patterns[i]);
        }
        argv[n++] = filter_arg;
    }
    argv[n] = nullptr;
    int rc = fdw__zenity_run(argv, out_path, out_cap);
    return fdw__zenity_answer(rc, out_path);
}

static int fdw__zenity_save(const char* default_name, char* out_path, int out_cap)
{
    char name_arg[FDW_PATH_CAP + 16];
    // Exactly enough: the program, three options, the file name and the closing null. One more
    // argument needs a larger array.
    const char* argv[6];
    int n = 0;
    argv[n++] = nullptr;
    argv[n++] = "--file-selection";
    argv[n++] = "--save";
    // zenity asks before an existing file is chosen; the worker does not ask again before it
    // empties that file.
    argv[n++] = "--confirm-overwrite";
    if (default_name && default_name[0]) {
        snprintf(name_arg, sizeof name_arg, "--filename=%s", default_name);
        argv[n++] = name_arg;
    }
    argv[n] = nullptr;
    int rc = fdw__zenity_run(argv, out_path, out_cap);
    return fdw__zenity_answer(rc, out_path);
}

// Returns 1 only if zenity exits with 0, which is the OK or Yes button. No, a closed window and a
// zenity that could not run all give 0, so a question that was not shown counts as not confirmed.
static int fdw__zenity_message(const char* title, const char* text, const char* buttons, const char* icon,
                               int default_button)
{
    char title_arg[FDW_TITLE_CAP + 16];
    char text_arg[FDW_TEXT_CAP + 16];
    const char* argv[8];
    int n = 0;
    // The button set comes before the icon: a yesno message is shown as a question even when the
    // caller passes "warning".
    bool yesno = strcmp(buttons, "yesno") == 0;
    argv[n++] = nullptr;
    if (yesno) argv[n++] = "--question";
    else if (strcmp(icon, "error") == 0) argv[n++] = "--error";
    else if (strcmp(icon, "warning") == 0) argv[n++] = "--warning";
    else argv[n++] = "--info";
    snprintf(title_arg, sizeof title_arg, "--title=%s", title ? title : "");
    snprintf(text_arg, sizeof text_arg, "--text=%s", text ? text : "");
    argv[n++] = title_arg;
    argv[n++] = text_arg;
    argv[n++] = "--no-markup";  // the text is shown as it is, never read as markup
    // Puts the default on the cancelling button, so pressing Enter at once does not confirm.
    if (yesno && default_button == 0) argv[n++] = "--default-cancel";
    argv[n] = nullptr;
    return fdw__zenity_run(argv, nullptr, 0) == 0 ? 1 : 0;
}

const FdwDialogs* filedialog_worker_zenity(void)
{
    // The entries are positional and must follow the field order of FdwDialogs. Being static, the
    // table can be kept by pointer.
    static const FdwDialogs zenity = {fdw__zenity_available, fdw__zenity_open, fdw__zenity_save, fdw__zenity_message};
    return &zenity;
}

// ---- Worker side ----------------------------------------------------------------------------

bool filedialog_worker_is_csv_name(const char* path)
{
    if (!path) return false;
    size_t n = strlen(path);
    // Guards the pointer arithmetic below. Four characters are enough, so a file named just ".csv"
    // passes.
    if (n < 4) return false;
    const char* e = path + n - 4;
    if (e[0] != '.') return false;
    // Setting bit 0x20 turns an upper-case ASCII letter into its lower-case form: 'C' is 0x43 and
    // becomes 0x63. The dot is compared as it is.
    return (e[1] | 0x20) == 'c' && (e[2] | 0x20) == 's' && (e[3] | 0x20) == 'v';
}

// Treats null as empty and cuts text that is too long without telling the caller. cap must be at
// least 1, because the NUL is always written.
static void fdw__copy(char* dst, size_t cap, const char* src)
{
    if (!src) src = "";
    size_t n = strlen(src);
    if (n >= cap) n = cap - 1;
    memcpy(dst, src, n);
    dst[n] = 0;
}

// Why a picked path is refused. A FIFO or a device would block the open or the read for good
// (and with it every later dialog), so only regular files are opened, and without waiting.
enum {
    FDW_PICK_OK = 0,
    FDW_PICK_UNREADABLE = 1,  // the dialog's answer is not one whole file name
    FDW_PICK_MISSING = 2,
    FDW_PICK_NOT_FILE = 3,
    FDW_PICK_NO_FOLDER = 4,
};

// Tells the user on this thread why nothing was opened or saved.
static void fdw__refuse(int why)
{
    // Indexed by the FDW_PICK values, so a new reason needs its row at the matching position. Row
    // 0 only fills the place of FDW_PICK_OK.
    static const char* const texts[][2] = {
        {"", ""},
        {"File name unreadable", "The dialog's answer could not be read as one file name. Choose the file again."},
        {"File not found", "The chosen file does not exist. Choose the file again."},
        {"Not a file", "Only regular files can be used; the chosen item is a folder, a pipe or a device."},
        {"Folder not found", "The folder of the chosen name does not exist. Nothing was saved."},
    };
    fprintf(stderr, "filedialog_worker: pick refused: %s\n", texts[why][0]);
    // Waits until the user closes the message. The request is still live during that time, so no
    // other dialog can start.
    fdw__dialogs()->message(texts[why][0], texts[why][1], "ok", "error", 1);
}

// Reads at most `limit` bytes of `path` into the request's arena (0: the whole file). Sizes are
// 64-bit throughout; an empty, unreadable, too large or short-read file gives no data. Returns
// FDW_PICK_OK, or why the path was not opened at all.
static int fdw__read_file(FileDialogRequest* req, const char* path, uint64_t limit)
{
    // Cleared first so that every early return means no data. FDW_PICK_OK alone therefore does not
    // promise any bytes; callers also test data.
    req->data = nullptr;
    req->size = 0;
    struct stat st;
    // Only a path that does not exist, or one that runs through something that is not a folder,
    // counts as missing. Other failures, such as a denied permission, come back as no data.
    if (stat(path, &st) != 0) return errno == ENOENT || errno == ENOTDIR ? FDW_PICK_MISSING : FDW_PICK_OK;
    if (!S_ISREG(st.st_mode)) return FDW_PICK_NOT_FILE;
    // O_NONBLOCK keeps the open from hanging if the name now belongs to a FIFO, and O_NOCTTY keeps
    // a terminal from becoming the program's controlling one.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return FDW_PICK_OK;
    // The name may have been given to something else since the look above.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return FDW_PICK_NOT_FILE;
    }
    if (st.st_size <= 0) {
        close(fd);
        return FDW_PICK_OK;
    }
    uint64_t want = (uint64_t)st.st_size;
    // A limit of 0 means no limit, and a file shorter than the limit is read whole.
    if (limit && want > limit) want = limit;
    // Probe first: a file larger than memory is "no data", never an abort in the allocator.
    void* probe = (want <= (uint64_t)SIZE_MAX - 64) ? malloc((size_t)want) : nullptr;
    if (!probe) {
        fprintf(stderr, "filedialog_worker: %s is too large to read (%llu bytes)\n", path, (unsigned long long)want);
        close(fd);
        return FDW_PICK_OK;
    }
    // Given back before the arena allocates, so the size is not held twice.
    free(probe);
    uint8_t* buf = (uint8_t*)arena_alloc(&req->arena, (size_t)want);
    uint64_t got = 0;
    while (got < want) {
        // Reads at most 64 MiB at a time, which keeps each request well within what one read can
        // report: a 150 MiB file takes steps of 64, 64 and 22 if none falls short.
        size_t chunk = (want - got) > (64u << 20) ? (64u << 20) : (size_t)(want - got);
        ssize_t n = read(fd, buf + got, chunk);
        if (n < 0 && errno == EINTR) continue;
        // An end of file before the expected size means that the file shrank while being read; the
        // size check below then drops the partial data.
        if (n <= 0) break;
        got += (uint64_t)n;
    }
    close(fd);
    if (got != want) {
        // Frees the whole arena, which is possible because this buffer is the first thing the
        // request puts in it.
        arena_free(&req->arena);
        return FDW_PICK_OK;
    }
    req->data = buf;
    req->size = want;
    return FDW_PICK_OK;
}

// A save answer: its folder must exist, and an existing file of that name be a regular one.
static int fdw__save_target(const char* path)
{
    char dir[FDW_PATH_CAP];
    // Cuts a copy at the last slash to get the folder: "/a/b.csv" gives "/a", "/b.csv" keeps its
    // slash and gives "/", and a bare "b.csv" gives the current folder.
    fdw__copy(dir, sizeof dir, path);
    char* slash = strrchr(dir, '/');
    if (slash == dir) slash[1] = 0;
    else if (slash) *slash = 0;
    else fdw__copy(dir, sizeof dir, ".");
    struct stat st;
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return FDW_PICK_NO_FOLDER;
    // A name that does not exist yet passes, since saving will create it.
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) return FDW_PICK_NOT_FILE;
    return FDW_PICK_OK;
}

// Writes all bytes to `path`: a regular file, created or emptied, never waited on. true when
// every byte went.
static bool fdw__write_file(const char* path, const void* data, uint64_t size)
{
    // Opened without O_TRUNC on purpose: the content is cleared by ftruncate only after fstat has
    // shown a regular file. The mode applies to a new file and is reduced by the umask.
    int fd = open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, 0) == 0;
    uint64_t put = 0;
    while (ok && put < size) {
        size_t chunk = (size - put) > (64u << 20) ? (64u << 20) : (size_t)(size - put);
        ssize_t n = write(fd, (const uint8_t*)data + put, chunk);
        if (n < 0 && errno == EINTR) continue;
        // One write may take only part of the chunk, so the loop goes on from the bytes counted so
        // far. An error or a write of nothing ends it as failed.
        if (n <= 0) ok = false;
        else put += (uint64_t)n;
    }
    // close stands first so that it runs even after a failure. It can also report a delayed write
    // error, which makes the save a failure.
    return close(fd) == 0 && ok;
}

static void fdw__check(FileDialogRequest* req, int32_t kind, const char* arg_msg, const char* kind_msg)
{
    OS_CHECK(filedialog_worker_fatal, req, arg_msg);
    OS_CHECK(filedialog_worker_fatal, req->kind == kind, kind_msg);
}

static int fdw__finish(FileDialogRequest* req)
{
    // The release store pairs with the acquire load in the poll: once the UI side sees 1, it sees
    // all the fields written before. It must come after the last access to the request, and before
    // the wake, or the woken frame could find nothing and go idle again.
    __atomic_store_n(&req->done, 1, __ATOMIC_RELEASE);
    sapp_wake();  // the idle loop runs a frame to deliver the answer
    return 0;
}

// Reads the chosen file whole into the request's arena. A cancelled, refused or empty pick leaves
// data null and path empty, and the request is still finished so that the slot is freed.
int filedialog_worker_cell_attach_thread_fn(FileDialogRequest* req)
{
    fdw__check(req, FDW_KIND_CELL_ATTACH, "cell_attach_thread_fn: arg is NULL", "cell_attach_thread_fn: wrong kind");
    char chosen[FDW_PATH_CAP];
    int answer = fdw__dialogs()->open_file(nullptr, nullptr, nullptr, 0, chosen, sizeof chosen);
    if (answer < 0) fdw__refuse(FDW_PICK_UNREADABLE);
    if (answer == 1) {
        int why = fdw__read_file(req, chosen, 0);
        if (why != FDW_PICK_OK) fdw__refuse(why);
        if (req->data) {
            // Keeps what follows the last slash, so "/tmp/a.png" is passed on as "a.png" and the
            // folder does not leave this thread.
            const char* base = chosen;
            for (const char* p = chosen; *p; p++) {
                if (*p == '/') base = p + 1;
            }
            fdw__copy(req->path, sizeof req->path, base);
        }
    }
    return fdw__finish(req);
}

// The CSV pick of the replace and the add-data kinds: a name that is not .csv is refused on this
// thread with a message of its own.
static void fdw__csv_pick(FileDialogRequest* req, uint64_t limit)
{
    static const char* const patterns[] = {"*.csv", "*.CSV"};
    char chosen[FDW_PATH_CAP];
    const FdwDialogs* d = fdw__dialogs();
    int answer = d->open_file("Choose a CSV file", "CSV files (*.csv)", patterns, 2, chosen, sizeof chosen);
    if (answer < 0) fdw__refuse(FDW_PICK_UNREADABLE);
    if (answer != 1) return;
    // Checked on the answer itself and not left to the dialog's filter. Path and data are still
    // empty at this return, so the completion sees the same as after a cancel.
    if (!filedialog_worker_is_csv_name(chosen)) {
        d->message("Unsupported file", "Only .csv files can be uploaded.", "ok", "error", 1);
        return;
    }
    int why = fdw__read_file(req, chosen, limit);
    if (why != FDW_PICK_OK) {
        fdw__refuse(why);
        return;
    }
    // Set only once the file has been looked at, and before the header check, so a refusal below
    // reaches the completion together with the path it concerns.
    fdw__copy(req->path, sizeof req->path, chosen);
    // The names the ingest will give the columns, read here, off the UI thread, over the whole
    // file's encoding, with the ingest's own checks: a file it would refuse is refused now, in
    // its words, before the user picks types or a replacement starts.
    CsvFileHeader header;
    IngestError err;
    int rc = csv_file_check(&req->arena, chosen, &header, &err);
    // Covers a file the check could not read, and one that passed the check while the preview read
    // brought no bytes. Other failures take their text from the error the check filled in.
    if (rc == -5 || (rc == 0 && !req->data)) {
        fdw__copy(req->refusal, sizeof req->refusal,
                  "The file could not be read. Check that it can be opened, then choose it again.");
    } else if (rc != 0) {
        db_ingest_error_format(&err, req->refusal, sizeof req->refusal);
    } else {
        // The check was given the request's arena, so the names are handed on together with it and
        // must not be used after it is freed.
        req->names = header.names;
        req->name_count = header.count;
    }
}

int filedialog_worker_asset_replace_thread_fn(FileDialogRequest* req)
{
    fdw__check(req, FDW_KIND_ASSET_REPLACE, "asset_replace_thread_fn: arg is NULL", "asset_replace_thread_fn: wrong kind");
    fdw__csv_pick(req, FDW_CSV_PREVIEW_BYTES);  // for the checks: the replacement loads from the path
    return fdw__finish(req);
}

int filedialog_worker_adp_choose_thread_fn(FileDialogRequest* req)
{
    fdw__check(req, FDW_KIND_ADP_CHOOSE, "adp_choose_thread_fn: arg is NULL", "adp_choose_thread_fn: wrong kind");
    fdw__csv_pick(req, FDW_CSV_PREVIEW_BYTES);
    return fdw__finish(req);
}

// Picks a target and writes nothing. result becomes 1 only for an answer that passed
// fdw__save_target; a cancel leaves it at 0 with no message.
int filedialog_worker_save_path_thread_fn(FileDialogRequest* req)
{
    fdw__check(req, FDW_KIND_SAVE_PATH, "save_path_thread_fn: arg is NULL", "save_path_thread_fn: wrong kind");
    char chosen[FDW_PATH_CAP];
    req->result = 0;
    int answer = fdw__dialogs()->save_file(req->default_name, chosen, sizeof chosen);
    int why = answer < 0 ? FDW_PICK_UNREADABLE : answer == 1 ? fdw__save_target(chosen) : FDW_PICK_OK;
    if (why != FDW_PICK_OK) fdw__refuse(why);
    else if (answer == 1) {
        fdw__copy(req->path, sizeof req->path, chosen);
        req->result = 1;
    }
    return fdw__finish(req);
}

// Uses path in both directions: it holds the suggested name on entry and the chosen file
// afterwards. A cancel leaves result and write_failed both 0, which lets the poll tell it from a
// failed write.
int filedialog_worker_save_bytes_thread_fn(FileDialogRequest* req)
{
    fdw__check(req, FDW_KIND_SAVE_BYTES, "save_bytes_thread_fn: arg is NULL", "save_bytes_thread_fn: wrong kind");
    char chosen[FDW_PATH_CAP];
    req->result = 0;
    int answer = fdw__dialogs()->save_file(req->path, chosen, sizeof chosen);
    if (answer < 0) fdw__refuse(FDW_PICK_UNREADABLE);
    if (answer != 1) return fdw__finish(req);
    fdw__copy(req->path, sizeof req->path, chosen);
    bool ok = fdw__write_file(chosen, req->data, req->size);
    req->result = ok ? 1 : 0;
    req->write_failed = ok ? 0 : 1;
    return fdw__finish(req);
}

int filedialog_worker_message_thread_fn(FileDialogRequest* req)
{
    fdw__check(req, FDW_KIND_MESSAGE, "message_thread_fn: arg is NULL", "message_thread_fn: wrong kind");
    fdw__dialogs()->message(req->title, req->text, "ok", req->icon, 1);
    return fdw__finish(req);
}

int filedialog_worker_confirm_stop_host_thread_fn(FileDialogRequest* req)
{
    fdw__check(req, FDW_KIND_CONFIRM_STOP_HOST, "confirm_stop_host_thread_fn: arg is NULL",
               "confirm_stop_host_thread_fn: wrong kind");
    // Cancel is the default button, and only a clear yes sets the result.
    req->result = fdw__dialogs()->message("Stop hosting", req->text, "yesno", "warning", 0) == 1 ? 1 : 0;
    return fdw__finish(req);
}

// ---- UI side ---------------------------------------------------------------------------------

static void fdw__status(const char* text)
{
    if (s_fdw.done.net_status_set) s_fdw.done.net_status_set(text);
}

static void* fdw__trampoline(void* arg)
{
    // Both pointers are copied before busy is cleared, because from then on a later spawn may
    // claim the record and overwrite it.
    FdwLaunchRecord* rec = (FdwLaunchRecord*)arg;
    FdwThreadFn fn = rec->fn;
    FileDialogRequest* req = rec->req;
    rec->busy.exchange(0);
    fn(req);
    return nullptr;
}

// Starts the thread for the request that fdw__begin prepared. On false no thread runs and the slot
// stays free, so a caller that put memory into the request has to release it.
bool filedialog_worker_spawn(FdwThreadFn fn)
{
    FileDialogRequest* req = &s_fdw.request;
    OS_CHECK(filedialog_worker_fatal, req->kind != FDW_KIND_NONE, "filedialog_worker_spawn: kind unset");
    OS_CHECK(filedialog_worker_fatal, s_fdw.live == nullptr, "filedialog_worker_spawn: slot already live");
    OS_CHECK(filedialog_worker_fatal, fn, "filedialog_worker_spawn: fn NULL");
    const FdwDialogs* d = fdw__dialogs();
    // Asked before a thread is created, so a missing display or program is reported on the UI side
    // right away.
    if (d->available && !d->available()) {
        fprintf(stderr, "filedialog_worker_spawn: no dialog program (zenity) or no display\n");
        fdw__status("file dialog unavailable");
        return false;
    }
    FdwLaunchRecord* rec = nullptr;
    for (int i = 0; i < FDW_LAUNCH_RECORDS && !rec; i++) {
        int32_t expected = 0;
        // Claims the first free record in one atomic step, as threads clear these flags on their
        // own time.
        if (s_fdw.launch[i].busy.compare_exchange_strong(expected, 1)) rec = &s_fdw.launch[i];
    }
    if (rec) {
        rec->fn = fn;
        rec->req = req;
        pthread_t th;
        if (pthread_create(&th, nullptr, fdw__trampoline, rec) == 0) {
            // Set after the thread has started, which works because only the poll reads the
            // handle, on the same side as this code. A thread that is already done just waits for
            // that poll.
            req->thread = (uint64_t)th;
            s_fdw.live = req;
            return true;
        }
        // The thread that would have released the record did not start, so it is released here.
        rec->busy.exchange(0);
    }
    fprintf(stderr, "filedialog_worker_spawn: thread create failed\n");
    fdw__status("file dialog unavailable");
    return false;
}

bool filedialog_worker_busy(void) { return s_fdw.live != nullptr; }

// Zero-fills the request for a new one; false (dropped silently) while one is live.
static FileDialogRequest* fdw__begin(int32_t kind)
{
    if (s_fdw.live) return nullptr;
    // Resets the done flag, the data and the arena of the previous request. No thread can be using
    // them, because the slot was just found free.
    memset(&s_fdw.request, 0, sizeof s_fdw.request);
    s_fdw.request.kind = kind;
    return &s_fdw.request;
}

void filedialog_worker_spawn_cell_attach(uint64_t row_hash, uint64_t col_hash, const char* value_name,
                                         const char* attachment_id, const char* object_id)
{
    OS_CHECK(filedialog_worker_fatal, row_hash != 0, "spawn_cell_attach: row_hash is 0");
    OS_CHECK(filedialog_worker_fatal, col_hash != 0, "spawn_cell_attach: col_hash is 0");
    FileDialogRequest* req = fdw__begin(FDW_KIND_CELL_ATTACH);
    if (!req) return;
    G3Context* g3 = g3_context();
    // Cell, client flag and map are recorded now, because the user may move to another map while
    // the dialog is open and the file belongs to the cell it was asked for.
    req->cell.row_hash = row_hash;
    req->cell.col_hash = col_hash;
    req->cell.client = (net_role() == NET_ROLE_CLIENT && g3->viewing_host_workspace) ? 1 : 0;
    fdw__copy(req->cell.value_name, sizeof req->cell.value_name, value_name);
    fdw__copy(req->cell.attachment_id, sizeof req->cell.attachment_id, attachment_id);
    fdw__copy(req->cell.object_id, sizeof req->cell.object_id, object_id);
    fdw__copy(req->cell.scope_id, sizeof req->cell.scope_id, g3->current_map_id);
    filedialog_worker_spawn(filedialog_worker_cell_attach_thread_fn);
}

void filedialog_worker_spawn_save_path(const char* file_id, const char* default_name)
{
    OS_CHECK(filedialog_worker_fatal, file_id, "spawn_save_path: file_id is NULL");
    OS_CHECK(filedialog_worker_fatal, file_id[0], "spawn_save_path: file_id is empty");
    FileDialogRequest* req = fdw__begin(FDW_KIND_SAVE_PATH);
    if (!req) return;
    fdw__copy(req->file_id, sizeof req->file_id, file_id);
    fdw__copy(req->default_name, sizeof req->default_name, default_name);
    filedialog_worker_spawn(filedialog_worker_save_path_thread_fn);
}

// Takes over the arena that holds the data, whatever happens: it is freed here if the request is
// dropped or the thread does not start, and by the poll otherwise.
void filedialog_worker_spawn_save_bytes(const char* default_name, const void* data, uint64_t size, Arena* arena)
{
    OS_CHECK(filedialog_worker_fatal, data, "spawn_save_bytes: data is NULL");
    OS_CHECK(filedialog_worker_fatal, size > 0, "spawn_save_bytes: size is not positive");
    OS_CHECK(filedialog_worker_fatal, arena, "spawn_save_bytes: arena is NULL");
    // Moved out before the slot is tested and the caller's copy zeroed, so the caller cannot free
    // the memory a second time.
    Arena taken = *arena;
    memset(arena, 0, sizeof *arena);
    FileDialogRequest* req = fdw__begin(FDW_KIND_SAVE_BYTES);
    if (!req) {
        arena_free(&taken);
        return;
    }
    fdw__copy(req->path, sizeof req->path, default_name);
    req->data = (void*)data;
    req->size = size;
    req->arena = taken;
    if (!filedialog_worker_spawn(filedialog_worker_save_bytes_thread_fn)) {
        arena_free(&req->arena);
        req->data = nullptr;
    }
}

void filedialog_worker_spawn_asset_replace(const char* file_id, uint8_t client)
{
    OS_CHECK(filedialog_worker_fatal, file_id, "spawn_asset_replace: file_id is NULL");
    FileDialogRequest* req = fdw__begin(FDW_KIND_ASSET_REPLACE);
    if (!req) return;
    fdw__copy(req->file_id, sizeof req->file_id, file_id);
    req->client = client ? 1 : 0;
    filedialog_worker_spawn(filedialog_worker_asset_replace_thread_fn);
}

// Reports whether a dialog was started; false covers a slot in use as well as a failed spawn.
bool filedialog_worker_spawn_adp_choose(void)
{
    if (!fdw__begin(FDW_KIND_ADP_CHOOSE)) return false;
    return filedialog_worker_spawn(filedialog_worker_adp_choose_thread_fn);
}

void filedialog_worker_spawn_message(const char* title, const char* text, const char* icon)
{
    OS_CHECK(filedialog_worker_fatal, title, "spawn_message: title is NULL");
    OS_CHECK(filedialog_worker_fatal, text, "spawn_message: text is NULL");
    OS_CHECK(filedialog_worker_fatal, icon, "spawn_message: icon is NULL");
    FileDialogRequest* req = fdw__begin(FDW_KIND_MESSAGE);
    if (!req) return;
    // The texts are copied, so the caller may pass temporary buffers, as the poll does when a save
    // has failed.
    fdw__copy(req->title, sizeof req->title, title);
    fdw__copy(req->text, sizeof req->text, text);
    fdw__copy(req->icon, sizeof req->icon, icon);
    filedialog_worker_spawn(filedialog_worker_message_thread_fn);
}

void filedialog_worker_spawn_confirm_stop_host(const char* text)
{
    OS_CHECK(filedialog_worker_fatal, text && text[0], "spawn_confirm_stop_host: text is empty");
    FileDialogRequest* req = fdw__begin(FDW_KIND_CONFIRM_STOP_HOST);
    if (!req) return;
    fdw__copy(req->text, sizeof req->text, text);
    filedialog_worker_spawn(filedialog_worker_confirm_stop_host_thread_fn);
}

// Delivers at most one answer per call and returns at once while the dialog is still open, so it
// can be called from a frame loop.
void filedialog_worker_poll(void)
{
    FileDialogRequest* live = s_fdw.live;
    if (!live) return;
    int32_t done = __atomic_load_n(&live->done, __ATOMIC_ACQUIRE);
    if (done == 0) return;
    OS_CHECK(filedialog_worker_fatal, done == 1, "filedialog_worker_poll: bad done value");
    // The flag is set at the very end of the worker's function, so the wait for the thread is
    // short.
    pthread_join((pthread_t)live->thread, nullptr);
    // A copy, so that a completion may queue the next dialog at once.
    static FileDialogRequest copy;
    copy = *live;
    // Cleared before any completion runs; otherwise a dialog started from inside a completion
    // would be dropped.
    s_fdw.live = nullptr;
    const FdwCompletions* c = &s_fdw.done;
    switch (copy.kind) {
    case FDW_KIND_NONE:
        OS_CHECK(filedialog_worker_fatal, false, "filedialog_worker_poll: FDW_KIND_NONE reaped");
        break;
    case FDW_KIND_CELL_ATTACH:
        // The completion receives the arena along with the data and becomes responsible for
        // freeing it; without a completion it is freed here.
        if (c->cell_attach_done) c->cell_attach_done(&copy.cell, copy.path, copy.data, copy.size, &copy.arena);
        else arena_free(&copy.arena);
        break;
    case FDW_KIND_SAVE_PATH:
        // Called for a cancelled or refused pick too, with false as its last argument.
        if (c->download_pick_done) c->download_pick_done(copy.file_id, copy.path, copy.result != 0);
        break;
    case FDW_KIND_SAVE_BYTES:
        // The bytes are no longer needed whether or not they were written. The path used below is
        // part of the copied request and not of the arena.
        arena_free(&copy.arena);
        if (copy.write_failed) {
            // The user chose where to save: a failed write must not look like a saved file.
            char text[FDW_TEXT_CAP];
            snprintf(text, sizeof text, "The file could not be written to %s.", copy.path);
            fprintf(stderr, "filedialog_worker: save attachment failed: %s\n", copy.path);
            fdw__status("save attachment failed");
            // Works because the slot is already free. It resets the shared request, while this
            // function goes on reading its own copy.
            filedialog_worker_spawn_message("Save failed", text, "error");
        }
        break;
    case FDW_KIND_ASSET_REPLACE:
        if (c->replace_done)
            c->replace_done(copy.file_id, copy.client, copy.path, (const char* const*)copy.names, copy.name_count,
                            copy.refusal, copy.data, copy.size, &copy.arena);
        else arena_free(&copy.arena);
        break;
    case FDW_KIND_ADP_CHOOSE:
        if (c->adp_choose_done)
            c->adp_choose_done(copy.path, (const char* const*)copy.names, copy.name_count, copy.refusal, copy.data,
                               copy.size, &copy.arena);
        else arena_free(&copy.arena);
        break;
    case FDW_KIND_MESSAGE:
        break;
    case FDW_KIND_CONFIRM_STOP_HOST:
        // The role is asked again, since hosting may have ended while the question was open.
        if (copy.result == 1 && net_role() == NET_ROLE_HOST && c->net_host_stop) c->net_host_stop();
        break;
    default:
        break;
    }
}
