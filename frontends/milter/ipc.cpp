/*
 * Turns the bytes of one MTA connection into checked calls on the milter client, and the client's
 * answers into reply packets. Bytes go from `on_data` to the parser, which calls one method per
 * command; that method checks `state_`, moves it on, then calls the client, whose reply ends in a
 * packet write. The move comes before the call because the client may answer inside it, and a
 * final reply sets ENDM, which a later assignment would overwrite. `verdict_owed_` tells an ENDM
 * still waiting for its verdict from a finished one. `start` must run before any data can arrive.
 */
#include "frontends/milter/ipc.h"

#include "frontends/milter/codes.h"
#include "frontends/milter/reply_text.h"
#include "frontends/stream_frontend/health_check.h"

#include "framework/log_cut.h"
#include "framework/error.h"
#include "framework/log.h"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <ostream>

namespace qd::milter {

namespace {

// Marks a value for hexadecimal output in the variadic `log`; the operator switches the stream
// back to decimal, so numbers printed after it keep their usual form.
struct hex_t {
    std::uint32_t value;
};

std::ostream& operator<<(std::ostream& out, hex_t h) { return out << std::hex << h.value << std::dec; }

// High byte first; each cast keeps the low eight bits of the shifted value, so 0x1ff is appended
// as 00 00 01 ff.
void append_be32(std::string& out, std::uint32_t value)
{
    out.push_back(static_cast<char>(value >> 24));
    out.push_back(static_cast<char>(value >> 16));
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value));
}

std::string nul_terminated(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + 1);
    out += text;
    out.push_back('\0');
    return out;
}

} // namespace

const char* state_name(int state) noexcept
{
    // Indexed by the value of `state_t`, so the order must follow the enum: ENDM is 4 and its name
    // stands fifth.
    static const char* const names[] = {"ABORT", "BODY", "CONNECT", "DATA", "ENDM",    "EOHS", "HEADERS", "HELO",
                                        "INIT",  "MAIL", "OPTIONS", "QUIT", "QUIT_NC", "RCPT", "UNKNOWN"};
    if (state < 0 || state >= static_cast<int>(std::size(names)))
        return "";
    return names[state];
}

template <typename... Parts>
void ipc_t::log(int level, const Parts&... parts) const
{
    cf_log_t::log(static_cast<cf_log_t::level_t>(level), "Milter ipc(", static_cast<const void*>(this),
                  "): ", parts...);
}

ipc_t::ipc_t(std::shared_ptr<net::stream::basic_connection_t> connection)
    : parser_(*this), connection_(std::move(connection))
{
    log(cf_log_t::Debug, "Constructed");
}

ipc_t::~ipc_t() { log(cf_log_t::Debug, "Destroyed"); }

// The client is stored before the connection starts, so the first command finds it. The connection
// gets a weak pointer because the endpoint owns it, and a strong one back would keep both alive.
void ipc_t::start(const std::weak_ptr<delegate_t>& delegate)
{
    delegate_ = delegate;
    if (connection_)
        connection_->start(weak_from_this());
}

void ipc_t::set_error_log(std::shared_ptr<net::stream::burst_log_t> log)
{
    error_log_ = std::move(log);
    if (!error_log_) {
        parser_.set_error_log(nullptr);
        return;
    }
    parser_.set_error_log([this](const std::string& text) { log_peer_error(text); });
}

void ipc_t::log_peer_error(const std::string& text) const
{
    const std::string line = "Milter ipc(" + peer() + "): " + text;
    if (error_log_)
        error_log_->note(line);
    else
        cf_log_t::log(cf_log_t::Error, line);
}

std::string ipc_t::endpoint() const { return connection_ ? connection_->endpoint() : std::string(); }

// Once the connection is released the name comes from `peer_`, which `stop` fills only for a real
// error.
std::string ipc_t::peer() const { return connection_ ? connection_->peer() : peer_; }

net::stream::progress_t ipc_t::progress() const
{
    switch (state_) {
    case INIT:
        return net::stream::progress_t::opening;
    case MAIL:
    case RCPT:
    case DATA:
    case HEADERS:
    case EOHS:
    case BODY:
        return net::stream::progress_t::in_transaction;
    default:
        // ENDM lands here both before and after the verdict, and the flag decides. A reject at
        // RCPT sets ENDM with nothing owed, so the session counts as negotiated at once.
        return verdict_owed_ ? net::stream::progress_t::in_transaction : net::stream::progress_t::negotiated;
    }
}

