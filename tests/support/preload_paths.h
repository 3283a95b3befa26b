// For the preloaded disk libraries: the path a descriptor names, with system calls only (they run inside the
// process's own write paths: no malloc, no stdio).
#pragma once

#include <fcntl.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

// The path of fd, NUL-terminated, into out (size bytes); its length, or 0 when there is none.
static inline size_t preload_fd_path(int fd, char* out, size_t size) {
    if (fd < 0 || size == 0) return 0;
    char link[32] = "/proc/self/fd/";
    char digits[12];
    size_t n = 0;
    for (unsigned v = (unsigned)fd; n == 0 || v > 0; v /= 10) digits[n++] = (char)('0' + v % 10);
    size_t at = strlen(link);
    while (n > 0) link[at++] = digits[--n];
    link[at] = '\0';
    const ssize_t len = syscall(SYS_readlinkat, AT_FDCWD, link, out, size - 1);
    if (len <= 0) return 0;
    out[len] = '\0';
    return (size_t)len;
}
