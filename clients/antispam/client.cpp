/*
 * Keeps outstanding checks in a map by serial and carries each from request to a single outcome
 * over a link made on demand. A check is stored first, then sent at once or left for on_ready to
 * send when the link comes up. Replies end in complete, time-outs in on_deadline, and a lost link
 * fails the whole map in on_ipc_error. These paths take the job out of the map before calling its
 * completion, so a completion may start or withdraw checks. Serials given up after sending stay
 * reserved in unanswered_ until stop_ipc clears them.
 */
#include "clients/antispam/client.h"

#include "clients/sibling_log.h"
#include "clients/sibling_request.h"
#include "framework/budget_lease.h"
#include "framework/error.h"
#include "framework/exception_text.h"
#include "framework/log.h"

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <limits>
#include <stdexcept>
#include <vector>

namespace qd::antispam {

namespace {

std::string state_text(qz::ErrorCode state) { return qz::enum_text(state); }

} // namespace

// The provider is captured by reference, so it must outlive the use the link factory makes of it.
antispam_t::antispam_t(boost::asio::io_service& io_service, ulm_provider_t& provider, limits_t limits)
    : io_service_(io_service), idle_timer_(io_service), limits_(limits),
      links_(std::make_shared<link_factory_t>(
          io_service, [&provider](clients::path_handler_t handler) { provider.get_ulm_path(std::move(handler)); },
          clients::no_link_up_timeout, limits.max_message_size, limits.max_queued_bytes))
{
}

// Pending jobs die with the map. Destroying their timers cancels the waits, whose handlers hold
// only weak pointers and so do nothing once the client is gone.
antispam_t::~antispam_t()
{
    if (obtaining_)
        obtaining_->stop();
    links_->cancel();
    stop_ipc();
}

std::uint32_t antispam_t::async_check(std::string message, completion_t completion)
{
    return async_check(std::move(message), clients::default_request_timeout, std::move(completion));
}

std::uint32_t antispam_t::async_check(std::string message, std::chrono::milliseconds timeout, completion_t completion)
{
    // Taken first because it can throw, and at this point neither a timer nor a job exists to
    // undo.
    const std::uint32_t serial = next_job_serial();
    auto deadline = std::make_unique<boost::asio::steady_timer>(io_service_, timeout);
    std::weak_ptr<antispam_t> weak = weak_from_this();
    // Erasing a job destroys its timer, so the wait ends with an error and is ignored here. If the
    // timer had already fired, on_deadline finds no job and returns.
    deadline->async_wait([weak, serial, timeout](const boost::system::error_code& error) {
        auto self = weak.lock();
        if (self && !error)
            self->on_deadline(serial, timeout);
    });
    // The job must be in the map before either branch, since send_request looks it up by serial
    // and on_ready sends what it finds there.
    jobs_.emplace(serial, job_t{std::move(message), std::move(completion), std::move(deadline)});
    if (link_)
        send_request(serial);
    else
        obtain_ulm_ipc();
    return serial;
}

void antispam_t::withdraw(std::uint32_t serial)
{
    const auto found = jobs_.find(serial);
    if (found != jobs_.end())
        forget(found);
}

void antispam_t::forget(std::map<std::uint32_t, job_t>::iterator job)
{
    // Only a sent check can still draw an answer; an unsent one frees its serial at once.
    if (job->second.sent && link_)
        unanswered_.insert(job->first);
    jobs_.erase(job);
    if (link_ && unanswered_.size() > limits_.max_unanswered) {
        static cf_burst_log_t dropped = clients::sibling_burst_log(cf_log_t::Error);
        dropped.log("Antispam: ", unanswered_.size(), " checks left unanswered by ULM, dropping the link");
        // Posted because on_ipc_error runs other checks' completions, which must not happen inside
        // withdraw or before on_deadline has called its own. With a limit of 8, the ninth
        // abandoned serial gets here. The link is compared again when the handler runs, so a newer
        // link is not dropped for the old one's silence.
        boost::asio::post(io_service_, [weak = weak_from_this(), link = std::weak_ptr<ipc_t>(link_)] {
            auto self = weak.lock();
            if (self && self->link_ && self->link_ == link.lock())
                self->on_ipc_error(clients::timed_out());
        });
    }
}

std::size_t antispam_t::held_bytes() const noexcept
{
    std::size_t bytes = 0;
    for (const auto& [serial, job] : jobs_)
        bytes += job.message.size();
    return bytes;
}

void antispam_t::async_check_state()
{
    cf_log_t::log(cf_log_t::Debug, "Antispam: start checking state");
    // An ordinary check whose result is discarded; on_ready or on_ipc_error sets the state.
    async_check(health_test_message, [](const boost::system::error_code&, const ulm::SpamReport&) {});
}

std::uint32_t antispam_t::next_job_serial()
{
    // Stops while one serial is still free, which guarantees that the search below ends.
    if (jobs_.size() + unanswered_.size() >= std::numeric_limits<std::uint32_t>::max())
        throw std::runtime_error("Job serial number overflow");
    // Onwards from the last one, wrapping past the maximum; a serial held
    // by a check, or one whose answer may still come, is passed over.
    while (jobs_.count(next_serial_) || unanswered_.count(next_serial_))
        ++next_serial_;
    return next_serial_++;
}

void antispam_t::obtain_ulm_ipc()
{
    if (obtaining_)
        return;
    // Held here before it starts: a provider that answers at once fails
    // the link inside `start`.
    const std::shared_ptr<ipc_t> link = links_->create_ipc();
    obtaining_ = link;
    link->start(weak_from_this());
}

void antispam_t::on_ready()
{
    // Clears what an earlier link left before the new one takes its place. Moving obtaining_ also
    // empties it, so obtain_ulm_ipc can run again later.
    stop_ipc();
    link_ = std::move(obtaining_);
    cf_log_t::log(cf_log_t::Debug, "Antispam client created");
    set_state(qz::EC_OK);
    start_idle_timer();
    // Serials are copied because send_request may erase a job, which would invalidate an iterator
    // over the map.
    std::vector<std::uint32_t> serials;
    serials.reserve(jobs_.size());
    for (const auto& [serial, job] : jobs_)
        serials.push_back(serial);
    for (const std::uint32_t serial : serials)
        if (link_)
            send_request(serial);
}

void antispam_t::send_request(std::uint32_t serial)
{
    const auto found = jobs_.find(serial);
    // A check made by a state_changed slot during on_ready is already sent when the loop there
    // reaches it; the flag prevents a second request.
    if (found == jobs_.end() || found->second.sent)
        return;
    try {
        // The text goes into the frame; the client keeps no copy of it.
        link_->send_request(serial, std::move(found->second.message));
        // A move may leave the text in place; the swap surely frees it, so held_bytes counts zero
        // for a sent job.
        std::string().swap(found->second.message);
        found->second.sent = true;
    } catch (const boost::system::system_error& e) {
        static cf_burst_log_t refused = clients::sibling_burst_log(cf_log_t::Error);
        refused.log("Antispam: check ", serial, " not sent to ULM: ", exception_text(e));
        completion_t completion = std::move(found->second.completion);
        jobs_.erase(found);
        // Posted so that async_check returns the serial before its completion can run.
        boost::asio::post(io_service_, [completion = std::move(completion), code = e.code()] {
            completion(code, ulm::SpamReport::default_instance());
        });
    }
}

void antispam_t::on_deadline(std::uint32_t serial, std::chrono::milliseconds timeout)
{
    const auto found = jobs_.find(serial);
    if (found == jobs_.end())
        return;
    static cf_burst_log_t unanswered = clients::sibling_burst_log(cf_log_t::Warning);
    unanswered.log("Antispam: check ", serial, " unanswered by ULM after ", timeout.count(), " ms");
    // The completion may release the last outside owner of the client.
    auto self = shared_from_this();
    completion_t completion = std::move(found->second.completion);
    forget(found);
    completion(clients::timed_out(), ulm::SpamReport::default_instance());
}

void antispam_t::complete(std::uint32_t serial, const boost::system::error_code& error, const ulm::SpamReport& report)
{
    const auto found = jobs_.find(serial);
    // Also the way out for late answers to abandoned serials, which stay in unanswered_ even then.
    if (found == jobs_.end())
        return;
    completion_t completion = std::move(found->second.completion);
    jobs_.erase(found);
    auto self = shared_from_this();
    completion(error, report);
}

void antispam_t::on_spam_report(std::uint32_t serial, const ulm::SpamReport& report)
{
    // The answer is held in the message budget while its check reads it;
    // one the budget cannot take fails its check (not checked).
    cf_budget_lease_t answer;
    if (!answer.resize(report.ByteSizeLong())) {
        complete(serial, qz::make_error_code(qz::EC_LIMIT_REACHED), ulm::SpamReport::default_instance());
        return;
    }
    complete(serial, {}, report);
}

void antispam_t::on_error(std::uint32_t serial, const qz::Error& error)
{
    complete(serial, clients::failure_code(error.code()), ulm::SpamReport::default_instance());
}

void antispam_t::on_ipc_error(const boost::system::error_code& error)
{
    auto self = shared_from_this();
    std::map<std::uint32_t, job_t> failed;
    // Checks started by the completions below land in the emptied map and are not failed with this
    // batch.
    failed.swap(jobs_);
    for (auto& [serial, job] : failed)
        job.deadline.reset();
    // The link goes first, so that a check made from one of the
    // completions below asks for a new link instead of joining this one.
    if (const std::shared_ptr<ipc_t> link = std::move(obtaining_))
        link->stop();
    stop_ipc();
    for (auto& [serial, job] : failed)
        job.completion(error, ulm::SpamReport::default_instance());
    // Set last, so the completions still see the state from before the failure.
    set_state(error_to_code(error));
}

void antispam_t::stop_ipc() noexcept
{
    // No answer can come for a serial once its link is gone.
    unanswered_.clear();
    if (!link_)
        return;
    // Moved out first, so linked() is already false while the link stops.
    const std::shared_ptr<ipc_t> link = std::move(link_);
    try {
        link->stop();
    } catch (const std::exception& e) {
        cf_log_t::log(cf_log_t::Warning, "Antispam: ", exception_text(e));
    }
}

void antispam_t::set_state(qz::ErrorCode state)
{
    if (state == state_)
        return;
    cf_log_t::log(cf_log_t::Debug, "Antispam state ", state_text(state_), " -> ", state_text(state));
    // Stored before the signal, so slots read the new state.
    state_ = state;
    state_changed();
}

void antispam_t::start_idle_timer()
{
    // Resetting the expiry cancels a wait left from an earlier link, which on_idle_timer sees as
    // operation_aborted.
    idle_timer_.expires_after(limits_.idle_period);
    std::weak_ptr<antispam_t> weak = weak_from_this();
    idle_timer_.async_wait([weak](const boost::system::error_code& error) {
        if (auto self = weak.lock())
            self->on_idle_timer(error);
    });
}

void antispam_t::on_idle_timer(const boost::system::error_code& error)
{
    if (error == boost::asio::error::operation_aborted)
        return;
    if (error)
        throw boost::system::system_error(error, "Antispam: idle timer");
    // With a 180 s period, a check answered at 175 s does not delay the stop at 180 s, while one
    // still pending then moves the next test to 360 s.
    if (!jobs_.empty()) {
        start_idle_timer();
        return;
    }
    cf_log_t::log(cf_log_t::Info, "Stopping Antispam client on idle");
    stop_ipc();
    set_state(qz::EC_UNKNOWN_STATE);
}

} // namespace qd::antispam
