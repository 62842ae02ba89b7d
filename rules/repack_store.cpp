// Quarantine store and quarantine ids; see repack_store.h.
#include "rules/repack_store.h"

#include "mime/url_finder.h"

#include "rules.pb.h"

#include <boost/filesystem/path.hpp>

#include <chrono>
#include <iomanip>
#include <random>
#include <sstream>

namespace qd::repacker {

namespace {

// Entry names never carry a path: a reader extracting the archive must not
// be steered out of its folder, whichever separator it honours.
std::string last_element(const std::string& name)
{
    // Either separator ends the search, so "a/b\c.txt" gives "c.txt". A name ending in a separator
    // gives an empty string.
    const auto at = name.find_last_of("/\\");
    return at == std::string::npos ? name : name.substr(at + 1);
}

} // namespace

std::string safe_entry_name(const std::string& name)
{
    std::string kept;
    for (char c : last_element(name)) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and fail the
        // test below, which would strip non-ASCII letters.
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7F)
            kept += c;
    }
    kept = utils::sanitize_utf8(kept);
    // Checked only after the filtering, because dropping a control character can itself produce
    // "..", for example from two dots with a 0x01 between them.
    if (kept.empty() || kept == "." || kept == "..")
        return {};
    return kept;
}

void zip_archive_t::reset()
{
    name = "unspecified.zip";
    password.reset();
}

void zip_archive_t::clear()
{
    // The names go together with the archive, so the next one starts its numbering afresh. `reset`
    // alone changes just the name and the password and leaves stored entries in place.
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
    const std::string stem = p.stem().string();
    const std::string ext = p.extension().string();
    // The counter belongs to the stem, whatever the extension: "a.txt", "a.txt", "a.pdf" become
    // "a.txt", "a(1).txt", "a(2).pdf".
    auto [it, fresh] = name_counts_.try_emplace(stem, 1u);
    std::string result = safe;
    // A fresh stem can still collide. After "a.txt" twice, a part really named "a(1).txt" has the
    // new stem "a(1)" but a used name, so it becomes "a(1)(1).txt".
    if (!fresh || used_.count(result)) {
        // A part may literally carry an earlier generated name: count on
        // until the name is free, so that no entry hides another.
        do {
            result = stem + "(" + std::to_string(it->second) + ")" + ext;
            ++it->second;
        } while (used_.count(result));
    }
    used_.insert(result);
    return result;
}

void zip_archive_t::add(const std::string& entry_name, const std::string& data)
{
    // Created on the first entry, so a store that received nothing counts zero entries and `write`
    // returns an empty string.
    if (!archive_) {
        archive_ = zip::ZipArchive::Create(limits_);
        archive_->SetComment("Tavri");
    }
    add_entry(unique_name(entry_name), data);
}

void zip_archive_t::add_entry(const std::string& entry_name, const std::string& data)
{
    auto entry = archive_->CreateEntry(entry_name);
    // The password has to be set before the stream: in immediate mode the data is compressed
    // during that call, which also lets `in` be a local.
    if (password)
        entry->SetPassword(*password);
    entry->UseDataDescriptor(true);
    std::istringstream in(data);
    entry->SetCompressionStream(in, zip::DeflateMethod::Create(), zip::ZipArchiveEntry::CompressionMode::Immediate);
}

std::string zip_archive_t::write() const
{
    if (!archive_)
        return {};
    std::ostringstream out;
    archive_->WriteToStream(out);
    return out.str();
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
    // Zero padding keeps the id six characters wide: 42 becomes "000042". The default generator
    // stays within 1 to 999999, so it fits.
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
    // Every other action gets a null pointer, so the result must be tested before use.
    if (action.action_case() == qz::RuleAction::kRepack || action.action_case() == qz::RuleAction::kRepackAsMatch)
        return make_zip_store(archive_name, password, quarantine_id);
    return {};
}

} // namespace qd::repacker
