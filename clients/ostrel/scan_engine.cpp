// The scan engine; see scan_engine.h.
#include "clients/ostrel/scan_engine.h"

#include "framework/log.h"
#include "mime/message.h"

namespace qd::scan {

namespace {

// The health test's message: an empty header and the body TAB "est" CR LF.
std::list<std::shared_ptr<mime::entity_t>> mime_entities()
{
    // The length passed below leaves out the terminating NUL, so the parser gets 8 bytes: the
    // blank line that ends the header, then 6 bytes of body.
    static const char text[] = "\r\n\test\r\n";
    auto message = mime::parse(text, sizeof text - 1);
    std::list<std::shared_ptr<mime::entity_t>> entities;
    message->for_each_entity(10, [&](const mime::message_t::entity_ptr& e) { entities.push_back(e); });
    return entities;
}

} // namespace

engine_t::engine_t(std::shared_ptr<ostrel::ipc_factory_t> factory)
    : proxy_(std::make_shared<ostrel::proxy_t>(std::move(factory), chunk_size))
{
    // The slot captures `this`, while scanners share the proxy and may outlive the engine.
    // `proxy_->stop()` in the destructor disconnects it.
    proxy_->status_changed.connect([this] { state_changed(); });
}

engine_t::~engine_t()
{
    // Stopping the proxy comes first: it detaches the jobs, and the job handles destroyed after it
    // leave their records to the proxy's own destructor.
    proxy_->stop();
    if (test_scanner_)
        test_scanner_->stop();
    test_scanner_.reset();
    proxy_.reset();
}

std::unique_ptr<scanner_t> engine_t::create_scanner(const ot::ScanOptions& options)
{
    return std::make_unique<scanner_t>(proxy_, options);
}

void engine_t::async_check_state()
{
    if (cf_log_t::enabled(cf_log_t::Debug))
        cf_log_t::log(cf_log_t::Debug, "Scan engine: start checking state");
    ot::ScanOptions options;
    options.set_scan_timeout_ms(1000);
    // Assigning the new scanner destroys the previous one, so a test still running is cancelled
    // without a callback and two tests do not overlap.
    test_scanner_ = create_scanner(options);
    test_scanner_->add(mime_entities());
    test_scanner_->start(*this);
}

// The report has no use here: the proxy takes its status from the outcome code of the job, not
// from what was found.
void engine_t::on_scan_report(const scanner_t::scan_report_t&) {}

void engine_t::on_finished(const boost::system::error_code& error)
{
    cf_log_t::log(cf_log_t::Debug, "Scan engine: test passed: ", error.message());
}

} // namespace qd::scan
