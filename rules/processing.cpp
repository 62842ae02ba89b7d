// Processing of one message; see processing.h.
#include "rules/processing.h"

#include "rules/conditions.h"
#include "rules/dnsxl_conditions.h"
#include "rules/host.h"
#include "rules/scan_report.h"
#include "rules/task.h"

#include "framework/error.h"
#include "framework/exception_text.h"
#include "framework/log.h"
#include "mime/message.h"

#include <boost/asio/post.hpp>
#include <boost/filesystem/path.hpp>

namespace qd::rules {

namespace {

const char* const prefix = "Rules processing: ";

const char* word(bool value) { return value ? "true" : "false"; }

// Condition kinds whose evaluators come with later work: they stay in
// their rule (undecided) and are reported.
bool is_implemented(qz::RuleCondition::ConditionCase kind)
{
    switch (kind) {
    case qz::RuleCondition::kSmtpMailFromMatch:
    case qz::RuleCondition::kSmtpRcptToMatch:
    case qz::RuleCondition::kSmtpRcptToAllMatch:
    case qz::RuleCondition::kHeaderMatch:
    case qz::RuleCondition::kBodyMatch:
    case qz::RuleCondition::kBodyPartHeaderMatch:
    case qz::RuleCondition::kAttachmentNameMatch:
    case qz::RuleCondition::kSrcIpDnsxlInList:
    case qz::RuleCondition::kUrlHostDnsxlInList:
        return true;
    default:
        return false;
    }
}

void add_category_flags(url_category_flags_t& flags, const qd::kuv::Report& report)
{
    for (int value : report.categories())
        if (value >= 0 && value < static_cast<int>(flags.size()))
            flags[static_cast<std::size_t>(value)] = true;
}

} // namespace

processing_t::processing_t(host_t& host, processing_task_data_t& task, const callback_t& callback)
    : reductor_(*this), host_(host), task_(task), callback_(callback)
{
    const std::size_t rules = task_.rule_set ? static_cast<std::size_t>(task_.rule_set->rule_size()) : 0;
    task_.rule_matches.resize(rules);
    shutdown_connection_ = host_.shutdown_signal().connect([this] { on_shutdown(); });
}

processing_t::~processing_t() { shutdown_connection_.disconnect(); }

void processing_t::start()
{
    task_.processing = shared_from_this();
    if (task_.message) {
        try {
            message_ = mime::parse(task_.message->data(), task_.message->size());
            task_.message.reset();
            task_.message_id = message_->message_id();
        } catch (const std::exception& e) {
            cf_log_t::log(cf_log_t::Error, prefix, "can not parse message: ", exception_text(e));
            finish_call(std::current_exception());
            return;
        }
    }
    if (task_.rule_set) {
        for (const auto& variable : task_.rule_set->variable())
            if (variable.variable_case() == qz::RuleVariable::kMailTemplatesDir)
                apply_templates_dir(variable.mail_templates_dir());
    }
    reductor_.start();
    if (finish_ == &processing_t::async_finish_processing)
        finish_ = &processing_t::sync_finish_processing;
}

// reductor_t::delegate_t

bool processing_t::has_rule(int rule) { return task_.rule_set && rule < task_.rule_set->rule_size(); }

bool processing_t::has_condition(int rule, int condition)
{
    return condition < task_.rule_set->rule(rule).condition_size();
}

void processing_t::remove_rule(int rule)
{
    task_.rule_set->mutable_rule()->DeleteSubrange(rule, 1);
    if (static_cast<std::size_t>(rule) < task_.rule_matches.size())
        task_.rule_matches.erase(task_.rule_matches.begin() + rule);
}

void processing_t::truncate_rules(int from)
{
    auto* rules = task_.rule_set->mutable_rule();
    if (from < rules->size())
        rules->DeleteSubrange(from, rules->size() - from);
    if (static_cast<std::size_t>(from) < task_.rule_matches.size())
        task_.rule_matches.resize(static_cast<std::size_t>(from));
}

void processing_t::remove_condition(int rule, int condition)
{
    task_.rule_set->mutable_rule(rule)->mutable_condition()->DeleteSubrange(condition, 1);
}

bool processing_t::is_negative(int rule, int condition)
{
    return task_.rule_set->rule(rule).condition(condition).negative();
}

bool processing_t::is_terminal_action(int rule)
{
    const qz::RuleAction& action = task_.rule_set->rule(rule).action();
    if (!has_mail_use(action)) {
        cf_log_t::log(cf_log_t::Warning, prefix, "no use for action: ", action.DebugString());
        return false;
    }
    return is_final_action(action);
}

bool processing_t::is_applicable(int rule, int condition)
{
    const qz::RuleCondition& c = task_.rule_set->rule(rule).condition(condition);
    const auto kind = c.condition_case();
    if (!is_implemented(kind)) {
        cf_log_t::log(cf_log_t::Warning, prefix, "condition not implemented: ", c.DebugString());
        return false;
    }
    switch (kind) {
    case qz::RuleCondition::kSmtpMailFromMatch:
        return task_.mail_from.has_value();
    case qz::RuleCondition::kSmtpRcptToMatch:
    case qz::RuleCondition::kSmtpRcptToAllMatch:
        return task_.rcpt_to.has_value();
    case qz::RuleCondition::kSrcIpDnsxlInList:
        return task_.client_address.has_value();
    default:
        return message_ != nullptr;
    }
}

evaluation_result_t processing_t::dispatch(const qz::RuleCondition& condition, message_matches_t& element)
{
    // Scan options for the part walks; `cure` is for the threat
    // conditions: whether some rule may repack.
    ot::ScanOptions options(task_.scan_options);
    bool cure = false;
    for (const auto& rule : task_.rule_set->rule())
        cure = cure || rule.action().has_repack() || rule.action().has_repack_as_match();
    options.set_cure(cure);
    const unsigned depth = options.mail_max_level();

    switch (condition.condition_case()) {
    case qz::RuleCondition::kSmtpMailFromMatch:
        return conditions::evaluate_smtp_mail_from_match(condition, *task_.mail_from, element.first);
    case qz::RuleCondition::kSmtpRcptToMatch:
        return conditions::evaluate_smtp_rcpt_to_match(condition, *task_.rcpt_to, element.first);
    case qz::RuleCondition::kSmtpRcptToAllMatch:
        return conditions::evaluate_smtp_rcpt_to_all_match(condition, *task_.rcpt_to, element.first);
    case qz::RuleCondition::kHeaderMatch:
        return conditions::evaluate_header_match(condition, *message_, element.first);
    case qz::RuleCondition::kBodyMatch:
        return conditions::evaluate_body_match(condition, depth, *message_, element.first);
    case qz::RuleCondition::kBodyPartHeaderMatch:
        return conditions::evaluate_body_part_header_match(host_.get_io_service(), condition, *message_,
                                                           element.first, depth);
    case qz::RuleCondition::kAttachmentNameMatch:
        return conditions::evaluate_attachment_name_match(condition, *message_, element.first, depth);
    case qz::RuleCondition::kSrcIpDnsxlInList:
        // An address that is not IPv4 throws: an evaluation error.
        return conditions::evaluate_src_ip_dnsxl_in_list(
            condition, host_.get_dnsxl_engine(), boost::asio::ip::make_address_v4(task_.client_address->address()),
            element.first, src_ip_dnsxl_reports_);
    case qz::RuleCondition::kUrlHostDnsxlInList:
        return conditions::evaluate_url_host_dnsxl_in_list(condition, host_.get_dnsxl_engine(), *message_,
                                                           url_host_dnsxl_reports_, element.first, depth);
    default:
        // is_applicable admits no other kind.
        throw cf_exception_t(qz::make_error_code(qz::EC_INVALID_STATE), "condition not implemented");
    }
}

void processing_t::evaluate_condition(int rule, int condition, std::function<void(bool)> continuation)
{
    auto& list = task_.rule_matches[static_cast<std::size_t>(rule)];
    list.emplace_back();
    message_matches_t& element = list.back(); // list elements stay in place
    const qz::RuleCondition& c = task_.rule_set->rule(rule).condition(condition);

    evaluation_result_t result;
    try {
        result = dispatch(c, element);
    } catch (const std::exception& e) {
        cf_log_t::log(cf_log_t::Error, prefix, exception_text(e), ", ", c.DebugString());
        error_ending(std::current_exception());
        return;
    }
    result_ = result.value;
    running_ = result.task;
    if (result.value) {
        cf_log_t::log(cf_log_t::Debug, prefix, "condition evaluated to ", word(*result.value), ": ", c.DebugString());
        continuation(*result.value);
        return;
    }
    if (!running_) {
        error_ending(std::make_exception_ptr(
            cf_exception_t(qz::make_error_code(qz::EC_INVALID_STATE), "condition gave no answer")));
        return;
    }
    std::weak_ptr<processing_t> weak = shared_from_this();
    running_->start([weak, rule, condition, continuation](const std::exception_ptr& error, bool value) {
        auto self = weak.lock();
        if (!self || !self->callback_)
            return;
        const qz::RuleCondition& c = self->task_.rule_set->rule(rule).condition(condition);
        if (error) {
            cf_log_t::log(cf_log_t::Error, prefix, "cannot evaluate condition ", c.ShortDebugString(), ": ",
                          describe_exception(error));
            self->error_ending(error);
            return;
        }
        cf_log_t::log(cf_log_t::Debug, prefix, "condition ", c.DebugString(), "evaluated to ", word(value));
        // This runs from an I/O service handler: whatever the rest of the
        // reduction throws ends this processing, not the event loop.
        try {
            continuation(value);
        } catch (const std::exception& e) {
            cf_log_t::log(cf_log_t::Error, prefix, exception_text(e));
            self->finish_call(std::current_exception());
        }
    });
}

void processing_t::finish()
{
    if (!task_.rule_set || task_.rule_set->rule_size() == 0)
        pass_finalisation();
    finish_call(error_);
}

// Endings

void processing_t::error_ending(const std::exception_ptr& error)
{
    if (!task_.block_unchecked)
        pass_finalisation();
    finish_call(error);
}

void processing_t::finish_call(const std::exception_ptr& error)
{
    auto finish = finish_;
    finish_ = nullptr;
    if (finish)
        (this->*finish)(error);
}

void processing_t::async_finish_processing(const std::exception_ptr& error)
{
    boost::asio::post(host_.get_io_service(), [self = shared_from_this(), error] {
        if (self->callback_)
            self->sync_finish_processing(error);
    });
}

void processing_t::sync_finish_processing(const std::exception_ptr& error)
{
    if (cf_log_t::enabled(cf_log_t::Debug)) {
        cf_log_t::log(cf_log_t::Debug, prefix, "finished: ", error ? "error: " + describe_exception(error) : "ok",
                      ", ", task_.rule_set ? task_.rule_set->DebugString() : std::string());
    }
    if (!error)
        add_scan_variables();
    if (!report_)
        build_report();

    std::shared_ptr<processing_t> self = std::move(task_.processing);
    if (!self)
        self = shared_from_this();
    // Released from the event loop, never inside one of its own calls.
    boost::asio::post(host_.get_io_service(), [self] {});

    auto callback = std::move(callback_);
    callback_ = nullptr;
    if (callback)
        callback(error, *report_);
}

void processing_t::add_scan_variables()
{
    if (!task_.rule_set)
        return;
    auto& rules = *task_.rule_set;
    ke_cache_.for_each([&](const std::string&, const qz::ScanReport& report, const std::string&) {
        rules.add_variable()->mutable_scan_report()->CopyFrom(report);
    });
    if (kuv_cache_) {
        kuv_cache_->for_each([&](const std::shared_ptr<mime::entity_t>&, const qd::kuv::Report& body,
                                 const std::map<std::string, qd::kuv::Report>& headers) {
            url_category_flags_t flags{};
            add_category_flags(flags, body);
            for (const auto& [id, report] : headers)
                add_category_flags(flags, report);
            auto* list = rules.add_variable()->mutable_url_category();
            for (std::size_t i = 0; i < flags.size(); ++i)
                if (flags[i])
                    list->add_item(static_cast<qz::UrlCategory>(i));
        });
    }
    if (spam_score_)
        rules.add_variable()->set_total_spam_score(*spam_score_);
    conditions::add_src_ip_dnsxl_reports(src_ip_dnsxl_reports_, rules.mutable_variable());
    conditions::add_url_host_dnsxl_reports(url_host_dnsxl_reports_, rules.mutable_variable());
}

void processing_t::build_report()
{
    report_.emplace();
    if (message_)
        fill_mime_scan_report(*report_, task_.applied_matches, *message_);
}

void processing_t::cancel()
{
    if (!callback_)
        return;
    if (finish_ == &processing_t::sync_finish_processing && running_)
        running_->stop();
    callback_ = nullptr;
}

void processing_t::on_shutdown()
{
    cf_log_t::log(cf_log_t::Debug, prefix, "shutdown");
    callback_ = nullptr;
}

// Head actions and finalisation

bool processing_t::apply_head_action()
{
    const qz::RuleAction& action = task_.rule_set->rule(0).action();
    cf_log_t::log(cf_log_t::Debug, prefix, action.DebugString());
    task_.message.reset();
    bool applied = true;
    switch (action.action_case()) {
    case qz::RuleAction::kRepack:
        if (!message_) {
            applied = false;
            break;
        }
        select_repack_matches();
        if (!task_.repack_matches.first.empty() || !task_.repack_matches.second.empty())
            repack_description_ = action.repack().description();
        break;
    case qz::RuleAction::kRepackAsMatch:
        if (!message_) {
            applied = false;
            break;
        }
        select_repack_matches();
        break;
    case qz::RuleAction::kPass:
        applied = pass_finalisation();
        break;
    case qz::RuleAction::kAddHeader:
        if (!message_) {
            applied = false;
            break;
        }
        header_operations_.queue(action.add_header());
        break;
    case qz::RuleAction::kChangeHeader:
        if (!message_) {
            applied = false;
            break;
        }
        header_operations_.queue(action.change_header());
        break;
    case qz::RuleAction::kSetMailTemplatesDir:
        apply_templates_dir(action.set_mail_templates_dir());
        break;
    default:
        break;
    }
    if (!applied)
        return false;
    if (!task_.rule_matches.empty()) {
        for (const auto& element : task_.rule_matches.front()) {
            task_.applied_matches.first.merge(element.first);
            task_.applied_matches.second.merge(element.second);
        }
    }
    return true;
}

void processing_t::select_repack_matches()
{
    const auto& list = task_.rule_matches.front();
    if (list.empty()) {
        task_.repack_matches.first.add(match_t{});
        return;
    }
    match_set_t first = list.front().first;
    match_set_t second = list.front().second;
    for (auto it = std::next(list.begin()); it != list.end(); ++it) {
        first.intersect(it->first);
        second.intersect(it->second);
    }
    task_.repack_matches.first.merge(first);
    task_.repack_matches.second.merge(second);
}

bool processing_t::pass_finalisation()
{
    if (!message_)
        return false;
    bool changed = false;
    if (!task_.repack_matches.first.empty() || !task_.repack_matches.second.empty()) {
        repack();
        changed = true;
    }
    if (!header_operations_.empty()) {
        header_operations_.apply(*message_);
        header_operations_.clear();
        changed = true;
    }
    if (changed)
        task_.message = message_->str();
    return true;
}

void processing_t::repack()
{
    // The report describes the message as received.
    if (!report_)
        build_report();
    try {
        // The zip archive, its password and the report come with the
        // repacker; until it is there, a repack ends in this error.
        throw cf_exception_t(qz::make_error_code(qz::EC_NOT_INSTALLED), "repacker is not available");
    } catch (const std::exception& e) {
        const std::string text = exception_text(e);
        cf_log_t::log(cf_log_t::Error, prefix, "cannot repack message: ", text);
        error_ = std::make_exception_ptr(cf_exception_t(exception_to_error_code(&e), text));
    }
}

void processing_t::apply_templates_dir(const std::string& path)
{
    boost::filesystem::path dir(path);
    if (!dir.has_root_directory())
        dir = boost::filesystem::path(host_.config().templates_dir()) / dir;
    host_.load_mail_templates(dir.string());
}

} // namespace qd::rules
