#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/fd_owner.h"

extern char** environ;

namespace dadosbrutos::platform {

namespace {

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// The attributes and file actions of one posix_spawn: an empty signal mask and default dispositions for the
// signals the parent blocks or handles, stdin from /dev/null.
class spawn_setup {
public:
    explicit spawn_setup(bool new_session) {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attr_);
        posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr_, &none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int s : {SIGTERM, SIGINT, SIGPIPE, SIGCHLD, SIGHUP}) sigaddset(&defaults, s);
        posix_spawnattr_setsigdefault(&attr_, &defaults);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (new_session) flags |= POSIX_SPAWN_SETSID;
        posix_spawnattr_setflags(&attr_, flags);
    }
    ~spawn_setup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    spawn_setup(const spawn_setup&) = delete;
    spawn_setup& operator=(const spawn_setup&) = delete;

    void output_to(int fd) {
        posix_spawn_file_actions_adddup2(&actions_, fd, 1);
        posix_spawn_file_actions_adddup2(&actions_, fd, 2);
    }
    void workdir(const std::filesystem::path& folder) {
        posix_spawn_file_actions_addchdir_np(&actions_, folder.c_str());
    }
    // Starts argv; returns 0 or the error number.
    int spawn(pid_t& pid, const std::vector<std::string>& argv) const {
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        return ::posix_spawnp(&pid, argv[0].c_str(), &actions_, &attr_, args.data(), environ);
    }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

namespace {
std::atomic<bool> restart_flag{false};
}  // namespace

void request_restart() noexcept {
    restart_flag.store(true);
    ::kill(::getpid(), SIGTERM);
}

bool restart_requested() noexcept { return restart_flag.load(); }

void block_stop_signals() {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int wait_for_stop_signal() {
    const sigset_t set = stop_signals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    return sig;
}

program_outcome run_program(const std::vector<std::string>& argv, const std::filesystem::path& workdir,
                            std::chrono::milliseconds bound) {
    program_outcome out;
    if (argv.empty()) {
        out.error = "nenhum programa";
        return out;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        out.error = std::strerror(errno);
        return out;
    }
    fd_owner read_end(fds[0]);
    fd_owner write_end(fds[1]);

    pid_t pid = -1;
    {
        spawn_setup setup(false);
        setup.output_to(write_end.get());
        if (!workdir.empty()) setup.workdir(workdir);
        if (const int rc = setup.spawn(pid, argv); rc != 0) {
            out.error = std::strerror(rc);
            return out;
        }
    }
    out.started = true;
    write_end.reset();  // EOF comes when the child (and whatever inherited its output) is done

    const auto deadline = std::chrono::steady_clock::now() + bound;
    auto left_ms = [&] {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<std::int64_t>(0, left.count()));
    };
    char buf[4096];
    for (;;) {
        const int wait_ms = left_ms();
        if (wait_ms == 0) {
            out.timed_out = true;
            break;
        }
        pollfd p{read_end.get(), POLLIN, 0};
        const int r = ::poll(&p, 1, wait_ms);
        if (r <= 0) continue;  // EINTR or the bound: the loop checks the time again
        const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const std::size_t room = output_limit - std::min(output_limit, out.output.size());
        out.output.append(buf, std::min(room, static_cast<std::size_t>(n)));
    }
    read_end.reset();

    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) {
            out.error = std::strerror(errno);
            return out;
        }
        if (r == 0 && left_ms() == 0) {
            out.timed_out = true;
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    out.exit_status = decode_status(status);
    return out;
}

void run_detached(const std::vector<std::string>& argv, bool quiet) {
    if (argv.empty()) throw std::invalid_argument("run_detached: nenhum programa");
    // A shell in a new session starts the program in the background and ends at once.
    std::vector<std::string> starter{"/bin/sh", "-c",
                                     quiet ? "\"$@\" </dev/null >/dev/null 2>&1 &" : "\"$@\" </dev/null &", "sh"};
    starter.insert(starter.end(), argv.begin(), argv.end());
    pid_t pid = -1;
    {
        spawn_setup setup(true);
        if (const int rc = setup.spawn(pid, starter); rc != 0)
            throw std::system_error(rc, std::generic_category(), "posix_spawn");
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace dadosbrutos::platform
