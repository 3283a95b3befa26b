#include "platform/pg_connection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <string>

namespace dadosbrutos::platform {

namespace {

constexpr const char* application_name = "TarvoDadosBrutos";
constexpr std::size_t no_value = static_cast<std::size_t>(-1);
// COPY data goes out in pieces so libpq's output buffer never holds a second copy of a large block.
constexpr std::size_t copy_chunk = 256 * 1024;

// libpq texts span several lines ("...\n\tThis probably means..."); a log line is one line.
std::string one_line(const char* text) {
    std::string out;
    if (text == nullptr) return out;
    bool line_break = false;
    for (const char* p = text; *p != '\0'; ++p) {
        const char ch = *p;
        if (ch == '\n' || ch == '\r') {
            line_break = true;
            continue;
        }
        if (line_break) {
            if (ch == ' ' || ch == '\t') continue;
            if (!out.empty()) out += ' ';
            line_break = false;
        }
        out += ch;
    }
    const auto first = out.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    out.erase(0, first);
    out.erase(out.find_last_not_of(" \t") + 1);
    return out;
}

// Severity and primary text (no echo of the statement, which may be long or carry data), then the detail and
// hint when the server gave them.
std::string result_message(const PGresult* r) {
    std::string msg;
    if (char* terse = PQresultVerboseErrorMessage(r, PQERRORS_TERSE, PQSHOW_CONTEXT_NEVER)) {
        msg = one_line(terse);
        PQfreemem(terse);
    } else {
        msg = one_line(PQresultErrorMessage(r));
    }
    if (const char* detail = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL)) {
        msg += " DETAIL:  ";
        msg += one_line(detail);
    }
    if (const char* hint = PQresultErrorField(r, PG_DIAG_MESSAGE_HINT)) {
        msg += " HINT:  ";
        msg += one_line(hint);
    }
    return msg;
}

// Class 08 (connection exception) and the shutdown/crash/starting-up states of class 57.
bool connection_state(std::string_view state) {
    return state.starts_with("08") || state == "57P01" || state == "57P02" || state == "57P03";
}

[[noreturn]] void throw_nul() {
    throw pg_error(pg_error::kind::statement, "22021", "texto com byte NUL não pode ser enviado ao banco de dados");
}

void check_no_nul(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) throw_nul();
}

bool ok_status(ExecStatusType s) {
    return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK || s == PGRES_EMPTY_QUERY;
}

bool copy_status(ExecStatusType s) {
    return s == PGRES_COPY_IN || s == PGRES_COPY_OUT || s == PGRES_COPY_BOTH;
}

void ignore_notice(void*, const char*) {}

void check_names(std::string_view names) {
    for (const char ch : names) {
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
                        ch == '.' || ch == ',' || ch == ' ';
        if (!ok) throw std::invalid_argument("nome inválido para COPY: " + std::string(names));
    }
}

}  // namespace

// ---- pg_rows ----

std::optional<std::string_view> pg_rows::value(std::size_t r, std::size_t c) const {
    if (r >= rows_ || c >= names_.size()) throw std::out_of_range("pg_rows: célula fora do resultado");
    const auto& cell = cells_[r * names_.size() + c];
    if (!cell) return std::nullopt;
    return std::string_view(*cell);
}

std::optional<std::string_view> pg_rows::value(std::size_t r, std::string_view name) const {
    return value(r, column(name));
}

std::size_t pg_rows::column(std::string_view name) const {
    for (std::size_t c = 0; c < names_.size(); ++c)
        if (names_[c] == name) return c;
    throw std::out_of_range("pg_rows: coluna desconhecida: " + std::string(name));
}

// ---- pg_connection ----

void pg_connection::result_deleter::operator()(pg_result* r) const noexcept { PQclear(r); }
void pg_connection::conn_deleter::operator()(pg_conn* c) const noexcept { PQfinish(c); }

pg_connection::pg_connection(pg_params params) : params_(std::move(params)) {}

pg_connection::~pg_connection() = default;

void pg_connection::set_params(pg_params params) {
    close();
    params_ = std::move(params);
}

void pg_connection::close() noexcept {
    conn_.reset();
    in_transaction_ = false;
}

