// The spamd client: the per-connection object of the spamd front end.
//
// As the endpoint's delegate it receives the one verdict request of the
// connection, runs the rules engine over the message with a fresh copy of
// its rule set (which carries the SMTP protocol variable added at `start`)
// and answers with one reply: the verdict of a decided head rule, with the
// score of the rule set's `total_spam_score` variable when there is one;
// EX_CONFIG when the rules left no usable verdict, or changed the message
// under a command that cannot carry the change; EX_UNAVAILABLE when the
// processing failed, whatever `block_unchecked` says.
//
// A second request while the first is processed is a protocol violation:
// the connection is closed without a reply. A stop of the endpoint (reply
// sent, protocol or connection error) stops a running processing, whose
// completion is then never called, and calls the stopped callback once.
//
// Lifetime: always held by std::shared_ptr; the server's set owns the
// client. The processor's completion refers to the client by plain pointer,
// which is safe because the task owns the running processing and a stopped
// or destroyed processing never calls its completion.
#pragma once

#include "frontends/request_head/rules_request.h"
#include "frontends/spamd/endpoint.h"
#include "rules/engine.h"

#include "ostk_client_ipc.pb.h"
#include "rules.pb.h"
#include "spamd.pb.h"

#include <boost/core/noncopyable.hpp>
#include <boost/system/error_code.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace qd::spamd {

class client_t : private boost::noncopyable,
                 public ipc_t::delegate_t,
                 public std::enable_shared_from_this<client_t> {
public:
    using processor_t = rules::engine_t::processor_t;
    using on_stopped_t = std::function<void(std::shared_ptr<client_t>)>;

    client_t(std::shared_ptr<ipc_t> endpoint, processor_t processor, const qz::RuleSet& rules,
             const ot::ScanOptions& scan_options);
    ~client_t();

    // Read by the rules engine when a condition fails; may change on a live
    // client.
    void set_block_unchecked(bool block);
    // Adds the SMTP protocol variable to the rule set, starts the endpoint
    // with this client as its delegate and keeps `on_stopped`, which is
    // called once, when the client stops.
    void start(on_stopped_t on_stopped);
    // Closes the connection without a reply and releases the endpoint.
    void stop_ipc();

    // qd::spamd::ipc_t::delegate_t
    void on_request(ReplyType type, const std::string& message) override;
    void on_stop(const boost::system::error_code& reason) override;

private:
    bool handle_processing(const std::exception_ptr& error);

    std::shared_ptr<ipc_t> endpoint_;
    request_head::rules_request_t request_;
    ReplyType reply_type_ = static_cast<ReplyType>(0);
};

} // namespace qd::spamd
