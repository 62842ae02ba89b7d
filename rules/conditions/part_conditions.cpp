// Body-part header and attachment-name conditions. Both compile their list
// once per evaluation; the body-part header condition answers through the
// I/O service, so that a stopped processing drops its answer.
#include "rules/conditions/conditions.h"
#include "rules/patterns/message_text.h"
#include "rules/patterns/text_patterns.h"

#include "framework/error.h"
#include "framework/exception_text.h"
#include "framework/log.h"
#include "mime/file_names.h"
#include "mime/message.h"
#include "mime/url_finder.h"

#include <boost/asio/post.hpp>

namespace qd::rules::conditions {

namespace {

// Thrown by the pattern error callback, so that start() can tell a pattern that does not compile
// from other runtime errors.
struct compile_failure_t : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One evaluation of the body-part header condition. The search runs inside start(); only the
// answer travels through the I/O service. The condition is copied, but the message, the match set
// and the text are borrowed and must live until start() returns.
class impl_t final : public evaluation_t {
public:
    // A null text means that there is no prefilter to consult, and the fields are searched without
    // one.
    impl_t(boost::asio::io_service& io_service, const qz::RuleCondition& condition, mime::message_t& message,
           match_set_t& matches, unsigned max_depth, message_text_t* text)
        : io_service_(io_service), condition_(condition), message_(message), matches_(matches), max_depth_(max_depth),
          text_(text), stopped_(std::make_shared<bool>(false))
    {
    }

    // The match set is filled by the time this returns, before done is called. Standard exceptions
    // from the search do not leave here; they reach done as an error with a false answer.
    void start(const done_t& done) override
    {
        bool answer = false;
        boost::system::error_code code;
        try {
            answer = run();
        } catch (const compile_failure_t& e) {
            cf_log_t::log(cf_log_t::Error, "body_part_header_match: ", e.what());
            code = qz::make_error_code(qz::EC_INVALID_ARGUMENT);
            answer = false;
        } catch (const boost::system::system_error& e) {
            // A system error keeps its own code instead of being reported as an invalid argument.
            cf_log_t::log(cf_log_t::Error, "body_part_header_match: ", exception_text(e));
            code = e.code();
            answer = false;
        } catch (const std::exception& e) {
            // Invalid UTF-8 in a pattern, or a search past the library's
            // bounds: reported like a bad pattern.
            cf_log_t::log(cf_log_t::Error, "body_part_header_match: ", exception_text(e));
            code = qz::make_error_code(qz::EC_INVALID_ARGUMENT);
            answer = false;
        }
        // Posting keeps done from running inside start(), which leaves the caller time to call
        // stop(). The handler captures values and the shared flag but not this, so it can outlive
        // the evaluation object.
        boost::asio::post(io_service_, [done, code, answer, stopped = stopped_] {
            if (*stopped)
                return;
            done(qd::utils::make_exception_ptr(code, "body_part_header match"), answer);
        });
    }

    // Takes effect on an answer still queued. The flag is a plain bool, so this must not run at
    // the same time as the handler on another thread.
    void stop() override { *stopped_ = true; }

private:
    // Returns whether some entity has a matching field, without applying negation; negation
    // decides only which entities are recorded. With a hit in 1.1 and none in 1.2, a negative
    // condition still returns true but records 1.2.
    bool run()
    {
        const auto& items = condition_.body_part_header_match().item();
        text_patterns_t patterns(items, [](const std::string& pattern, const std::string& what) {
            throw compile_failure_t("Cannot process regex '" + pattern + "': " + what);
        });
        // True implies that text_ is not null, which the search below relies on when it asks for
        // subject hits.
        const bool screened = text_ && patterns.use_prefilter(text_->prefilter());
        patterns.compile_all();
        const bool negative = condition_.negative();
        bool answer = false;
        message_.for_each_entity(max_depth_, [&](const mime::message_t::entity_ptr& entity) {
            std::string matched;
            // Starts false for each entity, so an entity without fields counts as not matching and
            // is recorded under negation.
            bool result = false;
            entity->for_each_field([&](const mime::field_t& field) {
                // Patterns see the field as "content-type: text/plain", with the name in lower
                // case. The outer pass also covers the name, since search_valid expects valid
                // UTF-8.
                const std::string subject =
                    qd::utils::sanitize_utf8(field.lower_name() + ": " + qd::utils::sanitize_utf8(field.text()));
                result = patterns.search_valid(subject, matched, screened ? &text_->subject_hits(subject) : nullptr);
                // A hit must end the walk, because the next field would overwrite result.
                return result;
            });
            answer = answer || result;
            if (result != negative) {
                match_t match;
                // Under negation no pattern matched, so an empty match is stored just to mark the
                // entity.
                if (!negative)
                    match.body_part_header_regex = matched;
                matches_.add(entity->id(), match);
            }
        });
        return answer;
    }

