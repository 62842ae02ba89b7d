// The repack filter: moves what the repack rules selected into the
// quarantine store and changes the message to match. Matched attachments
// are stored one by one and removed from the message (or, when the
// scanning agent returned cured content and nothing else matched them,
// given that content); a match on the whole message, on a header text or
// on a part that is no attachment stores the whole message as
// "original_message.eml" (matched header texts masked as "***" in what is
// delivered) and replaces the content by the report. The report, plain
// text and HTML with inline images, is expanded per report language from
// the templates and lists each part under the name it has in the
// archive; the archive is attached last.
//
// A repack comes in two steps. `plan` decides, on the thread that owns
// the templates (the event loop), everything cheap: the parts, their
// entry names and the report. The job it returns does the heavy rest
// (decoding, deflating, encrypting, Base64, the message changes) on any
// one thread, touching only the message, the store and its own copies;
// the message must not be used elsewhere while it runs. The job stores
// every entry before it changes the message, so a failure on content
// (a zip limit) leaves the message as it was.
//
// `pass` (both steps at once) and the steps report failure by exception.
#pragma once

#include "repack/repacker.h"

#include "mime/message.h"
#include "rules/conditions/matches.h"

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include <list>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qd::repacker {

enum repack_reason_t { reason_threat = 0, reason_url = 1, reason_spam = 2, reason_custom = 3 };

struct repack_item_t {
    std::shared_ptr<mime::entity_t> entity;
    boost::optional<std::string> replacement;
};

struct report_data_t {
    std::string quarantine_id;
    repack_reason_t reason = reason_custom;
    std::vector<std::pair<std::string, bool>> repacked_parts;
    bool password_protected = false;
    std::vector<language_dependent_params_t> languages;
};

// The fixed mail domain of the report images' Content-IDs; the HTML
// templates refer to an image as cid:<stem>@ this domain.
extern const char* const image_domain;

// The heavy step of one repack as `filter_t::plan` makes it; see above.
class filter_job_t final : public repack_job_t {
public:
    void run() override;
    void splice(std::string& text) override;

private:
    friend class filter_t;
    struct item_t {
        std::shared_ptr<mime::entity_t> entity;
        std::string entry_name;
        boost::optional<std::string> replacement;
    };
    void check_cancelled() const;
    void store_whole();
    void store_items();

    std::shared_ptr<mime::message_t> message_;
    std::shared_ptr<store_t> store_;
    std::vector<item_t> items_; // empty: the whole message
    std::string whole_entry_;
    std::set<std::string> masked_; // header text-part ids
    std::string text_, html_;
    std::vector<mime::image_t> images_;
    std::string archive_;
    std::string placeholder_; // as it shows in the written message
};

class filter_t {
public:
    filter_t() = default;
    // Expands the report from `templates_dir` (absolute) instead of the
    // process-wide template directory: a rule set's own directory.
    explicit filter_t(boost::optional<boost::filesystem::path> templates_dir) : templates_dir_(std::move(templates_dir))
    {
    }

    void pass(mime::message_t* message, const std::shared_ptr<store_t>& store,
              std::vector<language_dependent_params_t> languages, const rules::match_set_t& header_matches,
              const rules::match_set_t& entity_matches) const;
    std::shared_ptr<repack_job_t> plan(std::shared_ptr<mime::message_t> message, const std::shared_ptr<store_t>& store,
                                       std::vector<language_dependent_params_t> languages,
                                       const rules::match_set_t& header_matches,
                                       const rules::match_set_t& entity_matches) const;

    // The steps of `pass`, for tests.
    static repack_reason_t make_repack_reason(const rules::match_set_t& header_matches,
                                              const rules::match_set_t& entity_matches,
                                              const std::vector<language_dependent_params_t>& languages);
    static std::list<repack_item_t> make_repack_list(mime::message_t& message, const rules::match_set_t& header_matches,
                                                     const rules::match_set_t& entity_matches);
    void expand_report(const std::string& template_name, const report_data_t& data, std::string& output) const;
    std::vector<mime::image_t> make_images() const;

private:
    boost::optional<boost::filesystem::path> templates_dir_;
};

} // namespace qd::repacker
