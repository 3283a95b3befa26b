// A disk that stalls on demand, for LD_PRELOAD into the real executable. While the file named by
// STALL_DISK_CONTROL holds a number of milliseconds above 0, every write, pwrite, fsync and fdatasync on a file under
// STALL_DISK_FOLDER (and every msync) waits that long before it goes to the kernel. A call that began waiting waits
// its whole time even if the control drops to 0 meanwhile, as a request stuck in a disk that recovers. Each call
// that waits adds one byte to the file STALL_DISK_CONTROL.stalled, so a test can tell when one began. Without the
// variables nothing changes. A control that reads "eio" or "enospc" instead makes those calls (not msync) fail at
// once with that error, each adding one byte to the tally as well: a disk that refuses.
//
// These functions run inside the process's own write paths (its log included): no malloc, no stdio, only system
// calls and stack buffers.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "preload_paths.h"

#define RECHECK_NS (20 * 1000000LL)

static char folder[4096];
static size_t folder_len;
static char control[4096];
static char tally[4096 + 8];

static ssize_t (*real_write)(int, const void*, size_t);
static ssize_t (*real_pwrite)(int, const void*, size_t, off_t);
static ssize_t (*real_pwrite64)(int, const void*, size_t, off64_t);
static int (*real_fsync)(int);
static int (*real_fdatasync)(int);
static int (*real_msync)(void*, size_t, int);

static atomic_long stall_ms;
static atomic_int fail_errno;
static atomic_llong checked_ns = -RECHECK_NS - 1;  // never read yet

static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

// The control file's number, read again at most every 20 ms; 0 when it is missing or not a number.
static long current_stall_ms(void) {
    const long long now = now_ns();
    long long last = atomic_load_explicit(&checked_ns, memory_order_relaxed);
    if (now - last < RECHECK_NS) return atomic_load_explicit(&stall_ms, memory_order_relaxed);
    // One thread reads; the others keep the figure they have.
    if (!atomic_compare_exchange_strong(&checked_ns, &last, now))
        return atomic_load_explicit(&stall_ms, memory_order_relaxed);
    long ms = 0;
    int err = 0;
    const int fd = (int)syscall(SYS_openat, AT_FDCWD, control, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char text[32];
        const ssize_t n = syscall(SYS_read, fd, text, sizeof text - 1);
        syscall(SYS_close, fd);
        for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) ms = ms * 10 + (text[i] - '0');
        if (n >= 3 && memcmp(text, "eio", 3) == 0) err = EIO;
        if (n >= 6 && memcmp(text, "enospc", 6) == 0) err = ENOSPC;
    }
    atomic_store_explicit(&fail_errno, err, memory_order_relaxed);
    atomic_store_explicit(&stall_ms, ms, memory_order_relaxed);
    return ms;
}

// Resolved at every call: descriptors are reused, and these calls are not frequent enough in tests to matter.
static int under_folder(int fd) {
    if (folder_len == 0) return 0;
    char path[4096];
    const size_t len = preload_fd_path(fd, path, sizeof path);
    if (len < folder_len) return 0;
    return memcmp(path, folder, folder_len) == 0 && (len == folder_len || path[folder_len] == '/');
}

static void add_to_tally(void) {
    const int fd = (int)syscall(SYS_openat, AT_FDCWD, tally, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        syscall(SYS_write, fd, "w", 1);
        syscall(SYS_close, fd);
    }
}

// The error the call fails with (refusing), or 0 once it waited as long as the control says; errno as it was.
static int refuse(int applies) {
    if (!applies || control[0] == '\0') return 0;
    current_stall_ms();
    const int err = atomic_load_explicit(&fail_errno, memory_order_relaxed);
    if (err != 0) {
        const int saved = errno;
        add_to_tally();
        errno = saved;
    }
    return err;
}

// Waits as long as the control says, and leaves errno as it found it.
static void stall(int applies) {
    if (!applies || control[0] == '\0') return;
    const int saved = errno;
    const long ms = current_stall_ms();
    if (ms > 0) {
        add_to_tally();
        struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
        while (nanosleep(&t, &t) != 0 && errno == EINTR) {
        }
    }
    errno = saved;
}

// A call on fd: 0 once it may go to the kernel (after its stall), or -1 with errno set when the disk refuses it.
static int intercept(int fd) {
    const int applies = under_folder(fd);
    const int err = refuse(applies);
    if (err != 0) {
        errno = err;
        return -1;
    }
    stall(applies);
    return 0;
}

static void copy_env(const char* name, char* to, size_t size) {
    const char* v = getenv(name);
    if (v == NULL || strlen(v) >= size) return;
    strcpy(to, v);
}

__attribute__((constructor)) static void stall_disk_init(void) {
    copy_env("STALL_DISK_FOLDER", folder, sizeof folder);
    folder_len = strlen(folder);
    while (folder_len > 1 && folder[folder_len - 1] == '/') folder[--folder_len] = '\0';
    copy_env("STALL_DISK_CONTROL", control, sizeof control);
    strcpy(tally, control);
    strcat(tally, ".stalled");
    real_write = dlsym(RTLD_NEXT, "write");
    real_pwrite = dlsym(RTLD_NEXT, "pwrite");
    real_pwrite64 = dlsym(RTLD_NEXT, "pwrite64");
    real_fsync = dlsym(RTLD_NEXT, "fsync");
    real_fdatasync = dlsym(RTLD_NEXT, "fdatasync");
    real_msync = dlsym(RTLD_NEXT, "msync");
}

// Before the constructor ran (another library's own), the system call itself.
ssize_t write(int fd, const void* buf, size_t count) {
    if (intercept(fd) != 0) return -1;
    return real_write ? real_write(fd, buf, count) : syscall(SYS_write, fd, buf, count);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    if (intercept(fd) != 0) return -1;
    return real_pwrite ? real_pwrite(fd, buf, count, offset) : syscall(SYS_pwrite64, fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
    if (intercept(fd) != 0) return -1;
    return real_pwrite64 ? real_pwrite64(fd, buf, count, offset) : syscall(SYS_pwrite64, fd, buf, count, offset);
}

int fsync(int fd) {
    if (intercept(fd) != 0) return -1;
    return real_fsync ? real_fsync(fd) : (int)syscall(SYS_fsync, fd);
}

int fdatasync(int fd) {
    if (intercept(fd) != 0) return -1;
    return real_fdatasync ? real_fdatasync(fd) : (int)syscall(SYS_fdatasync, fd);
}

// No descriptor to tell the file by: every msync stalls while the folder is set.
int msync(void* addr, size_t length, int flags) {
    stall(folder_len > 0);
    return real_msync ? real_msync(addr, length, flags) : (int)syscall(SYS_msync, addr, length, flags);
}
