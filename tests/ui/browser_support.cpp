/*
 * Starts and ends child processes for the browser tests and drives chromedriver over HTTP.
 * child_process builds its argv and environment before fork, so the child makes only
 * async-signal-safe calls, and reaps the child with waitpid, caching the status. terminate
 * escalates from SIGTERM to SIGKILL, and for a process group it ends the whole group. webdriver
 * runs chromedriver as such a group child on a free port, polls /status until it is ready, then
 * opens one session. Every command goes through call, which sends JSON and unwraps the answer's
 * "value"; the destructor deletes the session before ending the driver.
 */
#include "ui/browser_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

#include "support/servers.h"

// The test's own environment, read by the constructor as the base of the child's.
extern char** environ;

namespace dadosbrutos::testing {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The key under which the WebDriver protocol returns an element reference; find reads the element
// id from it.
constexpr const char* element_key = "element-6066-11e4-a52e-4f735466cecf";

}  // namespace

// The argv pointers point into o.argv's strings, so o must outlive the execve, which it does
// because the child execs inside this constructor.
child_process::child_process(options o) : own_group_(o.own_group) {
    // Everything the child needs is built before the fork: after it, only async-signal-safe calls.
    std::vector<char*> argv;
    for (auto& a : o.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A map sorts the entries and keeps one value per name, so a name given in o.env replaces the
    // inherited value (PATH in both keeps o.env's) instead of appearing twice.
    std::map<std::string, std::string> env_map;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        // Entries without '=' are dropped.
        if (eq != std::string::npos) env_map[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : o.env) env_map[k] = v;
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env_map) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The output file is opened in the parent so a bad path throws before any fork. O_APPEND lets
    // several children share one file, and O_CLOEXEC keeps this descriptor out of the exec'd
    // program, which sees only the dup2 copies.
    const int out = ::open(o.output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) throw std::runtime_error("open " + o.output.string() + ": " + std::strerror(errno));
    // If this open fails, null_in is -1, so the child's dup2 fails and it exits with 126.
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Read before fork so the child can tell whether the parent died before PR_SET_PDEATHSIG took
    // effect.
    const pid_t parent = ::getpid();
    const std::string workdir = o.workdir.string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child joins its own group here and the parent does so at the end; whichever runs
        // first, the group exists before the other goes on.
        if (own_group_) ::setpgid(0, 0);
        // The child inherits the test's blocked signals and handlers; clearing them lets
        // terminate's SIGTERM act as it would on a fresh process.
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD, SIGHUP}) ::signal(s, SIG_DFL);
        // Exit codes 126 (setup failed) and 127 (exec failed, or the parent is already gone) show
        // in exit_status as plain statuses.
        if (::dup2(null_in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died between fork and prctl would never send the death signal, so the
        // child gives up at once.
        if (::getppid() != parent) ::_exit(127);
        if (!workdir.empty() && ::chdir(workdir.c_str()) != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // Saved before close can overwrite errno.
    const int fork_errno = errno;
    ::close(out);
    if (null_in >= 0) ::close(null_in);
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(fork_errno));
    pid_ = pid;
    if (own_group_) ::setpgid(pid_, pid_);  // also here: no signal may reach the group before it exists
}

// Ending the child is bounded: 10 s for SIGTERM, then SIGKILL.
child_process::~child_process() { terminate(10s); }

// The status is cached once the child is reaped, because a second waitpid on a reaped PID fails or
// could match a reused one. A child that never started counts as exited.
bool child_process::exited() {
    if (status_) return true;
    if (pid_ <= 0) return true;
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        // A death by signal maps to 128 plus the signal, e.g. SIGKILL (9) gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
    }
    return false;
}

bool child_process::wait_exit(std::chrono::milliseconds bound) { return wait_for([this] { return exited(); }, bound); }

void child_process::signal(int sig) {
    // A negative PID makes kill reach every process in the group.
    if (!exited()) ::kill(own_group_ ? -pid_ : pid_, sig);
}

// If the child is still alive after the bound, it gets SIGKILL and a blocking waitpid, retried on
// EINTR. The status is then recorded as 137 whatever waitpid reported.
void child_process::terminate(std::chrono::milliseconds bound) noexcept {
    if (pid_ <= 0) return;
    if (!exited()) {
        ::kill(own_group_ ? -pid_ : pid_, SIGTERM);
        if (!wait_exit(bound)) {
            ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
            int st = 0;
            while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
            }
            status_ = 128 + SIGKILL;
        }
    }
    // What the browser left behind in its group goes too.
    if (own_group_) ::kill(-pid_, SIGKILL);
}

// Decodes 6 bits per alphabet character and emits a byte whenever 8 or more bits are pending. For
// "TWE=", T (19) and W (22) give 12 bits, and shifting right by 4 emits 0x4D 'M' with 4 bits left.
// E (4) makes 10 bits, and shifting right by 2 emits 0x61 'a'. The '=' is skipped. Only the low
// bits are read, so bits shifted out of the unsigned buffer do not matter.
std::string base64_decode(const std::string& text) {
    // Built once on first use; every character outside the 64-letter alphabet maps to -1.
    static const auto table = [] {
        std::array<int, 256> t{};
        t.fill(-1);
        const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::size_t k = 0; k < alphabet.size(); ++k) t[static_cast<unsigned char>(alphabet[k])] = static_cast<int>(k);
        return t;
    }();
    std::string out;
    // Every 4 characters carry 3 bytes.
    out.reserve(text.size() * 3 / 4);
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        const int v = table[static_cast<unsigned char>(c)];
        if (v < 0) continue;  // padding and line breaks
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

