// Spam-score conditions; see spam_score_conditions.h.
#include "rules/conditions/spam_score_conditions.h"

#include "rules/conditions/host.h"

#include "clients/antispam/client.h"
#include "clients/antispam/score.h"
#include "mime/message.h"
#include "mime/url_finder.h"

#include <boost/asio/post.hpp>

namespace qd::rules::conditions {

namespace {

// Called by the cached path and by the asynchronous one, each after finding that the plain
// comparison differs from the negative flag.
void record_match(match_set_t& matches, float score)
{
    match_t match;
    match.spam_score = score;
    matches.add(match);
}

// Waits for the anti-spam answer. The completion holds this object, so it
// lives until the answer comes; `stop` withdraws the check, so nothing the
// processing owned is touched after it.
class total_spam_score_t final : public evaluation_t, public std::enable_shared_from_this<total_spam_score_t> {
public:
    total_spam_score_t(host_t& host, boost::optional<float>& score, spam_compare_t compare, mime::message_t& message,
                       match_set_t& matches, bool negative, std::chrono::milliseconds timeout)
        : host_(host), score_(score), compare_(std::move(compare)), message_(message), matches_(matches),
          negative_(negative), timeout_(timeout)
    {
    }

    // The object must already be held by a shared_ptr, or shared_from_this throws. The callback is
    // stored before the request goes out, because both completions take it from done_.
    void start(const done_t& done) override
    {
        done_ = done;
        auto self = shared_from_this();
        try {
            serial_ = host_.get_antispam().async_check(
                message_.str(), timeout_, [self](const boost::system::error_code& code, const ulm::SpamReport& report) {
                    self->on_report(code, report);
                });
        } catch (const std::exception&) {
            // Every serial pending: this check fails, from the event loop.
            boost::asio::post(host_.get_io_service(), [self, error = std::current_exception()] {
                // A posted handler cannot be withdrawn, so a stop made between the post and this
                // run is caught by the flag alone.
                if (self->stopped_)
                    return;
                done_t done = std::move(self->done_);
                self->done_ = nullptr;
                if (done)
                    done(error, false);
            });
        }
    }

    // With no serial there is nothing to withdraw: that holds before start, after the answer, and
    // when async_check threw. The stored callback is not called from here, and a second stop
    // changes nothing.
    void stop() override
    {
        if (!stopped_ && serial_)
            host_.get_antispam().withdraw(*serial_);
        stopped_ = true;
    }

private:
    void on_report(const boost::system::error_code& code, const ulm::SpamReport& report)
    {
        // The check is over, so a later stop must not withdraw this serial.
        serial_.reset();
        if (stopped_)
            return;
        // On failure the result stays false and no match is recorded. Were the match test outside
        // the success branch, a failed check under a negative condition would count as a match,
        // since false differs from true.
        bool result = false;
        if (!code) {
            const float s = antispam::normalize_score(report.score().score());
            score_ = s;
            result = compare_(s);
            // With gt 0.5, negative and a score of 0.4, the comparison gives false, which differs
            // from true, so a match is recorded. The result handed on is still the plain false.
            if (result != negative_)
                record_match(matches_, s);
        }
        // The callback runs from a local, so it stays intact whatever it does to this object. A
        // moved-from std::function has an unspecified state, hence the explicit null.
        done_t done = std::move(done_);
        done_ = nullptr;
        if (done)
            done(qd::utils::make_exception_ptr(code, "Antispam"), result);
    }

    host_t& host_;
    boost::optional<float>& score_;
    spam_compare_t compare_;
    done_t done_;
    bool stopped_ = false;
    mime::message_t& message_;
    match_set_t& matches_;
    bool negative_;
    std::chrono::milliseconds timeout_;
    // Presence marks a check that is out, not the value, because 0 can be a serial too.
    boost::optional<std::uint32_t> serial_;
};

} // namespace

evaluation_result_t evaluate_total_spam_score_gt(const qz::RuleCondition& condition, host_t& host,
                                                 mime::message_t& message, boost::optional<float>& score,
                                                 match_set_t& matches, std::chrono::milliseconds timeout)
{
    // The threshold is captured by value because the comparison can outlive this call inside a
    // task.
    const float threshold = condition.total_spam_score_gt();
    return evaluate_total_spam_score([threshold](float s) { return s > threshold; }, host, message, score, matches,
                                     condition.negative(), timeout);
}

evaluation_result_t evaluate_total_spam_score_lt(const qz::RuleCondition& condition, host_t& host,
                                                 mime::message_t& message, boost::optional<float>& score,
                                                 match_set_t& matches, std::chrono::milliseconds timeout)
{
    const float threshold = condition.total_spam_score_lt();
    return evaluate_total_spam_score([threshold](float s) { return s < threshold; }, host, message, score, matches,
                                     condition.negative(), timeout);
}

evaluation_result_t evaluate_total_spam_score(spam_compare_t compare, host_t& host, mime::message_t& message,
                                              boost::optional<float>& score, match_set_t& matches, bool negative,
                                              std::chrono::milliseconds timeout)
{
    // Tests presence, so a stored score of 0 still answers at once.
    if (score) {
        const bool result = compare(*score);
        if (result != negative)
            record_match(matches, *score);
        return sync_result(result);
    }
    // The request is sent when the task is started, not here. The task keeps references to host,
    // message, score and matches, which must outlive it or its stop.
    evaluation_result_t result;
    result.task =
        std::make_shared<total_spam_score_t>(host, score, std::move(compare), message, matches, negative, timeout);
    return result;
}

// Appends without looking for an earlier entry, so a second call gives a second variable.
void add_report(float score, google::protobuf::RepeatedPtrField<qz::RuleVariable>* variables)
{
    variables->Add()->set_total_spam_score(score);
}

} // namespace qd::rules::conditions
