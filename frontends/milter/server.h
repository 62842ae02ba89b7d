// The milter server: turns every accepted MTA connection into one milter
// client (a stream connection, the milter endpoint on it and the client
// with the current scan options, rule set and a milter rules processor).
//
// The live clients are kept in a set until they stop. A connection keeps
// the rule set, scan options and processor current when it was accepted;
// only `milter_block_unchecked` follows later configurations, pushed into
// every live client after each one (see stream_frontend/server.h).
#pragma once

#include "frontends/milter/client.h"
#include "frontends/stream_frontend/server.h"

#include <boost/asio/io_service.hpp>

#include <memory>

namespace qd::milter {

struct server_traits_t {
    using client_t = milter::client_t;
    using endpoint_t = milter::ipc_t;

    static constexpr const char* name = "milter";
    static constexpr std::chrono::milliseconds idle_timeout = net::stream::milter_idle_timeout;
    static constexpr frontend_kind_t interface = frontend_kind_t::milter;
    static constexpr stream_frontend::scan_fields_t scan_fields{
        &qz::QuilDConfig::milter_scan_timeout,         &qz::QuilDConfig::milter_heuristic_analysis,
        &qz::QuilDConfig::milter_packer_max_level,     &qz::QuilDConfig::milter_archive_max_level,
        &qz::QuilDConfig::milter_mail_max_level,       &qz::QuilDConfig::milter_container_max_level,
        &qz::QuilDConfig::milter_max_compression_ratio};
    static constexpr auto block_unchecked = &qz::QuilDConfig::milter_block_unchecked;

    static std::shared_ptr<client_t> make_client(boost::asio::io_service& io_service,
                                                 std::shared_ptr<endpoint_t> endpoint, client_t::processor_t processor,
                                                 rules::shared_rule_set_t rules, const ot::ScanOptions& options)
    {
        return std::make_shared<client_t>(io_service, std::move(endpoint), std::move(processor), std::move(rules),
                                          options);
    }
    static void stop_endpoint(client_t& client) { client.stop_endpoint(); }
};

class server_t : public stream_frontend::server_t<server_traits_t> {
public:
    // Over what it reads of the daemon (the daemon's configuration and rules
    // engine; in tests, their own configuration and scripted processors).
    explicit server_t(const stream_frontend::server_context_t& context);
};

} // namespace qd::milter

namespace qd::stream_frontend {
extern template class server_t<milter::server_traits_t>;
}
