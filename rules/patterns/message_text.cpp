// Per-message text of the text conditions; see message_text.h.
#include "rules/patterns/message_text.h"

#include "mime/charset_conversion.h"
#include "mime/encoding_labels.h"

#include "mime/url_finder.h"

#include "framework/error.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace qd::rules {

namespace {

bool is_ascii(std::string_view text)
{
    std::size_t i = 0;
    std::uint64_t high = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, sizeof word);
        high |= word;
    }
    for (; i < text.size(); ++i)
        high |= static_cast<unsigned char>(text[i]);
    return (high & 0x8080808080808080ull) == 0;
}

// Valid UTF-8 kept as it is (no copy), else with the bytes >= 0x80 made "?".
std::string sanitized(std::string text)
{
    if (qd::utils::is_valid_utf8(text))
        return text;
    return qd::utils::sanitize_utf8(text);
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
    static const char* const names[] = {"us-ascii",     "ascii",        "utf-8",        "utf8",         "iso-8859-1",
                                        "iso-8859-2",   "iso-8859-3",   "iso-8859-4",   "iso-8859-5",   "iso-8859-6",
                                        "iso-8859-7",   "iso-8859-8",   "iso-8859-9",   "iso-8859-10",  "iso-8859-13",
                                        "iso-8859-14",  "iso-8859-15",  "iso-8859-16",  "windows-1250", "windows-1251",
                                        "windows-1252", "windows-1253", "windows-1254", "windows-1255", "windows-1256",
                                        "windows-1257", "windows-1258", "koi8-r",       "koi8-u"};
    const std::string name = lower(charset);
    return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return name == n; });
}

bool is_utf8_name(const std::string& charset)
{
    const std::string name = lower(charset);
    return name == "utf-8" || name == "utf8";
}

// A body that reads the same in UTF-8: ASCII in a charset that keeps ASCII,
// or valid UTF-8 named so. It needs no conversion and is valid as it is.
bool reads_as_utf8(std::string_view body, const std::string& charset)
{
    return (is_ascii(body) && is_ascii_compatible(charset)) ||
           (is_utf8_name(charset) && qd::utils::is_valid_utf8(body));
}

// The body converted to UTF-8 and sanitized, with one pass over a body that reads
// as UTF-8 already.
std::string valid_utf8_converted(std::string_view body, const std::string& charset)
{
    mime::converted_text_t converted = mime::convert_to_utf8(body, charset);
    if (converted.valid_utf8)
        return std::move(converted.text);
    return sanitized(std::move(converted.text));
}

std::string valid_utf8_of(std::string body, const std::string& charset)
{
    if (reads_as_utf8(body, charset))
        return body;
    return valid_utf8_converted(body, charset);
}

} // namespace

void message_text_t::use_lease(cf_budget_lease_t lease)
{
    const std::uint64_t made = lease_.size();
    lease_ = std::move(lease);
    lease_more(made);
}

void message_text_t::lease_more(std::uint64_t bytes)
{
    if (refused_bytes_ == 0 && lease_.grow(bytes))
        return;
    if (refused_bytes_ == 0)
        refused_bytes_ = bytes <= UINT64_MAX - lease_.size() ? lease_.size() + bytes : UINT64_MAX;
    throw cf_exception_t(qz::make_error_code(qz::EC_SCAN_LIMIT_REACHED), "message budget");
}

const message_text_t::body_t& message_text_t::body(const text_entity_t& entry)
{
    const auto known = bodies_.find(entry.id);
    if (known != bodies_.end())
        return known->second;
    const body_t& made = make_body(entry);
    try {
        lease_more(made.owned.size());
    } catch (...) {
        bodies_.erase(entry.id);
        throw;
    }
    return made;
}

