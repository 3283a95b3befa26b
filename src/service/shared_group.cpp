/*
 * Lets several instances share one MQTT data stream as a group and elects one of them, through a
 * PostgreSQL advisory lock, to take the H1 topic. shared_subscription_session rewrites every
 * filter into a $share/<group>/ filter before passing it to the real session. group_role picks the
 * instance's status topic and client id and subscribes plain or shared filters. On each connection
 * it starts an advisory_leadership, whose own thread tries the lock every interval. The gained and
 * lost callbacks post work to the main loop, where a term counter drops anything left from an
 * older connection; while grouped, accepts lets only the leader through to H1 topics.
 */
#include "service/shared_group.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/main_loop.h"
#include "common/uRegisterLog.h"
#include "domain/topics.h"
#include "handlers/uH1HardwareHandler.h"
#include "platform/paths.h"
#include "platform/thread_name.h"

namespace dadosbrutos {

namespace {

constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

// Each byte is xored in and then multiplied. Passing a previous result as h continues the same
// hash over a longer text, as leadership_key does.
std::uint64_t Fnv1a(std::string_view text, std::uint64_t h = kFnvOffset) noexcept {
    for (const char c : text) {
        h ^= static_cast<unsigned char>(c);
        h *= kFnvPrime;
    }
    return h;
}

// How often a follower tries to take the lead, and a leader checks that it still holds it: the longest a group
// goes without summaries after its leader died.
constexpr auto kLeadershipInterval = std::chrono::seconds(2);

// Returns true at once when this session got or already holds the lock, and false when another
// session holds it; it never waits.
constexpr std::string_view kTakeSql = "select pg_try_advisory_lock($1::bigint)";
// The lock as the server sees it, for this very session: a connection that reopened itself holds nothing.
constexpr std::string_view kHeldSql =
    "select exists (select 1 from pg_locks where locktype = 'advisory' and granted and objsubid = 1 "
    "and pid = pg_backend_pid() and ((classid::bigint << 32) | objid::bigint) = $1::bigint)";

}  // namespace

bool valid_share_group(std::string_view group) noexcept { return topics::valid_level(group); }

std::string share_filter(std::string_view group, std::string_view filter) {
    std::string shared;
    // The 8 covers the seven characters of "$share/" and the slash after the group. Group "g" and
    // filter "a/b" give "$share/g/a/b".
    shared.reserve(8 + group.size() + filter.size());
    shared.append("$share/").append(group).append("/").append(filter);
    return shared;
}

// The prefix is hashed first and the group continues the same hash. The unsigned result is cast,
// so the key may be negative.
std::int64_t leadership_key(std::string_view group) noexcept {
    // A prefix of our own keeps the key apart from other users of advisory locks on the same database.
    return static_cast<std::int64_t>(Fnv1a(group, Fnv1a("dadosbrutos/lider-h1/")));
}

std::string folder_tag(const std::filesystem::path& baseFolder) {
    std::error_code ec;
    // When the path cannot be resolved, the path is hashed as given, so a tag is still produced.
    std::filesystem::path folder = std::filesystem::weakly_canonical(baseFolder, ec);
    if (ec) folder = baseFolder;
    const std::uint64_t h = Fnv1a(folder.string());
    // The 64-bit hash is folded to 32 bits by xoring its halves, then written as eight lowercase
    // hex digits, most significant first: v = 0x00ab12cd gives "00ab12cd".
    const auto v = static_cast<std::uint32_t>(h ^ (h >> 32));
    static constexpr char hex[] = "0123456789abcdef";
    std::string tag(8, '0');
    // Digit i takes the i-th nibble from the low end and lands at position 7 - i.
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
// Publishing passes through unchanged; only subscriptions are shared.
void shared_subscription_session::publish(std::string_view topic, std::string_view payload, int qos, bool retain) {
    inner_.publish(topic, payload, qos, retain);
}
bool shared_subscription_session::is_connected() const { return inner_.is_connected(); }

// ---- advisory_leadership ----

advisory_leadership::advisory_leadership(platform::pg_params params, std::int64_t key,
                                         std::chrono::milliseconds interval, callbacks events)
    : conn_(std::move(params)), key_(key), interval_(interval), events_(std::move(events)) {
    // The thread starts in the constructor body, after every member it reads is initialised, so
    // the competition runs as soon as the object exists.
    thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

advisory_leadership::~advisory_leadership() {
    // The stop request wakes the wait in run at once. The thread then closes the connection,
    // releasing the lock, before the join returns.
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

bool advisory_leadership::try_take() {
    const std::string key = std::to_string(key_);
    const std::array<std::optional<std::string_view>, 1> params{key};
    const platform::pg_rows rows = conn_.query(kTakeSql, params);
    // A boolean arrives as the text "t" or "f"; no row or a null counts as not taken.
    return !rows.empty() && rows.value(0, 0) == std::optional<std::string_view>("t");
}

bool advisory_leadership::still_held() {
    const std::string key = std::to_string(key_);
    const std::array<std::optional<std::string_view>, 1> params{key};
    const platform::pg_rows rows = conn_.query(kHeldSql, params);
    return !rows.empty() && rows.value(0, 0) == std::optional<std::string_view>("t");
}

void advisory_leadership::run(std::stop_token stop) noexcept {
    platform::name_this_thread("group-leader");
    std::mutex mutex;
    std::condition_variable_any wake;
    // This is local to the thread and becomes true only after gained returned without throwing.
    bool holding = false;
    // The lock went with its session (or was never usable): reported when it had been reported as held.
    const auto drop = [&](std::string_view why) noexcept {
        conn_.close();
        // The connection is always closed, but the log and lost come only when the lock had been
        // reported held. A failing database while following therefore stays silent.
        if (!std::exchange(holding, false)) return;
        try {
            TRegisterLog::Log(PackageLogLabel, std::string("[Liderança] perdida: ").append(why), true);
            // lost is skipped once a stop is requested, so shutting down reports no loss.
            if (!stop.stop_requested() && events_.lost) events_.lost();
        } catch (...) {
            // nothing more to tell: the next pass tries to take the lock again
        }
    };
    while (!stop.stop_requested()) {
        try {
            if (!holding) {
                // If a stop is requested while the query runs, a lock taken by it is never
                // reported; the close at the end of run releases it.
                if (try_take() && !stop.stop_requested()) {
                    try {
                        if (events_.gained) events_.gained(conn_);
                        holding = true;
                    } catch (const std::exception& e) {
                        // Leading without what the leader needs would be worse than waiting: give it back.
                        TRegisterLog::Log(PackageLogLabel,
                                          std::string("[Liderança] não assumida, nova tentativa: ") + e.what(), true);
                        // Closing the connection ends the session and with it the lock. The next
                        // pass tries to take the lock again.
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
        // The predicate is always false, so the wait ends only when the interval runs out or a
        // stop request wakes it early.
        wake.wait_for(lock, stop, interval_, [] { return false; });
    }
    conn_.close();  // ends the session, and with it the lock
}

// ---- group_role ----

group_role::group_role(main_loop& loop) : loop_(loop), status_topic_(ServiceStatusTopic) {}

group_role::~group_role() { stop_leading(); }

void group_role::configure(std::string group, const std::filesystem::path& baseFolder) {
    group_ = std::move(group);
    in_group_ = !group_.empty();
    // Everything is reset first, so configuring again without a group returns to the plain status
    // topic and no instance name.
    status_topic_ = std::string(ServiceStatusTopic);
    instance_.clear();
    if (group_.empty()) return;
    std::string name = topics::as_level(platform::computer_name());
    if (name.empty()) name = "instancia";
    // The instance is the host name as one topic level, plus the folder tag, for example
    // "host1-00ab12cd". The status topic gains it as a last level.
    instance_ = name.append("-").append(folder_tag(baseFolder));
    status_topic_.append("/").append(instance_);
}

void group_role::adjust(platform::mqtt_client::settings& s, const std::filesystem::path& baseFolder) const {
    s.will_topic = status_topic_;
    // Only a persistent session gets the folder tag in its client id, so instances on one host in
    // different folders use different broker sessions.
    if (in_group() && s.persistent_session) s.client_id.append("-").append(folder_tag(baseFolder));
}

std::unique_ptr<platform::mqtt_session> group_role::data_session(platform::mqtt_session& client) const {
    if (!in_group()) return nullptr;
    return std::make_unique<shared_subscription_session>(client, group_);
}

void group_role::subscribe(platform::mqtt_client& client, bool persistent_session) const {
    if (!in_group()) {
        client.subscribe(topics::standing_filters());
        return;
    }
    if (persistent_session) {
        // A session the broker kept may hold plain data filters (a run alone, or as the leader): each would bring a
        // second copy of what the group shares out.
        std::vector<std::string> plain;
        for (const auto kind : topics::StandingDataKinds) plain.push_back(topics::every_sensor(kind));
        plain.push_back(topics::every_sensor(topics::H1));
        client.unsubscribe(plain);
    }
    // The persistence switch and the ignore-list reload stay plain, so every instance in the group
    // receives them. Only the data kinds are shared, and H1 is subscribed only by the leader, in
    // gained.
    std::vector<std::string> filters{topics::every_sensor(topics::PersistirDadosBrutos),
                                     std::string(ReloadIgnoreListTopic)};
    for (const auto kind : topics::StandingDataKinds)
        filters.push_back(share_filter(group_, topics::every_sensor(kind)));
    client.subscribe(filters);
}

void group_role::connected(platform::mqtt_client& client, const std::shared_ptr<IMQTTReqHandler>& chain,
                           const platform::pg_params& database) {
    if (!in_group()) return;
    const auto hardware = std::dynamic_pointer_cast<TH1HardwareHandler>(chain);
    // Pending summaries are sent before the new competition starts.
    if (hardware) hardware->SendPendingSummaries();
    // Raising the term turns every callback posted by an earlier competition into a no-op.
    const std::uint64_t term = ++leadership_->term;
    // Replacing competition_ destroys the previous advisory_leadership, whose destructor stops and
    // joins its thread; the thread closes that connection.
    competition_ = std::make_unique<advisory_leadership>(database, leadership_key(group_), kLeadershipInterval,
                                                         leadership_events(term, hardware, client.weak_from_this()));
}

void group_role::disconnected() {
    // The leader flag falls at once, so accepts refuses H1 topics again even before the lock's
    // thread has stopped.
    leadership_->leader = false;
    ++leadership_->term;
    if (competition_) competition_->request_stop();
}

void group_role::stop_leading() { competition_.reset(); }

bool group_role::accepts(std::string_view topic) const noexcept {
    if (!in_group_.load(std::memory_order_relaxed) || leadership_->leader.load(std::memory_order_relaxed)) return true;
    // A follower refuses topics whose last level is H1. A topic no longer than H1 plus one
    // character is accepted without looking at its levels.
    return topic.size() <= topics::H1.size() + 1 || topics::last_level(topic) != topics::H1;
}

advisory_leadership::callbacks group_role::leadership_events(std::uint64_t term,
                                                             std::weak_ptr<TH1HardwareHandler> handler,
                                                             std::weak_ptr<platform::mqtt_client> client) const {
    advisory_leadership::callbacks events;
    // On the leadership's thread: the seed is read there, on the connection that holds the lock, never on the
    // thread that delivers messages.
    events.gained = [&loop = loop_, state = leadership_, term, handler, client,
                     group = group_](platform::pg_connection& conn) {
        // This runs on the leadership thread, on the connection that holds the lock, before
        // anything is posted.
        auto seed = TH1HardwareHandler::LoadSeed(conn);
        loop.post([state, term, handler, client, group, seed = std::move(seed)] {
            const auto h = handler.lock();
            const auto c = client.lock();
            // Nothing is applied when the handler or client is gone, or when a newer connection
            // has raised the term.
            if (!h || !c || state->term.load() != term) return;
            // Reseed comes before leader is set, so H1 messages pass accepts only after the seed
            // is in place; the subscription follows.
            h->Reseed(seed);
            state->leader = true;
            try {
                const std::string h1[] = {topics::every_sensor(topics::H1)};
                c->subscribe(h1);
                TRegisterLog::Log(PackageLogLabel,
                                  "[Liderança] assumida no grupo " + group +
                                      ": esta instância grava o H1 e publica os resumos",
                                  false);
            } catch (const std::exception& e) {
                TRegisterLog::Log(PackageLogLabel, std::string("[Liderança] ") + e.what(), true);
            }
        });
    };
    events.lost = [&loop = loop_, state = leadership_, term, client] {
        loop.post([state, term, client] {
            // A loss from an older term is ignored. The leader flag drops first, and the H1 filter
            // is removed only while the client is connected.
            if (state->term.load() != term) return;
            state->leader = false;
            const auto c = client.lock();
            if (!c || !c->is_connected()) return;
            try {
                const std::string h1[] = {topics::every_sensor(topics::H1)};
                c->unsubscribe(h1);
            } catch (const std::exception& e) {
                TRegisterLog::Log(PackageLogLabel, std::string("[Liderança] ") + e.what(), true);
            }
        });
    };
    return events;
}

}  // namespace dadosbrutos
