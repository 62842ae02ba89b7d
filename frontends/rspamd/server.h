// The rspamd server: turns every accepted connection into one rspamd client
// (a stream connection, the rspamd endpoint on it and the client with the
// current scan options, rule set and a rspamd rules processor). A connection
// carries one request; its client leaves the set of live clients when the
// reply has gone out or the connection ended.
//
// A connection keeps the rule set, scan options and processor current when
// it was accepted; only `rspamd_block_unchecked` follows later
// configurations, pushed into every live client after each one (see
// stream_frontend/server.h).
#pragma once

#include "frontends/rspamd/client.h"
#include "frontends/stream_frontend/server.h"

#include <boost/asio/io_service.hpp>

#include <memory>

namespace qd::rspamd {

struct server_traits_t {
    using client_t = rspamd::client_t;
    using endpoint_t = rspamd::ipc_t;

    static constexpr const char* name = "rspamd";
    static constexpr std::chrono::milliseconds idle_timeout = net::stream::request_idle_timeout;
    static constexpr frontend_kind_t interface = frontend_kind_t::rspamd;
    static constexpr stream_frontend::scan_fields_t scan_fields{
        &qz::QuilDConfig::rspamd_scan_timeout,         &qz::QuilDConfig::rspamd_heuristic_analysis,
        &qz::QuilDConfig::rspamd_packer_max_level,     &qz::QuilDConfig::rspamd_archive_max_level,
        &qz::QuilDConfig::rspamd_mail_max_level,       &qz::QuilDConfig::rspamd_container_max_level,
        &qz::QuilDConfig::rspamd_max_compression_ratio};
    static constexpr auto block_unchecked = &qz::QuilDConfig::rspamd_block_unchecked;

    // The rspamd client runs without an I/O service of its own.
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

} // namespace qd::rspamd

namespace qd::stream_frontend {
extern template class server_t<rspamd::server_traits_t>;
}