const message_text_t::body_t& message_text_t::make_body(const text_entity_t& entry)
{
    auto [it, added] = bodies_.try_emplace(entry.id);
    if (!added)
        return it->second;
    const mime::message_t::entity_ptr& entity = entry.entity;
    const std::string charset = entity->content_type().charset.value_or("us-ascii");
    body_t& body = it->second;
    if (qd::utils::is_html_type(*entity)) {
        // An HTML part reads as a browser reads it: in the encoding of its
        // byte-order mark, else of its WHATWG label ("unicodefeff" is
        // UTF-16LE, "us-ascii" windows-1252).
        const std::optional<std::string_view> stored = entity->stored_body();
        body.owned = sanitized(mime::html_reader_text(stored ? *stored : std::string_view(entity->body()), charset));
        body.text = body.owned;
        return body;
    }
    try {
        // A stored body that reads as UTF-8 is used where it is: a large
        // text part is then not held twice.
        // Any other stored body converts from where it lies, without a
        // copy first.
        const std::optional<std::string_view> stored = entity->stored_body();
        if (stored && reads_as_utf8(*stored, charset)) {
            body.text = *stored;
            return body;
        }
        body.owned = stored ? valid_utf8_converted(*stored, charset) : valid_utf8_of(entity->body(), charset);
    } catch (const std::exception& e) {
        body.converted = false;
        body.error = e.what();
        // Readers still show such a text: it is read as the fallback reads
        // it, US-ASCII with the bytes that do not convert skipped.
        body.owned = mime::convert_to_utf8(entity->body(), "us-ascii").text;
    }
    body.text = body.owned;
    return body;
}

namespace {

// A subject is scanned once, at the first screened condition that reads it.
// Even for a few patterns over a short header field the scan is cheaper
// than the exact searches it saves (a case-insensitive search over code
// points costs several times a scan's pass).
const prefilter_hits_t& hits_of(const pattern_prefilter_t* prefilter, std::string_view subject,
                                std::optional<prefilter_hits_t>& slot)
{
    if (!slot) {
        if (prefilter)
            slot = prefilter->scan(subject);
        else
            slot.emplace();
    }
    return *slot;
}

} // namespace

const prefilter_hits_t& message_text_t::header_hits(std::size_t index)
{
    header_hits_.resize(header_fields_ ? header_fields_->size() : 0);
    return hits_of(prefilter_.get(), *header_field(index).subject, header_hits_[index]);
}

const prefilter_hits_t& message_text_t::body_hits(const body_t& body)
{
    return hits_of(prefilter_.get(), body.text, body.hits);
}

const prefilter_hits_t& message_text_t::subject_hits(const std::string& subject)
{
    return hits_of(prefilter_.get(), subject, subject_hits_[subject]);
}

const message_text_t::text_walk_t& message_text_t::text_entities(mime::message_t& message, unsigned depth)
{
    for (const auto& [walked, known] : walks_)
        if (walked == depth)
            return known;
    text_walk_t& walk = walks_.emplace_back(depth, text_walk_t()).second;
    try {
        message.for_each_entity(depth, [&](const mime::message_t::entity_ptr& entity) {
            if (entity->body_empty())
                return;
            if (!qd::utils::is_text_type(*entity))
                return;
            walk.entities.push_back({entity, entity->id()});
        });
    } catch (...) {
        walk.error = std::current_exception();
    }
    return walk;
}

namespace {

// Most messages have fewer top-level fields: the lists of them are made
// with one allocation each.
constexpr std::size_t usual_fields = 32;

bool is_plain_name(const std::string& name)
{
    return std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x21 && c <= 0x7E && c != ':'; });
}

bool is_plain_text(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char byte) {
        const auto c = static_cast<unsigned char>(byte);
        return (c >= 0x20 || c == '\t') && c <= 0x7E && c != '%';
    });
}

