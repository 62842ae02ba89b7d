// The repack filter: moves what the repack rules selected into the
// quarantine store and changes the message to match. Matched attachments
// are stored one by one and removed from the message (or, when the
// scanning agent returned cured content and nothing else matched them,
// given that content); a match on the whole message, on a header text or
// on a part that is no attachment stores the whole message as
// "original_message.eml" (matched header texts masked as "***" in what is
// delivered) and replaces the content by the report. The report, plain
// text and HTML with inline images, is expanded per report language from
// the templates; the archive is attached last.
//
// `pass` reports failure by exception; it works on the message it is
// given, so the caller hands it a copy when a half-done repack must not
// be delivered.
#pragma once

#include "rules/matches.h"

#include "mime/message.h"

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qd::repacker {

class store_t;

struct language_dependent_params_t {
    std::string language;
    std::string contacts;
    boost::optional<std::string> custom_repack_string;
};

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
