// Quarantine store and quarantine ids; see repack_store.h.
#include "repack/repack_store.h"

#include "repack/repacker.h"

#include "rules.pb.h"

#include <boost/filesystem/path.hpp>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <iomanip>
#include <random>
#include <sstream>

namespace qd::repacker {

namespace {

// Entry names never carry a path: a reader extracting the archive must not
// be steered out of its folder, whichever separator it honours.
std::string last_element(const std::string& name)
{
    const auto at = name.find_last_of("/\\");
    return at == std::string::npos ? name : name.substr(at + 1);
}

// What a reader shows in a misleading way or a file system refuses: C0 and
// C1 controls, format characters (the bidi controls among them, which make
// "evil\u202etxt.exe" read as "evilexe.txt"), line and paragraph
// separators, and the characters Windows refuses in a file name.
bool refused(UChar32 c)
{
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
        return true;
    if (c < 0x80)
        return std::string_view("<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos;
    switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
        return true;
    default:
        return false;
    }
}

// Windows drops a trailing dot or blank, so that "a.exe." would be
// extracted as "a.exe".
void replace_trailing(std::string& name)
{
    for (auto it = name.rbegin(); it != name.rend() && (*it == '.' || *it == ' '); ++it)
        *it = '_';
}

// The first `size` bytes at most, cut before a continuation byte (the text
// is valid UTF-8).
std::string cut_utf8(const std::string& text, std::size_t size)
{
    if (text.size() <= size)
        return text;
    while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80)
        --size;
    return text.substr(0, size);
}

// The form two names share when a case-insensitive file system takes them
// for one (full Unicode case folding).
std::string folded(const std::string& name)
{
    std::string out;
    icu::UnicodeString::fromUTF8(name).foldCase().toUTF8String(out);
    return out;
}

} // namespace

std::string safe_entry_name(const std::string& name)
{
    const std::string last = last_element(name);
    if (last.empty() || last == "." || last == "..")
        return {};
    std::string kept;
    kept.reserve(last.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(last.data());
    const auto size = static_cast<std::int32_t>(std::min<std::size_t>(last.size(), INT32_MAX));
    std::int32_t at = 0;
    while (at < size) {
        const std::int32_t start = at;
        UChar32 c = 0;
        U8_NEXT(bytes, at, size, c);
        // an ill-formed sequence gives c < 0
        if (c < 0 || refused(c))
            kept += '_';
        else
            kept.append(last, static_cast<std::size_t>(start), static_cast<std::size_t>(at - start));
    }
    replace_trailing(kept);
    return kept;
}

void zip_archive_t::reset()
{
    name = "unspecified.zip";
    password.reset();
}

void zip_archive_t::clear()
{
    archive_.reset();
    name_counts_.clear();
    used_.clear();
    reset();
}

std::string zip_archive_t::unique_name(const std::string& given)
{
    std::string safe = safe_entry_name(given);
    if (safe.empty())
        safe = "attachment";
    const boost::filesystem::path p(safe);
    std::string stem = p.stem().string();
    std::string ext = p.extension().string();
    // An "extension" that leaves no room for a stem and a counter is cut
    // with the rest of the name.
    if (ext.size() + 16 > max_name_size) {
        stem = safe;
        ext.clear();
    }
    auto fit = [&](const std::string& counter) {
        std::string fitted = cut_utf8(stem, max_name_size - ext.size() - counter.size()) + counter + ext;
        replace_trailing(fitted);
        return fitted;
    };
    auto [it, fresh] = name_counts_.try_emplace(folded(cut_utf8(stem, max_name_size - ext.size())), 1u);
    std::string result = fit("");
    if (!fresh || used_.count(folded(result))) {
        // A part may literally carry an earlier generated name: count on
        // until the name is free, so that no entry hides another.
        do {
            result = fit("(" + std::to_string(it->second) + ")");
            ++it->second;
        } while (used_.count(folded(result)));
    }
    used_.insert(folded(result));
    return result;
}

void zip_archive_t::add(const std::string& entry_name, const std::string& data)
{
    add_entry(
        unique_name(entry_name), [&](const piece_sink_t& sink) { sink(data); }, data.size());
}

void zip_archive_t::add_entry(const std::string& entry_name, const piece_source_t& source, std::uint64_t size)
{
    if (!archive_) {
        archive_ = zip::ZipArchive::Create(limits_);
        archive_->SetComment("Tavri");
    }
    auto entry = archive_->CreateEntry(entry_name);
    if (password)
        entry->SetPassword(*password);
    entry->UseDataDescriptor(true);
    entry->Begin(zip::DeflateMethod::Create(), size);
    source([&](std::string_view piece) { entry->Write(piece.data(), piece.size()); });
    entry->End();
}

std::string zip_archive_t::write()
{
    if (!archive_)
        return {};
    std::ostringstream out;
    archive_->WriteToStream(out);
    return std::move(out).str();
}

std::string zip_archive_t::take()
{
    if (!archive_)
        return {};
    std::string bytes = archive_->TakeBytes();
    archive_.reset();
    return bytes;
}

zip_store_t::zip_store_t(const std::string& archive_name, const boost::optional<std::string>& password,
                         const std::string& quarantine_id, const zip::limits_t& limits)
    : archive_(limits), quarantine_id_(quarantine_id)
{
    archive_.name = archive_name;
    if (password)
        archive_.password = *password;
}

std::string zip_store_t::add(const std::string& name, const std::string& data)
{
    archive_.add(name, data);
    return archive_.name;
}

std::function<unsigned()> store_factory_t::id_generator_ = std::bind(
    std::uniform_int_distribution<unsigned>(1, 999999),
    std::minstd_rand0(static_cast<std::uint32_t>(std::chrono::system_clock::now().time_since_epoch().count())));

std::string make_quarantine_id()
{
    std::ostringstream os;
    os << std::setw(6) << std::setfill('0') << store_factory_t::id_generator_();
    return os.str();
}

std::shared_ptr<store_t> make_zip_store(const std::string& archive_name, const boost::optional<std::string>& password,
                                        const std::string& quarantine_id)
{
    return std::make_shared<zip_store_t>(archive_name, password, quarantine_id);
}

std::shared_ptr<store_t> store_factory_t::create(const std::string& archive_name, const std::string& password,
                                                 const std::string& quarantine_id, const qz::RuleAction& action)
{
    if (action.action_case() == qz::RuleAction::kRepack || action.action_case() == qz::RuleAction::kRepackAsMatch)
        return make_zip_store(archive_name, password, quarantine_id);
    return {};
}

} // namespace qd::repacker
