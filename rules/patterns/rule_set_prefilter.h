// The prefilter of a rule set's text patterns, built once per rule set.
#pragma once

#include "rules/patterns/pattern_prefilter.h"

#include "rules.pb.h"

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>

namespace qd::rules {

// A message's wait for the databases of its rule set that are being built.
// Running the patterns of a large rule set exactly would hold the event
// loop for as long as a message takes; such a message waits for the build
// instead, and the loop serves the others meanwhile.
class prefilter_wait_t {
public:
    struct state_t;

    prefilter_wait_t() = default;
    ~prefilter_wait_t();
    prefilter_wait_t(const prefilter_wait_t&) = delete;
    prefilter_wait_t& operator=(const prefilter_wait_t&) = delete;

    // Whether a lookup below found a build to wait for.
    bool waiting() const noexcept { return state_ != nullptr; }
    // Posts `ready` to `io` once every build found has ended, built or
    // failed (at once when they have); until then `io` has work and its
    // run does not return. Called once, on the thread that runs `io`.
    void on_ready(boost::asio::io_context& io, std::function<void()> ready);
    // `ready` is not called from here on, even when already posted. On the
    // thread that runs `io`; the destructor cancels too.
    void cancel();

    // Counts one more build to wait for (the lookups do).
    std::shared_ptr<state_t> join();

private:
    std::shared_ptr<state_t> state_;
};

// Over every distinct pattern of the rule set's header, body, body-part
// header and attachment-name conditions; empty without such patterns, the
// first time a rule set is seen (a database takes far longer to build than
// one message to judge), and while its database is built: the second
// message of a rule set starts the build on a thread of its own, and the
// messages after it that find the database ready use it. The few most
// recent rule sets keep theirs (keyed by their patterns), so messages of
// one configuration share one database. A rule set a front end is
// configured with is built at once (see prepare_prefilters and
// rules/configured_rule_set.h).
std::shared_ptr<const pattern_prefilter_t> text_prefilter(const qz::RuleSet& rules);
// The same for a shared, never changed rule set: once its prefilter is
// kept, the same object finds it again without its patterns being hashed.
// With `wait`, a rule set of more patterns than run exactly in a moment,
// whose database is being built (or starts to be now), joins `wait` to
// the build.
std::shared_ptr<const pattern_prefilter_t> text_prefilter(const std::shared_ptr<const qz::RuleSet>& rules,
                                                          prefilter_wait_t* wait = nullptr);

// The same over the rule set's envelope patterns (sender and recipient
// conditions), which match bytes: a database of its own, built and kept
// alike.
std::shared_ptr<const pattern_prefilter_t> envelope_prefilter(const qz::RuleSet& rules);
std::shared_ptr<const pattern_prefilter_t> envelope_prefilter(const std::shared_ptr<const qz::RuleSet>& rules,
                                                              prefilter_wait_t* wait = nullptr);

// Starts both databases of a rule set that a front end is configured with
// (every message of the configuration shares it), so that its first
// message finds them built or being built; a rule set that a message
// brings of its own gets one only when it comes again.
void prepare_prefilters(const std::shared_ptr<const qz::RuleSet>& rules);

// Returns once no database is being built or waits to be (tests and
// benchmarks, which want the database before they measure).
void wait_for_text_prefilter_builds();

// Off, text_prefilter gives nothing and every pattern runs exactly; for
// measuring what the prefilter saves. On by default.
void set_text_prefilter_enabled(bool enabled);

} // namespace qd::rules
