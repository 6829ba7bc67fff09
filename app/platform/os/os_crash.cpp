#include "platform/os/os_crash.h"

#include "platform/os/os.h"
#include "platform/os/os_crash_testing.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ucontext.h>
#include <unistd.h>

static thread_local struct {
    char lines[OS_CRASH_FRAMES_MAX][OS_CRASH_FRAME_LINE_BYTES];
    uint32_t count;
} t_frames;

static struct {
    char fallback_dir[OS_CRASH_PATH_MAX];
    char exe_dir[OS_CRASH_PATH_MAX];
    bool exe_dir_known;
    alignas(64) uint8_t alt_stack[64 * 1024];
} s_os_crash;

// ---- Placement ---------------------------------------------------------------------

static bool os_crash__exe_dir(char* out, size_t cap)
{
    char exe[OS_CRASH_PATH_MAX];
    size_t n = os_exe_path(exe, sizeof exe);
    if (n == 0) return false;
    char* slash = strrchr(exe, '/');
    if (!slash) return false;
    slash[1] = 0;
    if (strlen(exe) >= cap) return false;
    strcpy(out, exe);
    return true;
}

void os_crash_testing_set_exe_dir(const char* dir)
{
    s_os_crash.exe_dir_known = dir != nullptr && strlen(dir) < sizeof s_os_crash.exe_dir;
    if (s_os_crash.exe_dir_known) strcpy(s_os_crash.exe_dir, dir);
}

static bool os__dir_writable(const char* dir) { return dir[0] && access(dir, W_OK | X_OK) == 0; }

void os_crash_set_fallback_dir(const char* dir)
{
    if (!dir || strlen(dir) + 2 >= sizeof s_os_crash.fallback_dir) {
        s_os_crash.fallback_dir[0] = 0;
        return;
    }
    strcpy(s_os_crash.fallback_dir, dir);
    size_t n = strlen(s_os_crash.fallback_dir);
    if (n && s_os_crash.fallback_dir[n - 1] != '/') strcat(s_os_crash.fallback_dir, "/");
}

bool os_crash_log_path(char* out, uint32_t cap)
{
    char dir[OS_CRASH_PATH_MAX];
    if (!s_os_crash.exe_dir_known) {
        s_os_crash.exe_dir_known = os_crash__exe_dir(s_os_crash.exe_dir, sizeof s_os_crash.exe_dir);
    }
    const char* candidates[3] = {
        s_os_crash.exe_dir_known ? s_os_crash.exe_dir : "",
        s_os_crash.fallback_dir,
        "/tmp/",
    };
    for (const char* c : candidates) {
        if (!os__dir_writable(c)) continue;
        snprintf(dir, sizeof dir, "%s", c);
        int n = snprintf(out, cap, "%s%lu-Brindlecot.crash.log", dir, (unsigned long)getpid());
        if (n > 0 && (uint32_t)n < cap && n < OS_CRASH_PATH_MAX) return true;
    }
    if (cap) out[0] = 0;
    return false;
}

// ---- Stacks --------------------------------------------------------------------------

// Writes the readable form of a symbol name (at most cap - 1 bytes), or the name as it is
// when it is not a mangled C++ name.
static void os_crash__demangle(const char* symbol, char* out, size_t cap)
{
    int status = -1;
    char* plain = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
    snprintf(out, cap, "%s", status == 0 && plain ? plain : symbol);
    free(plain);
}

// ---- Names in the fault log. The fault handler may not allocate (the fault may have
// happened inside the allocator), and the C++ library's demangler always does; this one
// works in the caller's buffer. It reads the qualified name of a function (namespaces,
// classes, constructors, destructors, template arguments shown as <…>) and leaves the
// parameter list out; a name it does not follow is written as it is.

struct OsCrashNameOut {
    char* out;
    size_t cap, len;
    const char* last;  // the last source name, for constructors and destructors
    size_t last_len;
};

static bool os_crash__put(OsCrashNameOut* o, const char* text, size_t n)
{
    if (o->len + n + 1 > o->cap) return false;
    memcpy(o->out + o->len, text, n);
    o->len += n;
    o->out[o->len] = 0;
    return true;
}

// A <number> of the mangling; false when there is none.
static bool os_crash__number(const char** p, size_t* out)
{
    if (**p < '0' || **p > '9') return false;
    size_t v = 0;
    while (**p >= '0' && **p <= '9') {
        v = v * 10 + (size_t)(**p - '0');
        if (v > 4096) return false;
        (*p)++;
    }
    *out = v;
    return true;
}

