/*
 * Decides which categories a URL or address falls into and keeps the loaded files in step with a
 * directory. A check walks the categories the mask lets through, asks the white files before the
 * regular ones, and ORs the bits of those that match. `reload` drops stale files and then loads
 * new ones; `add` and `remove` keep `files_` and the category sets in agreement, which the checks
 * rely on.
 */
#include "kuv/bases.h"

#include "framework/exception_text.h"
#include "framework/log.h"

#include <boost/filesystem.hpp>

#include <locale>

namespace kuv {

namespace {

// One pass over a file set: the first file with a hit ends it; an ordinary
// piracy file's hit replaces the legal text with its record's legal URL.
template <typename Input, typename Check>
bool pass(const bases_t::files_t& files, const Input& input, std::string& legal, Check check)
{
    // The set is ordered by pointer, not by path, so with several hits the file that supplies the
    // legal URL is not fixed. A hit without extra data leaves `legal` as it was.
    for (const auto& file : files) {
        const uint32_t id = check(*file, input);
        if (id == 0)
            continue;
        if (!file->is_white_list() && file->category() == trq::ac_piracy) {
            if (const auto* extra = file->extra(id))
                legal = read_legal_url(*extra);
        }
        return true;
    }
    return false;
}

uint32_t ip_check(file_t& file, const std::shared_ptr<ip_t>& ip) { return file.check_ip(ip); }
uint32_t url_check(file_t& file, const std::shared_ptr<url_t>& url) { return file.check_url(url); }

bool matches_ip(const bases_t::category_files_t& entry, const std::shared_ptr<ip_t>& ip, std::string& legal)
{
    if (pass(entry.white, ip, legal, ip_check))
        return false;
    return pass(entry.regular, ip, legal, ip_check);
}

// The URL's addresses are asked before the URL itself, in the white files and then in the regular
// ones. An address hit in a piracy file therefore ends the search with that record's legal URL,
// and the URL's own record is not looked up.
bool matches_url(const bases_t::category_files_t& entry, const std::shared_ptr<url_t>& url, std::string& legal)
{
    for (const auto& ip : url->ips())
        if (pass(entry.white, ip, legal, ip_check))
            return false;
    if (pass(entry.white, url, legal, url_check))
        return false;
    for (const auto& ip : url->ips())
        if (pass(entry.regular, ip, legal, ip_check))
            return true;
    return pass(entry.regular, url, legal, url_check);
}

} // namespace

std::shared_ptr<check_result_t> bases_t::check_ip(const std::shared_ptr<ip_t>& ip, unsigned mask)
{
    if (!ip)
        return nullptr;
    uint32_t categories = 0;
    std::string legal;
    // Category values are single bits used both as filter and as result: hits in 4 and 8192 give
    // 8196, and a mask of 8192 leaves only the second. A category masked out cannot set `legal`
    // either.
    for (const auto& [category, entry] : categories_)
        if ((uint32_t(category) & mask) && matches_ip(entry, ip, legal))
            categories |= uint32_t(category);
    return std::make_shared<check_result_t>(categories, legal);
}

std::shared_ptr<check_result_t> bases_t::check_url(const std::shared_ptr<url_t>& url, unsigned mask)
{
    if (!url)
        return nullptr;
    uint32_t categories = 0;
    std::string legal;
    for (const auto& [category, entry] : categories_)
        if ((uint32_t(category) & mask) && matches_url(entry, url, legal))
            categories |= uint32_t(category);
    return std::make_shared<check_result_t>(categories, legal);
}

void bases_t::reload(const std::string& dir)
{
    set_dir(dir);
    if (dir_.empty())
        return;
    cf_log_t::log(cf_log_t::Debug, "KUV databases load/reload: ", dir_);
    // Must precede `load_new`, which skips paths already in `files_`: a replaced file still listed
    // there would not be read again.
    unload_out_of_date();
    load_new();
    cf_log_t::log(cf_log_t::Debug, "KUV databases load/reload end");
}

void bases_t::set_dir(const std::string& dir)
{
    // Compared as text, so adding a trailing slash counts as a change and empties the sets.
    if (dir == dir_)
        return;
    files_.clear();
    categories_.clear();
    dir_ = dir;
}

bases_t::files_t bases_t::out_of_date_files() const
{
    files_t out;
    for (const auto& file : files_)
        if (file->is_out_of_date())
            out.insert(file);
    return out;
}

void bases_t::unload_out_of_date()
{
    // Loops over a separate set, so `remove` can erase from `files_` meanwhile; that set also
    // keeps the file alive for the log line after it.
    for (const auto& file : out_of_date_files()) {
        remove(file);
        cf_log_t::log(cf_log_t::Debug, "KUV database unloaded: ", file->path());
    }
}

void bases_t::load_new()
{
    std::set<boost::filesystem::path> loaded;
    for (const auto& file : files_)
        loaded.insert(file->path());
    // A failure to open or walk the directory ends the scan here, and files loaded before it stay.
    try {
        const std::locale locale;
        for (boost::filesystem::directory_iterator it(dir_), end; it != end; ++it) {
            const boost::filesystem::path& path = it->path();
            if (loaded.count(path))
                continue;
            std::string extension = path.extension().string();
            for (char& c : extension)
                c = std::tolower(c, locale);
            if (extension == ".kuv")
                load(path.string());
        }
    } catch (const std::exception& e) {
        cf_log_t::log(cf_log_t::Error, "KUV Loading: ", exception_text(e));
    }
}

void bases_t::load(const std::string& path)
{
    // Caught per file, so one that cannot be loaded does not end the scan in `load_new`.
    try {
        auto file = std::make_shared<file_t>(path);
        add(file);
        cf_log_t::log(cf_log_t::Debug, "KUV database loaded: ", path);
    } catch (const std::exception& e) {
        cf_log_t::log(cf_log_t::Error, "Cannot load KUV database \"", path, "\": ", exception_text(e));
    }
}

void bases_t::add(const std::shared_ptr<file_t>& file)
{
    auto& entry = categories_[file->category()];
    files_.insert(file);
    (file->is_white_list() ? entry.white : entry.regular).insert(file);
}

void bases_t::remove(const std::shared_ptr<file_t>& file)
{
    // Finds the same set as `add` did, as long as the file's category and white-list flag do not
    // change while it is loaded. The entry may stay behind empty, which matches nothing.
    auto& entry = categories_[file->category()];
    files_.erase(file);
    (file->is_white_list() ? entry.white : entry.regular).erase(file);
}

std::string bases_t::info(const std::string& prefix) const
{
    std::string text;
    for (const auto& file : files_)
        text += file->info(prefix) + "\n";
    return text;
}

} // namespace kuv