void ipc_t::stop_down()
{
    log(cf_log_t::Debug, "stop down");
    drop_paced_body();
    // The member is emptied before `close`, so a nested or repeated `stop_down` finds no
    // connection and closes nothing twice.
    if (auto connection = std::move(connection_)) {
        connection_.reset();
        connection->close();
    }
}

void ipc_t::stop(const boost::system::error_code& reason)
{
    // The delegate may drop the last reference to this endpoint.
    auto self = shared_from_this();
    log(cf_log_t::Debug, "stop: ", reason.message());
    if (reason && connection_)
        peer_ = connection_->peer();
    // Down before up: when the client hears of the stop the connection is already released, and
    // replies it still sends are dropped.
    stop_down();
    stop_up(reason);
}

void ipc_t::stop_up(const boost::system::error_code& reason)
{
    log(cf_log_t::Debug, "stop up: ", reason.message());
    auto delegate = delegate_.lock();
    delegate_.reset();
    if (delegate)
        delegate->stop(reason);
}

// qd::net::stream::basic_connection_t::delegate_t

void ipc_t::on_sent()
{
    if (after_paced_body_)
        write_body_window();
}

void ipc_t::on_error(const boost::system::error_code& error) { stop(error); }

void ipc_t::on_data(const char* data, std::size_t size)
{
    heard_ = true;
    parser_.parse(data, size);
}

void ipc_t::on_eof()
{
    if (!heard_) {
        // A function-local static, so all endpoints share one log for health checks. The empty
        // error code below tells the client that nothing failed.
        static net::stream::burst_log_t health_log(cf_log_t::Notice);
        stream_frontend::note_health_check(health_log, "milter", peer());
        stop(boost::system::error_code());
        return;
    }
    stop(boost::asio::error::eof);
}

// qd::milter::protocol_t::delegate_t

bool ipc_t::in(std::initializer_list<state_t> states) const noexcept
{
    return std::find(states.begin(), states.end(), state_) != states.end();
}

// Callers check before they assign `state_`, so the line names the state the command met, and the
// exception leaves that state unchanged.
void ipc_t::wrong_state(const char* command)
{
    log_peer_error(std::string(command) + " in state: " + state_name(state_));
    throw boost::system::system_error(qz::make_error_code(qz::EC_PROTOCOL_VIOLATION), "milter IPC");
}

void ipc_t::optneg(const protocol_t::options_t& options)
{
    log(cf_log_t::Debug, "optneg: version=", options.version, ", actions=0x", hex_t{options.actions}, ", protocol=0x",
        hex_t{options.protocol});
    if (!in({INIT, ABORT}))
        wrong_state("SMFIC_OPTNEG");
    state_ = OPTIONS;
    // Every action the MTA allows may be used; protocol flags 0 make the MTA
    // send every command and wait for a reply to each.
    send_optneg(version, options.actions, protocol_flags::every_step);
}

void ipc_t::connect(const qz::AnySocket& peer)
{
    auto delegate = delegate_.lock();
    if (!in({OPTIONS, QUIT_NC}))
        wrong_state("SMFIC_CONNECT");
    state_ = CONNECT;
    if (delegate)
        delegate->connect(peer);
}

void ipc_t::helo(std::string_view name)
{
    auto delegate = delegate_.lock();
    // A HELO in these states starts the session over, so the client clears the old one before it
    // gets the new name.
    if (in({ENDM, HELO, MAIL, RCPT, UNKNOWN})) {
        if (delegate)
            delegate->reset_connection();
    } else if (!in({ABORT, CONNECT})) {
        wrong_state("SMFIC_HELO");
    }
    state_ = HELO;
    if (delegate)
        delegate->helo(name);
}

void ipc_t::mail(std::string_view sender)
{
    auto delegate = delegate_.lock();
    // ENDM covers finished messages and those refused midway, since the final replies set it. MAIL
    // straight after MAIL is in neither list and is a violation.
    if (in({ENDM, UNKNOWN})) {
        if (delegate)
            delegate->reset_envelope();
    } else if (!in({ABORT, CONNECT, HELO})) {
        wrong_state("SMFIC_MAIL");
    }
    state_ = MAIL;
    if (delegate)
        delegate->mail(sender);
}

void ipc_t::rcpt(std::string_view recipient)
{
    log(cf_log_t::Debug, "recipient=", recipient);
    auto delegate = delegate_.lock();
    if (!in({MAIL, RCPT, UNKNOWN}))
        wrong_state("SMFIC_RCPT");
    state_ = RCPT;
    if (delegate)
        delegate->rcpt(recipient);
}

