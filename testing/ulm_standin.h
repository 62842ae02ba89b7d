// A stand-in for the anti-spam daemon ULM, for tests and for running the
// daemon by hand; `ulm-standin` (ulm_standin/main.cpp) runs it as a
// program, tests may also run it on their own I/O service.
//
// The server binds and listens on its local socket in the constructor (a
// stale socket file is replaced), so the path can be handed out at once.
// Each connection is a framed link of the project's own link code; each
// `ulm::ClientMessage` is answered by the responder. The standard one
// (`react`) scores the message by its "X-Test-Score:" header field (a
// decimal integer, default 0; SPAM_STATE_SPAM from 50 on) and takes its
// behaviour from the server's mode, which an "X-Test-Ulm:" header field of
// the message overrides for that message alone:
//   answer       the spam report;
//   error        a reply carrying `error` with the configured code;
//   silent       no reply at all;
//   close        the connection is closed instead of a reply;
//   malformed    a frame that does not parse;
//   no-serial    a reply without `serial`;
//   no-report    a reply with neither `error` nor `spam_report`;
//   unknown-tag  a reply whose tag number the schema does not know.
// A request that does not parse closes its connection. With `accept`
// false the server listens with a backlog of one and never accepts: its
// queue fills and further connects are refused (a ULM that hangs). The
// destructor closes every connection and removes the socket file.
#pragma once

#include "framework/ipc_link.h"

#include "antispam_client_ipc.pb.h"
#include "error.pb.h"

#include <boost/asio/io_service.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qd::standin {

enum class ulm_mode_t { answer, error, silent, close, malformed, no_serial, no_report, unknown_tag };

// "answer", "error", ... as listed above; nullopt for another word.
std::optional<ulm_mode_t> parse_ulm_mode(const std::string& word);

// The value of the first header field `name` (compared without regard to
// case) of a message text, trimmed; nullopt when there is none. Only the
// header block is read.
std::optional<std::string> header_value(const std::string& message, const std::string& name);

// What the server does with one request: serialised replies to send, in
// order, then whether to close the connection.
struct ulm_reaction_t {
    std::vector<std::string> frames;
    bool close = false;
};

struct ulm_options_t {
    std::string socket_path;
    ulm_mode_t mode = ulm_mode_t::answer;
    qz::ErrorCode error_code = qz::EC_NOT_READY;
    bool accept = true;
};

// The standard behaviour for `request` under `options`.
ulm_reaction_t react(const ulm::ClientMessage& request, const ulm_options_t& options);

class ulm_server_t {
public:
    using responder_t = std::function<ulm_reaction_t(const ulm::ClientMessage&)>;

    // Throws boost::system::system_error when it cannot listen.
    ulm_server_t(boost::asio::io_service& io_service, ulm_options_t options);
    ~ulm_server_t();
    ulm_server_t(const ulm_server_t&) = delete;
    ulm_server_t& operator=(const ulm_server_t&) = delete;

    const std::string& path() const noexcept { return options_.socket_path; }
    void set_mode(ulm_mode_t mode) { options_.mode = mode; }
    void set_error_code(qz::ErrorCode code) { options_.error_code = code; }
    // Replaces the standard responder (`react` under the server's options).
    void set_responder(responder_t responder) { responder_ = std::move(responder); }

    // Sends one serialised reply on every open connection.
    void send(const std::string& frame);
    // Closes every open connection.
    void close_connections();

    // Every request received, in order of arrival.
    const std::vector<ulm::ClientMessage>& requests() const noexcept { return requests_; }
    std::size_t connections_accepted() const noexcept { return accepted_; }
    std::size_t open_connections() const noexcept { return links_.size(); }

    // One line on a request, for the program's --verbose output.
    static std::string describe(const ulm::ClientMessage& request);

private:
    class link_t;

    void accept();
    void on_request(const std::shared_ptr<link_t>& link, const ulm::ClientMessage& request);
    void on_closed(const std::shared_ptr<link_t>& link);

    boost::asio::io_service& io_service_;
    ulm_options_t options_;
    responder_t responder_;
    boost::asio::local::stream_protocol::acceptor acceptor_;
    std::set<std::shared_ptr<link_t>> links_;
    std::vector<ulm::ClientMessage> requests_;
    std::size_t accepted_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace qd::standin
