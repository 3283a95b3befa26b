#pragma once
// mqtt_transport: the byte stream under the MQTT client: one TCP connection, with TLS through OpenSSL when asked.
//
// Non-blocking throughout: the network thread polls fd() for wanted_events() and calls handshake(), read() and
// write() when the socket is ready; none of them waits. A failure throws transport_error with the reason for the
// log (the TLS library's own, and the certificate check's verdict when that is what failed).
//
// Used by one thread at a time (the network thread), except tls_context, which is built on the caller's thread so
// that a bad setting is the caller's error.

#include <openssl/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "platform/fd_owner.h"

namespace dadosbrutos::platform {

class transport_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a TLS connection trusts. Throws mqtt_error when the CA file cannot be read.
class tls_context {
public:
    // ca_file empty: the system's store. insecure: no check of the certificate nor of the host name.
    tls_context(const std::string& ca_file, bool insecure);
    ~tls_context();
    tls_context(const tls_context&) = delete;
    tls_context& operator=(const tls_context&) = delete;

    SSL_CTX* get() const noexcept { return ctx_; }
    bool insecure() const noexcept { return insecure_; }

private:
    SSL_CTX* ctx_ = nullptr;
    bool insecure_ = false;
};

// A non-blocking TCP connection to address:port (numeric), open once writable. Empty failure: `socket` holds it.
struct tcp_attempt {
    fd_owner socket;
    std::string failure;
};
// Waits for the connection at most until the deadline, looking at `stopping` every slice; a stop leaves both empty.
tcp_attempt connect_tcp(const std::string& address, int port, std::chrono::steady_clock::time_point deadline,
                        const std::function<bool()>& stopping);

class mqtt_transport {
public:
    // tls null: plain TCP. host: the name (or address) the certificate must carry.
    mqtt_transport(fd_owner socket, std::shared_ptr<const tls_context> tls, const std::string& host);
    ~mqtt_transport();
    mqtt_transport(const mqtt_transport&) = delete;
    mqtt_transport& operator=(const mqtt_transport&) = delete;

    int fd() const noexcept { return socket_.get(); }

    // True once the TLS handshake is over (at once for plain TCP); false: poll for wanted_events() and call again.
    bool handshake();
    // Bytes read into buf, 0 when nothing is waiting. Throws when the peer closed or the connection failed.
    std::size_t read(std::span<char> buf);
    // Bytes taken from buf, 0 when the socket cannot take more now.
    std::size_t write(std::span<const char> buf);
    // Decrypted bytes waiting in the TLS library: read them before polling again.
    bool buffered() const noexcept;
    // The poll events that let the wanted direction go on (TLS may need the other direction first).
    short wanted_events(bool want_read, bool want_write) const noexcept;

    // Ends the connection without a word: both directions of the socket are shut (the descriptor stays).
    void cut() noexcept;
    // A second descriptor of the socket, kept open after the transport goes (see the client's linger).
    fd_owner duplicate() const noexcept;

private:
    [[noreturn]] void fail_tls(const char* what, int ssl_error);

    fd_owner socket_;
    std::shared_ptr<const tls_context> tls_;
    SSL* ssl_ = nullptr;
    bool handshake_done_ = false;
    bool read_wants_write_ = false;  // the last read needs the socket writable first
    bool write_wants_read_ = false;  // the last write needs the socket readable first
    bool handshake_wants_write_ = false;
};

}  // namespace dadosbrutos::platform