    boost::asio::io_service& io_service_;
    qz::RuleCondition condition_;
    mime::message_t& message_;
    match_set_t& matches_;
    unsigned max_depth_;
    message_text_t* text_;
    // Shared with the posted handler, which may run after this object is gone.
    std::shared_ptr<bool> stopped_;
};

// The names under which a reader shows the part as an attachment (each
// also as it is saved, mime::saved_names): every file name of an
// attachment, the empty one for an attachment without any, and the names
// of the uuencoded files in a part shown as text. None: the part is no
// attachment.
std::vector<std::string> names_a_reader_shows(const mime::entity_t& entity)
{
    std::vector<std::string> names;
    if (entity.is_attachment()) {
        names = entity.file_names();
        // The empty name lets a pattern for nameless attachments match, and keeps the list from
        // reading as "no attachment".
        if (names.empty())
            names.emplace_back();
    }
    // Not tied to the branch above: a text attachment contributes its own names and those of the
    // files inside it.
    if (!entity.body_empty() && qd::utils::is_text_type(entity)) {
        // the stored bytes where the transfer encoding leaves them so: no copy
        const std::optional<std::string_view> stored = entity.stored_body();
        // The temporary list lives until the loop ends, so its strings can be moved out.
        for (std::string& name : stored ? mime::uuencoded_names(*stored) : mime::uuencoded_names(entity.body()))
            names.push_back(std::move(name));
    }
    return names;
}

} // namespace

// Nothing is searched until the caller starts the task, so the borrowed arguments have to live at
// least that long.
evaluation_result_t evaluate_body_part_header_match(boost::asio::io_service& io_service,
                                                    const qz::RuleCondition& condition, mime::message_t& message,
                                                    match_set_t& matches, unsigned max_depth, message_text_t* text)
{
    evaluation_result_t result;
    result.task = std::make_shared<impl_t>(io_service, condition, message, matches, max_depth, text);
    return result;
}

// Answers at once, and a pattern that does not compile is thrown to the caller instead of going
// through a callback. As in the body-part header condition, the answer ignores negation while the
// recorded parts follow it.
evaluation_result_t evaluate_attachment_name_match(const qz::RuleCondition& condition, mime::message_t& message,
                                                   match_set_t& matches, unsigned max_depth, message_text_t* text)
{
    text_patterns_t patterns(condition.attachment_name_match().item(),
                             [](const std::string& pattern, const std::string& what) {
                                 throw cf_exception_t(qz::make_error_code(qz::EC_INVALID_ARGUMENT),
                                                      "Cannot process regex '" + pattern + "': " + what);
                             });
    const bool screened = text && patterns.use_prefilter(text->prefilter());
    patterns.compile_all();
    const bool negative = condition.negative();
    bool answer = false;
    message.for_each_entity(max_depth, [&](const mime::message_t::entity_ptr& entity) {
        const std::vector<std::string> names = names_a_reader_shows(*entity);
        // Skipped before negation is looked at, so a negative condition does not record parts that
        // are no attachments.
        if (names.empty())
            return;
        std::string matched;
        bool result = false;
        for (const std::string& name : names) {
            for (const std::string& form : mime::saved_names(name)) {
                const std::string subject = qd::utils::sanitize_utf8(form);
                result = patterns.search_valid(subject, matched, screened ? &text->subject_hits(subject) : nullptr);
                if (result)
                    break;
            }
            // Without leaving the outer loop too, a later name would overwrite the hit: "evil.exe"
            // followed by "report.pdf" would end as false.
            if (result)
                break;
        }
        answer = answer || result;
        if (result != negative) {
            match_t match;
            if (!negative)
                match.attachment_name_regex = matched;
            matches.add(entity->id(), match);
        }
    });
    return sync_result(answer);
}

} // namespace qd::rules::conditions
