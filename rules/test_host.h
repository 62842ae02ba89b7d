// Test support: a rules host over a private I/O service that records the
// statistics counts, the incidents and the templates directories.
#pragma once

#include "rules/host.h"
#include "rules/task.h"

#include <google/protobuf/text_format.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qd::rules::testing {

class test_host_t : public host_t {
public:
    boost::asio::io_service io_service;
    boost::signals2::signal<void()> shutdown;
    qz::QuilDConfig configuration;
    std::vector<std::string> templates;
    std::map<std::string, std::map<std::string, std::string>> translation_map;
    std::vector<std::string> counts;
    std::vector<qz::NetIncident> incidents;
    // Builds the incident; by default only the action is set.
    std::function<void(qz::NetIncident&, const processing_task_data_t&, qz::MailIncident::Action)> incident_maker =
        [](qz::NetIncident& incident, const processing_task_data_t&, qz::MailIncident::Action action) {
            incident.mutable_mail_incident()->set_action(action);
            incident.mutable_mail_incident()->mutable_other();
        };

    boost::asio::io_service& get_io_service() override { return io_service; }
    boost::signals2::signal<void()>& shutdown_signal() override { return shutdown; }
    const qz::QuilDConfig& config() override { return configuration; }
    void load_mail_templates(const std::string& directory) override { templates.push_back(directory); }
    const std::map<std::string, std::map<std::string, std::string>>& translations() override
    {
        return translation_map;
    }
    void count_in(int i) override { counts.push_back("in " + std::to_string(i)); }
    void count_passed(int i) override { counts.push_back("passed " + std::to_string(i)); }
    void count_error(int i) override { counts.push_back("error " + std::to_string(i)); }
    void count_repacked(int i, int r) override
    {
        counts.push_back("repacked " + std::to_string(i) + " " + std::to_string(r));
    }
    void count_rejected(int i, int r) override
    {
        counts.push_back("rejected " + std::to_string(i) + " " + std::to_string(r));
    }
    std::unique_ptr<qz::NetIncident> make_incident(const processing_task_data_t& task,
                                                   qz::MailIncident::Action action) override
    {
        auto incident = std::make_unique<qz::NetIncident>();
        incident_maker(*incident, task, action);
        return incident;
    }
    void send_incident(std::unique_ptr<qz::NetIncident> incident) override { incidents.push_back(*incident); }
};

inline qz::RuleSet parse_rules(const std::string& text)
{
    qz::RuleSet rules;
    if (!google::protobuf::TextFormat::ParseFromString(text, &rules))
        throw std::invalid_argument("bad rule set text: " + text);
    return rules;
}

inline std::string text_of(const google::protobuf::Message& message)
{
    std::string text;
    google::protobuf::TextFormat::Printer printer;
    printer.SetSingleLineMode(true);
    printer.PrintToString(message, &text);
    if (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

} // namespace qd::rules::testing

#include "framework/log.h"
#include "framework/log_testing.h"

namespace qd::rules::testing {

// Captures log lines for the life of the object (level Debug).
class log_capture_t {
public:
    class sink_t : public cf_log_t {
    public:
        std::vector<std::string> lines;
        void open() override {}
        void sink_write(level_t level, const std::string& text) override
        {
            lines.push_back(std::string(level_name(level)) + ": " + text);
        }
        void sink_write(const std::string& tag, int, const std::string& text) override { lines.push_back(tag + text); }
        void sink_no_memory() noexcept override {}
    };

    log_capture_t()
    {
        cf_log_testing::reset();
        cf_log_t::install(sink_);
    }
    ~log_capture_t() { cf_log_testing::reset(); }

    bool contains(const std::string& part) const
    {
        for (const auto& line : sink_->lines)
            if (line.find(part) != std::string::npos)
                return true;
        return false;
    }
    const std::vector<std::string>& lines() const { return sink_->lines; }

private:
    std::shared_ptr<sink_t> sink_ = std::make_shared<sink_t>();
};

} // namespace qd::rules::testing
