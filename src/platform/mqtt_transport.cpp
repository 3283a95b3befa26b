/*
 * Opens a non-blocking TCP connection to a numeric address and wraps it, with or without TLS, as
 * the byte transport under the MQTT client. A tls_context holds settings shared by connections.
 * connect_tcp yields either a connected socket or a failure text. An mqtt_transport takes that
 * socket, and handshake() must be called until it returns true; only then do read and write move
 * bytes, returning 0 whenever the socket is not ready. wanted_events tells the caller's poll loop
 * which readiness to wait for, because TLS may need the opposite direction, and failures throw
 * transport_error with a text for the log.
 */
#include "platform/mqtt_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/mqtt_error.h"

namespace dadosbrutos::platform {

namespace {

// Trusted roots come from this directory only when no CA file is configured.
constexpr const char* system_ca_path = "/etc/ssl/certs";
// How often a TCP connect in progress looks at a stop request.
constexpr auto connect_slice = std::chrono::milliseconds(100);

std::string errno_text(int e) { return std::system_category().message(e); }

// The TLS library's queued errors, oldest first, one line; emptied.
std::string tls_errors() {
    std::string text;
    // ERR_get_error pops one entry per call and returns 0 once the queue is empty, which ends the
    // loop.
    while (const unsigned long e = ERR_get_error()) {
        char line[256];
        // Each entry is cut to fit the 256-byte line.
        ERR_error_string_n(e, line, sizeof line);
        if (!text.empty()) text.append("; ");
        text.append(line);
    }
    return text;
}

bool is_ip_address(const std::string& host) {
    // An in6_addr is large enough for either form; only whether parsing succeeds matters.
    in6_addr any;
    return ::inet_pton(AF_INET, host.c_str(), &any) == 1 || ::inet_pton(AF_INET6, host.c_str(), &any) == 1;
}

}  // namespace

// ---- tls_context -------------------------------------------------------------------------------------------------

tls_context::tls_context(const std::string& ca_file, bool insecure) : insecure_(insecure) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) throw mqtt_error("Falha ao configurar TLS do MQTT: " + tls_errors());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    const bool own_ca = !ca_file.empty();
    // Either the given file or the system directory is loaded, never both.
    if (SSL_CTX_load_verify_locations(ctx_, own_ca ? ca_file.c_str() : nullptr, own_ca ? nullptr : system_ca_path) !=
        1) {
        // Cleared so stale entries do not leak into a later tls_errors text.
        ERR_clear_error();
        SSL_CTX_free(ctx_);
        throw mqtt_error("Certificado CA do broker MQTT inválido (" + (own_ca ? ca_file : std::string(system_ca_path)) +
                         ")");
    }
    // With insecure set, any certificate is accepted; host name checks are added per connection in
    // mqtt_transport.
    SSL_CTX_set_verify(ctx_, insecure ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
    // Partial writes: the client keeps its own buffer and hands the rest over at the next turn.
    SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

tls_context::~tls_context() { SSL_CTX_free(ctx_); }

// ---- TCP ---------------------------------------------------------------------------------------------------------

tcp_attempt connect_tcp(const std::string& address, int port, std::chrono::steady_clock::time_point deadline,
                        const std::function<bool()>& stopping) {
    tcp_attempt out;
    sockaddr_storage where{};
    socklen_t size = 0;
    // Only numeric addresses are parsed, with no name lookup: "::1" fails as IPv4 and takes the
    // IPv6 branch.
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&where); ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(std::uint16_t(port));
        size = sizeof *v4;
    } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&where);
               ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(std::uint16_t(port));
        size = sizeof *v6;
    } else {
        out.failure = "endereço inválido: " + address;
        return out;
    }
    // fd_owner closes the socket on every early return below.
    fd_owner s(::socket(where.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s) {
        out.failure = errno_text(errno);
        return out;
    }
    const int one = 1;
    ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A non-blocking connect normally fails with EINPROGRESS; completion is then detected by
    // polling for writability.
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&where), size) != 0 && errno != EINPROGRESS) {
        out.failure = errno_text(errno);
        return out;
    }
    for (;;) {
        // A stop request returns with no socket and an empty failure text.
        if (stopping()) return out;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            out.failure = "tempo esgotado";
            return out;
        }
        pollfd p{s.get(), POLLOUT, 0};
        // Waits in slices of at most 100 ms so stop requests are seen: with 250 ms left it waits
        // 100, 100, then 50.
        const auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, connect_slice);
        // Rounding up keeps a sub-millisecond remainder from becoming a zero timeout that would
        // spin.
        const int ready = ::poll(&p, 1, int(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
        if (ready < 0 && errno != EINTR) {
            out.failure = errno_text(errno);
            return out;
        }
        // Writability only means the attempt finished; SO_ERROR below tells whether it succeeded.
        if (ready > 0) break;
    }
    int error = 0;
    socklen_t error_size = sizeof error;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &error, &error_size) != 0) error = errno;
    if (error != 0) {
        out.failure = errno_text(error);
        return out;
    }
    out.socket = std::move(s);
    return out;
}

// ---- mqtt_transport ----------------------------------------------------------------------------------------------

mqtt_transport::mqtt_transport(fd_owner socket, std::shared_ptr<const tls_context> tls, const std::string& host)
    : socket_(std::move(socket)), tls_(std::move(tls)) {
    // Plain TCP has no handshake, so the transport is usable at once.
    if (!tls_) {
        handshake_done_ = true;
        return;
    }
    ssl_ = SSL_new(tls_->get());
    if (!ssl_ || SSL_set_fd(ssl_, socket_.get()) != 1) throw transport_error("TLS: " + tls_errors());
    SSL_set_connect_state(ssl_);
    const bool ip = is_ip_address(host);
    // SNI is sent only for names, because IP literals are not allowed as server names.
    if (!ip) SSL_set_tlsext_host_name(ssl_, host.c_str());  // the server name, for brokers behind one address
    if (!tls_->insecure()) {
        // IP hosts are matched against the certificate's IP entries, names against its DNS names.
        const int named = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str())
                             : SSL_set1_host(ssl_, host.c_str());
        if (named != 1) throw transport_error("TLS: nome do broker inválido para verificação (" + host + ")");
    }
}