// Skips template arguments from their 'I' to the matching 'E'; false for forms it does not
// follow (expressions, arrays, literals naming entities).
static bool os_crash__skip_template_args(const char** pp)
{
    const char* p = *pp;
    int depth = 0;
    do {
        char c = *p;
        size_t n = 0;
        if (c == 0) return false;
        if (c >= '0' && c <= '9') {
            if (!os_crash__number(&p, &n) || strnlen(p, n) < n) return false;
            p += n;
            continue;
        }
        if (c == 'I' || c == 'N' || c == 'F') depth++;
        else if (c == 'E') depth--;
        else if (c == 'L') {  // a literal: type letter, digits, 'E'
            if (p[1] == '_') return false;
            while (*p && *p != 'E') p++;
            if (!*p) return false;
        } else if (c == 'S' || c == 'T') {  // substitution or template parameter
            if (c == 'S' && p[1] >= 'a' && p[1] <= 'z') {
                p++;
            } else {
                while (*p && *p != '_') p++;
                if (!*p) return false;
            }
        } else if (c == 'D') {
            p++;  // two-letter builtin types and pack expansions
        } else if (c == 'X' || c == 'A' || c == 'M' || c == 'J') {
            return false;
        }
        p++;
    } while (depth > 0);
    *pp = p;
    return true;
}

static bool os_crash__demangle_into(const char* symbol, OsCrashNameOut* o)
{
    const char* p = symbol;
    if (p[0] != '_' || p[1] != 'Z') return false;
    p += 2;
    bool nested = *p == 'N';
    if (nested) {
        p++;
        while (*p == 'r' || *p == 'V' || *p == 'K') p++;
        if (*p == 'R' || *p == 'O') p++;
    }
    int parts = 0;
    for (;;) {
        if (nested && *p == 'E') break;
        if (parts > 0 && !nested) break;
        if (parts > 0 && !os_crash__put(o, "::", 2)) return false;
        size_t n = 0;
        if (*p == 'L') p++;  // internal linkage
        if (p[0] == 'S' && p[1] == 't') {
            if (!os_crash__put(o, "std", 3)) return false;
            p += 2;
            if (!nested) {
                if (!os_crash__put(o, "::", 2)) return false;
                continue;  // the name inside std follows
            }
        } else if (os_crash__number(&p, &n)) {
            if (strnlen(p, n) < n || !os_crash__put(o, p, n)) return false;
            o->last = p;
            o->last_len = n;
            p += n;
        } else if (p[0] == 'C' && p[1] >= '1' && p[1] <= '5' && o->last) {
            if (!os_crash__put(o, o->last, o->last_len)) return false;
            p += 2;
        } else if (p[0] == 'D' && p[1] >= '0' && p[1] <= '2' && o->last) {
            if (!os_crash__put(o, "~", 1) || !os_crash__put(o, o->last, o->last_len)) return false;
            p += 2;
        } else {
            return false;  // operators, substitutions, lambdas: left as they are
        }
        if (*p == 'I') {
            if (!os_crash__skip_template_args(&p) || !os_crash__put(o, "<\xE2\x80\xA6>", 5)) return false;
        }
        parts++;
    }
    return parts > 0;
}

// The fault handler's form: signal-safe, parameters left out.
static void os_crash__demangle_signal_safe(const char* symbol, char* out, size_t cap)
{
    OsCrashNameOut o = {out, cap, 0, nullptr, 0};
    out[0] = 0;
    if (!os_crash__demangle_into(symbol, &o)) {
        size_t n = strnlen(symbol, cap - 1);
        memcpy(out, symbol, n);
        out[n] = 0;
    }
}

void os_crash_testing_demangle(const char* symbol, char* out, size_t cap) { os_crash__demangle_signal_safe(symbol, out, cap); }

static void os_crash__frame_text(void* addr, char* out, size_t cap)
{
    Dl_info info;
    memset(&info, 0, sizeof info);
    const char* module = "?";
    char module_buf[64];
    uintptr_t offset = (uintptr_t)addr;
    char symbol[320] = "";
    if (dladdr(addr, &info) && info.dli_fname) {
        const char* base = strrchr(info.dli_fname, '/');
        base = base ? base + 1 : info.dli_fname;
        snprintf(module_buf, sizeof module_buf, "%s", base);
        module = module_buf;
        offset = (uintptr_t)addr - (uintptr_t)info.dli_fbase;
        if (info.dli_sname && info.dli_saddr) {
            char name[256];
            os_crash__demangle(info.dli_sname, name, sizeof name);
            snprintf(symbol, sizeof symbol, " %s+0x%llx", name,
                     (unsigned long long)((uintptr_t)addr - (uintptr_t)info.dli_saddr));
        }
    }
    snprintf(out, cap, "%s+0x%llx%s", module, (unsigned long long)offset, symbol);
}

uint32_t os_crash_stack_capture(uint32_t skip)
{
    void* addrs[OS_CRASH_FRAMES_MAX + 8];
    int n = backtrace(addrs, OS_CRASH_FRAMES_MAX + 8);
    uint32_t first = skip + 1;  // this function itself
    uint32_t count = 0;
    for (int i = (int)first; i < n && count < OS_CRASH_FRAMES_MAX; i++) {
        os_crash__frame_text(addrs[i], t_frames.lines[count], OS_CRASH_FRAME_LINE_BYTES);
        count++;
    }
    t_frames.count = count;
    return count;
}

const char* os_crash_frame_line(uint32_t i) { return i < t_frames.count ? t_frames.lines[i] : ""; }

// ---- Fatal report ---------------------------------------------------------------------

