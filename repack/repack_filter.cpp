// Repack filter and report; see repack_filter.h.
#include "repack/repack_filter.h"

#include "framework/error.h"
#include "mime/codec.h"
#include "repack/repack_store.h"
#include "repack/templates.h"

#include <openssl/rand.h>

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary.h>
#include <ctemplate/template_string.h>

#include <limits>
#include <string_view>

namespace qd::repacker {

const char* const image_domain = "report.quild.invalid";

namespace {

// The template names, registered with ctemplate at start-up.
const ctemplate::StaticTemplateString k_S_REASON_THREAT = STS_INIT(k_S_REASON_THREAT, "S_REASON_THREAT");
const ctemplate::StaticTemplateString k_S_REASON_URL = STS_INIT(k_S_REASON_URL, "S_REASON_URL");
const ctemplate::StaticTemplateString k_S_REASON_SPAM = STS_INIT(k_S_REASON_SPAM, "S_REASON_SPAM");
const ctemplate::StaticTemplateString k_S_REASON_CUSTOM = STS_INIT(k_S_REASON_CUSTOM, "S_REASON_CUSTOM");
const ctemplate::StaticTemplateString k_S_CUSTOM_REPACK_STRING =
    STS_INIT(k_S_CUSTOM_REPACK_STRING, "S_CUSTOM_REPACK_STRING");
const ctemplate::StaticTemplateString k_CUSTOM_REPACK_STRING = STS_INIT(k_CUSTOM_REPACK_STRING, "CUSTOM_REPACK_STRING");
const ctemplate::StaticTemplateString k_S_REPACKED_PARTS = STS_INIT(k_S_REPACKED_PARTS, "S_REPACKED_PARTS");
const ctemplate::StaticTemplateString k_S_REPACKED_WHOLE = STS_INIT(k_S_REPACKED_WHOLE, "S_REPACKED_WHOLE");
const ctemplate::StaticTemplateString k_S_PASSWORD_PROTECTED_ARCHIVE =
    STS_INIT(k_S_PASSWORD_PROTECTED_ARCHIVE, "S_PASSWORD_PROTECTED_ARCHIVE");
const ctemplate::StaticTemplateString k_S_PLAIN_ARCHIVE = STS_INIT(k_S_PLAIN_ARCHIVE, "S_PLAIN_ARCHIVE");
const ctemplate::StaticTemplateString k_S_CONTACTS = STS_INIT(k_S_CONTACTS, "S_CONTACTS");
const ctemplate::StaticTemplateString k_CONTACTS = STS_INIT(k_CONTACTS, "CONTACTS");
const ctemplate::StaticTemplateString k_S_QUARANTINE_ID = STS_INIT(k_S_QUARANTINE_ID, "S_QUARANTINE_ID");
const ctemplate::StaticTemplateString k_QUARANTINE_ID = STS_INIT(k_QUARANTINE_ID, "QUARANTINE_ID");
const ctemplate::StaticTemplateString k_S_REPACKED_PART = STS_INIT(k_S_REPACKED_PART, "S_REPACKED_PART");
const ctemplate::StaticTemplateString k_PART_NAME = STS_INIT(k_PART_NAME, "PART_NAME");
const ctemplate::StaticTemplateString k_S_PART_REPLACED = STS_INIT(k_S_PART_REPLACED, "S_PART_REPLACED");
const ctemplate::StaticTemplateString k_S_PART_REMOVED = STS_INIT(k_S_PART_REMOVED, "S_PART_REMOVED");

constexpr unsigned unlimited_depth = std::numeric_limits<unsigned>::max();

// Reports an unreadable report or image template as a configuration error; it does not return, so
// callers need no path for the failure.
[[noreturn]] void cannot_load(const std::string& name)
{
    throw cf_exception_t(qz::make_error_code(qz::EC_BAD_CONFIG), "cannot load template file " + name);
}

// Whether a part's match holds the scanning agent's modified content and
// nothing beside it but an attachment name match. The binding names every
// member of the match, so a member added to it fails to compile here until
// it is decided whether it keeps the modified content out.
bool modified_content_only(const rules::match_t& m)
{
    [[maybe_unused]] const auto& [threat, url_categories, header_regex, body_regex, body_part_header_regex,
                                  attachment_name_regex, spam_score, mail_from_regex, rcpt_to_regex, rcpt_to_all_regex,
                                  dnsxl, src_ip] = m;
    if (!threat || !threat->modified_content)
        return false;
    // The attachment name match is left out of this test on purpose. Modified content plus a name
    // match gives true and the part is replaced; modified content plus a spam score gives false
    // and the part is removed.
    return !url_categories && !header_regex && !body_regex && !body_part_header_regex && !spam_score &&
           !mail_from_regex && !rcpt_to_regex && !rcpt_to_all_regex && !dnsxl && !src_ip;
}

} // namespace

// Picks the one reason the report gives. A custom string in any language wins over everything;
// otherwise threat beats URL and URL beats spam, whichever match they come from. With a spam score
// on the headers and a URL category on a part, the result is reason_url. Matches of other kinds
// alone fall through to reason_custom.
repack_reason_t filter_t::make_repack_reason(const rules::match_set_t& header_matches,
                                             const rules::match_set_t& entity_matches,
                                             const std::vector<language_dependent_params_t>& languages)
{
    for (const auto& l : languages)
        if (l.custom_repack_string)
            return reason_custom;
    bool threat = false, url = false, spam = false;
    // Gathers flags over all matches before choosing, so the order in which the sets are walked
    // does not affect the reason.
    auto look = [&](const rules::match_t& m) {
        threat = threat || m.threat.has_value();
        url = url || m.url_categories.has_value();
        spam = spam || m.spam_score.has_value();
    };
    entity_matches.for_each(look);
    header_matches.for_each(look);
    if (threat)
        return reason_threat;
    if (url)
        return reason_url;
    if (spam)
        return reason_spam;
    return reason_custom;
}

// Lists the attachments to take out one by one. An empty list tells plan to store the whole
// message, so it is also the result when a match cannot be tied to a removable attachment or when
// no part matched.
std::list<repack_item_t> filter_t::make_repack_list(mime::message_t& message, const rules::match_set_t& header_matches,
                                                    const rules::match_set_t& entity_matches)
{
    std::list<repack_item_t> list;
    if (!header_matches.empty() || entity_matches.message_match())
        return list;
    bool whole = false;
    // The parser bounds the nesting, so the walk needs no limit of its own.
    message.for_each_entity(unlimited_depth, [&](const std::shared_ptr<mime::entity_t>& entity) {
        // The callback has no way to end the walk, so once the whole message is chosen the
        // remaining entities are passed over here.
        if (whole)
            return;
        const rules::match_t* match = entity_matches.find(entity->id());
        if (!match)
            return;
        // A container, a part that is no attachment, or the root cannot be lifted out alone, so a
        // match on one of them selects the whole message.
        if (!entity->has_no_parts() || !entity->is_attachment() || entity->is_root()) {
            whole = true;
            return;
        }
        repack_item_t item{entity, boost::none};
        if (modified_content_only(*match))
            item.replacement = *match->threat->modified_content;
        list.push_back(std::move(item));
    });
    // Attachments met before the deciding part are already listed. If an attachment matches and
    // then an inline text does, the list holds one item here and must be emptied, or plan would
    // store that attachment alone.
    if (whole)
        list.clear();
    return list;
}

// Appends one expansion per language to the output, in the order of the languages: with "en" and
// "de", the text of en/plain.tpl is followed by that of de/plain.tpl. No language means no output.
void filter_t::expand_report(const std::string& template_name, const report_data_t& data, std::string& output) const
{
    for (const auto& language : data.languages) {
        ctemplate::TemplateCache& cache = templates::template_cache();
        // A new dictionary for each language keeps sections and values shown for one from turning
        // up in the next.
        ctemplate::TemplateDictionary dict("repacker summary dictionary");
        switch (data.reason) {
        case reason_threat:
            dict.ShowSection(k_S_REASON_THREAT);
            break;
        case reason_url:
            dict.ShowSection(k_S_REASON_URL);
            break;
        case reason_spam:
            dict.ShowSection(k_S_REASON_SPAM);
            break;
        case reason_custom:
            dict.ShowSection(k_S_REASON_CUSTOM);
            // One language with a custom string makes the reason custom for all, so this language
            // may have none; then just the general custom section shows.
            if (language.custom_repack_string)
                dict.SetValueAndShowSection(k_CUSTOM_REPACK_STRING, *language.custom_repack_string,
                                            k_S_CUSTOM_REPACK_STRING);
            break;
        }
        // No listed parts means that the whole message was stored; plan fills the list just when
        // it removes or replaces single parts.
        dict.ShowSection(data.repacked_parts.empty() ? k_S_REPACKED_WHOLE : k_S_REPACKED_PARTS);
        dict.ShowSection(data.password_protected ? k_S_PASSWORD_PROTECTED_ARCHIVE : k_S_PLAIN_ARCHIVE);
        // ctemplate leaves the section hidden when the value is empty, so a language without
        // contacts gets no bare heading.
        dict.SetValueAndShowSection(k_CONTACTS, language.contacts, k_S_CONTACTS);
        dict.SetValueAndShowSection(k_QUARANTINE_ID, data.quarantine_id, k_S_QUARANTINE_ID);
        for (const auto& [name, replaced] : data.repacked_parts) {
            // Each repacked part, for templates that list them.
            auto* part = dict.AddSectionDictionary(k_S_REPACKED_PART);
            part->SetValue(k_PART_NAME, name);
            if (replaced)
                part->ShowSection(k_S_PART_REPLACED);
            else
                part->ShowSection(k_S_PART_REMOVED);
        }
        const std::string relative = language.language + "/" + template_name;
        // A rule set's own directory is named absolutely; ctemplate takes
        // an absolute name as it is.
        const std::string name = templates_dir_ ? (*templates_dir_ / relative).string() : relative;
        // Both calls must name the same strip mode, since ctemplate caches a template under its
        // name and mode together.
        if (!templates::preload_template(name, ctemplate::STRIP_WHITESPACE) ||
            !cache.ExpandWithData(name, ctemplate::STRIP_WHITESPACE, &dict, nullptr, &output))
            cannot_load(relative);
    }
}

namespace {

// Image data goes through the template cache like the report, but unstripped: removing whitespace
// bytes would corrupt the image.
void expand_image(const boost::filesystem::path& file, std::string& output)
{
    ctemplate::TemplateDictionary dict("repacker image dictionary");
    if (!templates::preload_template(file.string(), ctemplate::DO_NOT_STRIP) ||
        !templates::template_cache().ExpandWithData(file.string(), ctemplate::DO_NOT_STRIP, &dict, nullptr, &output))
        cannot_load(file.string());
}

} // namespace

std::vector<mime::image_t> filter_t::make_images() const
{
    std::vector<mime::image_t> images;
    const std::vector<boost::filesystem::path> files =
        templates_dir_ ? templates::list_image_files(*templates_dir_) : templates::image_files();
    for (const auto& file : files) {
        const boost::filesystem::path f = file.filename();
        if (f.extension().string() != ".tpl")
            continue;
        const boost::filesystem::path g = f.stem();
        // "plain.tpl" and "html.tpl" have no inner extension, so the report's own templates do not
        // become images.
        if (!g.has_extension())
            continue;
        const std::string subtype = g.extension().string().substr(1);
        const std::string filename = g.string();
        // A name such as "logo..tpl" has an inner extension of just a dot, which leaves the
        // subtype empty.
        if (subtype.empty() || filename.empty())
            continue;
        const std::string stem = g.stem().string();
        if (stem.empty())
            continue;
        mime::image_t image;
        image.content_id = "<" + stem + "@" + image_domain + ">";
        image.subtype = subtype;
        image.filename = filename;
        expand_image(file, image.data);
        images.push_back(std::move(image));
    }
    return images;
}

// Fills a job with all it needs, so that run no longer reads templates or match sets. An empty
// items_ in the job stands for the whole message. A template that cannot be loaded throws here,
// before the job has changed or stored content.
std::shared_ptr<repack_job_t> filter_t::plan(std::shared_ptr<mime::message_t> message,
                                             const std::shared_ptr<store_t>& store,
                                             std::vector<language_dependent_params_t> languages,
                                             const rules::match_set_t& header_matches,
                                             const rules::match_set_t& entity_matches) const
{
    auto job = std::make_shared<filter_job_t>();
    report_data_t data;
    data.quarantine_id = store->quarantine_id();
    // Must come before languages is moved into the report data below, because the reason depends
    // on the custom strings.
    data.reason = make_repack_reason(header_matches, entity_matches, languages);
    data.password_protected = store->has_password();
    std::list<repack_item_t> list = make_repack_list(*message, header_matches, entity_matches);
    data.languages = std::move(languages);
    if (list.empty()) {
        job->whole_entry_ = store->entry_name("original_message.eml");
        // The ids of the matched header texts are copied, as run compares them with the ids of the
        // message's text parts later. Item jobs need none: a header match always selects the whole
        // message.
        for (const auto& [id, match] : header_matches.by_id())
            job->masked_.insert(id);
    } else {
        for (auto& item : list) {
            // The report names each part as the archive holds it.
            std::string entry_name = store->entry_name(item.entity->name());
            // Copies the name and notes the replacement before the next line moves both into the
            // job.
            data.repacked_parts.emplace_back(entry_name, item.replacement.has_value());
            job->items_.push_back({std::move(item.entity), std::move(entry_name), std::move(item.replacement)});
        }
    }
    expand_report("plain.tpl", data, job->text_);
    expand_report("html.tpl", data, job->html_);
    job->images_ = make_images();
    job->message_ = std::move(message);
    job->store_ = store;
    return job;
}

std::shared_ptr<repack_job_t> plan(const boost::optional<boost::filesystem::path>& templates_dir,
                                   std::shared_ptr<mime::message_t> message, const std::shared_ptr<store_t>& store,
                                   std::vector<language_dependent_params_t> languages,
                                   const rules::match_set_t& header_matches, const rules::match_set_t& entity_matches)
{
    return filter_t(templates_dir)
        .plan(std::move(message), store, std::move(languages), header_matches, entity_matches);
}

// Plans and runs in one expression, so the job with its borrowed pointer is gone before the
// caller's message can be. The empty deleter keeps the job from freeing that message.
void filter_t::pass(mime::message_t* message, const std::shared_ptr<store_t>& store,
                    std::vector<language_dependent_params_t> languages, const rules::match_set_t& header_matches,
                    const rules::match_set_t& entity_matches) const
{
    // The caller keeps the message; the job only borrows it.
    std::shared_ptr<mime::message_t> borrowed(message, [](mime::message_t*) {});
    plan(std::move(borrowed), store, std::move(languages), header_matches, entity_matches)->run();
}

// Throwing is what ends a running entry, since the check is made inside the callbacks that feed
// the store. It is not called once run begins to change the message, so a cancel cannot leave it
// half changed.
void filter_job_t::check_cancelled() const
{
    if (cancelled_)
        throw cf_exception_t(qz::make_error_code(qz::EC_UNEXPECTED_ERROR), "repack cancelled");
}

namespace {

// Pieces small enough that a cancelled job ends soon.
constexpr std::size_t piece_size = 1 << 20;

// Cuts data into pieces of at most 1 MiB and checks before each. 2.5 MiB makes pieces of 1, 1 and
// 0.5 MiB; empty data never reaches the sink.
void in_pieces(std::string_view data, const piece_sink_t& sink, const std::function<void()>& check)
{
    for (std::size_t at = 0; at < data.size(); at += piece_size) {
        check();
        sink(data.substr(at, piece_size));
    }
}

} // namespace

void filter_job_t::store_whole()
{
    // Written straight into the entry: the message is never held twice.
    std::size_t size = 0;
    message_->for_each_entity(unlimited_depth,
                              [&](const std::shared_ptr<mime::entity_t>& entity) { size += entity->stored_size(); });
    store_->add_entry(
        whole_entry_,
        [&](const piece_sink_t& sink) {
            // The writer's pieces are passed on uncut, so cancelling takes effect between two of
            // them.
            message_->write([&](std::string_view piece) {
                check_cancelled();
                sink(piece);
            });
        },
        size);
}

// Stores the decoded body of each item under the name plan gave it, the same one the report shows.
// Decoded pieces are cut again, so a large one does not delay a cancel.
void filter_job_t::store_items()
{
    for (const auto& item : items_) {
        const mime::entity_t& entity = *item.entity;
        store_->add_entry(
            item.entry_name,
            [&](const piece_sink_t& sink) {
                entity.decode_body(
                    [&](std::string_view piece) { in_pieces(piece, sink, [this] { check_cancelled(); }); });
            },
            entity.stored_size());
    }
}

// Works in three stages: store the entries, change the content, attach the archive. It can run
// just once, as the report, images and replacements are moved out on the way.
void filter_job_t::run()
{
    // Everything that can fail on content first: the message changes only
    // once every entry is stored.
    if (items_.empty())
        store_whole();
    else
        store_items();
    // Last point at which a cancel leaves the message untouched.
    check_cancelled();
    // Set while the message is partly changed. An exception from here on leaves it true; it is
    // cleared after the archive is attached.
    damaged_ = true;
    if (items_.empty()) {
        // Masking comes after store_whole, so the archive keeps the original header texts and just
        // the delivered message shows "***".
        message_->for_each_field([&](mime::field_t& field) {
            field.for_each_text_part([&](const mime::field_t::text_part_t& part) {
                if (masked_.count(part.id()))
                    part.set_text("***");
            });
        });
        message_->replace_with_summary(std::move(text_), std::move(html_), std::move(images_));
    } else {
        for (auto& item : items_) {
            if (item.replacement)
                item.entity->set_body(std::move(*item.replacement));
            else
                item.entity->remove();
        }
        // The views go with the parts they stood for.
        items_.clear();
        message_->add_summary(std::move(text_), std::move(html_), std::move(images_));
    }
    // A deferred job attaches a short token in place of the archive and keeps the bytes for
    // splice, which puts their Base64 text into the written message.
    if (!deferred_) {
        message_->add_attachment(store_->media_type(), store_->media_subtype(), store_->archive_name(),
                                 store_->take_bytes());
    } else {
        archive_ = store_->take_bytes();
        // Random, so that no text of the message can pass for it.
        std::string token(48, '\0');
        if (RAND_bytes(reinterpret_cast<unsigned char*>(token.data()), static_cast<int>(token.size())) != 1)
            throw cf_exception_t(qz::make_error_code(qz::EC_UNEXPECTED_ERROR), "no random bytes for the repack");
        // 48 bytes encode to 64 characters without padding, which fits on one 76-character line,
        // so splice can look for the token as one unbroken string.
        placeholder_ = mime::codec::base64_t::encode(token);
        message_->add_attachment(store_->media_type(), store_->media_subtype(), store_->archive_name(),
                                 std::move(token));
    }
    damaged_ = false;
}

// Swaps the token in the written message for the archive's Base64 text. The result is built aside
// and text changes at the final swap, so an exception before that leaves it as it was.
void filter_job_t::splice(std::string& text)
{
    // The archive part is the last one: its body is the last occurrence.
    const std::size_t at = text.rfind(placeholder_);
    // The test for an empty placeholder is needed because rfind finds an empty string at the end
    // of any text; a job that was not deferred has no placeholder.
    if (placeholder_.empty() || at == std::string::npos)
        throw cf_exception_t(qz::make_error_code(qz::EC_INVALID_STATE), "repacked message without its archive");
    // The written message keeps the line ends it came with.
    const std::string_view line_end = at >= 2 && text[at - 2] == '\r' ? "\r\n" : "\n";
    std::string out;
    // Each 57 archive bytes fill a line of 76 characters. For 5700 bytes this adds 7600 characters
    // and 100 line ends, plus 8 for a last partial group and its line end.
    out.reserve(text.size() + archive_.size() / 3 * 4 + archive_.size() / 57 * line_end.size() + 8);
    out.append(text, 0, at);
    mime::codec::base64_t::encode(archive_, out, line_end);
    out.append(text, at + placeholder_.size());
    // Swapping with a temporary releases the archive's memory at once, where clear() could keep it
    // allocated.
    std::string().swap(archive_);
    text.swap(out);
}

} // namespace qd::repacker
