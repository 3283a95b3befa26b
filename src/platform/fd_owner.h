#pragma once
// The owner of one file descriptor: closes it when it goes. Moves, never copies.

#include <unistd.h>

#include <utility>

namespace dadosbrutos::platform {

class fd_owner {
public:
    explicit fd_owner(int fd = -1) noexcept : fd_(fd) {}
    ~fd_owner() { reset(); }
    fd_owner(fd_owner&& o) noexcept : fd_(o.release()) {}
    fd_owner& operator=(fd_owner&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    fd_owner(const fd_owner&) = delete;
    fd_owner& operator=(const fd_owner&) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

}  // namespace dadosbrutos::platform
