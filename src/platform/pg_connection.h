#pragma once
// Our layer over libpq: a connection that holds its parameters, opens itself on first use and again after an
// outage, and turns every failure into pg_error. Not thread-safe: one connection per thread.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;
struct pg_result;

namespace dadosbrutos::platform {

struct pg_params {
    std::string host = "localhost";
    int port = 5432;
    std::string user;
    std::string password;
    std::string database;
    int connect_timeout_s = 5;  // a dead server never blocks a caller for long (libpq counts at least 2 s)
    // TLS: libpq's sslmode ("verify-full" checks the certificate against ssl_root_cert and the host name), the
    // root certificate, and a client certificate and key. Empty: libpq's environment (PGSSLMODE, ...) or default.
    std::string ssl_mode;
    std::string ssl_root_cert;
    std::string ssl_cert;
    std::string ssl_key;
    // The longest wait for the server's answer to a statement, a COPY or a commit: a server that stops answering
    // without closing (frozen, or behind a network that swallows packets) is given up as an outage then.
    std::chrono::milliseconds response_timeout{std::chrono::seconds(60)};
};

// A failed database operation. The message carries the server's text (never the password).
class pg_error : public std::runtime_error {
public:
    enum class kind {
        connection,  // the connection could not be opened, or was lost or refused: the same work may succeed later
        statement,   // the server rejected the statement or its data: retrying the same work fails again
    };
    pg_error(kind k, std::string sqlstate, const std::string& message)
        : std::runtime_error(message), kind_(k), sqlstate_(std::move(sqlstate)) {}
    kind error_kind() const noexcept { return kind_; }
    bool connection_lost() const noexcept { return kind_ == kind::connection; }
    // The server's SQLSTATE; for failures seen only by the client: "08001" (could not connect), "08006" (lost),
    // "22021" (a NUL byte in the text), empty when there is none.
    const std::string& sqlstate() const noexcept { return sqlstate_; }

private:
    kind kind_;
    std::string sqlstate_;
};

// Rows of a result, every value as text (NULL as std::nullopt).
class pg_rows {
public:
    pg_rows() = default;
    std::size_t size() const noexcept { return rows_; }
    bool empty() const noexcept { return rows_ == 0; }
    std::size_t columns() const noexcept { return names_.size(); }
    // Value of row r, column c; std::nullopt for NULL. Throws std::out_of_range outside the result.
    std::optional<std::string_view> value(std::size_t r, std::size_t c) const;
    std::optional<std::string_view> value(std::size_t r, std::string_view column) const;
    // Throws std::out_of_range for an unknown column name.
    std::size_t column(std::string_view name) const;

private:
    friend class pg_connection;
    std::vector<std::string> names_;
    std::vector<std::optional<std::string>> cells_;  // row-major
    std::size_t rows_ = 0;
};

class pg_connection {
public:
    using param_list = std::span<const std::optional<std::string_view>>;

    explicit pg_connection(pg_params params);
    ~pg_connection();
    pg_connection(const pg_connection&) = delete;
    pg_connection& operator=(const pg_connection&) = delete;

    const pg_params& params() const noexcept { return params_; }
    void set_params(pg_params params);  // closes an open connection

    void open();  // no-op when open and healthy; throws pg_error(connection)
    void close() noexcept;
    bool is_open() const noexcept;
    // Connections opened so far. A new one means the server may have restarted in between, even when no
    // statement failed (open() replaces a connection the server said goodbye on while it was idle).
    std::uint64_t connections() const noexcept { return connections_; }

    // Runs a statement text without parameters (several statements separated by ";" allowed), in autocommit.
    void execute(std::string_view sql);
    // Runs one statement with positional parameters $1..$n, bound as text (std::nullopt = NULL).
    void execute(std::string_view sql, param_list params);
    void execute(std::string_view sql, std::initializer_list<std::optional<std::string_view>> params) {
        execute(sql, param_list(params.begin(), params.size()));
    }
    pg_rows query(std::string_view sql);
    pg_rows query(std::string_view sql, param_list params);
    pg_rows query(std::string_view sql, std::initializer_list<std::optional<std::string_view>> params) {
        return query(sql, param_list(params.begin(), params.size()));
    }

    // COPY table (columns) FROM STDIN with the text format; data holds the rows already escaped for that format
    // (see copy_escape). One all-or-nothing command. table and columns are names from our code, not outside
    // input: anything but letters, digits, '_', '.', ',' and blanks is refused with std::invalid_argument.
    void copy_in(std::string_view table, std::string_view columns, std::string_view data);

    // Sends several statements in one round trip inside one transaction (pipeline mode); all or nothing.
    // Each statement is a text with its own positional parameters.
    struct statement {
        std::string sql;
        std::vector<std::optional<std::string>> params;
    };
    void execute_batch(std::span<const statement> statements);

    // An explicit transaction. Until commit() or rollback(), a connection found broken is reported as lost, never
    // quietly reopened (the rest would run outside the transaction). rollback() never throws.
    void begin();
    void commit();
    void rollback() noexcept;

private:
    struct result_deleter {
        void operator()(pg_result* r) const noexcept;
    };
    using result_ptr = std::unique_ptr<pg_result, result_deleter>;
    struct conn_deleter {
        void operator()(pg_conn* c) const noexcept;
    };

    bool healthy() noexcept;
    result_ptr run(std::string_view sql, const param_list* params);
    // Non-blocking sending and receiving under the operation's deadline (started by start_deadline); a server that
    // does not answer in time costs the connection: conn_ is dropped and pg_error(connection) thrown.
    void start_deadline() noexcept;
    void wait_socket(short events);
    void flush_output();
    result_ptr next_result();
    [[noreturn]] void give_up();
    void pack(std::string_view sql, const param_list* params);
    // The error a failed result (or a null one) stands for; a lost connection is dropped, to be reopened later.
    pg_error error_from(const pg_result* result);
    [[noreturn]] void fail(const pg_result* result);
    static pg_rows read_rows(const pg_result* result);

    pg_params params_;
    std::unique_ptr<pg_conn, conn_deleter> conn_;
    bool in_transaction_ = false;
    std::chrono::steady_clock::time_point deadline_{};
    std::uint64_t connections_ = 0;
    // Reused between calls: libpq wants NUL-terminated texts, so the hot path copies into warm buffers instead of
    // allocating per call.
    std::string text_;
    std::vector<std::size_t> offsets_;
    std::vector<const char*> values_;
};

// Appends text escaped for COPY's text format (backslash, tab, newline, carriage return). Throws
// std::invalid_argument for a NUL byte (out is left as it was).
void copy_escape(std::string& out, std::string_view text);
// The NULL marker of COPY's text format.
inline constexpr std::string_view copy_null = "\\N";
// Appends an SQL string literal that is safe whatever standard_conforming_strings says: E'...' with quotes and
// backslashes doubled. Throws std::invalid_argument for a NUL byte, which PostgreSQL text cannot hold (out is
// left as it was).
void sql_literal(std::string& out, std::string_view text);

}  // namespace dadosbrutos::platform
