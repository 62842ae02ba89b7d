// Incident builder; see incident.h.
#include "core/incident.h"

#include "rules/task.h"

#include "application.pb.h"

#include <unistd.h>

namespace qd {

namespace {

// Later variables overwrite earlier ones of the same kind: with two source addresses the second
// one stands. The connection is created only inside the handled cases, so rules without such a
// variable leave the field unset instead of empty.
void set_connection(qz::NetIncident& incident, const rules::message_rule_set_t& rules)
{
    for (const auto& variable : rules.variable()) {
        switch (variable.variable_case()) {
        case qz::RuleVariable::kProtocol:
            incident.mutable_connection()->set_protocol(variable.protocol());
            break;
        case qz::RuleVariable::kSniHost:
            incident.mutable_connection()->set_sni_host(variable.sni_host());
            break;
        case qz::RuleVariable::kUserName:
            incident.mutable_connection()->set_user(variable.user_name());
            break;
        case qz::RuleVariable::kSrcAddress:
            // `CopyFrom` clears the target first, so no port or address of an earlier variable
            // survives in the new one.
            incident.mutable_connection()->mutable_src_endpoint()->CopyFrom(variable.src_address());
            break;
        case qz::RuleVariable::kDstAddress:
            incident.mutable_connection()->mutable_dst_endpoint()->CopyFrom(variable.dst_address());
            break;
        case qz::RuleVariable::kExePath:
            incident.mutable_connection()->set_exe_path(variable.exe_path());
            break;
        case qz::RuleVariable::kDivert:
            // Any value other than `D_INPUT` is reported as output.
            incident.mutable_connection()->set_divert(variable.divert() == qz::D_INPUT ? qz::Connection::INPUT
                                                                                       : qz::Connection::OUTPUT);
            break;
        default:
            break;
        }
    }
}

// Sets exactly one reason. A message with a virus in one match and a gambling link with a spam
// score in another is reported with its viruses alone.
void set_reason(qz::MailIncident& mail, const rules::processing_task_data_t& task)
{
    // Both sets of applied matches count alike, so they are merged before anything is looked at.
    rules::match_set_t all;
    all.merge(task.applied_matches.first);
    all.merge(task.applied_matches.second);
    // These point into the matches, so `all` has to live until the reports have been copied below.
    std::vector<const qz::ScanReport*> reports;
    rules::url_category_flags_t categories{};
    bool spam = false;
    all.for_each([&](const rules::match_t& match) {
        if (match.threat)
            reports.push_back(&match.threat->report);
        // The flags of the matches are combined, so a category found by several rules is listed
        // once. Flags 2 and 6 give a list in that order, whichever match came first.
        if (match.url_categories)
            for (std::size_t i = 0; i < categories.size(); ++i)
                categories[i] = categories[i] || (*match.url_categories)[i];
        spam = spam || match.spam_score.has_value();
    });
    if (!reports.empty()) {
        auto* viruses = mail.mutable_viruses();
        for (const auto* report : reports)
            viruses->add_scan_report()->CopyFrom(*report);
        return;
    }
    bool any_category = false;
    for (bool flag : categories)
        any_category = any_category || flag;
    if (any_category) {
        auto* list = mail.mutable_url_categories();
        for (std::size_t i = 0; i < categories.size(); ++i)
            if (categories[i])
                list->add_url_category(static_cast<qz::UrlCategory>(i));
        return;
    }
    // The message has no content to fill in; calling `mutable_` is what marks it as present.
    if (spam)
        mail.mutable_spam();
    else
        mail.mutable_other();
}

} // namespace

// Optional parts of the task that are absent stay unset in the incident. The rule set describes
// the connection, while the client address goes into the mail part, so the two can differ.
void make_net_incident(qz::NetIncident& incident, const rules::processing_task_data_t& task,
                       qz::MailIncident::Action action)
{
    if (task.rule_set)
        set_connection(incident, *task.rule_set);
    incident.set_origin(qz::APP_QUILD);
    incident.set_origin_pid(static_cast<google::protobuf::int32>(::getpid()));
    qz::MailIncident& mail = *incident.mutable_mail_incident();
    if (task.client_address)
        mail.mutable_socket()->CopyFrom(*task.client_address);
    // Tests presence, not content: an empty sender is still recorded, whereas an empty Message-ID
    // below is left out.
    if (task.mail_from)
        mail.set_mail_from(*task.mail_from);
    if (task.rcpt_to) {
        // Makes the list a replacement, so recipients already in the incident are not kept.
        mail.clear_rcpt_to();
        for (const auto& recipient : *task.rcpt_to)
            mail.add_rcpt_to(recipient);
    }
    mail.set_action(action);
    set_reason(mail, task);
    if (!task.message_id.empty())
        mail.set_message_id(task.message_id);
}

} // namespace qd
