// libFuzzer target for what the supervisor sends: the input is the byte
// stream of a hostile KoraD on a real local socket (frames with their
// length prefixes), read by the daemon's KoraD link; every configuration
// that gets through is read as its apply reads it (the listeners of every
// front end, their scan options, the directories it checks), without
// opening anything. Seeds in core/fuzz/supervisor_config/.
#include "core/config_paths.h"
#include "core/korad_ipc.h"
#include "framework/fuzz_peer.h"
#include "framework/fuzz_quiet_log.h"
#include "frontends/milter/server.h"
#include "frontends/rspamd/server.h"
#include "frontends/spamd/server.h"
#include "frontends/stream_frontend/listen_endpoints.h"
#include "frontends/stream_frontend/scan_options.h"

#include <cstdint>
#include <memory>

namespace {

void read_endpoints(const qz::AnySocketList& sockets, const char* field)
{
    try {
        const auto endpoints = qd::stream_frontend::make_listen_endpoints(sockets, field);
        if (endpoints.ipv4.size() + endpoints.ipv6.size() + endpoints.local.size() > std::size_t(sockets.socket_size()))
            __builtin_trap();
    } catch (const boost::system::system_error&) {
        // refused, naming the field: the apply fails
    }
}

struct delegate_t final : qd::korad::ipc_t::delegate_t {
    bool ended = false;
    void on_ipc_error(const boost::system::error_code&) override { ended = true; }
    void on_config(std::uint32_t, const qz::QuilDConfig& config) override
    {
        read_endpoints(config.milter_socket(), "milter_socket");
        read_endpoints(config.spamd_socket(), "spamd_socket");
        read_endpoints(config.rspamd_socket(), "rspamd_socket");
        try {
            qd::stream_frontend::make_local_endpoint(config.actual_socket(), "actual_socket");
        } catch (const boost::system::system_error&) {
        }
        qd::stream_frontend::make_scan_options(config, qd::milter::server_traits_t::scan_fields);
        qd::stream_frontend::make_scan_options(config, qd::spamd::server_traits_t::scan_fields);
        qd::stream_frontend::make_scan_options(config, qd::rspamd::server_traits_t::scan_fields);
        qd::missing_directory_warnings(config);
    }
    void on_antispam_socket(const boost::system::error_code&, const std::string&) override {}
    void on_ostk_socket(const boost::system::error_code&, const std::string&) override {}
    void on_melvid_socket(const boost::system::error_code&, const std::string&) override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qd::fuzz::quiet_log_once();
    if (size > qd::fuzz::max_fed_size)
        return 0;
    boost::asio::io_service io;
    delegate_t delegate;
    qd::fuzz::fed_pair_t pair(io, data, size);
    auto link = std::make_shared<qd::korad::ipc_t>(pair.ours, delegate);
    link->start();
    qd::fuzz::run_until(io, [&] { return delegate.ended; });
    link->detach();
    boost::system::error_code ignored;
    pair.ours->close(ignored);
    qd::fuzz::run_rest(io);
    return 0;
}
