// os_crash: fatal reports and the crash log. Every module owns a reporter named after it
// (`<module>_fatal`) and a stack walker (`<module>_stack_capture`), defined with
// OS_FATAL_MODULE; the process installs one handler for faults (in place of an unhandled-
// exception filter) that writes the crash log and lets the process die.
// Threads: any thread; the reporters take no lock (frame lines are per thread).
#pragma once
#include <stdint.h>
#include <stdlib.h>

enum {
    OS_CRASH_FRAMES_MAX = 48,        // frames of a fatal report
    OS_CRASH_FAULT_FRAMES_MAX = 62,  // frames of a fault report
    OS_CRASH_FRAME_LINE_BYTES = 384,
    OS_CRASH_PATH_MAX = 260,
};

// ---- Fatal reports. Prints the report to standard error, writes it to the crash log and
// returns; the caller aborts. `source_path` names the module's source under app/src.
void os_crash_report(const char* source_path, const char* message, int line, const char* func);

// Fills this thread's frame lines with up to 48 frames, skipping `skip` innermost ones;
// returns the count. os_crash_frame_line(i) reads line i of the last capture.
uint32_t os_crash_stack_capture(uint32_t skip);
const char* os_crash_frame_line(uint32_t i);

// ---- Crash-log placement. The log goes beside the executable as
// "<dir>/<pid>-Brindlecot.crash.log"; when that folder is not writable, into the folder set
// here (the data directory), and failing that into the system's temporary folder.
void os_crash_set_fallback_dir(const char* dir);
// Writes the path the next report would use into `out`; false when none can be formed.
bool os_crash_log_path(char* out, uint32_t cap);

// ---- Faults. Installs handlers for SIGSEGV, SIGBUS, SIGILL and SIGFPE on an alternate
// stack. SIGABRT is left alone: a fatal report ends in abort and its log must stay.
void os_crash_install_fault_handler(void);

// Keeps the reporter's own frame on the stack it reports (GCC would turn the call into a jump).
// Clang has no per-function optimize attribute; its builds (the fuzz targets) may lose that frame.
#if defined(__clang__)
#define OS_FATAL_NO_SIBCALL noinline
#else
#define OS_FATAL_NO_SIBCALL noinline, optimize("no-optimize-sibling-calls")
#endif

// Defines `<prefix>_fatal(message, line, func)` and `<prefix>_stack_capture()` for a module.
#define OS_FATAL_MODULE(prefix, source_path)                                              \
    [[maybe_unused]] __attribute__((OS_FATAL_NO_SIBCALL)) static void prefix##_fatal(const char* message, int line, const char* func) \
    {                                                                                     \
        os_crash_report(source_path, message, line, func);                               \
    }                                                                                     \
    [[maybe_unused]] static uint32_t prefix##_stack_capture(void) { return os_crash_stack_capture(1); }

// Checks a precondition: on failure reports through `reporter` and aborts.
#define OS_CHECK(reporter, cond, message)                          \
    do {                                                           \
        if (!(cond)) {                                             \
            reporter((message), __LINE__, __func__);               \
            abort();                                               \
        }                                                          \
    } while (0)
