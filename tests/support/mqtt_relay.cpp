/*
 * Runs a TCP relay on a kernel-chosen loopback port between MQTT clients and a broker, so tests
 * can interfere with the traffic. One thread polls a wake pipe, the listener and both sockets of
 * every connection. It cuts each byte stream into whole packets with frame_of and passes each
 * packet through on_client_packet or on_broker_packet, which may drop or rewrite it before it is
 * sent on. Test-thread calls set flags or read counters under the same mutex, and the
 * per-connection flags touch only connections open at that moment. The destructor sets stop_ and
 * writes to the pipe so that the blocking poll returns.
 */
#include "support/mqtt_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "support/loopback.h"

namespace dadosbrutos::testing {

namespace {

// MQTT control packet types, found in the high four bits of a packet's first byte.
constexpr unsigned packet_publish = 3, packet_puback = 4, packet_subscribe = 8, packet_suback = 9;

// errno is read when the exception is built, so call this right after the failing system call.
[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::system_category(), what); }

// Bytes of the fixed header (type byte and remaining-length varint) at the start of `bytes`, and the whole packet's
// size; {0, 0} while incomplete, {-1, -1} when the varint is longer than MQTT allows.
struct framing {
    std::ptrdiff_t header = 0;
    std::ptrdiff_t total = 0;
};
// The remaining length is base 128, low digit first, with the top bit of each byte marking that
// another byte follows. Example: 0x30 0x05 gives header 2 and total 7, and 0xC1 0x02 gives 0x41 +
// 2*128 = 321, header 3 and total 324. A fifth length byte gives -1.
framing frame_of(const std::string& bytes) {
    std::size_t remaining = 0;
    std::size_t factor = 1;
    for (std::size_t i = 1; i < bytes.size(); ++i) {
        if (i > 4) return {-1, -1};
        const auto digit = static_cast<std::uint8_t>(bytes[i]);
        remaining += (digit & 0x7Fu) * factor;
        factor *= 128;
        if ((digit & 0x80u) == 0) {
            const std::size_t total = i + 1 + remaining;
            if (bytes.size() < total) return {};
            return {static_cast<std::ptrdiff_t>(i + 1), static_cast<std::ptrdiff_t>(total)};
        }
    }
    return {};
}

std::uint16_t u16_at(const std::string& b, std::size_t at) {
    // Big-endian, as MQTT writes packet ids and string lengths.
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(b[at]) << 8) | static_cast<std::uint8_t>(b[at + 1]));
}

bool send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. A zero or
        // failed send makes the caller end the connection.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

struct mqtt_relay::connection {
    platform::fd_owner client, broker;
    std::string from_client, from_broker;  // bytes that do not form a whole packet yet
    bool drop_publishes = false;
    bool drop_acks = false;
    bool until_subscribe = false;
    std::map<std::uint16_t, std::vector<std::string>> subscribed;  // SUBSCRIBE packet id -> its filters
};

mqtt_relay::mqtt_relay(int broker_port) : broker_port_(broker_port) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener_) fail("socket");
    // Port 0 lets the kernel choose a port, and getsockname then reads which one it chose.
    const auto address = loopback(0);
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail("bind");
    if (::listen(listener_.get(), 16) != 0) fail("listen");
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&bound), &size) != 0) fail("getsockname");
    port_ = ntohs(bound.sin_port);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) fail("pipe2");
    wake_read_.reset(pipe_fds[0]);
    wake_write_.reset(pipe_fds[1]);
    // Started last, once every member that run() uses is set.
    thread_ = std::thread([this] { run(); });
}

mqtt_relay::~mqtt_relay() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    const char byte = 0;
    // The byte wakes poll. run() then sees stop_ under the lock and returns, so join completes.
    [[maybe_unused]] const auto n = ::write(wake_write_.get(), &byte, 1);
    thread_.join();
}

void mqtt_relay::drop_publishes_on_open_connections() {
    std::lock_guard lock(mutex_);
    for (auto& c : connections_) c->drop_publishes = true;
}

