// How a processing ends, and what it gathers for its ending: the engine
// completion, called at most once with the error and the MIME scan report
// (the report built once: before a repack, it describes the message as
// received), the error a repack left, and the scan results the conditions
// leave (the threat scans, the URL categories, the spam score, the DNSxL
// reports), which become variables of the message's rule set when it
// ends without an error. The endings themselves are the processing's
// (processing_endings.cpp).
#pragma once

#include "rules/conditions/matches.h"
#include "rules/message_rule_set.h"

#include "mime_scan_report.pb.h"
#include "rules.pb.h"

#include <boost/optional.hpp>

#include <exception>
#include <functional>
#include <utility>
#include <vector>

namespace qd::mime {
class message_t;
}

namespace qd::rules {

class processing_ending_t {
public:
    using callback_t = std::function<void(const std::exception_ptr&, qd::MimeScanReport&&)>;

    explicit processing_ending_t(callback_t callback) : callback_(std::move(callback)) {}

    // Neither called nor dropped: late results find it unwanted.
    bool wanted() const noexcept { return callback_ != nullptr; }
    // A cancel or the shutdown: the completion is never called.
    void drop() noexcept { callback_ = nullptr; }
    // The error a repack left, which the processing ends with when
    // nothing else failed.
    const std::exception_ptr& error() const noexcept { return error_; }
    void set_error(std::exception_ptr error) noexcept { error_ = std::move(error); }

    bool has_report() const noexcept { return report_.has_value(); }
    // The report of `applied` matches over `message` (empty without one).
    void build_report(const message_matches_t& applied, mime::message_t* message);
    // Calls the completion with `error` and the report (moved out), once.
    void call(const std::exception_ptr& error);

private:
    callback_t callback_;
    std::exception_ptr error_;
    boost::optional<qd::MimeScanReport> report_;
};

struct processing_scans_t {
    ke_cache_t ke_cache;
    boost::optional<kuv_cache_t> kuv_cache;
    boost::optional<float> spam_score;
    std::vector<qz::DNSxLReport> src_ip_dnsxl_reports;
    std::vector<qz::DNSxLReport> url_host_dnsxl_reports;

    // Adds the results to the message's own variables of `rules`.
    void add_variables(message_rule_set_t& rules);
};

} // namespace qd::rules