bool pg_connection::is_open() const noexcept { return conn_ && PQstatus(conn_.get()) == CONNECTION_OK; }

// An idle connection has nothing to read: data or end of stream there means the server spoke last, which is how
// it says goodbye (shutdown, restart, terminated backend). Noticing it before sending makes an outage that is
// already over invisible to the caller, without ever sending a statement twice.
bool pg_connection::healthy() noexcept {
    PGconn* c = conn_.get();
    if (c == nullptr || PQstatus(c) != CONNECTION_OK) return false;
    for (int round = 0; round < 8 && PQstatus(c) == CONNECTION_OK; ++round) {
        pollfd p{PQsocket(c), POLLIN, 0};
        if (p.fd < 0) return false;
        if (::poll(&p, 1, 0) <= 0) break;
        if (PQconsumeInput(c) == 0) break;
    }
    return PQstatus(c) == CONNECTION_OK;
}

void pg_connection::open() {
    if (healthy()) return;
    conn_.reset();
    if (in_transaction_) {
        in_transaction_ = false;
        throw pg_error(pg_error::kind::connection, "08006", "conexão com o banco de dados perdida durante a transação");
    }

    const std::string port = std::to_string(params_.port);
    const std::string timeout = std::to_string(std::max(params_.connect_timeout_s, 1));
    const std::string user_timeout = std::to_string(std::max<long long>(params_.response_timeout.count(), 1000));
    // Values travel as separate keyword/value pairs, and expand_dbname = 0 keeps a database name from being read
    // as a connection string: nothing from the configuration can inject a setting.
    const char* const settings[][2] = {
        {"host", params_.host.c_str()},
        {"port", port.c_str()},
        {"user", params_.user.c_str()},
        {"password", params_.password.c_str()},
        {"dbname", params_.database.c_str()},
        {"connect_timeout", timeout.c_str()},
        {"client_encoding", "UTF8"},
        {"application_name", application_name},
        // A peer that vanished without closing (network cut) is noticed within about a minute.
        {"keepalives", "1"},
        {"keepalives_idle", "30"},
        {"keepalives_interval", "10"},
        {"keepalives_count", "3"},
        // Data the peer never acknowledges (a network that swallows packets) ends the connection too.
        {"tcp_user_timeout", user_timeout.c_str()},
        // Empty values leave libpq to its environment (PGSSLMODE, PGSSLROOTCERT, ...) and defaults.
        {"sslmode", params_.ssl_mode.c_str()},
        {"sslrootcert", params_.ssl_root_cert.c_str()},
        {"sslcert", params_.ssl_cert.c_str()},
        {"sslkey", params_.ssl_key.c_str()},
    };
    constexpr std::size_t count = std::size(settings);
    const char* keys[count + 1];
    const char* values[count + 1];
    for (std::size_t i = 0; i < count; ++i) {
        keys[i] = settings[i][0];
        values[i] = settings[i][1];
    }
    keys[count] = values[count] = nullptr;
    std::unique_ptr<pg_conn, conn_deleter> c(PQconnectdbParams(keys, values, 0));
    if (!c) throw pg_error(pg_error::kind::connection, "08001", "sem memória para abrir a conexão com o banco de dados");
    if (PQstatus(c.get()) != CONNECTION_OK) {
        std::string msg = one_line(PQerrorMessage(c.get()));
        if (msg.empty()) msg = "não foi possível conectar ao banco de dados";
        throw pg_error(pg_error::kind::connection, "08001", msg);
    }
    // Server notices (and a goodbye read while idle) would otherwise go to standard error.
    PQsetNoticeProcessor(c.get(), &ignore_notice, nullptr);
    // Every wait is ours, under a deadline: libpq never blocks on the socket.
    if (PQsetnonblocking(c.get(), 1) != 0)
        throw pg_error(pg_error::kind::connection, "08001", one_line(PQerrorMessage(c.get())));
    conn_ = std::move(c);
    ++connections_;
}

void pg_connection::start_deadline() noexcept {
    deadline_ = std::chrono::steady_clock::now() + params_.response_timeout;
}