// A value that decodes to nothing but itself: no control character but
// tab, nothing beyond ASCII, no encoded word and no RFC 2231 encoding.
// Eight bytes at a time: a word that may hold a byte outside 0x20 to 0x7E
// or a '%' is looked at byte by byte (tabs are rare).
bool is_plain_value(std::string_view value)
{
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    // Whether any byte of `w` is below `n` (n <= 128), or equal to `b`.
    const auto has_below = [](std::uint64_t w, std::uint64_t n) { return (w - ones * n) & ~w & highs; };
    const auto has_byte = [&](std::uint64_t w, std::uint64_t b) { return has_below(w ^ (ones * b), 1); };
    std::size_t i = 0;
    for (; i + 8 <= value.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, value.data() + i, sizeof w);
        if (((w & highs) | has_below(w, 0x20) | has_byte(w, 0x7F) | has_byte(w, '%')) &&
            !is_plain_text(value.substr(i, 8)))
            return false;
    }
    return is_plain_text(value.substr(i)) && value.find("=?") == std::string_view::npos;
}

void read_kind(message_text_t::header_field_t& entry, const mime::field_t& field)
{
    entry.lower_name = field.lower_name();
    const std::string value = field.value();
    entry.plain = is_plain_name(entry.lower_name) && is_plain_value(value);
    entry.wire_size = value.size();
}

} // namespace

void message_text_t::make_subject(header_field_t& entry, const mime::field_t& field)
{
    std::string subject = sanitized(entry.lower_name + ": " + field.text());
    lease_more(subject.size());
    entry.subject = std::move(subject);
    ++header_subjects_made_;
}

bool message_text_t::reads_kept(const field_names_t* names) const
{
    return reads_kept_ && (names ? kept_names_ && *kept_names_ == *names : !kept_names_);
}

void message_text_t::keep_reads(const field_names_t* names)
{
    if (names)
        kept_names_ = *names;
    else
        kept_names_.reset();
    reads_kept_ = true;
}

std::size_t message_text_t::header_bytes_to_make(mime::message_t& message, const field_names_t* names)
{
    if (reads_kept(names))
        return 0;
    if (!header_fields_) {
        // The walk that reads the names and kinds makes the subjects these
        // names read on the way while they are few bytes, as the loop would
        // right after (a usual header is all of them): one walk, not two.
        // What is left, the caller may decode off the loop.
        constexpr std::size_t made_on_the_way = 4 * 1024;
        std::size_t made = 0;
        header_fields_.emplace().reserve(usual_fields);
        // One reference captured: the visitor stays inside the function
        // object, no allocation.
        const auto visit = [&](const mime::field_t& field) {
            header_field_t& entry = header_fields_->emplace_back();
            read_kind(entry, field);
            if ((!names || !entry.plain || names->contains(entry.lower_name)) &&
                made + entry.wire_size <= made_on_the_way) {
                made += entry.wire_size;
                make_subject(entry, field);
            }
            return false;
        };
        try {
            message.read_fields([&visit](const mime::field_t& field) { return visit(field); });
        } catch (...) {
            // as in header_fields_read: every later reader meets the error
            header_fields_.reset();
            throw;
        }
    }
    std::size_t bytes = 0;
    for (const header_field_t& entry : *header_fields_)
        if (!entry.subject && (!names || !entry.plain || names->contains(entry.lower_name)))
            bytes += entry.wire_size;
    return bytes;
}