// Answered here because the client has no call for DATA.
void ipc_t::data()
{
    if (!in({RCPT, UNKNOWN}))
        wrong_state("SMFIC_DATA");
    state_ = DATA;
    send_continue();
}

void ipc_t::header(std::string_view name, std::string_view value)
{
    auto delegate = delegate_.lock();
    if (!in({DATA, HEADERS, RCPT}))
        wrong_state("SMFIC_HEADER");
    state_ = HEADERS;
    if (delegate)
        delegate->header(name, value);
}

void ipc_t::eoh()
{
    auto delegate = delegate_.lock();
    if (!in({DATA, HEADERS, RCPT}))
        wrong_state("SMFIC_EOH");
    state_ = EOHS;
    if (delegate)
        delegate->eoh();
}

void ipc_t::body(std::string_view chunk)
{
    auto delegate = delegate_.lock();
    if (!in({BODY, EOHS, RCPT, UNKNOWN}))
        wrong_state("SMFIC_BODY");
    state_ = BODY;
    if (delegate)
        delegate->body(chunk);
}

void ipc_t::body_eob(std::string_view chunk)
{
    auto delegate = delegate_.lock();
    // Differs from `body`: RCPT and UNKNOWN are refused, while DATA is accepted, for a message
    // with neither header fields nor an end-of-headers command.
    if (!in({BODY, DATA, EOHS}))
        wrong_state("SMFIC_BODYEOB");
    state_ = ENDM;
    // Set before the client is called, since a verdict given inside `eob` clears it; set
    // afterwards, it would stay on for an answered message.
    verdict_owed_ = true;
    if (delegate)
        delegate->eob(chunk);
}

void ipc_t::unknown()
{
    log(cf_log_t::Debug, "uncknown");
    if (!in({ENDM, QUIT_NC, UNKNOWN}))
        wrong_state("UNCKNOWN");
    state_ = UNKNOWN;
    send_continue();
}

void ipc_t::quit_nc()
{
    log(cf_log_t::Debug, "quit nc");
    auto delegate = delegate_.lock();
    if (!in({ENDM, UNKNOWN}))
        wrong_state("SMFIC_QUIT_NC");
    state_ = QUIT_NC;
    if (delegate)
        delegate->reset_connection();
}

void ipc_t::quit()
{
    log(cf_log_t::Debug, "quit");
    auto delegate = delegate_.lock();
    state_ = QUIT;
    stop_down();
    // QUIT is the delegate's last call, as `stop` would have been.
    delegate_.reset();
    if (delegate)
        delegate->quit();
}

// Taken in any state and not answered with a packet.
void ipc_t::abort()
{
    auto delegate = delegate_.lock();
    state_ = ABORT;
    verdict_owed_ = false;
    if (delegate)
        delegate->reset();
}

void ipc_t::error(const boost::system::error_code& reason)
{
    log_peer_error("protocol error: " + reason.message());
    stop(reason);
}

// Replies

void ipc_t::send(char command, const std::string& payload)
{
    if (connection_)
        connection_->write_packet(command, payload.data(), payload.size());
}

void ipc_t::send_optneg(std::uint32_t version, std::uint32_t actions, std::uint32_t protocol)
{
    log(cf_log_t::Debug, "version=", version, ", actions=0x", hex_t{actions}, ", protocol=0x", hex_t{protocol});
    std::string payload;
    append_be32(payload, version);
    append_be32(payload, actions);
    append_be32(payload, protocol);
    send(command::optneg, payload);
}

void ipc_t::send_accept()
{
    log(cf_log_t::Debug, "accept");
    state_ = ENDM;
    verdict_owed_ = false;
    send(reply::accept, {});
}

void ipc_t::send_continue()
{
    log(cf_log_t::Debug, "continue");
    // `state_` stays, since the command just handled decides what may follow; a continue at the
    // end of the body still ends the wait.
    verdict_owed_ = false;
    send(reply::continue_, {});
}

void ipc_t::send_discard()
{
    log(cf_log_t::Debug, "discard");
    state_ = ENDM;
    verdict_owed_ = false;
    send(reply::discard, {});
}

void ipc_t::send_reject()
{
    log(cf_log_t::Debug, "reject");
    state_ = ENDM;
    verdict_owed_ = false;
    send(reply::reject, {});
}

