#include "service/shared_group.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/uRegisterLog.h"
#include "platform/utf8.h"

namespace dadosbrutos {

namespace {

constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

std::uint64_t Fnv1a(std::string_view text, std::uint64_t h = kFnvOffset) noexcept {
    for (const char c : text) {
        h ^= static_cast<unsigned char>(c);
        h *= kFnvPrime;
    }
    return h;
}

constexpr std::string_view kTakeSql = "select pg_try_advisory_lock($1::bigint)";
// The lock as the server sees it, for this very session: a connection that reopened itself holds nothing.
constexpr std::string_view kHeldSql =
    "select exists (select 1 from pg_locks where locktype = 'advisory' and granted and objsubid = 1 "
    "and pid = pg_backend_pid() and ((classid::bigint << 32) | objid::bigint) = $1::bigint)";

}  // namespace

bool valid_share_group(std::string_view group) noexcept {
    if (group.empty() || !platform::is_valid_utf8(group)) return false;
    for (const char c : group)
        if (c == '/' || c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    return true;
}

std::string share_filter(std::string_view group, std::string_view filter) {
    std::string shared;
    shared.reserve(8 + group.size() + filter.size());
    shared.append("$share/").append(group).append("/").append(filter);
    return shared;
}

std::int64_t leadership_key(std::string_view group) noexcept {
    // A prefix of our own keeps the key apart from other users of advisory locks on the same database.
    return static_cast<std::int64_t>(Fnv1a(group, Fnv1a("dadosbrutos/lider-h1/")));
}

std::string folder_tag(const std::filesystem::path& baseFolder) {
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::weakly_canonical(baseFolder, ec);
    if (ec) folder = baseFolder;
    const std::uint64_t h = Fnv1a(folder.string());
    const auto v = static_cast<std::uint32_t>(h ^ (h >> 32));
    static constexpr char hex[] = "0123456789abcdef";
    std::string tag(8, '0');
    for (int i = 0; i < 8; ++i) tag[static_cast<std::size_t>(7 - i)] = hex[(v >> (4 * i)) & 0xf];
    return tag;
}

// ---- shared_subscription_session ----

shared_subscription_session::shared_subscription_session(platform::mqtt_session& inner, std::string group)
    : inner_(inner), group_(std::move(group)) {}

std::vector<std::string> shared_subscription_session::shared(std::span<const std::string> topics) const {
    std::vector<std::string> out;
    out.reserve(topics.size());
    for (const auto& t : topics) out.push_back(share_filter(group_, t));
    return out;
}

void shared_subscription_session::subscribe(std::span<const std::string> topics) { inner_.subscribe(shared(topics)); }
void shared_subscription_session::unsubscribe(std::span<const std::string> topics) {
    inner_.unsubscribe(shared(topics));
}
void shared_subscription_session::publish(std::string_view topic, std::string_view payload, int qos, bool retain) {
    inner_.publish(topic, payload, qos, retain);
}
bool shared_subscription_session::is_connected() const { return inner_.is_connected(); }

// ---- advisory_leadership ----

advisory_leadership::advisory_leadership(platform::pg_params params, std::int64_t key,
                                         std::chrono::milliseconds interval, callbacks events)
    : conn_(std::move(params)), key_(key), interval_(interval), events_(std::move(events)) {
    thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

advisory_leadership::~advisory_leadership() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

bool advisory_leadership::try_take() {
    const std::string key = std::to_string(key_);
    const std::array<std::optional<std::string_view>, 1> params{key};
    const platform::pg_rows rows = conn_.query(kTakeSql, params);
    return !rows.empty() && rows.value(0, 0) == std::optional<std::string_view>("t");
}

bool advisory_leadership::still_held() {
    const std::string key = std::to_string(key_);
    const std::array<std::optional<std::string_view>, 1> params{key};
    const platform::pg_rows rows = conn_.query(kHeldSql, params);
    return !rows.empty() && rows.value(0, 0) == std::optional<std::string_view>("t");
}

void advisory_leadership::run(std::stop_token stop) noexcept {
    std::mutex mutex;
    std::condition_variable_any wake;
    bool holding = false;
    // The lock went with its session (or was never usable): reported when it had been reported as held.
    const auto drop = [&](std::string_view why) noexcept {
        conn_.close();
        if (!std::exchange(holding, false)) return;
        try {
            TRegisterLog::Log(PackageLogLabel, std::string("[Liderança] perdida: ").append(why), true);
            if (!stop.stop_requested() && events_.lost) events_.lost();
        } catch (...) {
            // nothing more to tell: the next pass tries to take the lock again
        }
    };
    while (!stop.stop_requested()) {
        try {
            if (!holding) {
                if (try_take() && !stop.stop_requested()) {
                    try {
                        if (events_.gained) events_.gained(conn_);
                        holding = true;
                    } catch (const std::exception& e) {
                        // Leading without what the leader needs would be worse than waiting: give it back.
                        TRegisterLog::Log(PackageLogLabel,
                                          std::string("[Liderança] não assumida, nova tentativa: ") + e.what(), true);
                        conn_.close();
                    }
                }
            } else if (!still_held()) {
                drop("bloqueio consultivo não está mais com esta sessão");
            }
        } catch (const std::exception& e) {
            // A database that cannot be reached is tried again quietly until the lock is taken.
            drop(e.what());
        } catch (...) {
            drop("erro desconhecido");
        }
        std::unique_lock lock(mutex);
        wake.wait_for(lock, stop, interval_, [] { return false; });
    }
    conn_.close();  // ends the session, and with it the lock
}

}  // namespace dadosbrutos
