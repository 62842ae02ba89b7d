// Repack filter and report; see repack_filter.h.
#include "rules/repack_filter.h"

#include "rules/repack_store.h"
#include "rules/templates.h"

#include "framework/error.h"

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary.h>
#include <ctemplate/template_string.h>

#include <limits>

namespace qd::repacker {

// The right-hand side of each report image's content ID. An HTML template that refers to an image
// by content ID must use the same domain.
const char* const image_domain = "report.quild.invalid";

namespace {

// The template names, registered with ctemplate at start-up.
const ctemplate::StaticTemplateString k_S_REASON_THREAT = STS_INIT(k_S_REASON_THREAT, "S_REASON_THREAT");
const ctemplate::StaticTemplateString k_S_REASON_URL = STS_INIT(k_S_REASON_URL, "S_REASON_URL");
const ctemplate::StaticTemplateString k_S_REASON_SPAM = STS_INIT(k_S_REASON_SPAM, "S_REASON_SPAM");
const ctemplate::StaticTemplateString k_S_REASON_CUSTOM = STS_INIT(k_S_REASON_CUSTOM, "S_REASON_CUSTOM");
const ctemplate::StaticTemplateString k_S_CUSTOM_REPACK_STRING = STS_INIT(k_S_CUSTOM_REPACK_STRING, "S_CUSTOM_REPACK_STRING");
const ctemplate::StaticTemplateString k_CUSTOM_REPACK_STRING = STS_INIT(k_CUSTOM_REPACK_STRING, "CUSTOM_REPACK_STRING");
const ctemplate::StaticTemplateString k_S_REPACKED_PARTS = STS_INIT(k_S_REPACKED_PARTS, "S_REPACKED_PARTS");
const ctemplate::StaticTemplateString k_S_REPACKED_WHOLE = STS_INIT(k_S_REPACKED_WHOLE, "S_REPACKED_WHOLE");
const ctemplate::StaticTemplateString k_S_PASSWORD_PROTECTED_ARCHIVE = STS_INIT(k_S_PASSWORD_PROTECTED_ARCHIVE, "S_PASSWORD_PROTECTED_ARCHIVE");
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

[[noreturn]] void cannot_load(const std::string& name)
{
    throw cf_exception_t(qz::make_error_code(qz::EC_BAD_CONFIG), "cannot load template file " + name);
}

// True when the threat match carries replacement content and none of the other conditions tested
// here matched the entity. With a threat and `body_regex` both set it is false, so `pass` removes
// the part: content rewritten for the threat could still hold what the other condition matched. A
// new kind of match in `match_t` needs a test here as well.
bool modified_content_only(const rules::match_t& m)
{
    if (!m.threat || !m.threat->modified_content)
        return false;
    return !m.url_categories && !m.header_regex && !m.body_regex && !m.body_part_header_regex && !m.spam_score &&
           !m.mail_from_regex && !m.rcpt_to_regex && !m.rcpt_to_all_regex && !m.dnsxl && !m.src_ip;
}

} // namespace

// One reason serves the whole report. A custom string in any language wins over the matches;
// otherwise threat comes before URL and URL before spam, whether found in headers or entities. A
// message with both a spam score and a threat is thus reported as a threat. With none of these the
// reason is custom too, though no language has a string to show.
repack_reason_t filter_t::make_repack_reason(const rules::match_set_t& header_matches,
                                             const rules::match_set_t& entity_matches,
                                             const std::vector<language_dependent_params_t>& languages)
{
    for (const auto& l : languages)
        if (l.custom_repack_string)
            return reason_custom;
    bool threat = false, url = false, spam = false;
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

// Lists the attachments that can be repacked one by one. An empty list tells `pass` to repack the
// whole message, which is the answer for a header match, a match on the message itself, or no
// matching entity at all.
std::list<repack_item_t> filter_t::make_repack_list(mime::message_t& message, const rules::match_set_t& header_matches,
                                                    const rules::match_set_t& entity_matches)
{
    std::list<repack_item_t> list;
    if (!header_matches.empty() || entity_matches.message_match())
        return list;
    bool whole = false;
    // The parser bounds the nesting, so the walk needs no limit of its own.
    message.for_each_entity(unlimited_depth, [&](const std::shared_ptr<mime::entity_t>& entity) {
        if (whole)
            return;
        const rules::match_t* match = entity_matches.find(entity->id());
        if (!match)
            return;
        // Only a leaf attachment other than the root can be replaced or removed alone. A match on
        // anything else repacks the whole message, even if other attachments were already listed.
        if (!entity->has_no_parts() || !entity->is_attachment() || entity->is_root()) {
            whole = true;
            return;
        }
        repack_item_t item{entity, boost::none};
        if (modified_content_only(*match))
            item.replacement = *match->threat->modified_content;
        list.push_back(std::move(item));
    });
    if (whole)
        list.clear();
    return list;
}

// Renders the template once per language and appends each result to `output`, so a report in two
// languages is one text with both in the order of `data.languages`. With no language, `output`
// stays as it was.
void filter_t::expand_report(const std::string& template_name, const report_data_t& data, std::string& output) const
{
    for (const auto& language : data.languages) {
        ctemplate::TemplateCache& cache = templates::template_cache();
        // A new dictionary for each language: a section once shown stays shown, and one language's
        // custom string must not appear in the next.
        ctemplate::TemplateDictionary dict("repacker summary dictionary");
        switch (data.reason) {
        case reason_threat: dict.ShowSection(k_S_REASON_THREAT); break;
        case reason_url: dict.ShowSection(k_S_REASON_URL); break;
        case reason_spam: dict.ShowSection(k_S_REASON_SPAM); break;
        case reason_custom:
            dict.ShowSection(k_S_REASON_CUSTOM);
            if (language.custom_repack_string)
                dict.SetValueAndShowSection(k_CUSTOM_REPACK_STRING, *language.custom_repack_string,
                                            k_S_CUSTOM_REPACK_STRING);
            break;
        }
        // `repacked_parts` decides between the two forms of the report, so `pass` must fill it
        // before it renders anything.
        dict.ShowSection(data.repacked_parts.empty() ? k_S_REPACKED_WHOLE : k_S_REPACKED_PARTS);
        dict.ShowSection(data.password_protected ? k_S_PASSWORD_PROTECTED_ARCHIVE : k_S_PLAIN_ARCHIVE);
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
        if (!cache.ExpandWithData(name, ctemplate::STRIP_WHITESPACE, &dict, nullptr, &output))
            cannot_load(relative);
    }
}

namespace {

// Images go through the template cache like the texts, but with an empty dictionary.
// `DO_NOT_STRIP` matters here, since removing whitespace bytes would corrupt the image data.
void expand_image(const boost::filesystem::path& file, std::string& output)
{
    ctemplate::TemplateDictionary dict("repacker image dictionary");
    if (!templates::template_cache().ExpandWithData(file.string(), ctemplate::DO_NOT_STRIP, &dict, nullptr, &output))
        cannot_load(file.string());
}

} // namespace

// Takes each name apart from the right: `logo.png.tpl` loses `.tpl`, gives the subtype `png` and
// the filename `logo.png`, and puts `logo` before the `@` of the content ID. Stems need to differ,
// as `logo.gif.tpl` would get the same ID.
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
        // `logo.tpl` has no inner extension to name a subtype and is skipped.
        if (!g.has_extension())
            continue;
        const std::string subtype = g.extension().string().substr(1);
        const std::string filename = g.string();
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

// Moves what matched into the store's archive, reports on it and attaches the archive. With an
// empty list the whole message is stored and replaced by the summary; otherwise the listed
// attachments are stored, then replaced or removed, and the summary is added to the message.
void filter_t::pass(mime::message_t* message, const std::shared_ptr<store_t>& store,
                    std::vector<language_dependent_params_t> languages, const rules::match_set_t& header_matches,
                    const rules::match_set_t& entity_matches) const
{
    report_data_t data;
    data.quarantine_id = store->quarantine_id();
    // Must come before `languages` is moved into `data` below, as it looks for custom strings
    // there.
    data.reason = make_repack_reason(header_matches, entity_matches, languages);
    data.password_protected = store->has_password();
    std::list<repack_item_t> list = make_repack_list(*message, header_matches, entity_matches);
    data.languages = std::move(languages);

    auto report = [&](std::string& text, std::string& html, std::vector<mime::image_t>& images) {
        expand_report("plain.tpl", data, text);
        expand_report("html.tpl", data, html);
        images = make_images();
    };
    std::string text, html;
    std::vector<mime::image_t> images;
    if (list.empty()) {
        // Serialised before the matched header texts are masked, so the archive gets the original
        // while the message that goes on shows `***` in their place.
        const std::string original = message->str();
        message->for_each_field([&](mime::field_t& field) {
            field.for_each_text_part([&](const mime::field_t::text_part_t& part) {
                if (header_matches.find(part.id()))
                    part.set_text("***");
            });
        });
        store->add("original_message.eml", original);
        report(text, html, images);
        message->replace_with_summary(std::move(text), std::move(html), std::move(images));
    } else {
        for (auto& item : list) {
            // Name and body are read before the entity is changed or removed: the archive must get
            // the original body, and the report needs the name.
            const std::string name = item.entity->name();
            store->add(name, item.entity->body());
            const bool replaced = item.replacement.has_value();
            if (replaced)
                item.entity->set_body(std::move(*item.replacement));
            else
                item.entity->remove();
            data.repacked_parts.emplace_back(name, replaced);
        }
        report(text, html, images);
        message->add_summary(std::move(text), std::move(html), std::move(images));
    }
    // The archive's bytes are taken last, when everything has been added to the store.
    message->add_attachment(store->media_type(), store->media_subtype(), store->archive_name(), store->bytes());
}

} // namespace qd::repacker
