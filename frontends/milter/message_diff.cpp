#include "frontends/milter/message_diff.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

namespace qd::milter {

namespace {

// ASCII upper-casing, as the MTA does when it counts the fields of a name
// (a locale-dependent mapping of 8-bit bytes could count differently).
unsigned char ascii_upper(unsigned char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

// Case-insensitive, byte-wise lexicographic, a proper prefix first.
struct name_less_t {
    bool operator()(const std::string& a, const std::string& b) const
    {
        const std::size_t n = std::min(a.size(), b.size());
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned char x = ascii_upper(static_cast<unsigned char>(a[i]));
            const unsigned char y = ascii_upper(static_cast<unsigned char>(b[i]));
            if (x != y)
                return x < y;
        }
        return a.size() < b.size();
    }
};

// The received occurrences of one name still unmatched. Kept twice, by
// index and by decoded text, so that both "the lowest index" and "the
// lowest index with this text" are found in logarithmic time.
struct occurrences_t {
    using by_text_t = std::map<std::string, std::set<std::uint32_t>>;

    by_text_t by_text;
    std::map<std::uint32_t, by_text_t::iterator> by_index;
    // Received fields of this name seen so far; the next one gets count + 1.
    std::uint32_t count = 0;
    // Occurrences to delete although matched: changed to an empty value.
    std::vector<std::uint32_t> emptied;

    void add(const std::string& text)
    {
        if (count == std::numeric_limits<std::uint32_t>::max())
            throw std::length_error("milter diff: too many header fields of one name");
        const std::uint32_t index = ++count;
        auto t = by_text.try_emplace(text).first;
        t->second.insert(index);
        by_index.emplace(index, t);
    }

    // Removes the lowest remaining index whose text is `text`, if any.
    bool take_equal(const std::string& text)
    {
        auto t = by_text.find(text);
        if (t == by_text.end())
            return false;
        const std::uint32_t index = *t->second.begin();
        t->second.erase(t->second.begin());
        if (t->second.empty())
            by_text.erase(t);
        by_index.erase(index);
        return true;
    }

    // Removes and returns the lowest remaining index; not empty.
    std::uint32_t take_lowest()
    {
        auto i = by_index.begin();
        const std::uint32_t index = i->first;
        auto t = i->second;
        t->second.erase(index);
        if (t->second.empty())
            by_text.erase(t);
        by_index.erase(i);
        return index;
    }