void pg_connection::give_up() {
    conn_.reset();
    throw pg_error(pg_error::kind::connection, "08006",
                   "o banco de dados não respondeu em " +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(params_.response_timeout).count()) +
                       " s; conexão descartada");
}

void pg_connection::wait_socket(short events) {
    const int fd = PQsocket(conn_.get());
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) give_up();
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (r > 0 || (r < 0 && errno != EINTR)) return;  // ready, or a failure the next libpq call reports
    }
}

void pg_connection::flush_output() {
    PGconn* c = conn_.get();
    for (;;) {
        const int r = PQflush(c);
        if (r == 0) return;
        if (r < 0) fail(nullptr);
        // libpq asks to read what arrives while the output waits, so that the server is never stuck writing.
        wait_socket(POLLIN | POLLOUT);
        if (PQconsumeInput(c) == 0) fail(nullptr);
    }
}

pg_connection::result_ptr pg_connection::next_result() {
    PGconn* c = conn_.get();
    while (PQisBusy(c)) {
        wait_socket(POLLIN);
        if (PQconsumeInput(c) == 0) break;  // the connection failed: the result says how
    }
    return result_ptr(PQgetResult(c));
}

pg_error pg_connection::error_from(const pg_result* result) {
    PGconn* c = conn_.get();
    std::string state;
    std::string msg;
    if (result != nullptr) {
        if (const char* s = PQresultErrorField(result, PG_DIAG_SQLSTATE)) state = s;
        msg = result_message(result);
    }
    if (msg.empty() && c != nullptr) msg = one_line(PQerrorMessage(c));
    const bool lost = result == nullptr || c == nullptr || PQstatus(c) == CONNECTION_BAD ||
                      PQresultStatus(result) == PGRES_BAD_RESPONSE || connection_state(state);
    if (lost) {
        if (state.empty()) state = "08006";
        conn_.reset();
    }
    if (msg.empty()) msg = lost ? "conexão com o banco de dados perdida" : "erro do banco de dados sem mensagem";
    return pg_error(lost ? pg_error::kind::connection : pg_error::kind::statement, std::move(state), msg);
}

void pg_connection::fail(const pg_result* result) { throw error_from(result); }

void pg_connection::pack(std::string_view sql, const param_list* params) {
    check_no_nul(sql);
    text_.assign(sql);
    text_.push_back('\0');
    offsets_.clear();
    values_.clear();
    if (params == nullptr) return;
    for (const auto& p : *params) {
        if (!p) {
            offsets_.push_back(no_value);
            continue;
        }
        check_no_nul(*p);
        offsets_.push_back(text_.size());
        text_.append(*p);
        text_.push_back('\0');
    }
    // Pointers only once the buffer is complete: appending may have moved it.
    for (const std::size_t o : offsets_) values_.push_back(o == no_value ? nullptr : text_.data() + o);
}

pg_connection::result_ptr pg_connection::run(std::string_view sql, const param_list* params) {
    pack(sql, params);
    open();
    start_deadline();
    PGconn* c = conn_.get();
    const int sent = params == nullptr ? PQsendQuery(c, text_.data())
                                       : PQsendQueryParams(c, text_.data(), static_cast<int>(values_.size()), nullptr,
                                                           values_.data(), nullptr, nullptr, 0);
    if (sent != 1) fail(nullptr);
    flush_output();
    // As PQexec answers: the last result, or the failure that stopped the statements after it.
    result_ptr last;
    while (result_ptr r = next_result()) {
        if (copy_status(PQresultStatus(r.get()))) {
            // A COPY started through execute would leave the connection inside it; start afresh instead.
            conn_.reset();
            throw pg_error(pg_error::kind::statement, "", "COPY só é aceito por copy_in");
        }
        if (!last || ok_status(PQresultStatus(last.get()))) last = std::move(r);
    }
    if (!last) fail(nullptr);
    if (ok_status(PQresultStatus(last.get()))) return last;
    fail(last.get());
}

void pg_connection::execute(std::string_view sql) { run(sql, nullptr); }

void pg_connection::begin() {
    if (in_transaction_) throw std::logic_error("pg_connection: transação já iniciada");
    run("BEGIN", nullptr);
    in_transaction_ = true;
}

