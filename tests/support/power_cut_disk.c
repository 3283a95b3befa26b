// A disk whose power can be cut, for LD_PRELOAD into the real executable. Beside the folder named by
// POWER_CUT_FOLDER the library keeps, in POWER_CUT_SHADOW, what the disk would hold after a power cut: a file's
// bytes reach the shadow only when the process syncs them (fsync or fdatasync of the file, msync of a shared
// mapping of it), a new name only when the folder is synced, and renames and deletions as they happen. A test stops
// the process (SIGSTOP), puts the shadow in the folder's place, kills it and starts it again: whatever was written
// and not synced is gone, as after the cut. Only the folder's own files are followed, not its subfolders.
//
// A sync returns to the caller only once the shadow has its bytes, so a process stopped in the middle of one has not
// seen it succeed: the shadow then holds part of it, as a disk that lost power during a write would.
//
// These functions run inside the process's own write paths (its log included): no malloc, no stdio, only system
// calls and stack buffers.
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "preload_paths.h"

#define PATH_BYTES 4096

static char live[PATH_BYTES];
static size_t live_len;
static char shadow[PATH_BYTES];
static size_t shadow_len;

static int (*real_fsync)(int);
static int (*real_fdatasync)(int);
static int (*real_msync)(void*, size_t, int);
static int (*real_rename)(const char*, const char*);
static int (*real_unlink)(const char*);
static int (*real_remove)(const char*);

static int sys_open(const char* path, int flags, int mode) {
    return (int)syscall(SYS_openat, AT_FDCWD, path, flags | O_CLOEXEC, mode);
}

static void sys_close(int fd) { syscall(SYS_close, fd); }

static long long file_size(int fd) {
    struct stat st;
    if (syscall(SYS_fstat, fd, &st) != 0) return -1;
    return (long long)st.st_size;
}

// The shadow's path for a path directly in the folder, into out; 0 when the path is not one.
static int shadow_of(const char* path, char* out) {
    if (live_len == 0 || strncmp(path, live, live_len) != 0 || path[live_len] != '/') return 0;
    const char* name = path + live_len + 1;
    if (*name == '\0' || strchr(name, '/') != NULL) return 0;
    if (shadow_len + 1 + strlen(name) + 8 >= PATH_BYTES) return 0;
    memcpy(out, shadow, shadow_len);
    out[shadow_len] = '/';
    strcpy(out + shadow_len + 1, name);
    return 1;
}

// Bytes [from, to) of in to the same place in out.
static void copy_range(int in, int out, long long from, long long to) {
    char buffer[64 << 10];
    while (from < to) {
        size_t want = (size_t)(to - from) < sizeof buffer ? (size_t)(to - from) : sizeof buffer;
        const ssize_t got = syscall(SYS_pread64, in, buffer, want, from);
        if (got <= 0) return;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = syscall(SYS_pwrite64, out, buffer + done, (size_t)(got - done), from + done);
            if (put <= 0) return;
            done += put;
        }
        from += got;
    }
}

