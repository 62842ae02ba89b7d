// Processing of one message: the repack path. The head rule's matches
// select what to repack; the pass finalisation plans the repack on the
// loop (the archive password of the configured kind, the report languages)
// and runs it, with the header changes, on the worker pool, then takes
// its result back; see processing_repack.h and processing.h.
#include "rules/processing_repack.h"

#include "rules/conditions/host.h"
#include "rules/processing.h"
#include "rules/task.h"

#include "framework/error.h"
#include "framework/exception_text.h"
#include "framework/log.h"
#include "mime/message.h"
#include "repack/repacker.h"

namespace qd::rules {

namespace {

const char* const prefix = "Rules processing: ";

} // namespace

// The worker's share of the pass finalisation; it owns its copies and
// touches nothing of the processing.
struct processing_repack_t::finalisation_t {
    std::shared_ptr<repacker::repack_job_t> repack;
    std::shared_ptr<mime::message_t> message;
    header_operations_t operations;
    std::exception_ptr repack_error;
    bool damaged = false;
    boost::optional<std::string> text;

    void run()
    {
        try {
            repack->run();
        } catch (...) {
            repack_error = std::current_exception();
            damaged = repack->message_damaged();
            if (damaged || repack->cancelled())
                return;
        }
        operations.apply(*message);
        text = message->str();
        if (repack_error)
            return;
        // From here on only the text holds the archive; nothing reads the
        // message model again.
        try {
            repack->splice(*text);
        } catch (...) {
            repack_error = std::current_exception();
            damaged = true;
        }
    }
};

void processing_repack_t::select_matches(const std::list<message_matches_t>& list, message_matches_t& repack_matches)
{
    if (list.empty()) {
        repack_matches.first.add(match_t{});
        return;
    }
    match_set_t first = list.front().first;
    match_set_t second = list.front().second;
    for (auto it = std::next(list.begin()); it != list.end(); ++it) {
        first.intersect(it->first);
        second.intersect(it->second);
    }
    repack_matches.first.merge(first);
    repack_matches.second.merge(second);
}

// A rule set's templates directory stays under the configured
// `templates_dir` (native clients send their own rule sets): an absolute
// path, one climbing out with "..", and an empty one (which would make
// `templates_dir` itself, the parent of "server", the template root) are
// refused, and the directory applies to this message only.
void processing_repack_t::apply_templates_dir(host_t& host, const std::string& path)
{
    const boost::filesystem::path dir(path);
    bool confined = !path.empty() && !dir.has_root_path() && !host.config().templates_dir().empty();
    for (const auto& element : dir)
        confined = confined && element != "..";
    if (!confined) {
        cf_log_t::log(cf_log_t::Warning, prefix, "templates directory refused, not under templates_dir: ", path);
        return;
    }
    mail_templates_dir_ = boost::filesystem::path(host.config().templates_dir()) / dir;
}

bool processing_repack_t::plan(host_t& host, const std::shared_ptr<mime::message_t>& message,
                               const message_matches_t& repack_matches,
                               const std::function<void(const std::exception&)>& failed)
{
    const qz::QuilDConfig& config = host.config();
    boost::optional<std::string> password;
    std::string quarantine_id;
    if (config.has_repack_password()) {
        const qz::Password& configured = config.repack_password();
        if (configured.type() == qz::Password::PLAIN) {
            password = configured.password();
        } else if (configured.type() == qz::Password::HMAC) {
            quarantine_id = repacker::make_quarantine_id();
            password = hmac_password(configured.secret_key(), quarantine_id);
        }
    }
    const auto store = repacker::make_zip_store("quarantine.zip", password, quarantine_id);
    try {
        const auto& translations = host.translations();
        auto translated = [&](const std::string& language, const std::string& text) {
            const auto table = translations.find(language);
            if (table == translations.end())
                return text;
            const auto found = table->second.find(text);
            return found == table->second.end() ? text : found->second;
        };
        std::vector<repacker::language_dependent_params_t> languages;
        for (const std::string& language : config.report_languages().item()) {
            repacker::language_dependent_params_t params;
            params.language = language;
            params.contacts = translated(language, config.template_contacts());
            if (description_)
                params.custom_repack_string = translated(language, *description_);
            languages.push_back(std::move(params));
        }
        auto finalisation = std::make_shared<finalisation_t>();
        finalisation->repack = repacker::plan(mail_templates_dir_, message, store, std::move(languages),
                                              repack_matches.second, repack_matches.first);
        finalisation->repack->defer_attachment();
        finalisation->message = message;
        finalisation->operations = std::move(header_operations_);
        header_operations_.clear();
        finalisation_ = std::move(finalisation);
        return true;
    } catch (const std::exception& e) {
        failed(e);
        return false;
    }
}

void processing_repack_t::start(const std::shared_ptr<workers::pool_t::queue_t>& jobs, done_t done)
{
    finalising_ = std::move(finalisation_);
    auto finalisation = finalising_;
    jobs->post(
        [finalisation] { finalisation->run(); },
        [done = std::move(done), finalisation](const std::exception_ptr& failure) { done(finalisation, failure); });
}

bool processing_repack_t::take(finalisation_t& finalisation, const std::exception_ptr& failure)
{
    // A processing cancelled meanwhile reads nothing of it.
    if (!finalising_)
        return false;
    finalising_.reset();
    if (failure) {
        // The worker stopped: what the job did is unknown.
        finalisation.repack_error = failure;
        finalisation.damaged = true;
    }
    return true;
}

void processing_repack_t::stop()
{
    if (finalising_)
        finalising_->repack->cancel();
    finalising_.reset();
    finalisation_.reset();
}

// The processing's share: the head actions' selection, the pass
// finalisation and the repack's result.

void processing_t::select_repack_matches(int rule)
{
    processing_repack_t::select_matches(task_.rule_matches[static_cast<std::size_t>(rule)], task_.repack_matches);
}

bool processing_t::pass_finalisation()
{
    if (!message_)
        return false;
    if (repack_.busy())
        return true;
    // No condition reads the message after this, and it may change now:
    // its decoded texts go before the changed message is written.
    text_.drop();
    const bool repacking = !task_.repack_matches.first.empty() || !task_.repack_matches.second.empty();
    // A planned repack takes the header changes with it: they follow it
    // on the worker, and the message is written there.
    if (repacking && plan_repack())
        return true;
    header_operations_t& operations = repack_.header_operations();
    if (repacking || !operations.empty()) {
        operations.apply(*message_);
        operations.clear();
        task_.message = message_->str();
    }
    return true;
}

bool processing_t::plan_repack()
{
    // The report describes the message as received.
    if (!ending_.has_report())
        build_report();
    return repack_.plan(host_, message_, task_.repack_matches, [this](const std::exception& e) { repack_failed(e); });
}

void processing_t::repack_failed(const std::exception& e)
{
    const std::string text = exception_text(e);
    cf_log_t::log(cf_log_t::Error, prefix, "cannot repack message: ", text);
    ending_.set_error(std::make_exception_ptr(cf_exception_t(exception_to_error_code(&e), text)));
}

void processing_t::start_finalisation(const std::exception_ptr& error)
{
    std::weak_ptr<processing_t> weak = shared_from_this();
    repack_.start(jobs(), [weak, error](const processing_repack_t::finalisation_ptr& finalisation,
                                        const std::exception_ptr& failure) {
        auto self = weak.lock();
        // A processing cancelled meanwhile reads nothing of it.
        if (!self || !self->ending_.wanted() || !self->repack_.take(*finalisation, failure))
            return;
        self->end_finalisation(*finalisation);
        self->finish_call(error ? error : self->ending_.error());
    });
}

void processing_t::end_finalisation(processing_repack_t::finalisation_t& finalisation)
{
    if (finalisation.repack_error) {
        try {
            std::rethrow_exception(finalisation.repack_error);
        } catch (const std::exception& e) {
            repack_failed(e);
        } catch (...) {
            repack_failed(cf_exception_t(qz::make_error_code(qz::EC_UNEXPECTED_ERROR), "unknown error"));
        }
    } else {
        cf_log_t::log(cf_log_t::Debug, prefix, "message repacked");
    }
    if (finalisation.damaged) {
        // A message changed half-way is never delivered; the received
        // text stands, and the error decides.
        message_.reset();
        return;
    }
    task_.message = std::move(finalisation.text);
}

} // namespace qd::rules