void pg_connection::commit() {
    struct ends { bool& flag; ~ends() { flag = false; } } end{in_transaction_};
    run("COMMIT", nullptr);
}

void pg_connection::rollback() noexcept {
    if (!in_transaction_) return;
    in_transaction_ = false;
    if (!healthy()) {  // the server ended the transaction with the connection
        conn_.reset();
        return;
    }
    try {
        run("ROLLBACK", nullptr);
    } catch (...) {
        // A connection that fails here is dropped by run(); there is nothing left to roll back.
    }
}

void pg_connection::execute(std::string_view sql, param_list params) { run(sql, &params); }

pg_rows pg_connection::read_rows(const pg_result* r) {
    pg_rows rows;
    const int n = PQntuples(r);
    const int m = PQnfields(r);
    rows.names_.reserve(static_cast<std::size_t>(m));
    for (int c = 0; c < m; ++c) rows.names_.emplace_back(PQfname(r, c));
    rows.cells_.reserve(static_cast<std::size_t>(n) * static_cast<std::size_t>(m));
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < m; ++c) {
            if (PQgetisnull(r, i, c))
                rows.cells_.emplace_back(std::nullopt);
            else
                rows.cells_.emplace_back(std::in_place, PQgetvalue(r, i, c), static_cast<std::size_t>(PQgetlength(r, i, c)));
        }
    rows.rows_ = static_cast<std::size_t>(n);
    return rows;
}

pg_rows pg_connection::query(std::string_view sql) { return read_rows(run(sql, nullptr).get()); }

pg_rows pg_connection::query(std::string_view sql, param_list params) { return read_rows(run(sql, &params).get()); }

void pg_connection::copy_in(std::string_view table, std::string_view columns, std::string_view data) {
    check_names(table);
    check_names(columns);
    open();
    text_.assign("COPY ");
    text_.append(table);
    if (!columns.empty()) {
        text_.append(" (");
        text_.append(columns);
        text_.push_back(')');
    }
    text_.append(" FROM STDIN");
    start_deadline();
    PGconn* c = conn_.get();
    if (PQsendQuery(c, text_.c_str()) != 1) fail(nullptr);
    flush_output();
    {
        result_ptr start = next_result();
        if (!start || PQresultStatus(start.get()) != PGRES_COPY_IN) {
            while (start && next_result()) {
            }  // up to the command's end, so that the connection takes the next one
            fail(start.get());
        }
    }
    // 0: the output buffer is full (non-blocking); it drains before the next try.
    const auto put = [&](const auto& call) {
        int r;
        while ((r = call()) == 0) flush_output();
        return r == 1;
    };
    bool sent = true;
    for (std::size_t off = 0; sent && off < data.size(); off += copy_chunk) {
        const std::size_t n = std::min(copy_chunk, data.size() - off);
        sent = put([&] { return PQputCopyData(c, data.data() + off, static_cast<int>(n)); });
    }
    if (sent) sent = put([&] { return PQputCopyEnd(c, nullptr); });
    if (sent) flush_output();
    if (!sent) {
        // The COPY never ended: dropping the connection makes the server discard it.
        std::string msg = one_line(PQerrorMessage(c));
        conn_.reset();
        throw pg_error(pg_error::kind::connection, "08006", msg.empty() ? "conexão com o banco de dados perdida" : msg);
    }
    // The COPY's outcome, then libpq's end of results; the first failure wins.
    result_ptr outcome;
    while (result_ptr next = next_result()) {
        const PGresult* p = next.get();
        if (copy_status(PQresultStatus(p))) {
            conn_.reset();
            throw pg_error(pg_error::kind::connection, "08006", "COPY não terminou; conexão descartada");
        }
        if (!outcome || (PQresultStatus(outcome.get()) == PGRES_COMMAND_OK && PQresultStatus(p) != PGRES_COMMAND_OK))
            outcome = std::move(next);
    }
    if (!outcome || PQresultStatus(outcome.get()) != PGRES_COMMAND_OK) fail(outcome.get());
}