// The file at path (in the folder) as it is now becomes the shadow's.
static void keep(const char* path) {
    char to[PATH_BYTES];
    if (!shadow_of(path, to)) return;
    const int saved = errno;
    // A segment only grows or loses its tail: what changed is at its end. Any other file is small and copied
    // whole, through a renamed copy: it is rewritten in place, which a disk does in one sector.
    const size_t len = strlen(path);
    const int segment = len > 4 && strcmp(path + len - 4, ".seg") == 0;
    const int in = sys_open(path, O_RDONLY, 0);
    if (in >= 0) {
        const long long size = file_size(in);
        const int out = segment ? sys_open(to, O_WRONLY, 0) : -1;
        const long long had = out >= 0 ? file_size(out) : -1;
        if (size >= 0 && had >= 0 && had <= size) {
            copy_range(in, out, had, size);
        } else if (size >= 0 && had > size) {
            syscall(SYS_ftruncate, out, size);
        } else if (size >= 0) {
            char temp[PATH_BYTES];
            strcpy(temp, to);
            strcat(temp, ".pcut");
            const int t = sys_open(temp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (t >= 0) {
                copy_range(in, t, 0, size);
                sys_close(t);
                syscall(SYS_renameat, AT_FDCWD, temp, AT_FDCWD, to);
            }
        }
        if (out >= 0) sys_close(out);
        sys_close(in);
    }
    errno = saved;
}

// The folder was synced: names made in it since reach the shadow, empty unless their bytes were synced.
static void keep_names(void) {
    const int saved = errno;
    const int dir = sys_open(live, O_RDONLY | O_DIRECTORY, 0);
    if (dir >= 0) {
        char entries[8192];
        for (;;) {
            const long n = syscall(SYS_getdents64, dir, entries, sizeof entries);
            if (n <= 0) break;
            for (long at = 0; at < n;) {
                const struct dirent64* e = (const struct dirent64*)(entries + at);
                at += e->d_reclen;
                if (e->d_type != DT_REG) continue;
                char from[PATH_BYTES];
                char to[PATH_BYTES];
                if (live_len + 2 + strlen(e->d_name) >= PATH_BYTES) continue;
                memcpy(from, live, live_len);
                from[live_len] = '/';
                strcpy(from + live_len + 1, e->d_name);
                if (!shadow_of(from, to)) continue;
                const int made = sys_open(to, O_WRONLY | O_CREAT | O_EXCL, 0644);
                if (made >= 0) sys_close(made);
            }
        }
        sys_close(dir);
    }
    errno = saved;
}

static void synced_fd(int fd) {
    if (live_len == 0) return;
    char path[PATH_BYTES];
    if (preload_fd_path(fd, path, sizeof path) == 0) return;
    if (strcmp(path, live) == 0)
        keep_names();
    else
        keep(path);
}

// The file mapped at addr, from /proc/self/maps, into out, with the file offset addr maps.
static int path_of_mapping(const void* addr, char* out, long long* offset) {
    const int fd = sys_open("/proc/self/maps", O_RDONLY, 0);
    if (fd < 0) return 0;
    char chunk[8192];
    char line[PATH_BYTES + 128];
    size_t used = 0;
    int found = 0;
    for (;;) {
        const ssize_t n = syscall(SYS_read, fd, chunk, sizeof chunk);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n && !found; ++i) {
            if (chunk[i] != '\n') {
                if (used + 1 < sizeof line) line[used++] = chunk[i];
                continue;
            }
            line[used] = '\0';
            used = 0;
            // start-end perms offset dev inode path
            char* end = NULL;
            const uintptr_t lo = (uintptr_t)strtoull(line, &end, 16);
            if (*end != '-') continue;
            const uintptr_t hi = (uintptr_t)strtoull(end + 1, &end, 16);
            if ((uintptr_t)addr < lo || (uintptr_t)addr >= hi) continue;
            while (*end == ' ') ++end;
            while (*end != ' ' && *end != '\0') ++end;  // perms
            const long long at = (long long)strtoull(end, &end, 16);
            char* slash = strchr(end, '/');
            if (slash != NULL) {
                strcpy(out, slash);
                *offset = at + (long long)((uintptr_t)addr - lo);
                found = 1;
            }
        }
        if (found) break;
    }
    sys_close(fd);
    return found;
}

