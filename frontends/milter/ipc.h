// The milter protocol endpoint of one MTA connection.
//
// Stands between the stream connection (whose delegate it is) and the
// milter client (its own `delegate_t`). Every received byte goes to the
// parser; each parsed command is checked against the protocol state machine
// and forwarded to the client. Option negotiation, DATA and unknown commands
// are answered here; everything else is answered by the client through the
// reply operations, each of which writes exactly one packet (a replacement
// body may take several, see `send_replace_body`).
//
// Failures: a connection error, end of file, a packet the parser cannot
// read, or a command in a state that does not allow it closes the
// connection and calls the client's `stop` once with the reason; the MTA
// gets no reply. A command in a wrong state raises
// boost::system::system_error EC_PROTOCOL_VIOLATION "milter IPC" inside the
// parser, which reports it as a parser failure. Replies asked for after the
// connection was closed are logged and dropped.
//
// The endpoint keeps no message data: envelope, header fields and body
// chunks pass through to the client as the parser delivered them (valid
// only during the call).
#pragma once

#include "frontends/milter/codes.h"
#include "frontends/milter/protocol.h"
#include "net/burst_log.h"
#include "net/connection.h"

#include "socket.pb.h"

#include <boost/core/noncopyable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace qd::milter {

class ipc_t final : public net::stream::basic_connection_t::delegate_t,
                    public protocol_t::delegate_t,
                    public std::enable_shared_from_this<ipc_t>,
                    private boost::noncopyable {
public:
    enum state_t {
        ABORT = 0,
        BODY = 1,
        CONNECT = 2,
        DATA = 3,
        ENDM = 4,
        EOHS = 5,
        HEADERS = 6,
        HELO = 7,
        INIT = 8,
        MAIL = 9,
        OPTIONS = 10,
        QUIT = 11,
        QUIT_NC = 12,
        RCPT = 13,
        UNKNOWN = 14,
    };

    // Implemented by the milter client. Arguments are valid only during the
    // call. CONNECT, HELO, MAIL, RCPT, each header field, the end of the
    // headers and each body chunk expect one reply from the client (continue,
    // or a final verdict); the final body chunk expects the verdict.
    class delegate_t {
    public:
        // The MTA's client socket; `ip` for TCP peers, `local` (possibly an
        // empty path) for local and unknown peers.
        virtual void connect(const qz::AnySocket& peer) = 0;
        virtual void helo(std::string_view name) = 0;
        virtual void mail(std::string_view sender) = 0;
        virtual void rcpt(std::string_view recipient) = 0;
        virtual void header(std::string_view name, std::string_view value) = 0;
        virtual void eoh() = 0;
        virtual void body(std::string_view chunk) = 0;
        // The last body chunk (possibly empty): the message is complete.
        virtual void eob(std::string_view chunk) = 0;
        // ABORT: the current message is dropped (stop its processing, clear
        // the envelope and the message). What belongs to the SMTP session,
        // the client address and the HELO name, stays: Postfix sends ABORT
        // after every message and HELO only once per session.
        virtual void reset() = 0;
        // A new MAIL after a finished message.
        virtual void reset_envelope() = 0;
        // A new HELO on the same connection, or QUIT_NC: the SMTP session
        // starts over (HELO name included).
        virtual void reset_connection() = 0;
        // QUIT; the connection is already closed, and no call follows.
        virtual void quit() = 0;
        // The endpoint stopped (error, end of file, protocol violation);
        // called at most once, and the last call the delegate receives.
        virtual void stop(const boost::system::error_code& reason) = 0;

    protected:
        ~delegate_t() = default;
    };

    // The version offered in the negotiation reply (SMFI_VERSION).
    static constexpr std::uint32_t version = offered_version;
    // libmilter sends replacement bodies in chunks of this size, and
    // sendmail refuses larger replies unless configured otherwise.
    static constexpr std::size_t max_body_packet = 65535;

    explicit ipc_t(std::shared_ptr<net::stream::basic_connection_t> connection);
    ~ipc_t();

    void start(const std::weak_ptr<delegate_t>& delegate);
    std::string endpoint() const;
    // The MTA's end of the connection for log lines (net/connection.h),
    // kept when an error stops the endpoint.
    std::string peer() const;
    // Closes the connection without telling the delegate.
    void stop_down();
    // Where the lines a peer can cause go (the parser's failure, a command
    // in a wrong state, the protocol error), each naming the peer; without
    // one they are logged as they come.
    void set_error_log(std::shared_ptr<net::stream::burst_log_t> log);
    // The parser's macro table (protocol.h): its bytes, and whether a macro
    // was dropped for passing its bounds.
    std::size_t macro_bytes() const noexcept { return parser_.macro_bytes(); }
    bool macros_over_limit() const noexcept { return parser_.macros_over_limit(); }
    state_t state() const noexcept { return state_; }

    // Replies. The final ones (accept, discard, reject, tempfail, reply
    // code) set ENDM.
    void send_accept();
    void send_continue();
    void send_discard();
    void send_reject();
    void send_tempfail();
    // Refuses one recipient for now; the state stays, and the MTA goes on
    // with the others.
    void send_recipient_tempfail();
    // The text and the extended code go through `smtp_reply_text`.
    void send_reply_code(std::uint16_t code, const std::string& extended, const std::string& text);
    // The extended code derived from the code: 451 gives 4.5.0.
    void send_reply_code(std::uint16_t code, const std::string& text);
    void send_add_header(const std::string& name, const std::string& value);
    void send_change_header(std::uint32_t index, const std::string& name, const std::string& value);
    void send_delete_header(std::uint32_t index, const std::string& name);
    // The whole new body, in packets of at most `max_body_packet` bytes (one
    // empty packet for an empty body). The bytes are copied into the
    // connection's output: a view of a larger text serves.
    void send_replace_body(std::string_view body);
    // The same a window at a time: the next packets are written once the
    // connection has sent the ones before, so that a large body is never
    // copied into the output whole. `body` must stay valid until `then`
    // runs, after the last packet is written; a stop, or
    // `drop_paced_body`, drops the rest and `then` with it.
    void send_replace_body_paced(std::string_view body, std::function<void()> then);
    void drop_paced_body();
    static constexpr std::size_t paced_body_window = 16 * max_body_packet;
    void send_progress();

    // qd::net::stream::basic_connection_t::delegate_t
    void on_sent() override;
    void on_error(const boost::system::error_code& error) override;
    void on_data(const char* data, std::size_t size) override;
    void on_eof() override;
    // From the end of the body to the verdict (or ABORT): the MTA waits on
    // us, so this is not idle time, and the verdict carries the acknowledgement
    // (`reply_owed`, the opposite of this by default).
    bool awaits_peer() const override { return !verdict_owed_; }
    // Opening until the negotiation, inside a transaction from MAIL to the
    // end of the message.
    net::stream::progress_t progress() const override;

private:
    // qd::milter::protocol_t::delegate_t
    void abort() override;
    void body(std::string_view chunk) override;
    void body_eob(std::string_view chunk) override;
    void connect(const qz::AnySocket& peer) override;
    void data() override;
    void eoh() override;
    void header(std::string_view name, std::string_view value) override;
    void helo(std::string_view name) override;
    void mail(std::string_view sender) override;
    void optneg(const protocol_t::options_t& options) override;
    void rcpt(std::string_view recipient) override;
    void quit() override;
    void quit_nc() override;
    void unknown() override;
    void error(const boost::system::error_code& reason) override;

    void send_optneg(std::uint32_t version, std::uint32_t actions, std::uint32_t protocol);
    void send(char command, const std::string& payload);
    // Writes the body packets of one window (all of a short body).
    void write_body_window();
    void stop(const boost::system::error_code& reason);
    void stop_up(const boost::system::error_code& reason);
    bool in(std::initializer_list<state_t> states) const noexcept;
    [[noreturn]] void wrong_state(const char* command);

    template <typename... Parts>
    void log(int level, const Parts&... parts) const;
    void log_peer_error(const std::string& text) const;

    state_t state_ = INIT;
    bool verdict_owed_ = false;
    protocol_t parser_;
    std::weak_ptr<delegate_t> delegate_;
    std::shared_ptr<net::stream::basic_connection_t> connection_;
    std::string peer_;
    // Whether the peer sent a byte (a connect-and-close is a health check).
    bool heard_ = false;
    std::shared_ptr<net::stream::burst_log_t> error_log_;
    // The rest of a paced body, and what follows its last packet.
    std::string_view paced_body_;
    std::function<void()> after_paced_body_;
};

// The state's name ("ENDM"); empty for a value outside the list.
const char* state_name(int state) noexcept;

} // namespace qd::milter
