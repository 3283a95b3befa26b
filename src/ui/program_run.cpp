/*
 * Runs a child process with its standard output and error joined into one pipe, reads that pipe
 * until end of file or a deadline, then reaps the child and reports status, output and errors in a
 * program_outcome. One deadline, computed once from bound, governs both the reading and the
 * reaping, so the child is killed once it runs out. open_in_browser reuses run_program to start a
 * shell that puts the opener in the background.
 */
#include "ui/program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

extern char** environ;

namespace dadosbrutos {

namespace {

// Frees the spawn actions and attributes on every exit from the spawning block, including the
// return taken when posix_spawn fails.
class spawn_setup {
public:
    spawn_setup() {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attr_);
    }
    ~spawn_setup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    spawn_setup(const spawn_setup&) = delete;
    spawn_setup& operator=(const spawn_setup&) = delete;

    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};

class fd_owner {
public:
    explicit fd_owner(int fd = -1) noexcept : fd_(fd) {}
    ~fd_owner() { reset(); }
    fd_owner(const fd_owner&) = delete;
    fd_owner& operator=(const fd_owner&) = delete;
    int get() const noexcept { return fd_; }
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// A child ended by SIGKILL (9) yields 137; any status that is neither an exit nor a signal yields
// -1.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

program_outcome run_program(const std::vector<std::string>& argv, const std::filesystem::path& workdir,
                            std::chrono::milliseconds bound) {
    program_outcome out;
    if (argv.empty()) {
        out.error = "nenhum programa";
        return out;
    }
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child; only the dup2 copies on descriptors 1 and 2
    // survive the exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        out.error = std::strerror(errno);
        return out;
    }
    // The owners close whichever ends are still open on every return below.
    fd_owner read_end(fds[0]);
    fd_owner write_end(fds[1]);

    pid_t pid = -1;
    {
        spawn_setup setup;
        posix_spawn_file_actions_addopen(&setup.actions_, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&setup.actions_, write_end.get(), 1);
        posix_spawn_file_actions_adddup2(&setup.actions_, write_end.get(), 2);
        if (!workdir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions_, workdir.c_str());
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&setup.attr_, &none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int s : {SIGTERM, SIGINT, SIGPIPE, SIGCHLD, SIGHUP}) sigaddset(&defaults, s);
        posix_spawnattr_setsigdefault(&setup.attr_, &defaults);
        posix_spawnattr_setflags(&setup.attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // posix_spawn returns the error number instead of setting errno, so rc is the value given
        // to strerror.
        if (const int rc = ::posix_spawn(&pid, argv[0].c_str(), &setup.actions_, &setup.attr_, args.data(), environ);
            rc != 0) {
            out.error = std::strerror(rc);
            return out;
        }
    }
    out.started = true;
    write_end.reset();  // EOF comes when the child (and whatever inherited its output) is done

    const auto deadline = std::chrono::steady_clock::now() + bound;
    auto left_ms = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<std::int64_t>(0, left.count()));
    };
    char buf[4096];
    for (;;) {
        // A poll that times out leaves the loop here on the next pass, with timed_out set but the
        // child not yet killed.
        const int wait_ms = left_ms();
        if (wait_ms == 0) {
            out.timed_out = true;
            break;
        }
        pollfd p{read_end.get(), POLLIN, 0};
        const int r = ::poll(&p, 1, wait_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Past the limit, bytes are still read but dropped, so a chatty child never blocks on a
        // full pipe: with 65530 bytes kept and 4096 read, 6 are kept.
        const std::size_t room = output_limit - std::min(output_limit, out.output.size());
        out.output.append(buf, std::min(room, static_cast<std::size_t>(n)));
    }
    read_end.reset();

    int status = 0;
    // Polls without blocking every 10 ms until the child ends or the shared deadline passes.
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) {
            out.error = std::strerror(errno);
            return out;
        }
        // After a read timeout, left_ms is already 0, so a child still running is killed on the
        // first pass.
        if (r == 0 && left_ms() == 0) {
            out.timed_out = true;
            ::kill(pid, SIGKILL);
            // A blocking wait reaps the killed child, so no zombie is left behind.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    out.exit_status = decode_status(status);
    return out;
}

void open_in_browser(const std::string& address) noexcept {
    // Any exception from run_program is swallowed, as noexcept requires.
    try {
        if (const char* off = std::getenv("DADOSBRUTOS_NO_BROWSER"); off && *off && std::string_view(off) != "0")
            return;
        // The shell puts the opener in the background and ends at once; the opener is never waited for.
        run_program({"/bin/sh", "-c", "xdg-open \"$1\" </dev/null >/dev/null 2>&1 &", "sh", address}, {},
                    std::chrono::seconds(5));
    } catch (...) {
    }
}

}  // namespace dadosbrutos