// chromedriver accepts only loopback clients and runs in its own process group, so ending it also
// ends the browsers it started. Readiness is polled for up to 30 s, with each attempt capped at 1
// s to connect.
webdriver::webdriver(const std::filesystem::path& profile, const std::filesystem::path& log) {
    port_ = free_tcp_port();
    driver_.emplace(child_process::options{
        {"/usr/bin/chromedriver", "--port=" + std::to_string(port_), "--allowed-ips=127.0.0.1"},
        {},
        log,
        {},
        true});
    const bool ready = wait_for(
        [&] {
            httplib::Client cli("127.0.0.1", port_);
            cli.set_connection_timeout(1, 0);
            auto res = cli.Get("/status");
            if (!res || res->status != 200) return false;
            // The no-throw parse marks bad JSON as discarded rather than raising an error, so a
            // half-started driver just fails this poll.
            const auto j = json::parse(res->body, nullptr, false);
            return !j.is_discarded() && j["value"].value("ready", false);
        },
        30s);
    if (!ready) throw std::runtime_error("chromedriver did not become ready");

    // The user data folder keeps the browser's profile inside the test's temporary folder.
    const json args = {"--headless=new",
                       "--no-sandbox",
                       "--disable-gpu",
                       "--disable-dev-shm-usage",
                       "--no-first-run",
                       "--no-default-browser-check",
                       "--disable-background-networking",
                       "--disable-component-update",
                       "--disable-sync",
                       "--disable-extensions",
                       "--lang=pt-BR",
                       "--window-size=1100,820",
                       "--user-data-dir=" + profile.string()};
    const json caps = {{"capabilities",
                        {{"alwaysMatch",
                          {{"browserName", "chrome"},
                           {"goog:chromeOptions", {{"binary", "/usr/bin/chromium"}, {"args", args}}}}}}}};
    // If chromedriver refuses the capabilities, call throws and the constructor fails; driver_ is
    // still destroyed, ending the chromedriver child.
    const json value = call("POST", "/session", caps);
    session_ = value.at("sessionId").get<std::string>();
}

// Errors while deleting the session are swallowed because a destructor must not throw. Resetting
// driver_ then terminates chromedriver and its group.
webdriver::~webdriver() {
    if (!session_.empty()) {
        try {
            call("DELETE", "/session/" + session_);
        } catch (...) {
        }
    }
    driver_.reset();
}

// Any non-GET, non-DELETE method is sent as a POST with a JSON body; a null body goes out as "{}".
// With http_status given, an error status is reported there instead of thrown (alert_open relies
// on this); an answer without "value" yields null.
json webdriver::call(const std::string& method, const std::string& path, const json& body, int* http_status) {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_connection_timeout(5, 0);
    // Commands such as navigation can block until the page loads, hence the long read timeout.
    cli.set_read_timeout(90, 0);
    const std::string payload = body.is_null() ? "{}" : body.dump();
    httplib::Result res = method == "GET"      ? cli.Get(path)
                          : method == "DELETE" ? cli.Delete(path)
                                               : cli.Post(path, payload, "application/json");
    if (!res) throw std::runtime_error("webdriver " + method + " " + path + ": " + httplib::to_string(res.error()));
    if (http_status) *http_status = res->status;
    const json answer = json::parse(res->body, nullptr, false);
    if (answer.is_discarded()) throw std::runtime_error("webdriver " + path + ": not JSON: " + res->body);
    const json value = answer.contains("value") ? answer["value"] : json();
    if (res->status != 200 && !http_status) {
        std::string why = value.is_object() ? value.value("error", "") + ": " + value.value("message", "") : res->body;
        throw std::runtime_error("webdriver " + method + " " + path + ": " + why);
    }
    return value;
}

void webdriver::navigate(const std::string& url) { call("POST", session_path("/url"), {{"url", url}}); }

void webdriver::set_window_size(int width, int height) {
    call("POST", session_path("/window/rect"), {{"width", width}, {"height", height}});
}

std::string webdriver::find(const std::string& css) {
    const json value = call("POST", session_path("/element"), {{"using", "css selector"}, {"value", css}});
    return value.at(element_key).get<std::string>();
}

// The click endpoint still takes a JSON body, so an empty object is sent.
void webdriver::click(const std::string& element) { call("POST", session_path("/element/" + element + "/click"), json::object()); }

std::string webdriver::text(const std::string& element) {
    return call("GET", session_path("/element/" + element + "/text")).get<std::string>();
}

bool webdriver::enabled(const std::string& element) {
    return call("GET", session_path("/element/" + element + "/enabled")).get<bool>();
}

std::string webdriver::attribute(const std::string& element, const std::string& name) {
    const json v = call("GET", session_path("/element/" + element + "/attribute/" + name));
    // An absent attribute comes back as null and is returned as an empty string.
    return v.is_string() ? v.get<std::string>() : std::string();
}

std::string webdriver::css(const std::string& element, const std::string& property) {
    return call("GET", session_path("/element/" + element + "/css/" + property)).get<std::string>();
}

json webdriver::execute(const std::string& script, json args) {
    return call("POST", session_path("/execute/sync"), {{"script", script}, {"args", std::move(args)}});
}

bool webdriver::alert_open() {
    int status = 0;
    // With no dialog open the driver answers with an error status, which is returned here instead
    // of thrown.
    call("GET", session_path("/alert/text"), nullptr, &status);
    return status == 200;
}

// The driver returns the image as base64 text.
std::string webdriver::screenshot() { return base64_decode(call("GET", session_path("/screenshot")).get<std::string>()); }

}  // namespace dadosbrutos::testing