const std::vector<std::size_t>& message_text_t::header_fields_read(mime::message_t& message, const field_names_t* names)
{
    // Conditions anchored on the same names (or on none) read the same
    // fields, all of them made by the first: they take its list.
    if (reads_kept(names))
        return header_reads_;
    reads_kept_ = false;
    const auto reads = [names](const header_field_t& entry) {
        return !names || !entry.plain || names->contains(entry.lower_name);
    };
    header_reads_.clear();
    if (!header_fields_) {
        // The first walk reads every name and kind, and makes the subjects
        // this call needs on the way.
        header_fields_.emplace().reserve(usual_fields);
        header_reads_.reserve(usual_fields);
        const auto visit = [&](const mime::field_t& field) {
            header_field_t& entry = header_fields_->emplace_back();
            read_kind(entry, field);
            if (reads(entry)) {
                header_reads_.push_back(header_fields_->size() - 1);
                make_subject(entry, field);
            }
            return false;
        };
        try {
            message.read_fields([&visit](const mime::field_t& field) { return visit(field); });
        } catch (...) {
            // a header the parser's field bound cut: every later reader
            // meets the same error, none takes the fields read as all
            header_fields_.reset();
            throw;
        }
        keep_reads(names);
        return header_reads_;
    }
    std::vector<header_field_t>& fields = *header_fields_;
    std::size_t missing = 0;
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (reads(fields[i])) {
            header_reads_.push_back(i);
            missing += !fields[i].subject;
        }
    if (missing == 0) {
        keep_reads(names);
        return header_reads_;
    }
    // The missing subjects are made in field order, each field read where
    // it stands (no walk over the fields before it).
    for (const std::size_t i : header_reads_) {
        header_field_t& entry = fields[i];
        if (!entry.subject)
            message.read_field(i, [this, &entry](const mime::field_t& field) { make_subject(entry, field); });
    }
    keep_reads(names);
    return header_reads_;
}

} // namespace qd::rules

namespace qd::rules {

namespace {

// A part's length in 7-bit groups, low first, then its bytes: a short URL
// of a URL-dense text costs about its own length.
void put_part(std::string& packed, const std::string& part)
{
    std::size_t size = part.size();
    for (; size >= 0x80; size >>= 7)
        packed.push_back(static_cast<char>(0x80 | (size & 0x7F)));
    packed.push_back(static_cast<char>(size));
    packed.append(part);
}

std::string take_part(std::string_view& packed)
{
    std::size_t size = 0;
    std::size_t i = 0;
    for (int shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(packed[i++]);
        size |= static_cast<std::size_t>(byte & 0x7F) << shift;
        if (byte < 0x80)
            break;
    }
    std::string part(packed.substr(i, size));
    packed.remove_prefix(i + size);
    return part;
}

} // namespace

const std::string& message_text_t::urls_of(const mime::entity_t& entity)
{
    auto [it, added] = urls_.try_emplace(entity.id());
    if (added) {
        std::string& packed = it->second;
        try {
            utils::find_urls_in_entity(
                [&packed](const std::string& scheme, const std::string& host, const std::string& port,
                          const std::string& path, const std::string& query) {
                    for (const std::string* part : {&scheme, &host, &port, &path, &query})
                        put_part(packed, *part);
                },
                entity);
            lease_more(packed.size());
        } catch (...) {
            // Not kept: the next reader searches again and meets the error.
            urls_.erase(it);
            throw;
        }
    }
    return it->second;
}

void message_text_t::for_each_url(const mime::entity_t& entity, const utils::url_fn& fn)
{
    std::string_view packed = urls_of(entity);
    while (!packed.empty()) {
        const std::string scheme = take_part(packed);
        const std::string host = take_part(packed);
        const std::string port = take_part(packed);
        const std::string path = take_part(packed);
        const std::string query = take_part(packed);
        fn(scheme, host, port, path, query);
    }
}

void message_text_t::prepare(mime::message_t& message, unsigned depth, bool urls, const std::atomic<bool>& cancelled)
{
    for (const text_entity_t& entry : text_entities(message, depth).entities) {
        if (cancelled)
            return;
        const body_t& made = body(entry);
        if (prefilter_)
            body_hits(made);
    }
    if (!urls)
        return;
    try {
        message.for_each_entity(depth, [&](const mime::message_t::entity_ptr& entity) {
            if (!cancelled)
                urls_of(*entity);
        });
    } catch (const std::exception&) {
        // The conditions walk again and raise the walk's error themselves.
    }
}

} // namespace qd::rules
