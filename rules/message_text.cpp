// Per-message text of the text conditions; see message_text.h.
#include "rules/message_text.h"

#include "mime/url_finder.h"

#include <boost/locale/encoding.hpp>

#include <algorithm>
#include <cctype>

namespace qd::rules {

namespace {

bool is_ascii(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Charsets the converter knows in which every byte below 0x80 is that
// ASCII character and stands alone, so an all-ASCII body reads the same in
// them. Names are matched exactly: an unknown name must still reach the
// converter and fail there.
bool is_ascii_compatible(const std::string& charset)
{
    static const char* const names[] = {
        "us-ascii",    "ascii",        "utf-8",        "utf8",         "iso-8859-1",   "iso-8859-2",
        "iso-8859-3",  "iso-8859-4",   "iso-8859-5",   "iso-8859-6",   "iso-8859-7",   "iso-8859-8",
        "iso-8859-9",  "iso-8859-10",  "iso-8859-13",  "iso-8859-14",  "iso-8859-15",  "iso-8859-16",
        "windows-1250", "windows-1251", "windows-1252", "windows-1253", "windows-1254", "windows-1255",
        "windows-1256", "windows-1257", "windows-1258", "koi8-r",       "koi8-u"};
    const std::string name = lower(charset);
    return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return name == n; });
}

bool is_utf8_name(const std::string& charset)
{
    const std::string name = lower(charset);
    return name == "utf-8" || name == "utf8";
}

} // namespace

std::string to_utf8(const std::string& body, const std::string& charset)
{
    if (is_ascii(body) && is_ascii_compatible(charset))
        return body;
    if (is_utf8_name(charset) && qd::utils::is_valid_utf8(body))
        return body;
    return boost::locale::conv::to_utf<char>(body, charset, boost::locale::conv::skip);
}

const message_text_t::body_t& message_text_t::body(const mime::message_t::entity_ptr& entity)
{
    auto [it, added] = bodies_.try_emplace(entity->id());
    if (!added)
        return it->second;
    std::string charset = "us-ascii";
    entity->for_each_content_type_param([&](const std::string& name, const std::string& value) {
        if (name != "charset")
            return false;
        charset = value;
        return true; // the first one counts
    });
    try {
        it->second.text = qd::utils::sanitize_utf8(to_utf8(entity->body(), charset));
    } catch (const std::exception& e) {
        it->second.converted = false;
        it->second.error = e.what();
        // Readers still show such a text: it is read as the fallback reads
        // it, US-ASCII with the bytes that do not convert skipped.
        it->second.text = boost::locale::conv::to_utf<char>(entity->body(), "us-ascii", boost::locale::conv::skip);
    }
    return it->second;
}

const std::vector<std::string>& message_text_t::header_subjects(mime::message_t& message)
{
    if (!header_subjects_) {
        header_subjects_.emplace();
        message.root()->for_each_field([&](const mime::field_t& field) {
            header_subjects_->push_back(qd::utils::sanitize_utf8(field.lower_name() + ": " + field.text()));
            return false;
        });
    }
    return *header_subjects_;
}

} // namespace qd::rules
