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
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/fd_owner.h"
#include "platform/thread_name.h"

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

// The attributes and file actions of one posix_spawn: an empty signal mask and every signal at its default
// disposition (whatever this process blocks, handles or ignores), stdin from /dev/null.
class spawn_setup {
public:
    spawn_setup() {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attr_);
        posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr_, &none);
        sigset_t defaults;
        sigfillset(&defaults);
        posix_spawnattr_setsigdefault(&attr_, &defaults);
        posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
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

// The file exec would run for a name: a path as it is, otherwise the first executable match in PATH. Resolved
// before a fork, where the child may not allocate.
std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* env = std::getenv("PATH");
    const std::string_view path = env && *env ? env : "/usr/local/bin:/usr/bin:/bin";
    for (std::size_t from = 0; from <= path.size();) {
        const std::size_t to = std::min(path.find(':', from), path.size());
        const std::string_view dir = path.substr(from, to - from);
        std::string candidate(dir.empty() ? "." : dir);
        candidate.append("/").append(name);
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        from = to + 1;
    }
    throw std::system_error(ENOENT, std::generic_category(), "exec " + name);
}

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

std::optional<int> wait_for_stop_signal(std::chrono::milliseconds bound) {
    const sigset_t set = stop_signals();
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const auto left = std::max<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now(), {});
        const auto whole = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec wait{static_cast<time_t>(whole.count()), static_cast<long>((left - whole).count())};
        const int sig = ::sigtimedwait(&set, nullptr, &wait);
        if (sig > 0) return sig;
        if (errno == EAGAIN) return std::nullopt;  // EINTR: another signal's handler ran; wait out the rest
    }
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
        spawn_setup setup;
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
    const std::string path = find_program(argv[0]);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    fd_owner read_end(fds[0]);
    fd_owner write_end(fds[1]);

    // fork and exec by hand: posix_spawn leaves the C library's own signals ignored in the program, and a shell's
    // "&" would ignore SIGINT and SIGQUIT in it and in its children. Only async-signal-safe calls in the child.
    const pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
        ::setsid();
        const int in = ::open("/dev/null", O_RDONLY);
        if (in >= 0) ::dup2(in, 0);
        if (quiet) {
            const int out = ::open("/dev/null", O_WRONLY);
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
        }
        // Handled signals fall back to their defaults at exec; ignored ones would stay ignored.
        for (int sig = 1; sig < NSIG; ++sig) {
            struct sigaction sa {};
            if (::sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) {
                sa.sa_handler = SIG_DFL;
                ::sigaction(sig, &sa, nullptr);
            }
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(path.c_str(), args.data(), environ);
        const int err = errno;
        [[maybe_unused]] const auto n = ::write(write_end.get(), &err, sizeof err);
        ::_exit(127);
    }
    write_end.reset();
    int err = 0;
    ssize_t n;
    while ((n = ::read(read_end.get(), &err, sizeof err)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof err)) {  // exec failed: the child has ended
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        throw std::system_error(err, std::generic_category(), "exec " + argv[0]);
    }
    // A thread that only waits reaps it, so the caller goes on at once and no zombie is left behind. Should no
    // thread be had, the child still runs; it is reaped when this process ends.
    try {
        std::thread([pid] {
            name_this_thread("child-reaper");
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
    }
}

}  // namespace dadosbrutos::platform