mqtt_transport::~mqtt_transport() {
    if (ssl_) SSL_free(ssl_);
}

void mqtt_transport::fail_tls(const char* what, int ssl_error) {
    std::string text = std::string("TLS: ") + what;
    // A rejected certificate surfaces during the handshake, so the verify result is checked only
    // then.
    if (ssl_ && !handshake_done_) {
        if (const long verdict = SSL_get_verify_result(ssl_); verdict != X509_V_OK) {
            std::string detail = tls_errors();
            if (detail.empty()) detail = "certificate verify failed";
            throw transport_error(text + ": certificado do broker recusado: " + detail + " (" +
                                  X509_verify_cert_error_string(verdict) + ")");
        }
    }
    // Saved before tls_errors, whose library calls may change errno.
    const int saved = errno;
    std::string detail = tls_errors();
    if (detail.empty() && ssl_error == SSL_ERROR_SYSCALL)
        detail = saved != 0 ? errno_text(saved) : "conexão fechada pelo broker";
    if (detail.empty() && ssl_error == SSL_ERROR_ZERO_RETURN) detail = "conexão fechada pelo broker";
    throw transport_error(text + ": " + (detail.empty() ? "erro " + std::to_string(ssl_error) : detail));
}

bool mqtt_transport::handshake() {
    if (handshake_done_) return true;
    // Clearing the error queue and errno first makes SSL_get_error and fail_tls see only this
    // call's errors.
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_do_handshake(ssl_);
    if (rc == 1) {
        handshake_done_ = true;
        return true;
    }
    const int e = SSL_get_error(ssl_, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        // Remembered so wanted_events polls for the direction the handshake is waiting on.
        handshake_wants_write_ = e == SSL_ERROR_WANT_WRITE;
        return false;
    }
    // fail_tls always throws.
    fail_tls("falha no handshake", e);
}

std::size_t mqtt_transport::read(std::span<char> buf) {
    if (!ssl_) {
        for (;;) {
            const ssize_t n = ::recv(socket_.get(), buf.data(), buf.size(), 0);
            if (n > 0) return std::size_t(n);
            // recv returning 0 means the broker closed the connection in order.
            if (n == 0) throw transport_error("conexão fechada pelo broker");
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            throw transport_error(errno_text(errno));
        }
    }
    ERR_clear_error();
    errno = 0;
    // The length is clamped because SSL_read takes an int.
    const int n = SSL_read(ssl_, buf.data(), int(std::min<std::size_t>(buf.size(), INT32_MAX)));
    // Reset on each call so wanted_events reflects only the latest read; a TLS read may need to
    // write first.
    read_wants_write_ = false;
    if (n > 0) return std::size_t(n);
    const int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_WANT_READ) return 0;
    if (e == SSL_ERROR_WANT_WRITE) {
        read_wants_write_ = true;
        return 0;
    }
    if (e == SSL_ERROR_ZERO_RETURN) throw transport_error("conexão fechada pelo broker");
    fail_tls("falha na leitura", e);
}

std::size_t mqtt_transport::write(std::span<const char> buf) {
    // An empty buffer returns 0 without touching the socket.
    if (buf.empty()) return 0;
    if (!ssl_) {
        for (;;) {
            // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a
            // SIGPIPE.
            const ssize_t n = ::send(socket_.get(), buf.data(), buf.size(), MSG_NOSIGNAL);
            if (n >= 0) return std::size_t(n);
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            throw transport_error(errno_text(errno));
        }
    }
    ERR_clear_error();
    errno = 0;
    // With partial writes enabled, n may be less than the buffer size, and the caller hands over
    // the remainder later.
    const int n = SSL_write(ssl_, buf.data(), int(std::min<std::size_t>(buf.size(), INT32_MAX)));
    write_wants_read_ = false;
    if (n > 0) return std::size_t(n);
    const int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_WANT_WRITE) return 0;
    if (e == SSL_ERROR_WANT_READ) {
        write_wants_read_ = true;
        return 0;
    }
    fail_tls("falha na escrita", e);
}

// Decrypted bytes held inside the TLS object do not wake poll, so the caller must keep reading
// while this is true.
bool mqtt_transport::buffered() const noexcept { return ssl_ && SSL_pending(ssl_) > 0; }

short mqtt_transport::wanted_events(bool want_read, bool want_write) const noexcept {
    // Until the handshake completes, only the direction it asked for is reported, whatever the
    // caller wants.
    if (!handshake_done_) return handshake_wants_write_ ? POLLOUT : POLLIN;
    short events = 0;
    if (want_read) events |= read_wants_write_ ? POLLOUT : POLLIN;
    if (want_write) events |= write_wants_read_ ? POLLIN : POLLOUT;
    return events;
}

// Shutting down wakes any thread blocked on this socket, while the descriptor stays owned until
// destruction.
void mqtt_transport::cut() noexcept { ::shutdown(socket_.get(), SHUT_RDWR); }

// The copy is a new descriptor referring to the same connection and closes on exec.
fd_owner mqtt_transport::duplicate() const noexcept { return fd_owner(::fcntl(socket_.get(), F_DUPFD_CLOEXEC, 0)); }

}  // namespace dadosbrutos::platform