void mqtt_relay::drop_acks_on_open_connections() {
    std::lock_guard lock(mutex_);
    for (auto& c : connections_) c->drop_acks = true;
}

std::size_t mqtt_relay::acks_dropped() const {
    std::lock_guard lock(mutex_);
    return acks_dropped_;
}

void mqtt_relay::cut_open_connections() {
    std::lock_guard lock(mutex_);
    // The relay's thread sees both ends close and forgets the connection.
    for (auto& c : connections_) {
        ::shutdown(c->client.get(), SHUT_RDWR);
        ::shutdown(c->broker.get(), SHUT_RDWR);
    }
}

void mqtt_relay::drop_publishes_until_subscribe() {
    std::lock_guard lock(mutex_);
    // Publishes resume when the client next sends a SUBSCRIBE, in on_client_packet.
    for (auto& c : connections_) c->drop_publishes = c->until_subscribe = true;
}

void mqtt_relay::refuse_filters_containing(std::string fragment) {
    std::lock_guard lock(mutex_);
    refuse_fragment_ = std::move(fragment);
}

bool mqtt_relay::dropping() const {
    std::lock_guard lock(mutex_);
    return std::any_of(connections_.begin(), connections_.end(), [](const auto& c) { return c->drop_publishes; });
}

std::size_t mqtt_relay::connections() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

std::size_t mqtt_relay::publishes_passed() const {
    std::lock_guard lock(mutex_);
    return passed_;
}

std::size_t mqtt_relay::publishes_dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

std::size_t mqtt_relay::granted(const std::string& filter) const {
    std::lock_guard lock(mutex_);
    const auto it = granted_.find(filter);
    return it == granted_.end() ? 0 : it->second;
}

std::size_t mqtt_relay::refused(const std::string& filter) const {
    std::lock_guard lock(mutex_);
    const auto it = refused_.find(filter);
    return it == refused_.end() ? 0 : it->second;
}

