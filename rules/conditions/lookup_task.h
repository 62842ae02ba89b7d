// Lookup conditions: a condition that names a list kept in LDAP or Active
// Directory instead of carrying it. Its request text is "AD@<tag>" or
// "LDAP@<tag>" (prefix in any case, tag of one or more characters of any
// kind); the lookup task asks MelviD for the tag and hands the answer
// lines to the condition kind's continuation, which builds the ordinary
// list condition and evaluates it (its result, or its own task, is the
// lookup's result).
//
// For a lookup condition kind:
//   return detail::make_lookup_evaluation(host.melvid_proxy(), request_text,
//       [=](const melvid::lines_t& lines) { ...build and evaluate... });
//
// Failures: an unrecognised request text logs "Lookup: Can not detect
// request type. Request string is: <text>" and throws EC_INVALID_ARGUMENT
// from the evaluator; a failed lookup reports the error "MelviD: <code's
// message>"; a boost::system::system_error thrown by the continuation is
// logged ("Lookup: Can not create condition from lookup response. Error:
// ...") and reported with its code in the context "MelviD". `stop` (and
// destruction) withdraws the lookup: its answer never reaches the task.
// The answer's size is bounded by the MelviD link's frame limit.
#pragma once

#include "rules/conditions/evaluation.h"

#include "clients/melvid/proxy.h"

#include <boost/optional.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace qd::rules::conditions::detail {

using lookup_answer_t = std::function<void(const boost::system::error_code&, const melvid::lines_t&)>;
// Issues one lookup on a handle; the answer goes to the given function.
using request_method_t = std::function<void(melvid::request_t&, const lookup_answer_t&)>;
// Builds the list condition from the answer lines and evaluates it.
using continuation_t = std::function<evaluation_result_t(const melvid::lines_t&)>;

struct lookup_request_t {
    bool ad = false;
    std::string tag;
};

// The request text's kind and tag; none when the text is not recognised.
boost::optional<lookup_request_t> parse_lookup_request(const std::string& request);

// Throws (after the Error line) on a text that is not recognised. The
// lookup fails with a time-out error when MelviD has not answered within
// `timeout`.
request_method_t make_request_method(const std::string& request,
                                     std::chrono::milliseconds timeout = clients::default_request_timeout);

// `task` set to a new lookup task, registered with the proxy (nothing is
// sent before the processing starts it).
evaluation_result_t make_lookup_evaluation(const std::shared_ptr<melvid::proxy_t>& proxy, const std::string& request,
                                           continuation_t continuation,
                                           std::chrono::milliseconds timeout = clients::default_request_timeout);

// Logs the Error line of a list condition that could not be made of a
// lookup's answer ("Lookup: Can not create condition from lookup response.
// Error: ...").
void log_condition_failure(const boost::system::system_error& error);

class lookup_task_t final : public evaluation_t, public std::enable_shared_from_this<lookup_task_t> {
public:
    lookup_task_t(const std::shared_ptr<melvid::proxy_t>& proxy, request_method_t method, continuation_t continuation);

    void start(const done_t& done) override;
    void stop() override;

private:
    void on_answer(const boost::system::error_code& error, const melvid::lines_t& lines);

    boost::optional<melvid::request_t> request_;
    request_method_t method_;
    continuation_t make_condition_;
    done_t done_;
    boost::optional<evaluation_result_t> inner_;
};

} // namespace qd::rules::conditions::detail
