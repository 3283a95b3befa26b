/*
 * Starts and manages throwaway PostgreSQL, mosquitto and aedes servers for tests, each in its own
 * temporary folder and on a loopback port that was free when probed. Every child is forked by one
 * long-lived spawner thread, because the child's death signal is tied to the thread that forked
 * it. Each start then polls with wait_for until the server answers or its process exits, and
 * retries on a new port up to three times. PostgreSQL builds a template database from the schema
 * files once, and reset_database recreates the test database from that template. When the tests
 * run as root, servers run as their own system user, and give_folder hands them their folder
 * before each start. Each object records the pid that created it, so a forked child never stops or
 * deletes its parent's servers.
 */
#include "support/servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

// Declared here because execve passes the test process's environment unchanged to every child.
extern char** environ;

namespace dadosbrutos::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::runtime_error failure(const std::string& what) { return std::runtime_error("test servers: " + what); }

// Must be called straight after the failing call, before anything else can overwrite errno.
std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// TMPDIR when it is set and non-empty, else /tmp. make_readable_for_others also uses this as the
// highest folder it may open up.
fs::path temp_root() {
    const char* t = std::getenv("TMPDIR");
    return (t != nullptr && *t != '\0') ? fs::path(t) : fs::path("/tmp");
}

fs::path make_temp_folder(const std::string& prefix) {
    // mkdtemp replaces the six trailing X's in place, so the buffer written through data() then
    // holds the created path, e.g. /tmp/dadosbrutos-pg-XXXXXX becomes /tmp/dadosbrutos-pg-
    // followed by six random characters.
    std::string pattern = (temp_root() / (prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw failure(errno_text("mkdtemp " + pattern));
    return pattern;
}

// Errors go to the error_code and are dropped, so this can run in destructors and catch blocks.
void remove_folder(const fs::path& p) noexcept {
    if (p.empty()) return;
    std::error_code ec;
    fs::remove_all(p, ec);
}

// Reads the whole file but keeps only its last max_chars bytes, for failure messages. For example,
// a 10000-byte log keeps bytes 6000 to 9999. An unreadable file gives "".
std::string read_tail(const fs::path& file, std::size_t max_chars = 4000) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    if (s.size() > max_chars) s.erase(0, s.size() - max_chars);
    return s;
}

void write_file(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::trunc | std::ios::binary);
    out << text;
    // Closing before the check makes a failed final flush count as a failure too.
    out.close();
    if (!out) throw failure("cannot write " + file.string());
}