    bool empty() const { return by_index.empty(); }
};

// Keyed by the name as written in the first received field of that name.
// A name whose occurrences are all matched stays in the table (its emptied
// occurrences may still be deleted) but counts as absent for matching.
using header_table_t = std::map<std::string, occurrences_t, name_less_t>;

// Drops the bytes a milter string cannot carry.
std::string clean(std::string s)
{
    std::erase_if(s, [](char c) { return c == '\0' || c == '\r' || c == '\n'; });
    return s;
}

} // namespace

namespace {

// Where the empty line that ends the header starts; npos without one.
std::size_t header_end(const std::string& text)
{
    std::size_t line = 0;
    while (line < text.size()) {
        if (text[line] == '\n' || (text[line] == '\r' && line + 1 < text.size() && text[line + 1] == '\n'))
            return line;
        const std::size_t lf = text.find('\n', line);
        if (lf == std::string::npos)
            break;
        line = lf + 1;
    }
    return std::string::npos;
}

// Far below the parser's bound on the fields of a message, past which
// later lines join the field before them (the appended fields would then
// parse differently on their own).
constexpr std::size_t appended_shortcut_max_fields = 1000;

std::size_t field_count(mime::message_t& message)
{
    std::size_t n = 0;
    auto range = message.fields();
    for (auto it = range.first; it != range.second && n <= appended_shortcut_max_fields; ++it)
        ++n;
    return n;
}

} // namespace

std::size_t body_offset(const std::string& text)
{
    const std::size_t empty_line = header_end(text);
    if (empty_line == std::string::npos)
        return text.size();
    return empty_line + (text[empty_line] == '\n' ? 1 : 2);
}

void diff_t::compute(delegate_t& delegate, const std::string& received, const std::string& processed)
{
    delegate_ = &delegate;
    compare(received, processed, nullptr);
}

void diff_t::compute(delegate_t& delegate, std::string&& received, const std::string& processed)
{
    delegate_ = &delegate;
    compare(received, processed, &received);
}

void diff_t::compare(const std::string& received, const std::string& processed, std::string* disposable)
{
    // The MTA's body is what follows the empty line. When the rules left
    // those bytes as they were (header changes only, the usual case), no
    // replacement is due, and the header fields are all that needs
    // parsing: the header alone parses to the same fields.
    const std::size_t received_body = body_offset(received);
    const std::size_t processed_body = body_offset(processed);
    const bool same_body = received.compare(received_body, std::string::npos, processed, processed_body) == 0;
    if (same_body) {
        received_ = mime::parse(received.data(), received_body);
        if (report_appended(received, processed, processed_body))
            return;
        processed_ = mime::parse(processed.data(), processed_body);
    } else {
        received_ = mime::parse(received.data(), received.size());
        if (disposable)
            std::string().swap(*disposable);
        processed_ = mime::parse(processed.data(), processed.size());
    }

    header_table_t table;
    {
        auto range = received_->fields();
        for (auto it = range.first; it != range.second; ++it) {
            auto field = *it;
            std::string name = clean(field->name());
            if (name.empty())
                continue;
            // try_emplace keeps the first field's spelling as the key
            table.try_emplace(std::move(name)).first->second.add(field->text());
        }
    }

    {
        auto range = processed_->fields();
        for (auto it = range.first; it != range.second; ++it) {
            auto field = *it;
            const std::string name = clean(field->name());
            if (name.empty())
                continue;
            auto entry = table.find(name);
            if (entry == table.end() || entry->second.empty()) {
                delegate_->add_header(name, clean(field->value()));
                continue;
            }
            occurrences_t& occ = entry->second;
            if (occ.take_equal(field->text()))
                continue;
            const std::uint32_t index = occ.take_lowest();
            const std::string value = clean(field->value());
            if (value.empty()) {
                // An empty change value means "delete" to the MTA.
                occ.emptied.push_back(index);
                delegate_->add_header(name, value);
            } else {
                delegate_->change_header(index, name, value);
            }
        }
    }

    for (auto& [name, occ] : table) {
        std::vector<std::uint32_t> doomed = std::move(occ.emptied);
        for (const auto& entry : occ.by_index)
            doomed.push_back(entry.first);
        std::sort(doomed.begin(), doomed.end(), std::greater<>());
        for (std::uint32_t index : doomed)
            delegate_->delete_header(index, name);
    }
    table.clear();

    if (!same_body && !received_->body_equals(processed_.get()))
        delegate_->replace_body_view(std::string_view(processed).substr(processed_body));
}

bool diff_t::report_appended(const std::string& received, const std::string& processed, std::size_t processed_body)
{
    const std::size_t received_end = header_end(received);
    const std::size_t processed_end = header_end(processed);
    if (received_end == std::string::npos || processed_end == std::string::npos || processed_end <= received_end)
        return false;
    // The received fields, whole lines, then new lines that continue none.
    if (processed.compare(0, received_end, received, 0, received_end) != 0)
        return false;
    if (received_end > 0 && received[received_end - 1] != '\n')
        return false;
    if (processed[received_end] == ' ' || processed[received_end] == '\t')
        return false;
    // Every received line read as a field (the parser did not end the
    // header early), and so every appended one.
    const std::size_t received_fields = field_count(*received_);
    if (!received_->root()->body_empty() || received_fields >= appended_shortcut_max_fields)
        return false;
    auto appended = mime::parse(processed.data() + received_end, processed_body - received_end);
    if (!appended->root()->body_empty() || received_fields + field_count(*appended) >= appended_shortcut_max_fields)
        return false;
    processed_ = std::move(appended);
    auto range = processed_->fields();
    for (auto it = range.first; it != range.second; ++it) {
        auto field = *it;
        const std::string name = clean(field->name());
        if (!name.empty())
            delegate_->add_header(name, clean(field->value()));
    }
    return true;
}

} // namespace qd::milter
