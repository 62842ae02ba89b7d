// The daemon's front to the scanning agent Ostrel: scanners for the threat
// conditions, and the health hooks the engine state collector reads
// (`state`, `state_changed`, `async_check_state`).
//
// The state is the proxy's status: EC_UNKNOWN_STATE until the first job
// outcome, EC_OK after a finished job, the code of the last link failure
// or ALARM otherwise. The health test scans a tiny fixed message with a
// one-second time-out; its outcome shows only in the state.
#pragma once

#include "clients/ostrel/proxy.h"
#include "clients/ostrel/scanner.h"

#include <boost/noncopyable.hpp>
#include <boost/signals2/signal.hpp>

#include <memory>

namespace qd::scan {

class engine_t : boost::noncopyable, public scanner_t::callback_t {
public:
    static constexpr std::size_t chunk_size = 65536;

    explicit engine_t(std::shared_ptr<ostrel::ipc_factory_t> factory);
    ~engine_t() override;

    std::unique_ptr<scanner_t> create_scanner(const ot::ScanOptions& options);
    void async_check_state();
    qz::ErrorCode state() const noexcept { return proxy_->status(); }

    boost::signals2::signal<void()> state_changed;

private:
    // qd::scan::scanner_t::callback_t
    void on_scan_report(const scanner_t::scan_report_t& report) override;
    void on_finished(const boost::system::error_code& error) override;

    std::shared_ptr<ostrel::proxy_t> proxy_;
    std::unique_ptr<scanner_t> test_scanner_;
};

} // namespace qd::scan
