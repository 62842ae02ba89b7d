// rspamd client; see client.h.
#include "frontends/rspamd/client.h"

#include "framework/log.h"
#include "proto/lex_text.h"

#include <utility>

namespace qd::rspamd {

client_t::client_t(std::shared_ptr<ipc_t> endpoint, processor_t processor, const qz::RuleSet& rules,
                   const ot::ScanOptions& scan_options)
    : endpoint_(std::move(endpoint)), request_("Rspamc client(", this, std::move(processor), rules, scan_options)
{
    request_.log(cf_log_t::Debug, "Constructed");
}

client_t::~client_t()
{
    request_.log(cf_log_t::Debug, "Destroyed");
}

void client_t::set_block_unchecked(bool block)
{
    request_.set_block_unchecked(block);
}

void client_t::start(on_stopped_t on_stopped)
{
    request_.add_protocol_variable();
    // Kept before the endpoint starts, so that no stop can miss it.
    request_.set_on_stopped([this, on_stopped = std::move(on_stopped)] {
        if (on_stopped)
            on_stopped(shared_from_this());
    });
    if (endpoint_)
        endpoint_->start(std::weak_ptr<ipc_t::delegate_t>(shared_from_this()));
    if (cf_log_t::enabled(cf_log_t::Debug) && endpoint_)
        request_.log(cf_log_t::Debug, "started on ", endpoint_->endpoint());
}

void client_t::stop_endpoint()
{
    if (auto endpoint = std::exchange(endpoint_, nullptr))
        endpoint->stop_down();
}

// qd::rspamd::ipc_t::delegate_t

void client_t::on_stop(const boost::system::error_code& reason)
{
    request_.stop(reason);
}

void client_t::on_address(const std::string& address)
{
    request_.log(cf_log_t::Debug, "address: ", address);
    qz::IPSocket socket;
    socket.set_address(address);
    socket.set_port(0);
    request_.task().client_address = std::move(socket);
}

void client_t::on_helo(const std::string& helo)
{
    request_.log(cf_log_t::Debug, "helo: ", helo);
    request_.task().helo = helo;
}

void client_t::on_from(const std::string& from)
{
    request_.log(cf_log_t::Debug, "from: ", from);
    request_.task().mail_from = from;
}

void client_t::on_rcpt(const std::string& rcpt)
{
    request_.log(cf_log_t::Debug, "rcpt: ", rcpt);
    auto& task = request_.task();
    if (!task.rcpt_to)
        task.rcpt_to.emplace();
    task.rcpt_to->Add()->assign(rcpt);
}

void client_t::on_request(ReplyType type, const std::string& message)
{
    if (!request_.begin(message)) {
        request_.stop_as_protocol_violation([this] { stop_endpoint(); });
        return;
    }
    reply_type_ = type;
    request_.run([this](const std::exception_ptr& error) { return handle_processing(error); });
}

bool client_t::handle_processing(const std::exception_ptr& error)
{
    const auto result = request_.complete(error);
    if (!endpoint_)
        return false;
    switch (result.kind) {
    case request_head::rules_request_t::result_t::failed:
        endpoint_->send_unavailable();
        return false;
    case request_head::rules_request_t::result_t::undecided:
        endpoint_->send_config_error();
        return false;
    case request_head::rules_request_t::result_t::decided:
        break;
    }
    const verdict_t verdict = make_verdict(result.outcome.spam, result.outcome.total_spam_score,
                                           result.outcome.head_action, result.outcome.description);
    if (endpoint_->send_verdict(verdict, result.changed))
        return true;
    request_.log_unexpected_change(qz::enum_text(reply_type_));
    endpoint_->send_config_error();
    return false;
}

} // namespace qd::rspamd
