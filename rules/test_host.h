// Test support: a rules host over a private I/O service that records the
// statistics counts, the incidents and the templates directories. Its
// anti-spam client asks `ulm` for ULM's path: `ulm.path` (a stand-in's
// socket) when set, EC_NOT_INSTALLED otherwise, answered from the I/O
// service as KoraD would.
#pragma once

#include "framework/test_log_lines.h"

#include "kuv/proxy.h"
#include "rules/conditions/host.h"
#include "rules/task.h"
#include "workers/pool.h"

#include "clients/antispam/client.h"

#include <boost/asio/post.hpp>
#include "clients/ostrel/scan_engine.h"
#include "clients/ostrel/test_fake_agent.h"
#include "dnsxl/engine.h"

#include <google/protobuf/text_format.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qd::rules::testing {

class test_ulm_provider_t : public antispam::antispam_t::ulm_provider_t {
public:
    explicit test_ulm_provider_t(boost::asio::io_service& io_service) : io_service_(io_service) {}
    std::string path;
    int requests = 0;

    void get_ulm_path(antispam::antispam_t::path_handler_t handler) override
    {
        ++requests;
        boost::asio::post(io_service_, [handler = std::move(handler), path = path] {
            if (path.empty())
                handler(qz::make_error_code(qz::EC_NOT_INSTALLED), std::string());
            else
                handler({}, path);
        });
    }

private:
    boost::asio::io_service& io_service_;
};

class test_host_t : public host_t {
public:
    boost::asio::io_service io_service;
    test_ulm_provider_t ulm{io_service};
    std::shared_ptr<antispam::antispam_t> antispam = std::make_shared<antispam::antispam_t>(io_service, ulm);
    boost::signals2::signal<void()> shutdown;
    qz::QuilDConfig configuration;
    std::vector<std::string> templates;
    std::map<std::string, std::map<std::string, std::string>> translation_map;
    std::vector<std::string> counts;
    std::vector<qz::NetIncident> incidents;
    // What the lookup conditions reach; tests put a proxy over scripted
    // links here.
    std::shared_ptr<melvid::proxy_t> melvid;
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
    const std::map<std::string, std::map<std::string, std::string>>& translations() override { return translation_map; }
    void count_in(frontend_kind_t i) override { counts.push_back("in " + number(i)); }
    void count_passed(frontend_kind_t i) override { counts.push_back("passed " + number(i)); }
    void count_error(frontend_kind_t i) override { counts.push_back("error " + number(i)); }
    void count_repacked(frontend_kind_t i, int r) override
    {
        counts.push_back("repacked " + number(i) + " " + std::to_string(r));
    }
    void count_rejected(frontend_kind_t i, int r) override
    {
        counts.push_back("rejected " + number(i) + " " + std::to_string(r));
    }
    static std::string number(frontend_kind_t kind) { return std::to_string(static_cast<int>(kind)); }
    std::unique_ptr<qz::NetIncident> make_incident(const processing_task_data_t& task,
                                                   qz::MailIncident::Action action) override
    {
        auto incident = std::make_unique<qz::NetIncident>();
        incident_maker(*incident, task, action);
        return incident;
    }
    void send_incident(std::unique_ptr<qz::NetIncident> incident) override { incidents.push_back(*incident); }
    std::shared_ptr<melvid::proxy_t> melvid_proxy() override { return melvid; }
    antispam::antispam_t& get_antispam() override { return *antispam; }

    // An in-process scanning agent; its answers are the test's to set.
    std::shared_ptr<ostrel::testing::fake_agent_t> agent = std::make_shared<ostrel::testing::fake_agent_t>(io_service);
    scan::engine_t& scan_engine() override
    {
        if (!engine)
            engine = std::make_unique<scan::engine_t>(agent);
        return *engine;
    }
    // Last: gone before the I/O service.
    std::unique_ptr<scan::engine_t> engine;

    // A real DNSxL engine on this host's I/O service, made at first use;
    // it applies `configuration` on every `config_updated()`.
    boost::signals2::signal<void()> config_updated;
    std::shared_ptr<dnsxl::engine_t> dnsxl_engine;
    dnsxl::engine_t& get_dnsxl_engine() override
    {
        if (!dnsxl_engine)
            dnsxl_engine = dnsxl::engine_t::create(
                {io_service, config_updated, shutdown, [this]() -> const qz::QuilDConfig& { return configuration; }});
        return *dnsxl_engine;
    }
    // Declared after what it refers to, so that it goes first.
    qd::kuv::proxy_t kuv_proxy{qd::kuv::proxy_t::context_t{
        io_service, [this]() -> const qz::QuilDConfig& { return configuration; }, config_updated, shutdown}};
    kuv::proxy_t& get_kuv_proxy() override { return kuv_proxy; }
    // Heavy steps run on a pool of their own, as in the daemon.
    workers::pool_t workers{io_service};
    workers::pool_t& worker_pool() override { return workers; }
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

inline std::string text_of(const message_rule_set_t& rules) { return text_of(rules.to_rule_set()); }
inline std::string text_of(const rule_view_t& rule) { return text_of(rule.to_rule()); }

} // namespace qd::rules::testing

#include "framework/log.h"
#include "framework/log_testing.h"

namespace qd::rules::testing {

// Captures log lines for the life of the object (level Debug).
using log_capture_t = cf_log_testing::lines_t;

} // namespace qd::rules::testing
