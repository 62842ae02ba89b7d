// libFuzzer target for what the scanning agent sends: the input is the
// byte stream of a hostile agent on a real local socket (frames with
// their length prefixes), read by the daemon's Ostrel link; every scan
// report that gets through is read as the threat conditions and the
// incidents read it. Seeds in clients/ostrel/fuzz/link/.
#include "clients/ostrel/client_ipc.h"
#include "clients/ostrel/report_functions.h"
#include "framework/fuzz_peer.h"
#include "framework/fuzz_quiet_log.h"

#include <cstdint>
#include <memory>

namespace {

struct delegate_t final : qd::ostrel::ipc_t::delegate_t {
    bool ended = false;
    std::size_t seen = 0;
    void on_ready() override {}
    void on_ipc_error(const boost::system::error_code&) override { ended = true; }
    void on_sent() override {}
    void on_scan_response(std::uint32_t, const qz::ScanReport& report) override
    {
        qd::scan::virus_type_flags_t flags{};
        qd::scan::collect_virus_types(report, flags);
        qz::VirusList viruses;
        qd::scan::collect_viruses(viruses, report, flags);
        const std::size_t count = qd::scan::count_viruses(report);
        if (std::size_t(viruses.item_size()) > count)
            __builtin_trap();
        const qz::Virus* worst = qd::scan::worst_virus(report);
        if ((worst != nullptr) != qd::scan::has_viruses(report))
            __builtin_trap();
        seen += count + qd::scan::describe_report(report).size() + unsigned(qd::scan::first_error(report)) +
                qd::scan::is_archive(report);
    }
    void on_data_response(std::uint32_t, std::uint64_t size) override { seen += size != 0; }
    void on_data_chunk(std::uint32_t, const char*, std::size_t size) override { seen += size; }
    void on_alarm(std::uint32_t, const boost::system::error_code&) override { ++seen; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qd::fuzz::quiet_log_once();
    static qd::fuzz::sibling_peer_t peer;
    boost::asio::io_service io;
    auto factory = std::make_shared<qd::ostrel::client_ipc_factory_t>(io, peer.path_request(io));
    peer.serve_link(io, *factory, std::make_shared<delegate_t>(), data, size);
    return 0;
}