// Servers refuse to run as root (postgres) or drop to their own user (mosquitto): as root, run them as that
// user from the start and give them their folder.
struct run_as {
    // Set only when the effective uid is 0; otherwise servers run as the test process's own user.
    bool active = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

run_as server_user(const char* name) {
    run_as r;
    if (::geteuid() != 0) return r;
    // getpwnam looks up the server's system account; a missing account is fatal only when running
    // as root.
    const passwd* pw = ::getpwnam(name);
    if (pw == nullptr) throw failure(std::string("running as root, but there is no system user ") + name);
    r.active = true;
    r.uid = pw->pw_uid;
    r.gid = pw->pw_gid;
    return r;
}

void give_folder(const fs::path& folder, const run_as& who) {
    if (!who.active) return;
    auto chown_one = [&](const fs::path& p) {
        // lchown changes a symlink itself rather than its target, so nothing outside the folder is
        // handed over.
        if (::lchown(p.c_str(), who.uid, who.gid) != 0) throw failure(errno_text("chown " + p.string()));
    };
    chown_one(folder);
    // The folder and everything beneath it; the first failure throws.
    for (const auto& e : fs::recursive_directory_iterator(folder)) chown_one(e.path());
}

// A file named in a broker's extra config (certificates, keys, ACLs) must be readable by the server's user.
// Folders are opened up only below the temporary root, never a system folder.
void make_readable_for_others(const fs::path& file) {
    std::error_code ec;
    // perm_options::add keeps the file's other mode bits as they are.
    fs::permissions(file, fs::perms::others_read | fs::perms::group_read, fs::perm_options::add, ec);
    const fs::path root = fs::weakly_canonical(temp_root(), ec);
    // Walks upward from the file's own folder, adding search permission on each one until it
    // reaches the temporary root.
    for (fs::path dir = fs::weakly_canonical(file, ec).parent_path(); dir.has_relative_path() && dir != root;
         dir = dir.parent_path()) {
        const auto rel = dir.lexically_relative(root);
        // An empty path or a leading ".." means dir is not below the root, so the walk stops. For
        // example, /etc/ssl/key gives "../etc/ssl" and no folder is touched.
        if (rel.empty() || *rel.begin() == "..") break;
        fs::permissions(dir, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add, ec);
    }
}

struct spawn_request {
    std::vector<std::string> argv;
    // Opened with O_APPEND, so a server restarted in the same folder adds to the earlier output.
    fs::path output;   // stdout and stderr go here (appended)
    fs::path workdir;
    run_as user;
};

// Forks the child, on the spawner thread: PR_SET_PDEATHSIG fires when the forking *thread* ends, so children are
// forked by a thread that lives as long as the process.
pid_t do_spawn(const spawn_request& r) {
    std::vector<char*> argv;
    // Built before fork because the child may not allocate. The pointers stay valid because r
    // outlives the exec.
    for (const auto& a : r.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // O_CLOEXEC keeps the parent's copies from leaking into children forked later.
    const int out = ::open(r.output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) throw failure(errno_text("open " + r.output.string()));
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_in < 0) {
        ::close(out);
        throw failure(errno_text("open /dev/null"));
    }
    // Taken before fork so the child can tell whether its parent already died before the death
    // signal was armed.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Child: async-signal-safe calls only until exec.
        ::setpgid(0, 0);  // a terminal's Ctrl-C reaches the test process only; the death signal does the rest
        // The child inherits the spawner thread's signal mask and the test process's handlers;
        // both are reset so the server's own signal handling works.
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2})
            ::signal(s, SIG_DFL);
        // Exit code 126 marks a setup failure; 127 marks a failed exec or a parent that is already
        // gone.
        if (::dup2(null_in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
        ::close_range(3, ~0U, 0);
        if (r.user.active) {
            // Groups and gid come first: after setuid drops root, the process can no longer change
            // them.
            if (::setgroups(1, &r.user.gid) != 0 || ::setgid(r.user.gid) != 0 || ::setuid(r.user.uid) != 0)
                ::_exit(126);
        }
        // After the user change: a credential change clears the death signal.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent ended between fork and prctl, the death signal will never come, so the
        // child quits instead of running orphaned.
        if (::getppid() != parent) ::_exit(127);
        if (::chdir(r.workdir.c_str()) != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), environ);
        ::_exit(127);
    }
    // Saved before the close calls below can overwrite errno.
    const int fork_errno = errno;
    ::close(out);
    ::close(null_in);
    if (pid < 0) {
        errno = fork_errno;
        throw failure(errno_text("fork"));
    }
    return pid;
}

// Funnels every fork through one detached thread, which takes jobs from a queue under mutex_ and
// runs them one at a time.
class spawner {
public:
    static spawner& instance() {
        // Never destroyed, on purpose: its thread must outlive every child, static destructors included. Held
        // from static storage, so leak checkers still see it as reachable (also in a forked death-test child).
        static spawner* const self = new spawner();
        return *self;
    }

    pid_t spawn(spawn_request r) {
        // A forked copy of the process has only the thread that forked it, so it forks directly.
        if (::getpid() != owner_) return do_spawn(r);  // a forked child has no spawner thread
        // Capturing r by reference holds because this call blocks in result.get() until the task
        // has run. Exceptions from do_spawn are stored in the future and rethrown by get.
        std::packaged_task<pid_t()> task([&r] { return do_spawn(r); });
        auto result = task.get_future();
        {
            std::scoped_lock lock(mutex_);
            jobs_.push_back(std::move(task));
        }
        wake_.notify_one();
        return result.get();
    }

private:
    // Detached and never joined, since the instance is never destroyed.
    spawner() { std::thread([this] { run(); }).detach(); }

