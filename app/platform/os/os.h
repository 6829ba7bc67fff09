// os: the operating-system services the program needs beyond the C++ standard library:
// random bytes, the monotonic counter, the executable's path, directories, processes, the
// advisory locks and shared blocks of the one-window guard, free disk and atomic replace.
// Threads: every function may be called from any thread unless noted.
#pragma once
#include <stddef.h>
#include <stdint.h>

// ---- Random bytes. Returns 0, or -1 when the kernel's generator fails (errno kept).
int os_random_bytes(void* buf, size_t len);

// ---- Monotonic counter: ticks since an arbitrary origin and ticks per second.
// Both return false when the clock cannot be read.
bool os_counter_now(int64_t* out_ticks);
bool os_counter_frequency(int64_t* out_ticks_per_s);

// ---- Resident memory of this process in bytes; 0 when it cannot be read.
int64_t os_resident_bytes(void);

// ---- This executable. Writes the absolute path; returns its length, or 0 when it
// cannot be read or does not fit in `cap` (then `out` is empty).
size_t os_exe_path(char* out, size_t cap);

// ---- Paths. Makes `path` absolute against the current directory and removes ".",
// ".." and repeated or trailing separators, without touching the file system (the
// directory may not exist yet). Returns the length, or 0 when it does not fit.
size_t os_path_absolute_normalised(const char* path, char* out, size_t cap);

// ---- Processes. Starts `argv[0]` (a path) with the given arguments, no shell involved,
// detached from this process. Returns a positive id when it started, or -1 with errno set
// (also when the program could not be executed).
int os_spawn_detached(const char* const* argv);
bool os_process_alive(uint32_t pid);
uint32_t os_process_id(void);
// The start time of a running process (clock ticks since boot, from /proc/<pid>/stat): with
// the pid it names one process, never a later one that reuses the pid. false when the
// process does not exist or the time cannot be read.
bool os_process_start_time(uint32_t pid, uint64_t* out_ticks);
// The owner (real user id) of a running process; false when it cannot be read.
bool os_process_uid(uint32_t pid, uint32_t* out_uid);

// ---- A folder only this user can enter: created with mode 0700 when missing; an existing
// one must be a real directory (not a link) owned by this user with no access for others.
// false (errno set) otherwise.
bool os_private_dir(const char* path);

// ---- Advisory exclusive lock on a file, held until os_file_lock_release or exit.
// Returns the descriptor (>= 0), -1 when another process holds it, -2 on any other
// failure (errno kept).
int os_file_lock_try(const char* path);
void os_file_lock_release(int fd);

// ---- Named shared-memory blocks (POSIX). `name` starts with '/'. os_shm_read reads only a
// block that this user owns.
bool os_shm_write(const char* name, const void* data, size_t len);
bool os_shm_read(const char* name, void* out, size_t len);
void os_shm_unlink(const char* name);

// ---- Raise requests: another process asks this one to bring its window forward by
// sending a signal; the UI thread polls the flag once per frame.
void os_raise_signal_install(void);
bool os_raise_signal_send(uint32_t pid);
bool os_raise_take_request(void);   // true once per received request

// ---- Files. Free bytes on the file system holding `path`, or -1.
int64_t os_free_disk_bytes(const char* path);
// Writes `len` bytes to a temporary sibling, flushes it to disk and renames it over
// `path`, so readers see the old or the new contents and never a mix. 0 or -1 (errno).
int os_write_file_atomic(const char* path, const void* data, size_t len);
