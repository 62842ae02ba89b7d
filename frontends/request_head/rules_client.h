// The client over the rules engine that the spamd and rspamd front ends
// share: the per-connection object that takes the one request of its
// connection, has the rules engine judge the message with a fresh copy of
// its rule set (which carries the SMTP protocol variable added at `start`)
// and answers with one reply: the verdict of a decided head rule; the
// configuration error when the rules left no usable verdict, or changed the
// message under a reply type that cannot carry the change; "unavailable"
// when the processing failed, whatever `block_unchecked` says.
//
// A second request while the first is processed is a protocol violation:
// the connection is closed without a reply. A stop of the endpoint (reply
// sent, protocol or connection error) stops a running processing, whose
// completion is then never called, and calls the stopped callback once.
//
// `Derived` is the protocol's client class (it names the connection-closing
// operation in its protocol's words and adds its own delegate operations);
// `Traits` names the endpoint and what differs between the protocols:
//   endpoint_t          the endpoint; its `delegate_t` has
//                       on_request(reply_type_t, message&) and on_stop
//   reply_type_t        the request's reply type
//   log_prefix          the log prefix, such as "Spamc client("
//   send_unavailable    the endpoint's member for the processing-failed reply
//   send_config_error   the endpoint's member for the configuration error
//   verdict(outcome)    the endpoint's verdict for a decided outcome
//
// Lifetime: always held by std::shared_ptr; the server's set owns the
// client. The processor's completion refers to the client by plain pointer,
// which is safe because the task owns the running processing and a stopped
// or destroyed processing never calls its completion.
#pragma once

#include "frontends/request_head/rules_request.h"
#include "rules/engine.h"

#include "framework/log.h"
#include "proto/lex_text.h"

#include "ostk_client_ipc.pb.h"
#include "rules.pb.h"

#include <boost/core/noncopyable.hpp>
#include <boost/system/error_code.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace qd::request_head {

template <typename Derived, typename Traits>
class rules_client_t : private boost::noncopyable,
                       public Traits::endpoint_t::delegate_t,
                       public std::enable_shared_from_this<Derived> {
public:
    using endpoint_t = typename Traits::endpoint_t;
    using reply_type_t = typename Traits::reply_type_t;
    using processor_t = rules::engine_t::processor_t;
    using on_stopped_t = std::function<void(std::shared_ptr<Derived>)>;

    rules_client_t(std::shared_ptr<endpoint_t> endpoint, processor_t processor, rules::shared_rule_set_t rules,
                   const ot::ScanOptions& scan_options);
    rules_client_t(std::shared_ptr<endpoint_t> endpoint, processor_t processor, const qz::RuleSet& rules,
                   const ot::ScanOptions& scan_options)
        : rules_client_t(std::move(endpoint), std::move(processor), std::make_shared<const qz::RuleSet>(rules),
                         scan_options)
    {
    }
    ~rules_client_t();

    // Read by the rules engine when a condition fails; may change on a live
    // client.
    void set_block_unchecked(bool block);
    // See rules_request.h.
    void set_error_log(std::shared_ptr<net::stream::burst_log_t> log) { request_.set_error_log(std::move(log)); }
    // Adds the SMTP protocol variable to the rule set, starts the endpoint
    // with this client as its delegate and keeps `on_stopped`, which is
    // called once, when the client stops.
    void start(on_stopped_t on_stopped);

    // Traits::endpoint_t::delegate_t
    void on_request(reply_type_t type, std::string& message) override;
    void on_stop(const boost::system::error_code& reason) override;

protected:
    // Closes the connection without a reply and releases the endpoint.
    void close_without_reply();
    rules_request_t& request() { return request_; }

private:
    bool handle_processing(const rules::processing_result_t& processed);

    std::shared_ptr<endpoint_t> endpoint_;
    rules_request_t request_;
    reply_type_t reply_type_ = static_cast<reply_type_t>(0);
};

template <typename Derived, typename Traits>
rules_client_t<Derived, Traits>::rules_client_t(std::shared_ptr<endpoint_t> endpoint, processor_t processor,
                                                rules::shared_rule_set_t rules, const ot::ScanOptions& scan_options)
    : endpoint_(std::move(endpoint)),
      request_(Traits::log_prefix, this, std::move(processor), std::move(rules), scan_options)
{
    request_.set_peer([this] { return endpoint_ ? endpoint_->peer() : std::string("?"); });
    // What the processing holds counts against the connection's share.
    if (endpoint_)
        request_.task().budget_account = endpoint_->budget_account();
    request_.log(cf_log_t::Debug, "Constructed");
}

template <typename Derived, typename Traits>
rules_client_t<Derived, Traits>::~rules_client_t()
{
    request_.log(cf_log_t::Debug, "Destroyed");
}

template <typename Derived, typename Traits>
void rules_client_t<Derived, Traits>::set_block_unchecked(bool block)
{
    request_.set_block_unchecked(block);
}

template <typename Derived, typename Traits>
void rules_client_t<Derived, Traits>::start(on_stopped_t on_stopped)
{
    request_.add_protocol_variable();
    // Kept before the endpoint starts, so that no stop can miss it.
    request_.set_on_stopped([this, on_stopped = std::move(on_stopped)] {
        if (on_stopped)
            on_stopped(this->shared_from_this());
    });
    if (endpoint_)
        endpoint_->start(std::weak_ptr<typename endpoint_t::delegate_t>(this->shared_from_this()));
    if (cf_log_t::enabled(cf_log_t::Debug) && endpoint_)
        request_.log(cf_log_t::Debug, "started on ", endpoint_->endpoint());
}

template <typename Derived, typename Traits>
void rules_client_t<Derived, Traits>::close_without_reply()
{
    if (auto endpoint = std::exchange(endpoint_, nullptr))
        endpoint->stop_down();
}

template <typename Derived, typename Traits>
void rules_client_t<Derived, Traits>::on_request(reply_type_t type, std::string& message)
{
    if (!request_.begin(message, Traits::reads_received(type))) {
        request_.stop_as_protocol_violation([this] { close_without_reply(); });
        return;
    }
    reply_type_ = type;
    request_.run([this](const rules::processing_result_t& processed) { return handle_processing(processed); });
}

template <typename Derived, typename Traits>
void rules_client_t<Derived, Traits>::on_stop(const boost::system::error_code& reason)
{
    request_.stop(reason);
}

template <typename Derived, typename Traits>
bool rules_client_t<Derived, Traits>::handle_processing(const rules::processing_result_t& processed)
{
    const auto result = request_.complete(processed);
    if (!endpoint_)
        return false;
    switch (result.kind) {
    case rules_request_t::result_t::failed:
        std::invoke(Traits::send_unavailable, *endpoint_);
        return false;
    case rules_request_t::result_t::undecided:
        std::invoke(Traits::send_config_error, *endpoint_);
        return false;
    case rules_request_t::result_t::decided:
        break;
    }
    if (endpoint_->send_verdict(Traits::verdict(result.outcome), request_.take_received(), result.changed))
        return true;
    request_.log_unexpected_change(qz::enum_text(reply_type_));
    std::invoke(Traits::send_config_error, *endpoint_);
    return false;
}

} // namespace qd::request_head