// The synced range of a shared mapping reaches the shadow page by page, only the pages that changed: the receive
// journal's 8 MB are synced many times a second.
static void keep_mapped(const char* path, const char* addr, size_t length, long long offset) {
    char to[PATH_BYTES];
    if (!shadow_of(path, to)) return;
    const int saved = errno;
    const long page = 4096;
    const int in = sys_open(path, O_RDONLY, 0);
    const int out = sys_open(to, O_RDWR | O_CREAT, 0644);
    const long long size = in >= 0 ? file_size(in) : -1;
    if (in >= 0 && out >= 0 && size >= 0 && offset % page == 0 && offset < size) {
        if ((long long)length > size - offset) length = (size_t)(size - offset);
        if (file_size(out) != size) syscall(SYS_ftruncate, out, size);
        char* shadow_map = (char*)syscall(SYS_mmap, NULL, length, PROT_READ | PROT_WRITE, MAP_SHARED, out, offset);
        if (shadow_map != MAP_FAILED) {
            for (size_t at = 0; at < length; at += (size_t)page) {
                const size_t n = length - at < (size_t)page ? length - at : (size_t)page;
                if (memcmp(shadow_map + at, addr + at, n) != 0) memcpy(shadow_map + at, addr + at, n);
            }
            syscall(SYS_munmap, shadow_map, length);
        }
    }
    if (out >= 0) sys_close(out);
    if (in >= 0) sys_close(in);
    errno = saved;
}

__attribute__((constructor)) static void power_cut_init(void) {
    const char* l = getenv("POWER_CUT_FOLDER");
    const char* s = getenv("POWER_CUT_SHADOW");
    if (l != NULL && s != NULL && strlen(l) < PATH_BYTES && strlen(s) < PATH_BYTES) {
        strcpy(live, l);
        strcpy(shadow, s);
        live_len = strlen(live);
        shadow_len = strlen(shadow);
        while (live_len > 1 && live[live_len - 1] == '/') live[--live_len] = '\0';
        while (shadow_len > 1 && shadow[shadow_len - 1] == '/') shadow[--shadow_len] = '\0';
    }
    real_fsync = dlsym(RTLD_NEXT, "fsync");
    real_fdatasync = dlsym(RTLD_NEXT, "fdatasync");
    real_msync = dlsym(RTLD_NEXT, "msync");
    real_rename = dlsym(RTLD_NEXT, "rename");
    real_unlink = dlsym(RTLD_NEXT, "unlink");
    real_remove = dlsym(RTLD_NEXT, "remove");
}

int fsync(int fd) {
    const int r = real_fsync ? real_fsync(fd) : (int)syscall(SYS_fsync, fd);
    if (r == 0) synced_fd(fd);
    return r;
}

int fdatasync(int fd) {
    const int r = real_fdatasync ? real_fdatasync(fd) : (int)syscall(SYS_fdatasync, fd);
    if (r == 0) synced_fd(fd);
    return r;
}

int msync(void* addr, size_t length, int flags) {
    const int r = real_msync ? real_msync(addr, length, flags) : (int)syscall(SYS_msync, addr, length, flags);
    char path[PATH_BYTES];
    long long offset = 0;
    if (r == 0 && (flags & MS_SYNC) && live_len > 0 && path_of_mapping(addr, path, &offset))
        keep_mapped(path, (const char*)addr, length, offset);
    return r;
}

int rename(const char* from, const char* to) {
    const int r = real_rename ? real_rename(from, to) : (int)syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to);
    char shadow_from[PATH_BYTES];
    char shadow_to[PATH_BYTES];
    if (r == 0 && shadow_of(from, shadow_from) && shadow_of(to, shadow_to)) {
        const int saved = errno;
        syscall(SYS_renameat, AT_FDCWD, shadow_from, AT_FDCWD, shadow_to);
        errno = saved;
    }
    return r;
}

static void forget(const char* path) {
    char to[PATH_BYTES];
    if (!shadow_of(path, to)) return;
    const int saved = errno;
    syscall(SYS_unlinkat, AT_FDCWD, to, 0);
    errno = saved;
}

int unlink(const char* path) {
    const int r = real_unlink ? real_unlink(path) : (int)syscall(SYS_unlinkat, AT_FDCWD, path, 0);
    if (r == 0) forget(path);
    return r;
}

int remove(const char* path) {
    const int r = real_remove ? real_remove(path) : (int)syscall(SYS_unlinkat, AT_FDCWD, path, 0);
    if (r == 0) forget(path);
    return r;
}
