#include "clients/antispam/client.h"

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

std::string state_text(qz::ErrorCode state)
{
    return qz::enum_text(state);
}

} // namespace

antispam_t::antispam_t(boost::asio::io_service& io_service, ulm_provider_t& provider, limits_t limits)
    : io_service_(io_service), idle_timer_(io_service), provider_(provider), limits_(limits)
{
}

antispam_t::~antispam_t()
{
    stop_ipc();
}

void antispam_t::async_check(std::string message, completion_t completion)
{
    const std::uint32_t serial = next_job_serial();
    jobs_.emplace(serial, job_t{std::move(message), std::move(completion)});
    if (link_)
        send_request(serial);
    else
        obtain_ulm_ipc();
}

void antispam_t::async_check_state()
{
    cf_log_t::log(cf_log_t::Debug, "Antispam: start checking state");
    async_check(health_test_message, [](const boost::system::error_code&, const ulm::SpamReport&) {});
}

std::uint32_t antispam_t::next_job_serial()
{
    if (jobs_.size() >= std::numeric_limits<std::uint32_t>::max())
        throw std::runtime_error("Job serial number overflow");
    // One step only: a free serial is used again, so while checks end
    // before the next begins, the same number is handed out.
    if (jobs_.count(next_serial_))
        ++next_serial_;
    return next_serial_;
}

void antispam_t::obtain_ulm_ipc()
{
    if (obtaining_)
        return;
    obtaining_ = true;
    std::weak_ptr<antispam_t> weak = weak_from_this();
    try {
        provider_.get_ulm_path([weak](const boost::system::error_code& error, const std::string& path) {
            if (auto self = weak.lock())
                self->on_ulm_path(error, path);
        });
    } catch (const boost::system::system_error& e) {
        // A provider that cannot even ask (no KoraD link) must not leave
        // the checks waiting for an answer that never comes.
        cf_log_t::log(cf_log_t::Error, "Antispam: cannot ask for the ULM socket: ", exception_text(e));
        boost::asio::post(io_service_, [weak, code = e.code()] {
            if (auto self = weak.lock())
                self->on_ulm_path(code, std::string());
        });
    }
}

void antispam_t::on_ulm_path(const boost::system::error_code& error, const std::string& path)
{
    obtaining_ = false;
    if (error) {
        on_ipc_error(error);
        return;
    }
    auto socket = std::make_shared<ipc_t::socket_t>(io_service_);
    boost::system::error_code code;
    try {
        socket->connect(boost::asio::local::stream_protocol::endpoint(path), code);
    } catch (const boost::system::system_error& e) {
        // A path too long for a local socket address.
        code = e.code();
    }
    if (code) {
        on_ipc_error(code);
        return;
    }
    stop_ipc();
    link_ = std::make_shared<ipc_t>(*this, limits_.max_message_size, limits_.max_queued_bytes);
    link_->start(std::move(socket));
    cf_log_t::log(cf_log_t::Debug, "Antispam client created");
    set_state(qz::EC_OK);
    start_idle_timer();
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
    if (found == jobs_.end())
        return;
    try {
        link_->send_request(serial, found->second.message);
    } catch (const boost::system::system_error& e) {
        cf_log_t::log(cf_log_t::Error, "Antispam: check ", serial, " not sent: ", exception_text(e));
        completion_t completion = std::move(found->second.completion);
        jobs_.erase(found);
        boost::asio::post(io_service_, [completion = std::move(completion), code = e.code()] {
            completion(code, ulm::SpamReport::default_instance());
        });
    }
}

void antispam_t::complete(std::uint32_t serial, const boost::system::error_code& error,
                          const ulm::SpamReport& report)
{
    const auto found = jobs_.find(serial);
    if (found == jobs_.end())
        return;
    completion_t completion = std::move(found->second.completion);
    jobs_.erase(found);
    auto self = shared_from_this();
    completion(error, report);
}

void antispam_t::on_spam_report(std::uint32_t serial, const ulm::SpamReport& report)
{
    complete(serial, {}, report);
}

void antispam_t::on_error(std::uint32_t serial, const qz::Error& error)
{
    complete(serial, qz::make_error_code(error.code()), ulm::SpamReport::default_instance());
}

void antispam_t::on_ipc_error(const boost::system::error_code& error)
{
    auto self = shared_from_this();
    std::map<std::uint32_t, job_t> failed;
    failed.swap(jobs_);
    // The link goes first, so that a check made from one of the
    // completions below asks for a new link instead of joining this one.
    stop_ipc();
    for (auto& [serial, job] : failed)
        job.completion(error, ulm::SpamReport::default_instance());
    set_state(error_to_code(error));
}

void antispam_t::stop_ipc() noexcept
{
    if (!link_)
        return;
    std::shared_ptr<ipc_t> link = std::move(link_);
    try {
        link->close();
    } catch (const std::exception& e) {
        cf_log_t::log(cf_log_t::Warning, "Antispam: ", exception_text(e));
    }
}

void antispam_t::set_state(qz::ErrorCode state)
{
    if (state == state_)
        return;
    cf_log_t::log(cf_log_t::Debug, "Antispam state ", state_text(state_), " -> ", state_text(state));
    state_ = state;
    state_changed();
}

void antispam_t::start_idle_timer()
{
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
    if (!jobs_.empty()) {
        start_idle_timer();
        return;
    }
    cf_log_t::log(cf_log_t::Info, "Stopping Antispam client on idle");
    stop_ipc();
    set_state(qz::EC_UNKNOWN_STATE);
}

} // namespace qd::antispam