void os_crash_report(const char* source_path, const char* message, int line, const char* func)
{
    if (!message) message = "(no message)";
    if (!source_path) source_path = "?";
    if (!func) func = "?";
    fprintf(stderr, "\nERROR: %s\n", message);
    fprintf(stderr, "FILE: %s\n", source_path);
    fprintf(stderr, "LINE: %d\n", line);
    fprintf(stderr, "FUNC: %s\n", func);
    fflush(stderr);
    // Skip this function and the module's reporter.
    uint32_t n = os_crash_stack_capture(2);
    for (uint32_t i = 0; i < n; i++) fprintf(stderr, "  #%02u %s\n", i, t_frames.lines[i]);
    fflush(stderr);

    char path[OS_CRASH_PATH_MAX];
    if (!os_crash_log_path(path, sizeof path)) return;
    FILE* f = fopen(path, "w");
    if (!f) return;
    fprintf(f, "ERROR: %s\nFILE: %s\nLINE: %d\nFUNC: %s\n", message, source_path, line, func);
    fprintf(f, "STACK:\n");
    for (uint32_t i = 0; i < n; i++) fprintf(f, "  #%02u %s\n", i, t_frames.lines[i]);
    fflush(f);
    fclose(f);
}

// ---- Faults -----------------------------------------------------------------------------

static void os_crash__fault_handler(int sig, siginfo_t* info, void* uctx)
{
    // Symbol lookup may take the loader's lock; a fault while it is held would then hang
    // here. The alarm ends such a process instead.
    alarm(5);
    char path[OS_CRASH_PATH_MAX];
    if (!os_crash_log_path(path, sizeof path)) snprintf(path, sizeof path, "Brindlecot.crash.log");
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        char buf[1024];
        void* pc = nullptr;
        unsigned long err_bits = 0;
#if defined(__x86_64__)
        ucontext_t* uc = (ucontext_t*)uctx;
        if (uc) {
            pc = (void*)uc->uc_mcontext.gregs[REG_RIP];
            err_bits = (unsigned long)uc->uc_mcontext.gregs[REG_ERR];
        }
#else
        (void)uctx;
#endif
        int n = snprintf(buf, sizeof buf, "UNHANDLED EXCEPTION\ncode=0x%08lX addr=%p\n",
                         (unsigned long)sig, pc);
        if (n > 0) (void)!write(fd, buf, (size_t)n);
        if (info && info->si_code <= 0) {
            // kill(), sigqueue() or tgkill(): no fault happened here, so there is no faulting
            // access to describe; name the sender instead.
            n = snprintf(buf, sizeof buf, "signal sent by another process: pid=%ld uid=%ld\n",
                         (long)info->si_pid, (long)info->si_uid);
            if (n > 0) (void)!write(fd, buf, (size_t)n);
        } else if ((sig == SIGSEGV || sig == SIGBUS) && info) {
            // Page-fault error bits: 2 set for a write, 16 set for an instruction fetch.
            const char* op = (err_bits & 16) ? "EXEC" : (err_bits & 2) ? "WRITE" : "READ";
            n = snprintf(buf, sizeof buf, "access_violation op=%s at=0x%llx\n", op,
                         (unsigned long long)(uintptr_t)info->si_addr);
            if (n > 0) (void)!write(fd, buf, (size_t)n);
        }
        void* addrs[OS_CRASH_FAULT_FRAMES_MAX];
        int count = backtrace(addrs, OS_CRASH_FAULT_FRAMES_MAX);
        for (int i = 0; i < count; i++) {
            Dl_info dl;
            if (dladdr(addrs[i], &dl) && dl.dli_sname && dl.dli_saddr) {
                char name[256];
                os_crash__demangle_signal_safe(dl.dli_sname, name, sizeof name);
                n = snprintf(buf, sizeof buf, "  #%02u %s+0x%llx\n", (unsigned)i, name,
                             (unsigned long long)((uintptr_t)addrs[i] - (uintptr_t)dl.dli_saddr));
            } else {
                n = snprintf(buf, sizeof buf, "  #%02u 0x%llx\n", (unsigned)i,
                             (unsigned long long)(uintptr_t)addrs[i]);
            }
            if (n > 0) (void)!write(fd, buf, (size_t)n);
        }
        fsync(fd);
        close(fd);
    }
    // Die of the same signal, as the process would have without the handler.
    signal(sig, SIG_DFL);
    raise(sig);
}

void os_crash_install_fault_handler(void)
{
    // backtrace() loads libgcc lazily; do it now, not inside the handler.
    void* warm[2];
    backtrace(warm, 2);
    char path[OS_CRASH_PATH_MAX];
    os_crash_log_path(path, sizeof path);

    stack_t ss;
    memset(&ss, 0, sizeof ss);
    ss.ss_sp = s_os_crash.alt_stack;
    ss.ss_size = sizeof s_os_crash.alt_stack;
    sigaltstack(&ss, nullptr);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = os_crash__fault_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    const int sigs[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
    for (int s : sigs) sigaction(s, &sa, nullptr);
}