    [[noreturn]] void run() {
        for (;;) {
            std::packaged_task<pid_t()> job;
            {
                std::unique_lock lock(mutex_);
                // The predicate covers spurious wakeups and jobs queued before the thread began
                // waiting.
                wake_.wait(lock, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // Runs outside the lock, so callers can queue more jobs while a fork is under way.
            job();
        }
    }

    // Initialized in the process that created the spawner; a different getpid() later means the
    // code runs in a forked copy.
    const pid_t owner_ = ::getpid();
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<pid_t()>> jobs_;
};

pid_t spawn(spawn_request r) { return spawner::instance().spawn(std::move(r)); }

// Non-blocking check; true when the child is gone (reaped now or earlier).
bool child_exited(pid_t pid, int* status = nullptr) {
    // waitpid returning pid means the child was reaped now, and only then is status filled. 0
    // means it is still running. ECHILD means it was reaped earlier or is not ours, which also
    // counts as gone.
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
        if (status != nullptr) *status = st;
        return true;
    }
    return r < 0 && errno == ECHILD;
}

// Signal, wait with a bound, then kill.
void end_child(int& pid, int signal, std::chrono::milliseconds bound) noexcept {
    if (pid <= 0) return;
    const pid_t p = pid;
    // Zeroed before waiting, so the caller's member stops naming the child and a second call
    // returns at once.
    pid = 0;
    if (child_exited(p)) return;
    ::kill(p, signal);
    // When the bound passes, SIGKILL follows, and the blocking waitpid reaps the child so no
    // zombie is left. An EINTR only repeats the wait.
    if (wait_for([p] { return child_exited(p); }, bound)) return;
    ::kill(p, SIGKILL);
    int st = 0;
    while (::waitpid(p, &st, 0) < 0 && errno == EINTR) {
    }
}

// Runs a tool to completion with a bound; throws with its output on failure.
void run_tool(const spawn_request& r, std::chrono::milliseconds bound) {
    // An int rather than pid_t because end_child takes int&.
    int pid = spawn(r);
    int status = 0;
    const pid_t p = pid;
    if (!wait_for([&] { return child_exited(p, &status); }, bound)) {
        end_child(pid, SIGKILL, 1s);
        throw failure(r.argv[0] + " did not finish in time:\n" + read_tail(r.output));
    }
    // Death by signal or any non-zero exit counts as failure; the tool's output tail goes into the
    // message.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw failure(r.argv[0] + " failed:\n" + read_tail(r.output));
}

bool accepts_tcp(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// ---- PostgreSQL ----

fs::path pg_bin_dir() {
    // Picks the highest numbered version folder that has bin/postgres; with 14 and 16 installed,
    // 16 wins. Names that are not all digits are skipped.
    fs::path best;
    int best_version = -1;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); }))
            continue;
        const int v = std::stoi(name);
        if (v > best_version && fs::exists(e.path() / "bin" / "postgres")) {
            best_version = v;
            best = e.path() / "bin";
        }
    }
    if (best.empty()) throw failure("no PostgreSQL server under /usr/lib/postgresql/*/bin");
    return best;
}

struct pg_conn_deleter {
    void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
using pg_conn_ptr = std::unique_ptr<PGconn, pg_conn_deleter>;
struct pg_result_deleter {
    void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using pg_result_ptr = std::unique_ptr<PGresult, pg_result_deleter>;

// Quotes a libpq connection value and backslash-escapes quotes and backslashes, e.g. it's becomes
// 'it\'s'.
std::string conn_value(const std::string& v) {
    std::string out = "'";
    for (char c : v) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

pg_conn_ptr pg_connect(const std::string& conninfo) {
    // A null result means libpq could not allocate; every other failure shows up in PQstatus. On
    // throw, the deleter finishes the connection.
    pg_conn_ptr c(PQconnectdb(conninfo.c_str()));
    if (!c) throw failure("libpq: out of memory");
    if (PQstatus(c.get()) != CONNECTION_OK) throw failure(std::string("connect: ") + PQerrorMessage(c.get()));
    return c;
}

pg_result_ptr pg_run(PGconn* c, const std::string& sql) {
    pg_result_ptr r(PQexec(c, sql.c_str()));
    // A null result is treated as a fatal error.
    const auto st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY) {
        // The server's message is trimmed of trailing newlines and blanks and thrown as a plain
        // runtime_error, so callers such as the schema loader can prefix it with context.
        std::string msg = r ? PQresultErrorMessage(r.get()) : PQerrorMessage(c);
        while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
        throw std::runtime_error(msg);
    }
    return r;
}

std::string sql_literal(PGconn* c, const std::string& v) {
    // PQescapeLiteral returns the value already quoted, in memory that must go back through
    // PQfreemem.
    std::unique_ptr<char, decltype(&PQfreemem)> p(PQescapeLiteral(c, v.c_str(), v.size()), &PQfreemem);
    if (!p) throw failure(std::string("escape: ") + PQerrorMessage(c));
    return p.get();
}

// Unlike read_tail, an unreadable file throws.
std::string read_whole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw failure("cannot read " + file.string());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Built once by the constructor and then copied for every reset.
constexpr const char* template_db = "dadosbrutos_template";

}  // namespace

// ---- small helpers ----

temp_dir::temp_dir(const std::string& prefix) : path_(make_temp_folder(prefix)), owner_(::getpid()) {
    // Traversable by the servers' users, so they can load files that tests put here.
    std::error_code ec;
    // Replaces the folder's mode (owner all, group and others read and search), ignoring errors.
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec, ec);
}