void pg_connection::execute_batch(std::span<const statement> statements) {
    if (statements.empty()) return;
    for (const auto& s : statements) {
        check_no_nul(s.sql);
        for (const auto& p : s.params)
            if (p) check_no_nul(*p);
    }
    open();
    start_deadline();
    PGconn* c = conn_.get();
    if (PQenterPipelineMode(c) != 1) fail(nullptr);

    std::optional<pg_error> failure;
    bool broken = false;
    try {
        const auto send = [&](const char* sql, int n, const char* const* values) {
            return PQsendQueryParams(c, sql, n, nullptr, values, nullptr, nullptr, 0) == 1;
        };
        bool sent = send("BEGIN", 0, nullptr);
        for (const auto& s : statements) {
            if (!sent) break;
            values_.clear();
            for (const auto& p : s.params) values_.push_back(p ? p->c_str() : nullptr);
            sent = send(s.sql.c_str(), static_cast<int>(values_.size()), values_.data());
        }
        if (sent) sent = send("COMMIT", 0, nullptr);
        if (sent) sent = PQpipelineSync(c) == 1;
        if (sent) flush_output();

        if (sent) {
            // Each query's results end with a null; the sync closes the pipeline. After the first error the server
            // skips to the sync, so every later query reports PGRES_PIPELINE_ABORTED.
            bool synced = false;
            int nulls = 0;
            while (!synced) {
                result_ptr r = next_result();
                if (!r) {
                    if (PQstatus(c) == CONNECTION_BAD || ++nulls > 1) break;
                    continue;
                }
                nulls = 0;
                const ExecStatusType status = PQresultStatus(r.get());
                if (status == PGRES_PIPELINE_SYNC)
                    synced = true;
                else if (!ok_status(status) && status != PGRES_PIPELINE_ABORTED && !failure)
                    failure.emplace(error_from(r.get()));
                if (!conn_) break;  // error_from dropped a lost connection
            }
            broken = !synced || !conn_ || PQstatus(c) == CONNECTION_BAD;
        } else {
            broken = true;
            failure.emplace(PQstatus(c) == CONNECTION_BAD ? pg_error::kind::connection : pg_error::kind::statement,
                            PQstatus(c) == CONNECTION_BAD ? "08006" : "", one_line(PQerrorMessage(c)));
        }

        // Out of pipeline mode, and out of the transaction the failure left open (an explicit BEGIN stays in its
        // failed state past the sync).
        if (!broken && PQexitPipelineMode(c) != 1) broken = true;
        if (!broken && PQtransactionStatus(c) != PQTRANS_IDLE) {
            try {
                run("ROLLBACK", nullptr);
            } catch (const pg_error&) {
                broken = true;
            }
        }
    } catch (...) {
        conn_.reset();
        throw;
    }
    if (broken && !failure) failure.emplace(error_from(nullptr));
    if (broken) conn_.reset();
    if (failure) throw *failure;
}

// ---- text for statements and COPY ----

void copy_escape(std::string& out, std::string_view text) {
    const std::size_t start = out.size();
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char* esc;
        switch (text[i]) {
            case '\\': esc = "\\\\"; break;
            case '\t': esc = "\\t"; break;
            case '\n': esc = "\\n"; break;
            case '\r': esc = "\\r"; break;
            case '\0':
                out.resize(start);
                throw std::invalid_argument("texto com byte NUL não pode ser gravado no banco de dados");
            default: continue;
        }
        out.append(text.data() + run, i - run);
        out.append(esc, 2);
        run = i + 1;
    }
    out.append(text.data() + run, text.size() - run);
}

void sql_literal(std::string& out, std::string_view text) {
    if (text.find('\0') != std::string_view::npos)
        throw std::invalid_argument("texto com byte NUL não pode ser gravado no banco de dados");
    out.reserve(out.size() + text.size() + 4);
    out += "E'";
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (ch != '\'' && ch != '\\') continue;
        out.append(text.data() + run, i + 1 - run);
        out.push_back(ch);  // doubled
        run = i + 1;
    }
    out.append(text.data() + run, text.size() - run);
    out.push_back('\'');
}

}  // namespace dadosbrutos::platform