void ipc_t::send_tempfail()
{
    log(cf_log_t::Debug, "tempfail");
    state_ = ENDM;
    verdict_owed_ = false;
    send(reply::tempfail, {});
}

// Same packet as `send_tempfail`, but without ENDM: from ENDM the next RCPT would be a violation
// and close the connection.
void ipc_t::send_recipient_tempfail()
{
    log(cf_log_t::Debug, "tempfail recipient");
    send(reply::tempfail, {});
}

void ipc_t::send_reply_code(std::uint16_t code, const std::string& extended, const std::string& text)
{
    const std::string clean_extended = smtp_reply_text(extended, max_extended_code_size);
    const std::string clean_text = smtp_reply_text(text);
    log(cf_log_t::Debug, "reply code=", code, ", extended_status_code=", clean_extended, ", text=", clean_text);
    state_ = ENDM;
    verdict_owed_ = false;
    std::string payload = std::to_string(code);
    payload.push_back(' ');
    payload += clean_extended;
    payload.push_back(' ');
    payload += clean_text;
    payload.push_back('\0');
    send(reply::reply_code, payload);
}

void ipc_t::send_reply_code(std::uint16_t code, const std::string& text)
{
    // The first two digits and a zero: for 421, 421 / 100 is 4 and 421 / 10 % 10 is 2, giving
    // 4.2.0.
    const std::string extended = std::to_string(code / 100) + "." + std::to_string(code / 10 % 10) + ".0";
    send_reply_code(code, extended, text);
}

void ipc_t::send_add_header(const std::string& name, const std::string& value)
{
    log(cf_log_t::Debug, "add header: name=", name, ", value=", value);
    send(reply::add_header, nul_terminated(name) + nul_terminated(value));
}

void ipc_t::send_change_header(std::uint32_t index, const std::string& name, const std::string& value)
{
    log(cf_log_t::Debug, "change header: index=", index, ", name=", name, ", value=", value);
    std::string payload;
    append_be32(payload, index);
    payload += nul_terminated(name);
    payload += nul_terminated(value);
    send(reply::chg_header, payload);
}

void ipc_t::send_delete_header(std::uint32_t index, const std::string& name)
{
    log(cf_log_t::Debug, "delete header: index=", index, ", name=", name);
    send_change_header(index, name, std::string());
}

void ipc_t::send_replace_body(std::string_view body)
{
    log(cf_log_t::Debug, "replace body: ", log_cut(body));
    if (!connection_)
        return;
    std::size_t at = 0;
    // The size is tested after the write, so an empty body still sends its one packet. A body of
    // 65539 bytes goes out as 65535 and 4.
    do {
        const std::size_t n = std::min(max_body_packet, body.size() - at);
        connection_->write_packet(reply::repl_body, body.data() + at, n);
        at += n;
    } while (at < body.size());
}

void ipc_t::send_replace_body_paced(std::string_view body, std::function<void()> then)
{
    log(cf_log_t::Debug, "replace body: ", body.size(), " bytes, paced");
    if (!connection_)
        return;
    // One empty packet for an empty body, as above.
    if (body.empty()) {
        connection_->write_packet(reply::repl_body, body.data(), 0);
        then();
        return;
    }
    // `then` must hold a callable, because `on_sent` goes on with the body only while this member
    // is set.
    paced_body_ = body;
    after_paced_body_ = std::move(then);
    write_body_window();
}

void ipc_t::write_body_window()
{
    std::size_t window = paced_body_window;
    while (connection_ && window > 0 && !paced_body_.empty()) {
        const std::size_t n = std::min(max_body_packet, paced_body_.size());
        const std::string_view packet = paced_body_.substr(0, n);
        paced_body_.remove_prefix(n);
        connection_->write_packet(reply::repl_body, packet.data(), packet.size());
        // Cannot wrap below zero: the window is a multiple of the packet size, and a shorter
        // packet is the last of the body, which ends the loop.
        window -= n;
    }
    // A body of exactly one window ends in the first call; one byte more waits for `on_sent`. The
    // member is cleared before the call, so the callback runs once and may itself start another
    // paced body.
    if (paced_body_.empty() && after_paced_body_) {
        auto then = std::move(after_paced_body_);
        after_paced_body_ = nullptr;
        then();
    }
}

void ipc_t::drop_paced_body()
{
    paced_body_ = {};
    after_paced_body_ = nullptr;
}

void ipc_t::send_progress() { send(reply::progress, {}); }

} // namespace qd::milter
