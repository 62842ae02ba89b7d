// Processing of one message: its endings (the reduction done, an error,
// a cancel, the shutdown), the scan variables and the report made at the
// end, and the callback; see processing.h and processing_endings.h.
#include "rules/processing_endings.h"

#include "rules/processing.h"

#include "rules/conditions/dnsxl_conditions.h"
#include "rules/conditions/host.h"
#include "rules/conditions/spam_score_conditions.h"
#include "rules/conditions/threat_conditions.h"
#include "rules/scan_report.h"
#include "rules/task.h"

#include "framework/log_cut.h"
#include "framework/exception_text.h"
#include "framework/log.h"
#include "mime/message.h"

#include <boost/asio/post.hpp>

namespace qd::rules {

namespace {

const char* const prefix = "Rules processing: ";

void add_category_flags(url_category_flags_t& flags, const qd::kuv::Report& report)
{
    for (int value : report.categories())
        if (value >= 0 && value < static_cast<int>(flags.size()))
            flags[static_cast<std::size_t>(value)] = true;
}

} // namespace

void processing_t::finish()
{
    // Text the budget refused where no condition saw it (a screen that
    // reads on without it) still ends the message unchecked.
    if (end_if_text_refused())
        return;
    write_reduced_rules();
    if (!task_.rule_set || task_.rule_set->rule_size() == 0)
        pass_finalisation();
    finish_call(ending_.error());
}

void processing_t::error_ending(const std::exception_ptr& error)
{
    write_reduced_rules();
    if (!task_.block_unchecked)
        pass_finalisation();
    finish_call(error);
}

void processing_t::finish_call(const std::exception_ptr& error)
{
    write_reduced_rules();
    if (repack_.planned()) {
        start_finalisation(error);
        return;
    }
    auto finish = finish_;
    finish_ = nullptr;
    if (finish)
        (this->*finish)(error);
}

void processing_t::async_finish_processing(const std::exception_ptr& error)
{
    boost::asio::post(host_.get_io_service(), [self = shared_from_this(), error] {
        if (self->ending_.wanted())
            self->sync_finish_processing(error);
    });
}

void processing_t::sync_finish_processing(const std::exception_ptr& error)
{
    if (cf_log_t::enabled(cf_log_t::Debug)) {
        cf_log_t::log(cf_log_t::Debug, prefix, "finished: ", error ? "error: " + describe_exception(error) : "ok", ", ",
                      log_cut(task_.rule_set ? task_.rule_set->ShortDebugString() : std::string()));
    }
    if (!error)
        add_scan_variables();
    if (!ending_.has_report())
        build_report();

    std::shared_ptr<processing_t> self = std::move(task_.processing);
    if (!self)
        self = shared_from_this();
    // Released from the event loop, never inside one of its own calls.
    boost::asio::post(host_.get_io_service(), [self] {});

    // Nothing reads the parsed message after the report: it goes before
    // the front end makes its reply (for a large message, a copy less
    // alive at once).
    text_.drop();
    message_.reset();

    ending_.call(error);
}

void processing_t::add_scan_variables()
{
    if (task_.rule_set)
        scans_.add_variables(*task_.rule_set);
}

void processing_scans_t::add_variables(message_rule_set_t& rules)
{
    auto* variables = rules.mutable_own_variables();
    conditions::add_report(ke_cache, variables);
    if (kuv_cache) {
        kuv_cache->for_each([&](const std::shared_ptr<mime::entity_t>&, const qd::kuv::Report& body,
                                const std::map<std::string, qd::kuv::Report>& headers) {
            url_category_flags_t flags{};
            add_category_flags(flags, body);
            for (const auto& [id, report] : headers)
                add_category_flags(flags, report);
            auto* list = variables->Add()->mutable_url_category();
            for (std::size_t i = 0; i < flags.size(); ++i)
                if (flags[i])
                    list->add_item(static_cast<qz::UrlCategory>(i));
        });
    }
    if (spam_score)
        conditions::add_report(*spam_score, variables);
    conditions::add_src_ip_dnsxl_reports(src_ip_dnsxl_reports, variables);
    conditions::add_url_host_dnsxl_reports(url_host_dnsxl_reports, variables);
}

void processing_t::build_report() { ending_.build_report(task_.applied_matches, message_.get()); }

void processing_ending_t::build_report(const message_matches_t& applied, mime::message_t* message)
{
    report_.emplace();
    if (message)
        fill_mime_scan_report(*report_, applied, *message);
}

void processing_ending_t::call(const std::exception_ptr& error)
{
    auto callback = std::move(callback_);
    callback_ = nullptr;
    if (!report_)
        report_.emplace();
    if (callback)
        callback(error, std::move(*report_));
}

void processing_t::cancel()
{
    if (!ending_.wanted())
        return;
    if (finish_ == &processing_t::sync_finish_processing && running_)
        running_->stop();
    repack_.stop();
    text_.stop_reading();
    prefilter_wait_.cancel();
    ending_.drop();
}

void processing_t::on_shutdown()
{
    cf_log_t::log(cf_log_t::Debug, prefix, "shutdown");
    repack_.stop();
    text_.stop_reading();
    prefilter_wait_.cancel();
    ending_.drop();
}

} // namespace qd::rules
