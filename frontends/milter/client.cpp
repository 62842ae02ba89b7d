// Milter client; see client.h.
#include "frontends/milter/client.h"

#include "frontends/milter/diff_worker.h"
#include "frontends/milter/message_diff.h"
#include "frontends/milter/modifications.h"

#include "framework/log_cut.h"
#include "framework/error.h"
#include "framework/exception_text.h"
#include "framework/log.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

namespace qd::milter {

// A diff out on the worker: the texts and their share of the budget are
// the job's until it comes back; the changes point into `processed`.
struct client_t::diff_job_t {
    std::string received;
    std::string processed;
    net::message_budget_t::lease_t lease;
    modifications_t changes;
};

namespace {

const char* const malicious_text = "The message is recognized as malicious";

// The head action of the verdict: pass when no rule is left, none while
// the head rule still has conditions.
const qz::RuleAction* head_action(const rules::rule_outcome_t& verdict)
{
    static const qz::RuleAction pass = [] {
        qz::RuleAction action;
        action.mutable_pass();
        return action;
    }();
    if (verdict.action)
        return verdict.action.get();
    return verdict.decided ? &pass : nullptr;
}

} // namespace

template <typename... Parts>
void client_t::log(int level, const Parts&... parts) const
{
    cf_log_t::log(static_cast<cf_log_t::level_t>(level), "Milter client(", static_cast<const void*>(this),
                  "): ", parts...);
}

std::string client_t::peer_prefix() const
{
    return "Milter client(" + (endpoint_ ? endpoint_->peer() : std::string("?")) + "): ";
}

client_t::client_t(boost::asio::io_service& io_service, std::shared_ptr<ipc_t> endpoint, processor_t processor,
                   rules::shared_rule_set_t rules, const ot::ScanOptions& scan_options)
    : io_service_(io_service), timer_(io_service), processor_(std::move(processor)), endpoint_(std::move(endpoint)),
      rules_(std::move(rules))
{
    task_.scan_options.CopyFrom(scan_options);
    log(cf_log_t::Debug, "Constructed");
}

client_t::client_t(boost::asio::io_service& io_service, std::shared_ptr<ipc_t> endpoint, processor_t processor,
                   const qz::RuleSet& rules, const ot::ScanOptions& scan_options)
    : client_t(io_service, std::move(endpoint), std::move(processor), std::make_shared<const qz::RuleSet>(rules),
               scan_options)
{
}

client_t::~client_t() { log(cf_log_t::Debug, "Destroyed"); }

void client_t::set_block_unchecked(bool block) { task_.block_unchecked = block; }

void client_t::set_error_log(std::shared_ptr<net::stream::burst_log_t> log)
{
    error_log_ = std::move(log);
    if (endpoint_)
        endpoint_->set_error_log(error_log_);
}

void client_t::start(on_stopped_t on_stopped)
{
    on_stopped_ = std::move(on_stopped);
    if (endpoint_) {
        endpoint_->start(std::weak_ptr<ipc_t::delegate_t>(shared_from_this()));
        if (cf_log_t::enabled(cf_log_t::Debug) && endpoint_)
            log(cf_log_t::Debug, "started on ", endpoint_->endpoint());
    }
}

void client_t::stop_endpoint()
{
    if (auto endpoint = std::move(endpoint_)) {
        endpoint_.reset();
        endpoint->stop_down();
    }
}

// qd::milter::ipc_t::delegate_t

void client_t::connect(const qz::AnySocket& peer)
{
    if (peer.has_ip()) {
        log(cf_log_t::Debug, "connect: ", peer.ip().address(), ":", peer.ip().port());
        task_.client_address = peer.ip();
    }
    if (!refuse_envelope() && endpoint_)
        endpoint_->send_continue();
}

void client_t::helo(std::string_view name)
{
    log(cf_log_t::Debug, "helo: ", log_cut(name));
    task_.helo.emplace(name);
    if (!refuse_envelope() && endpoint_)
        endpoint_->send_continue();
}

void client_t::mail(std::string_view sender)
{
    log(cf_log_t::Debug, "mail: ", log_cut(sender));
    task_.mail_from.emplace(sender);
    if (!refuse_envelope() && endpoint_)
        endpoint_->send_continue();
}

void client_t::rcpt(std::string_view recipient)
{
    log(cf_log_t::Debug, "rcpt: ", log_cut(recipient));
    if (refuse_envelope())
        return;
    if (recipient_count_ >= max_recipients || !hold(raw_.size() + recipient.size())) {
        if (!envelope_logged_) {
            envelope_logged_ = true;
            log_peer_error(recipient_count_ >= max_recipients
                               ? "more than " + std::to_string(max_recipients) + " recipients, refusing the rest"
                               : "message budget reached, refusing a recipient");
        }
        if (endpoint_)
            endpoint_->send_recipient_tempfail();
        return;
    }
    ++recipient_count_;
    recipient_bytes_ += recipient.size();
    if (!task_.rcpt_to)
        task_.rcpt_to.emplace();
    task_.rcpt_to->Add()->assign(recipient.data(), recipient.size());
    if (endpoint_)
        endpoint_->send_continue();
}

void client_t::header(std::string_view name, std::string_view value)
{
    log(cf_log_t::Debug, "header: \"", log_cut(name), "\": \"", log_cut(value), "\"");
    if (refuse_envelope())
        return;
    if (append(name, ": ", value, "\r\n") && endpoint_)
        endpoint_->send_continue();
}

void client_t::eoh()
{
    log(cf_log_t::Debug, "end of headers");
    if (refuse_envelope())
        return;
    if (append("\r\n") && endpoint_)
        endpoint_->send_continue();
}

void client_t::body(std::string_view chunk)
{
    log(cf_log_t::Debug, "body: ", chunk.size(), " bytes");
    if (refuse_envelope())
        return;
    if (append(chunk) && endpoint_)
        endpoint_->send_continue();
}

void client_t::eob(std::string_view chunk)
{
    if (chunk.empty())
        log(cf_log_t::Debug, "body: end");
    else
        log(cf_log_t::Debug, "body: end (", chunk.size(), " bytes)");
    if (refuse_envelope() || !append(chunk))
        return;
    // Parsing the text takes room beside it, until the engine leases the
    // parsed model itself.
    check_room_ = net::check_room(raw_.size());
    if (!hold(raw_.size())) {
        net::daemon_budget().log_refusal("milter(" + (endpoint_ ? endpoint_->peer() : std::string("?")) + ")",
                                         raw_.size());
        clear_message();
        if (endpoint_)
            endpoint_->send_tempfail();
        return;
    }
    // The engine gives the text back, parsed, for the diff: moved, never
    // copied.
    task_.message = std::move(raw_);
    raw_.clear();
    task_.keep_received = true;
    start_rule_processing();
}

void client_t::reset()
{
    log(cf_log_t::Debug, "reset");
    stop_processing();
    // The HELO name belongs to the SMTP session, which goes on after ABORT:
    // Postfix sends ABORT after every message and HELO only once.
    clear_message();
    task_.rule_set.reset();
}

void client_t::reset_envelope()
{
    log(cf_log_t::Debug, "reset envelope");
    // A new message while the previous one is still processed: its verdict
    // would reach the MTA in the middle of the new envelope and be taken
    // as the reply to a later step, and the changes would be computed
    // against the new message's text.
    if (awaiting_verdict_ || diff_pending_) {
        log_peer_error("new message before the verdict, processing stopped");
        stop_processing();
    }
    clear_message();
}

void client_t::reset_connection()
{
    log(cf_log_t::Debug, "reset connection");
    stop_processing();
    clear_message();
    task_.helo.reset();
    task_.rule_set.reset();
}

void client_t::quit()
{
    log(cf_log_t::Debug, "quit");
    stop_client();
}

void client_t::stop(const boost::system::error_code& reason)
{
    if (reason) {
        if (error_log_)
            error_log_->note(peer_prefix() + reason.message());
        else
            log(cf_log_t::Error, reason.message());
    }
    stop_client();
}

// Message text and processing

bool client_t::append(std::string_view a, std::string_view b, std::string_view c, std::string_view d)
{
    const std::size_t size = a.size() + b.size() + c.size() + d.size();
    if (size > max_message_size - raw_.size()) {
        log_peer_error("message larger than " + std::to_string(max_message_size) + " bytes, not checked");
        clear_message();
        send_unchecked(qz::enum_text(qz::EC_LIMIT_REACHED));
        return false;
    }
    if (!hold(raw_.size() + size)) {
        net::daemon_budget().log_refusal("milter(" + (endpoint_ ? endpoint_->peer() : std::string("?")) + ")",
                                         raw_.size() + size);
        clear_message();
        if (endpoint_)
            endpoint_->send_tempfail();
        return false;
    }
    // Grown twofold at least, as one append would, but once for the pieces
    // together, and from a first room that holds a few header lines.
    const std::size_t needed = raw_.size() + size;
    if (needed > raw_.capacity())
        raw_.reserve(std::max({needed, 2 * raw_.capacity(), first_text_room}));
    raw_.append(a).append(b).append(c).append(d);
    return true;
}

bool client_t::hold(std::uint64_t text_size)
{
    const std::uint64_t envelope = recipient_bytes_ + (task_.mail_from ? task_.mail_from->size() : 0) +
                                   (task_.helo ? task_.helo->size() : 0) + (endpoint_ ? endpoint_->macro_bytes() : 0);
    return lease_.resize(text_size + envelope + check_room_);
}

bool client_t::refuse_envelope()
{
    const bool over = endpoint_ && endpoint_->macros_over_limit();
    if (!over && hold(raw_.size()))
        return false;
    if (!over)
        net::daemon_budget().log_refusal("milter(" + (endpoint_ ? endpoint_->peer() : std::string("?")) + ")",
                                         lease_.size());
    else if (!std::exchange(envelope_logged_, true))
        log_peer_error("macros past " + std::to_string(protocol_t::max_macro_bytes) + " bytes or " +
                       std::to_string(protocol_t::max_macros) + " names, refusing the connection's messages");
    clear_message();
    if (endpoint_)
        endpoint_->send_tempfail();
    return true;
}

void client_t::log_peer_error(const std::string& text) const
{
    if (error_log_)
        error_log_->note(peer_prefix() + text);
    else
        cf_log_t::log(cf_log_t::Error, peer_prefix(), text);
}

void client_t::clear_message()
{
    task_.mail_from.reset();
    task_.rcpt_to.reset();
    recipient_bytes_ = 0;
    recipient_count_ = 0;
    release_texts();
}

void client_t::release_texts()
{
    task_.message.reset();
    std::string().swap(task_.received);
    raw_.clear();
    raw_.shrink_to_fit();
    check_room_ = 0;
    hold(0);
}

void client_t::start_rule_processing()
{
    if (awaiting_verdict_ || diff_pending_ || task_.is_processing()) {
        log_peer_error("Processing already in progress");
        log_peer_error("protocol violation, stopping");
        stop_endpoint();
        stop_client();
        return;
    }
    // A view of the shared rule set; the protocol is this message's own.
    task_.rule_set.emplace(rules_);
    task_.rule_set->add_variable()->set_protocol(qz::SMTP);
    // What the processing holds counts against this connection's share:
    // the room asked for at the end of the body goes as the engine takes
    // the text, leasing what it parses at its measured size.
    task_.budget_account = lease_.account();
    check_room_ = 0;
    hold(task_.message ? task_.message->size() : 0);
    awaiting_verdict_ = true;
    const std::uint64_t generation = ++generation_;
    try {
        processor_(&task_, [this, generation](rules::processing_result_t& processed) {
            processed.reply_failed = !handle_processing(generation, processed);
        });
    } catch (...) {
        // Reaches the parser, which fails the connection.
        awaiting_verdict_ = false;
        throw;
    }
    // The engine has parsed the text; the received text it left is still
    // this client's.
    hold(task_.received.size() + (task_.message ? task_.message->size() : 0));
    log(cf_log_t::Debug, "Processing started");
    // The rules engine never completes inside the call; a processor that
    // does has had its verdict sent already, and gets no progress reply.
    if (awaiting_verdict_)
        start_timer(std::chrono::steady_clock::now());
}

bool client_t::handle_processing(std::uint64_t generation, const rules::processing_result_t& processed)
{
    log(cf_log_t::Debug, "Handle processing");
    // A stopped processing never completes; should one do so anyway, or a
    // second time, its verdict would be taken by the MTA as the reply to a
    // later step.
    if (!awaiting_verdict_ || generation != generation_) {
        log(cf_log_t::Error, "completion of a stopped processing ignored");
        return false;
    }
    awaiting_verdict_ = false;
    cancel_timer();
    const bool result = send_verdict(processed);
    // The texts served the verdict and its changes: a connection waiting for
    // its next message holds none of them.
    release_texts();
    return result;
}

bool client_t::send_verdict(const rules::processing_result_t& processed)
{
    if (!endpoint_)
        return false;
    ipc_t& endpoint = *endpoint_;

    if (const std::exception_ptr& error = processed.error) {
        const std::string description = describe_exception(error);
        // A sibling that is down fails every message: a few lines per burst.
        log_peer_error("processing error: " +
                       (task_.message_id.empty() ? std::string() : "message " + task_.message_id + ": ") + description);
        if (task_.block_unchecked) {
            endpoint.send_reply_code(451, "4.7.0", reply_error_text(error));
            return false;
        }
        log(cf_log_t::Debug, "block unchecked: false");
    } else {
        const qz::RuleAction* action = head_action(processed.verdict);
        if (!action) {
            log(cf_log_t::Error, "No final action at the end of the processing");
            send_config_error();
            return false;
        }
        if (cf_log_t::enabled(cf_log_t::Debug))
            log(cf_log_t::Debug, "top action is: '", action->ShortDebugString(), "'");
        switch (action->action_case()) {
        case qz::RuleAction::kBlockAsMatch:
        case qz::RuleAction::kBlockAsBlacklist:
            endpoint.send_reply_code(541, "5.7.0", malicious_text);
            return true;
        case qz::RuleAction::kReject:
            endpoint.send_reply_code(
                541, "5.7.0", action->reject().has_description() ? action->reject().description() : malicious_text);
            return true;
        case qz::RuleAction::kDiscard:
            endpoint.send_discard();
            return true;
        case qz::RuleAction::kTempfail:
            endpoint.send_reply_code(
                451, "4.7.0", action->tempfail().has_description() ? action->tempfail().description() : malicious_text);
            return true;
        case qz::RuleAction::kPass:
            break;
        case qz::RuleAction::kRepack:
        case qz::RuleAction::kRepackAsMatch:
        case qz::RuleAction::kAddHeader:
        case qz::RuleAction::kChangeHeader:
            endpoint.send_continue();
            return true;
        default:
            log(cf_log_t::Error, "Unknown action");
            send_config_error();
            return false;
        }
    }

    // Pass, or an unchecked message that is let through.
    if (task_.message && task_.received.size() + task_.message->size() > inline_diff_limit_) {
        start_diff();
        return true;
    }
    try {
        send_modifications_and_accept(endpoint, task_.received, task_.message);
    } catch (const std::exception& e) {
        // The changes may be what makes the message safe (a repacked
        // attachment): without them the message is not delivered.
        log(cf_log_t::Error, "can not compute the message changes: ", exception_text(e));
        endpoint.send_reply_code(451, "4.7.0", reply_error_text(std::current_exception()));
        return false;
    }
    return true;
}

void client_t::start_diff()
{
    auto job = std::make_shared<diff_job_t>();
    job->received = std::move(task_.received);
    job->processed = std::move(*task_.message);
    job->lease = std::move(lease_);
    lease_ = net::message_budget_t::lease_t(job->lease.account());
    diff_pending_ = true;
    start_timer(std::chrono::steady_clock::now());
    // The parsed messages and the received text are released on the
    // worker too: only the processed text comes back.
    diff_worker_t::of(io_service_)
        .post(
            [job] {
                diff_t().compute(job->changes, std::move(job->received), job->processed);
                std::string().swap(job->received);
            },
            [self = weak_from_this(), generation = generation_, job](const std::exception_ptr& error) {
                if (auto client = self.lock())
                    client->handle_diff(generation, job, error);
            });
}

void client_t::handle_diff(std::uint64_t generation, const std::shared_ptr<diff_job_t>& job,
                           const std::exception_ptr& error)
{
    if (!diff_pending_ || generation != generation_ || !endpoint_)
        return;
    diff_pending_ = false;
    cancel_timer();
    if (error) {
        const std::string text = describe_exception(error);
        log(cf_log_t::Error, "can not compute the message changes: ", text);
        endpoint_->send_reply_code(451, "4.7.0", reply_error_text(error));
        return;
    }
    job->changes.send_headers(*endpoint_);
    const std::string_view* body = job->changes.body();
    if (!body) {
        endpoint_->send_accept();
        return;
    }
    // The body goes out as the connection drains, the job holding its
    // text; the accept follows unless the message is stopped first.
    diff_pending_ = true;
    endpoint_->send_replace_body_paced(*body, [self = weak_from_this(), generation, job] {
        auto client = self.lock();
        if (!client || !client->diff_pending_ || generation != client->generation_ || !client->endpoint_)
            return;
        client->diff_pending_ = false;
        client->endpoint_->send_accept();
    });
}

void client_t::send_config_error()
{
    if (endpoint_)
        endpoint_->send_reply_code(451, "4.3.5", qz::enum_text(qz::EC_BAD_CONFIG));
}

void client_t::send_unchecked(const std::string& text)
{
    if (!endpoint_)
        return;
    if (task_.block_unchecked)
        endpoint_->send_reply_code(451, "4.7.0", text);
    else
        endpoint_->send_accept();
}

void client_t::stop_processing()
{
    awaiting_verdict_ = false;
    if (std::exchange(diff_pending_, false) && endpoint_)
        endpoint_->drop_paced_body();
    cancel_timer();
    task_.stop_processing();
}

// Progress replies

void client_t::start_timer(std::chrono::steady_clock::time_point from)
{
    timer_.expires_at(from + progress_period_);
    timer_.async_wait(
        [self = shared_from_this()](const boost::system::error_code& error) { self->handle_timer(error); });
}

void client_t::cancel_timer()
{
    // A wait that already completed but whose handler has not run yet
    // finds the expiry in the future and sends nothing.
    timer_.expires_at(std::chrono::steady_clock::time_point::max());
}

void client_t::handle_timer(const boost::system::error_code& error)
{
    if (error)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (now < timer_.expiry() || !(awaiting_verdict_ || diff_pending_) || !endpoint_)
        return;
    endpoint_->send_progress();
    start_timer(now);
}

void client_t::stop_client()
{
    stop_processing();
    if (!on_stopped_)
        return;
    auto on_stopped = std::move(on_stopped_);
    on_stopped_ = nullptr;
    on_stopped(shared_from_this());
}

} // namespace qd::milter
