// The spamd server: turns every accepted connection into one spamd client
// (a stream connection, the spamd endpoint on it and the client with the
// current scan options, rule set and a spamd rules processor). A connection
// carries one request; its client leaves the set of live clients when the
// reply has gone out or the connection ended.
//
// A connection keeps the rule set, scan options and processor current when
// it was accepted; only `spamd_block_unchecked` follows later
// configurations, pushed into every live client after each one (see
// stream_frontend/server.h).
#pragma once

#include "frontends/spamd/client.h"
#include "frontends/stream_frontend/server.h"

#include <boost/asio/io_service.hpp>

#include <memory>

namespace qd::spamd {

struct server_traits_t {
    using client_t = spamd::client_t;
    using endpoint_t = spamd::ipc_t;

    static constexpr const char* name = "spamd";
    static constexpr std::chrono::milliseconds idle_timeout = net::stream::request_idle_timeout;
    static constexpr frontend_kind_t interface = frontend_kind_t::spamd;
    static constexpr stream_frontend::scan_fields_t scan_fields{
        &qz::QuilDConfig::spamd_scan_timeout,         &qz::QuilDConfig::spamd_heuristic_analysis,
        &qz::QuilDConfig::spamd_packer_max_level,     &qz::QuilDConfig::spamd_archive_max_level,
        &qz::QuilDConfig::spamd_mail_max_level,       &qz::QuilDConfig::spamd_container_max_level,
        &qz::QuilDConfig::spamd_max_compression_ratio};
    static constexpr auto block_unchecked = &qz::QuilDConfig::spamd_block_unchecked;

    // The spamd client runs without an I/O service of its own.
    static std::shared_ptr<client_t> make_client(boost::asio::io_service&, std::shared_ptr<endpoint_t> endpoint,
                                                 client_t::processor_t processor, rules::shared_rule_set_t rules,
                                                 const ot::ScanOptions& options)
    {
        return std::make_shared<client_t>(std::move(endpoint), std::move(processor), std::move(rules), options);
    }
    static void stop_endpoint(client_t& client) { client.stop_endpoint(); }
};

class server_t : public stream_frontend::server_t<server_traits_t> {
public:
    // Over what it reads of the daemon (the daemon's configuration and rules
    // engine; in tests, their own configuration and scripted processors).
    explicit server_t(const stream_frontend::server_context_t& context);
};

} // namespace qd::spamd

namespace qd::stream_frontend {
extern template class server_t<spamd::server_traits_t>;
}
