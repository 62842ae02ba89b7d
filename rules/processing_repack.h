// The repack path of one message: what the head actions queue for it (the
// header changes, the repack description, a rule set's own templates
// directory), the repack planned on the loop, and its run, with the header
// changes, on the worker pool; the result is taken back on the loop.
//
// While the repack is out, the message is the worker's: the job holds its
// own copies and touches nothing of this object, so a processing dropped
// meanwhile leaves it nothing dangling; `stop` ends the repack early and
// its result is dropped.
#pragma once

#include "rules/conditions/matches.h"
#include "rules/header_operations.h"
#include "workers/pool.h"

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <string>

namespace qd::mime {
class message_t;
}

namespace qd::rules {

class host_t;

class processing_repack_t {
public:
    // The worker's share of the pass finalisation (processing_repack.cpp).
    struct finalisation_t;
    using finalisation_ptr = std::shared_ptr<finalisation_t>;
    // Called on the loop when the repack is back, with the job's failure,
    // if any; it holds nothing of this object.
    using done_t = std::function<void(const finalisation_ptr& finalisation, const std::exception_ptr& failure)>;

    // What the repack takes of a rule's matches: their intersection over
    // its evaluated conditions (the whole message when it has none).
    static void select_matches(const std::list<message_matches_t>& rule_matches, message_matches_t& repack_matches);

    header_operations_t& header_operations() noexcept { return header_operations_; }
    void set_description(const std::string& description) { description_ = description; }
    // A rule set's templates directory, for this message only; refused
    // (logged) when it is not under the configured `templates_dir`.
    void apply_templates_dir(host_t& host, const std::string& path);

    // A repack planned, or out on the worker.
    bool busy() const noexcept { return finalisation_ || finalising_; }
    bool planned() const noexcept { return finalisation_ != nullptr; }
    // Plans the repack of `message` on the loop (the archive password of
    // the configured kind, the report languages); the header changes go
    // with it. False, after `failed`, when the planning failed.
    bool plan(host_t& host, const std::shared_ptr<mime::message_t>& message, const message_matches_t& repack_matches,
              const std::function<void(const std::exception&)>& failed);
    // Posts the planned repack on `jobs`; `done` follows.
    void start(const std::shared_ptr<workers::pool_t::queue_t>& jobs, done_t done);
    // Takes the repack back: false when it was stopped meanwhile. A job
    // that `failure` ended is taken as damaging the message.
    bool take(finalisation_t& finalisation, const std::exception_ptr& failure);
    void stop();

private:
    boost::optional<std::string> description_;
    boost::optional<boost::filesystem::path> mail_templates_dir_;
    header_operations_t header_operations_;
    // A repack planned for the finish, then out on the worker.
    finalisation_ptr finalisation_;
    finalisation_ptr finalising_;
};

} // namespace qd::rules