temp_dir::~temp_dir() {
    // A forked child shares the path but leaves removal to the process that made it.
    if (::getpid() == owner_) remove_folder(path_);
}

// Polls every 5 ms. At the deadline it calls ready once more, so a condition met during the last
// sleep still counts, and a zero bound still checks twice.
bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (ready()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return ready();
        std::this_thread::sleep_for(5ms);
    }
}

// Binds port 0 so the kernel picks a free port, reads it back, then releases it. Another process
// can take it before the server binds, which is why callers retry.
int free_tcp_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw failure(errno_text("socket"));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = 0;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        const std::string e = errno_text("bind 127.0.0.1:0");
        ::close(fd);
        throw failure(e);
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

fs::path schema_file() { return fs::path(DADOSBRUTOS_SOURCE_DIR) / "sql" / "schema.sql"; }

fs::path sample_data_file() { return fs::path(DADOSBRUTOS_SOURCE_DIR) / "sql" / "sample_data.sql"; }

// Makes a throwaway CA and a server certificate signed by it, all in folder. Every openssl step
// logs to openssl.log and gets 60 seconds.
test_certificates make_test_certificates(const fs::path& folder, const std::string& host) {
    test_certificates c{folder / "ca.crt", folder / "server.crt", folder / "server.key"};
    const fs::path ca_key = folder / "ca.key";
    const fs::path csr = folder / "server.csr";
    const fs::path ext = folder / "server.ext";
    const fs::path log = folder / "openssl.log";
    const bool is_ip = std::all_of(host.begin(), host.end(), [](unsigned char ch) {
        return std::isdigit(ch) || ch == '.' || ch == ':';
    });
    write_file(ext, std::string("subjectAltName=") + (is_ip ? "IP:" : "DNS:") + host + "\n");
    const std::string openssl = "/usr/bin/openssl";
    // In order: a self-signed CA, then a server key and request, then the request signed by the CA
    // with the subjectAltName extension.
    const std::vector<std::vector<std::string>> steps{
        {openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         ca_key.string(), "-out", c.ca_file.string(), "-days", "2", "-subj", "/CN=dadosbrutos-test-ca", "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
        {openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         c.key_file.string(), "-out", csr.string(), "-subj", "/CN=" + host},
        {openssl, "x509", "-req", "-in", csr.string(), "-CA", c.ca_file.string(), "-CAkey", ca_key.string(),
         "-CAcreateserial", "-out", c.cert_file.string(), "-days", "2", "-extfile", ext.string()},
    };
    // The empty run_as runs openssl as the test process's own user.
    for (const auto& argv : steps) run_tool({argv, log, folder, {}}, 60s);
    return c;
}

// Lines for a mosquitto TLS listener on loopback, meant for broker_options::extra_config.
std::vector<std::string> tls_listener_config(int port, const test_certificates& certs) {
    return {"listener " + std::to_string(port) + " 127.0.0.1", "cafile " + certs.ca_file.string(),
            "certfile " + certs.cert_file.string(), "keyfile " + certs.key_file.string()};
}

// ---- pg_server ----

void pg_server::enable_tls(const test_certificates& certs) {
    // Copies go into the server's own folder, where give_folder can hand them to the postgres
    // user.
    const fs::path cert = dir_ / "server.crt";
    const fs::path key = dir_ / "server.key";
    fs::copy_file(certs.cert_file, cert, fs::copy_options::overwrite_existing);
    fs::copy_file(certs.key_file, key, fs::copy_options::overwrite_existing);
    // Owner-only, because PostgreSQL rejects a private key file with group or world access.
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    give_folder(dir_, server_user("postgres"));  // the server reads its key only when it owns it
    // As the superuser over the Unix socket, which trusts it.
    auto admin = pg_connect(admin_conninfo("postgres"));
    pg_run(admin.get(), "alter system set ssl_cert_file = " + sql_literal(admin.get(), cert.string()));
    pg_run(admin.get(), "alter system set ssl_key_file = " + sql_literal(admin.get(), key.string()));
    pg_run(admin.get(), "alter system set ssl = on");
    // pg_reload_conf applies the ALTER SYSTEM settings without a restart; the loop below waits
    // until show ssl reports on.
    pg_run(admin.get(), "select pg_reload_conf()");
    if (!wait_for([&] { return std::string(PQgetvalue(pg_run(admin.get(), "show ssl").get(), 0, 0)) == "on"; }, 10s))
        throw failure("postgres did not turn TLS on");
}

pg_server& pg_server::shared() {
    // Built on first use and destroyed at process exit; only the creating process stops it.
    static pg_server server;
    return server;
}

pg_server::pg_server() : owner_(::getpid()) {
    const run_as who = server_user("postgres");
    const fs::path bin = pg_bin_dir();
    dir_ = make_temp_folder("dadosbrutos-pg-");
    try {
        // Before initdb, which runs as the server's user and must write into the folder.
        give_folder(dir_, who);
        const fs::path data = dir_ / "data";
        run_tool({{(bin / "initdb").string(), "-D", data.string(), "-U", "postgres", "-E", "UTF8",
                   "--locale=C.UTF-8", "--auth-local=trust", "--auth-host=scram-sha-256", "--no-sync",
                   "--no-instructions"},
                  dir_ / "initdb.log", dir_, who},
                 120s);
        // Only the superuser over the private socket is trusted; TCP always asks for the password.
        write_file(data / "pg_hba.conf",
                   "local all all trust\n"
                   "host all all 127.0.0.1/32 scram-sha-256\n");
        // At most three attempts, each on a freshly probed port written into postgresql.auto.conf;
        // the third failure is rethrown.
        for (int attempt = 0;; ++attempt) {
            port_ = free_tcp_port();
            write_file(data / "postgresql.auto.conf",
                       "listen_addresses = '127.0.0.1'\n"
                       "port = " + std::to_string(port_) + "\n"
                       "unix_socket_directories = '" + dir_.string() + "'\n"
                       "fsync = off\n"
                       "synchronous_commit = off\n"
                       "full_page_writes = off\n"
                       "wal_level = minimal\n"
                       "max_wal_senders = 0\n"
                       "max_wal_size = '1GB'\n"
                       "checkpoint_timeout = '30min'\n"
                       "max_connections = 200\n"
                       "shared_buffers = '64MB'\n"
                       "password_encryption = 'scram-sha-256'\n"
                       "lc_messages = 'C'\n"
                       "logging_collector = off\n");
            // Again, because write_file just created files owned by the test process.
            give_folder(dir_, who);
            try {
                start();
                break;
            } catch (const std::exception&) {
                if (attempt >= 2) throw;  // the port may have been taken between probe and bind
            }
        }
        auto admin = pg_connect(admin_conninfo("postgres"));
        // user, password and database are pg_server members; the role authenticates over TCP with
        // this password.
        pg_run(admin.get(), std::string("create role ") + user + " login password " +
                                sql_literal(admin.get(), password));
        // The template is owned by the test role, so the schema loaded into it belongs to that
        // role too.
        pg_run(admin.get(), std::string("create database ") + template_db + " owner " + user);
        {
            // Loaded as the test role, so the tables belong to it.
            auto c = pg_connect(conninfo(template_db));
            // The plant's schema and our own table beside it, as the run script applies them.
            for (const fs::path& file : {schema_file(), fs::path(DADOSBRUTOS_SOURCE_DIR) / "sql" / "spool.sql"}) {
                try {
                    pg_run(c.get(), read_whole(file));
                } catch (const std::runtime_error& e) {
                    throw failure(file.string() + ": " + e.what());
                }
            }
        }
        // Marked as a template, then copied into the database the tests use.
        pg_run(admin.get(), std::string("alter database ") + template_db + " is_template true");
        pg_run(admin.get(), std::string("create database ") + database + " template " + template_db + " owner " +
                                user);
    } catch (...) {
        // pid_ may still be 0 if start never succeeded, and then end_child returns at once.
        end_child(pid_, SIGKILL, 5s);
        remove_folder(dir_);
        throw;
    }
}

pg_server::~pg_server() {
    // A forked child must not shut down the parent's server.
    if (::getpid() != owner_) return;
    stop();
    remove_folder(dir_);
}

std::string pg_server::conninfo(const std::string& db) const {
    // TCP with a password, as the code under test connects; connect_timeout bounds a stuck server.
    return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=" + conn_value(db) + " user=" + user +
           " password=" + conn_value(password) + " connect_timeout=10";
}

std::string pg_server::admin_conninfo(const std::string& db) const {
    // A host that is an absolute path makes libpq use the Unix socket in that folder, where
    // pg_hba.conf trusts the superuser.
    return "host=" + conn_value(dir_.string()) + " port=" + std::to_string(port_) + " dbname=" + conn_value(db) +
           " user=postgres connect_timeout=10";
}

void pg_server::stop() {
    if (::getpid() != owner_) return;
    end_child(pid_, SIGINT, 60s);  // fast shutdown: rolls back open transactions, closes sessions
}

namespace {

// The processes whose parent is `parent`, from /proc.
std::vector<pid_t> children_of(pid_t parent) {
    // Scans the numeric entries of /proc and keeps the pids whose parent field matches.
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        std::ifstream in(e.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        // pid (comm) state ppid ...: comm may hold blanks and parentheses, so read after the last ')'.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        // The state field comes first, then the parent pid.
        if (rest >> state >> ppid && ppid == parent) out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
}

}  // namespace

void pg_server::freeze() {
    // Only a running server can be frozen.
    if (pid_ <= 0) throw std::logic_error("pg_server::freeze: not running");
    ::kill(pid_, SIGSTOP);
    // The postmaster is stopped first so it forks no new backends while its children are listed
    // and stopped; connections then hang instead of being refused.
    for (const pid_t child : children_of(pid_)) ::kill(child, SIGSTOP);
}

void pg_server::thaw() {
    if (pid_ <= 0) return;
    // The reverse order of freeze: backends resume before the postmaster. With nothing running it
    // returns quietly.
    for (const pid_t child : children_of(pid_)) ::kill(child, SIGCONT);
    ::kill(pid_, SIGCONT);
}

void pg_server::start() {
    // No-op while a child is running; restarting after stop reuses the data folder and port.
    if (pid_ > 0) return;
    const run_as who = server_user("postgres");
    const fs::path log = dir_ / "postgres.log";
    pid_ = spawn({{(pg_bin_dir() / "postgres").string(), "-D", (dir_ / "data").string()}, log, dir_, who});
    const std::string probe = admin_conninfo("postgres");
    int status = 0;
    bool exited = false;
    const pid_t p = pid_;
    const bool up = wait_for(
        [&] {
            if (child_exited(p, &status)) return exited = true;
            // PQping over the socket reports whether the server accepts connections, without
            // logging in.
            return PQping(probe.c_str()) == PQPING_OK;
        },
        60s);
    // An exited child is already reaped, so pid_ is cleared and stop will not signal a pid that
    // may be reused.
    if (exited) pid_ = 0;
    if (!up || exited) {
        // Also ends a child that is still running but never answered within the bound.
        stop();
        throw failure("postgres did not start on port " + std::to_string(port_) + ":\n" + read_tail(log));
    }
}

void pg_server::reset_database() {
    auto admin = pg_connect(admin_conninfo("postgres"));
    // Tests may still hold connections: end them rather than wait for them.
    pg_run(admin.get(), std::string("drop database if exists ") + database + " with (force)");
    // The file_copy strategy copies the template's files directly rather than writing the copy to
    // the WAL.
    pg_run(admin.get(), std::string("create database ") + database + " template " + template_db + " owner " + user +
                            " strategy file_copy");
}

std::string pg_server::local_conninfo() const {
    // The test role over the private socket: no password round trips, so helpers stay cheap.
    return "host=" + conn_value(dir_.string()) + " port=" + std::to_string(port_) + " dbname=" + database +
           " user=" + user + " connect_timeout=10";
}

void pg_server::exec(const std::string& sql) const {
    // Each call opens and closes its own connection, so helpers hold no state between calls.
    auto c = pg_connect(local_conninfo());
    pg_run(c.get(), sql);
}

// Every value comes back as text; PQgetlength gives its exact size, and NULL reads as an empty
// string.
std::vector<std::vector<std::string>> pg_server::query(const std::string& sql) const {
    auto c = pg_connect(local_conninfo());
    auto r = pg_run(c.get(), sql);
    std::vector<std::vector<std::string>> rows;
    const int n = PQntuples(r.get());
    const int cols = PQnfields(r.get());
    rows.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        auto& row = rows.emplace_back();
        row.reserve(static_cast<std::size_t>(cols));
        for (int j = 0; j < cols; ++j)
            row.emplace_back(PQgetvalue(r.get(), i, j), static_cast<std::size_t>(PQgetlength(r.get(), i, j)));
    }
    return rows;
}

std::string pg_server::scalar(const std::string& sql) const {
    auto rows = query(sql);
    // The first column of the first row; "" when there are no rows or no columns.
    if (rows.empty() || rows.front().empty()) return {};
    return std::move(rows.front().front());
}

// ---- broker_process ----

broker_process::broker_process(const std::string& folder_prefix)
    : dir_(make_temp_folder(folder_prefix)), owner_(::getpid()) {}

broker_process::~broker_process() {
    // As with pg_server, a forked child leaves the broker and its folder alone.
    if (::getpid() != owner_) return;
    stop();
    remove_folder(dir_);
}

void broker_process::stop() {
    // SIGTERM for an orderly stop; kill() below sends SIGKILL. Each waits up to 30 seconds for the
    // child to go.
    if (::getpid() == owner_) end_child(pid_, SIGTERM, 30s);
}

void broker_process::kill() {
    if (::getpid() == owner_) end_child(pid_, SIGKILL, 30s);
}

void broker_process::start_on_free_port(const std::function<void()>& configure) {
    // configure runs after each new port is picked, so the config is rewritten with that port; the
    // third failed start is rethrown.
    for (int attempt = 0;; ++attempt) {
        port_ = free_tcp_port();
        configure();
        try {
            start();
            return;
        } catch (const std::exception&) {
            if (attempt >= 2) throw;
        }
    }
}

// ---- mqtt_broker ----

mqtt_broker& mqtt_broker::shared() {
    // Built on first use with default broker_options.
    static mqtt_broker broker;
    return broker;
}

// Any failure after the base class is built leaves stopping the process and removing the folder to
// ~broker_process.
mqtt_broker::mqtt_broker(broker_options options)
    : broker_process("dadosbrutos-mqtt-"), options_(std::move(options)) {
    // A failure below leaves the folder and any process to ~broker_process.
    const run_as who = server_user("mosquitto");
    // Only when the broker runs as another user: every word in the extra config that is an
    // absolute path to an existing regular file is opened up to it.
    if (who.active) {
        for (const auto& line : options_.extra_config) {
            std::istringstream words(line);
            // Words read with >> are never empty, so front() always has a character.
            for (std::string w; words >> w;)
                if (w.front() == '/' && fs::is_regular_file(w)) make_readable_for_others(w);
        }
    }
    // Settings shared by every start attempt; the listener line is added per attempt.
    std::string common;
    common += "per_listener_settings false\n";
    common += "persistence false\n";
    common += "log_dest file " + (dir_ / "mosquitto.log").string() + "\n";
    common += "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
    common += "connection_messages true\n";
    common += std::string("allow_anonymous ") + (options_.allow_anonymous ? "true" : "false") + "\n";
    if (options_.credentials) {
        const fs::path pw = dir_ / "passwd";
        // -c creates the password file and -b takes the password from the command line, run as the
        // test process's user.
        run_tool({{"/usr/bin/mosquitto_passwd", "-b", "-c", pw.string(), options_.credentials->first,
                   options_.credentials->second},
                  dir_ / "mosquitto_passwd.log", dir_, {}},
                 30s);
        common += "password_file " + pw.string() + "\n";
    }
    start_on_free_port([&] {
        std::string conf = common;
        conf += "listener " + std::to_string(port_) + " 127.0.0.1\n";
        for (const auto& line : options_.extra_config) conf += line + "\n";
        write_file(dir_ / "mosquitto.conf", conf);
        // Again on each attempt, since the config file was just written by the test process.
        give_folder(dir_, who);
    });
}

void mqtt_broker::start() {
    if (pid_ > 0) return;
    const run_as who = server_user("mosquitto");
    const fs::path out = dir_ / "mosquitto.out";
    pid_ = spawn({{"/usr/sbin/mosquitto", "-c", (dir_ / "mosquitto.conf").string()}, out, dir_, who});
    int status = 0;
    bool exited = false;
    const pid_t p = pid_;
    // Readiness is only a TCP connect to the port; mosquitto's own log is read only on failure.
    const int port = port_;
    const bool up = wait_for(
        [&] {
            if (child_exited(p, &status)) return exited = true;
            return accepts_tcp(port);
        },
        30s);
    if (exited) pid_ = 0;
    if (!up || exited) {
        stop();
        // Both the process output and mosquitto's log file, since messages may land in either.
        throw failure("mosquitto did not start on port " + std::to_string(port_) + ":\n" + read_tail(out) +
                      read_tail(dir_ / "mosquitto.log"));
    }
}

// ---- aedes_broker ----

namespace {

fs::path aedes_folder() { return fs::path(DADOSBRUTOS_SOURCE_DIR) / "tests" / "support" / "aedes"; }

// The first executable `name` on PATH, or "" when there is none.
fs::path on_path(const std::string& name) {
    // Falls back to a fixed search list when PATH is unset; empty entries are skipped rather than
    // meaning the current folder.
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (dir.empty()) continue;
        const fs::path candidate = fs::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

constexpr std::string_view aedes_ready = "aedes ready on ";

}  // namespace

// An empty string means aedes can run; otherwise it holds the reason it cannot.
std::string aedes_broker::unavailable() {
    if (on_path("node").empty()) return "no node on PATH (scripts/setup.sh installs Node.js)";
    if (!fs::is_regular_file(aedes_folder() / "node_modules" / "aedes" / "package.json"))
        return "aedes is not installed in " + aedes_folder().string() + " (scripts/setup.sh runs npm ci there)";
    return {};
}

aedes_broker::aedes_broker() : broker_process("dadosbrutos-aedes-") {
    // Unlike unavailable(), the constructor throws the reason.
    if (const std::string why = unavailable(); !why.empty()) throw failure(why);
    // The port is passed on the command line at each start, so there is nothing to configure.
    start_on_free_port([] {});
}

void aedes_broker::start() {
    if (pid_ > 0) return;
    const fs::path out = dir_ / "aedes.out";
    // The output of earlier runs stays in the file: the ready line looked for is the one after it.
    std::error_code ec;
    // The size before this start is the offset where new output begins; a missing file gives 0.
    const auto before = fs::exists(out, ec) ? fs::file_size(out, ec) : 0;
    pid_ = spawn({{on_path("node").string(), (aedes_folder() / "broker.mjs").string(), std::to_string(port_)},
                  out, dir_, {}});
    int status = 0;
    bool exited = false;
    const pid_t p = pid_;
    // Ready only when the ready text is followed by host() and this attempt's port, so a line from
    // an earlier port never matches.
    const std::string expected = std::string(aedes_ready) + host() + ":" + std::to_string(port_);
    const bool up = wait_for(
        [&] {
            if (child_exited(p, &status)) return exited = true;
            std::ifstream in(out, std::ios::binary);
            // Every poll reopens the file and re-reads it from that offset.
            in.seekg(static_cast<std::streamoff>(before));
            std::stringstream text;
            text << in.rdbuf();
            return text.str().find(expected) != std::string::npos;
        },
        30s);
    if (exited) pid_ = 0;
    if (!up || exited) {
        stop();
        throw failure("aedes did not start on port " + std::to_string(port_) + ":\n" + read_tail(out));
    }
}

}  // namespace dadosbrutos::testing