void mqtt_relay::run() noexcept {
    try {
        for (;;) {
            // Slots 0 and 1 are the wake pipe and the listener. Connection i uses slot 2+2i for
            // its client and 3+2i for its broker.
            std::vector<pollfd> fds{{wake_read_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
            // These raw pointers stay valid through this pass. Only this thread erases
            // connections, and accept_one appends unique_ptrs without moving the objects they own.
            std::vector<connection*> open;
            {
                std::lock_guard lock(mutex_);
                if (stop_) return;
                for (auto& c : connections_) {
                    open.push_back(c.get());
                    fds.push_back({c->client.get(), POLLIN, 0});
                    fds.push_back({c->broker.get(), POLLIN, 0});
                }
            }
            // Polled without the lock, so test calls are never held up by the wait.
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[0].revents != 0) continue;  // the stop, seen at the top
            if (fds[1].revents & POLLIN) accept_one();
            std::vector<connection*> gone;
            for (std::size_t i = 0; i < open.size(); ++i) {
                bool alive = true;
                // Any event, including a hangup or an error, leads to a read. That read returns 0
                // or -1 on a closed socket and so marks the connection gone.
                if (fds[2 + 2 * i].revents != 0) alive = relay(*open[i], true);
                if (alive && fds[3 + 2 * i].revents != 0) alive = relay(*open[i], false);
                if (!alive) gone.push_back(open[i]);
            }
            if (!gone.empty()) {
                std::lock_guard lock(mutex_);
                std::erase_if(connections_, [&](const auto& c) {
                    return std::find(gone.begin(), gone.end(), c.get()) != gone.end();
                });
            }
        }
    } catch (const std::exception&) {
        // A relay that cannot go on leaves its clients to notice the silence; the test says what it expected.
    }
}

void mqtt_relay::accept_one() {
    platform::fd_owner client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) return;
    platform::fd_owner broker(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto address = loopback(broker_port_);
    // A client whose broker connection fails is neither registered nor counted.
    if (!broker || ::connect(broker.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
    auto c = std::make_unique<connection>();
    c->client = std::move(client);
    c->broker = std::move(broker);
    std::lock_guard lock(mutex_);
    connections_.push_back(std::move(c));
    ++accepted_;
}

bool mqtt_relay::relay(connection& c, bool from_client) {
    char buffer[64 * 1024];
    const ssize_t n = ::read(from_client ? c.client.get() : c.broker.get(), buffer, sizeof buffer);
    // End of stream or a read error ends the connection.
    if (n <= 0) return false;
    std::string& pending = from_client ? c.from_client : c.from_broker;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::string forward;
    std::size_t publishes = 0;
    {
        std::lock_guard lock(mutex_);
        // Whole packets are cut from the front, and a partial tail stays in pending for the next
        // read. Filtering runs under the lock because test threads set the drop flags and
        // refuse_fragment_.
        for (;;) {
            const auto f = frame_of(pending);
            if (f.total < 0) return false;  // not MQTT: end the connection
            if (f.total == 0) break;
            std::string packet = pending.substr(0, static_cast<std::size_t>(f.total));
            pending.erase(0, static_cast<std::size_t>(f.total));
            if (from_client ? on_client_packet(c, packet) : on_broker_packet(c, packet)) {
                // Only PUBLISH packets from the broker are counted, and only once send_all below
                // succeeds.
                if (!from_client && static_cast<std::uint8_t>(packet[0]) >> 4 == packet_publish) ++publishes;
                forward += packet;
            }
        }
    }
    // Sent without the lock. An empty forward sends nothing and still succeeds.
    if (!send_all(from_client ? c.broker.get() : c.client.get(), forward)) return false;
    // Counted once in the client's socket, so that a count read says what the client may have.
    std::lock_guard lock(mutex_);
    passed_ += publishes;
    return true;
}

bool mqtt_relay::on_client_packet(connection& c, std::string& packet) {
    const unsigned type = static_cast<std::uint8_t>(packet[0]) >> 4;
    if (type == packet_puback && c.drop_acks) {
        ++acks_dropped_;
        return false;
    }
    if (type != packet_subscribe) return true;
    // Packet id, then per filter: length, text, options byte.
    std::size_t at = static_cast<std::size_t>(frame_of(packet).header);
    const std::uint16_t id = u16_at(packet, at);
    at += 2;
    std::vector<std::string> filters;
    while (at + 2 <= packet.size()) {
        const std::size_t length = u16_at(packet, at);
        filters.push_back(packet.substr(at + 2, length));
        at += 2 + length + 1;
    }
    // Kept by packet id so that the broker's SUBACK can be matched to these filters.
    c.subscribed[id] = std::move(filters);
    if (c.until_subscribe) c.drop_publishes = c.until_subscribe = false;
    return true;
}

bool mqtt_relay::on_broker_packet(connection& c, std::string& packet) {
    const unsigned type = static_cast<std::uint8_t>(packet[0]) >> 4;
    if (type == packet_publish) {
        if (c.drop_publishes) {
            ++dropped_;
            return false;
        }
        return true;
    }
    if (type != packet_suback) return true;
    // Packet id, then one return code per filter of the SUBSCRIBE with that id.
    const std::size_t at = static_cast<std::size_t>(frame_of(packet).header);
    const auto it = c.subscribed.find(u16_at(packet, at));
    if (it == c.subscribed.end()) return true;
    const auto& filters = it->second;
    // The bound on at + 2 + i stops at a SUBACK that is shorter than the filter list.
    for (std::size_t i = 0; i < filters.size() && at + 2 + i < packet.size(); ++i) {
        char& code = packet[at + 2 + i];
        if (!refuse_fragment_.empty() && filters[i].find(refuse_fragment_) != std::string::npos) {
            // 0x80 is the MQTT failure return code, so the client sees this subscription refused.
            code = static_cast<char>(0x80);
            ++refused_[filters[i]];
        } else if (static_cast<std::uint8_t>(code) < 0x80) {
            ++granted_[filters[i]];
        }
    }
    // Forgotten once answered, so a later SUBSCRIBE that reuses the id starts fresh.
    c.subscribed.erase(it);
    return true;
}

}  // namespace dadosbrutos::testing
