// The repacker as the rules engine calls it: the archive store of one
// message (named, with its password and the quarantine id the password is
// derived from), the report's languages, and the plan of a repack, whose
// job does the heavy rest off the event loop. What a repack does to the
// message is described in repack_filter.h, the store in repack_store.h.
#pragma once

#include "repack/hmac_password.h"

#include "mime/message.h"
#include "rules/conditions/matches.h"

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace qd::repacker {

class store_t;

struct language_dependent_params_t {
    std::string language;
    std::string contacts;
    boost::optional<std::string> custom_repack_string;
};

// The heavy step of one repack (decoding, deflating, encrypting, Base64,
// the message changes) on any one thread, touching only the message, the
// store and its own copies; the message must not be used elsewhere while
// it runs. The job stores every entry before it changes the message, so a
// failure on content (a zip limit) leaves the message as it was.
class repack_job_t {
public:
    virtual ~repack_job_t() = default;
    // Throws what the store or the message model throws, and
    // cf_exception_t EC_UNEXPECTED_ERROR "repack cancelled" after `cancel`.
    virtual void run() = 0;
    // Any thread; the job ends at its next piece of data.
    void cancel() { cancelled_ = true; }
    bool cancelled() const { return cancelled_; }
    // Whether `run` failed after it began to change the message.
    bool message_damaged() const { return damaged_; }
    // Before `run`: the archive part gets a placeholder body, and the
    // caller writes the message out and hands the text to `splice`, which
    // puts the archive in, Base64-encoded straight from its buffer (the
    // encoded archive is then never held twice).
    void defer_attachment() { deferred_ = true; }
    virtual void splice(std::string& text) = 0;

protected:
    std::atomic<bool> cancelled_{false};
    bool damaged_ = false;
    bool deferred_ = false;
};

// A random six-digit quarantine id, "000001" to "999999".
std::string make_quarantine_id();
// The zip store of one message; no password leaves the archive plain.
std::shared_ptr<store_t> make_zip_store(const std::string& archive_name, const boost::optional<std::string>& password,
                                        const std::string& quarantine_id);

// Plans the repack of `message` into `store` on the thread that owns the
// report templates (the event loop): the parts the matches select, their
// entry names and the report in `languages`, expanded from
// `templates_dir` (a rule set's own, absolute) or else the process-wide
// template directory. Throws what the templates and the store throw.
std::shared_ptr<repack_job_t> plan(const boost::optional<boost::filesystem::path>& templates_dir,
                                   std::shared_ptr<mime::message_t> message, const std::shared_ptr<store_t>& store,
                                   std::vector<language_dependent_params_t> languages,
                                   const rules::match_set_t& header_matches, const rules::match_set_t& entity_matches);

} // namespace qd::repacker
