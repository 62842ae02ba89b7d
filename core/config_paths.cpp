// Warnings for missing configured directories; see config_paths.h.
#include "core/config_paths.h"

#include "framework/log.h"

#include <boost/filesystem/operations.hpp>

namespace qd {

namespace {

// With the `error_code` overload, a path that is missing or cannot be examined gives false instead
// of an exception, so the check itself cannot fail the apply.
bool is_existing_directory(const boost::filesystem::path& path)
{
    boost::system::error_code error;
    return boost::filesystem::is_directory(path, error);
}

} // namespace

std::vector<std::string> missing_directory_warnings(const qz::QuilDConfig& config)
{
    std::vector<std::string> warnings;
    // An empty `templates_dir` is itself worth a warning. Otherwise its "server" subdirectory is
    // tested, which also covers a `templates_dir` that does not exist.
    if (config.templates_dir().empty()) {
        warnings.push_back("templates_dir is not set: repacked mail cannot get its report");
    } else {
        const boost::filesystem::path server = boost::filesystem::path(config.templates_dir()) / "server";
        if (!is_existing_directory(server))
            warnings.push_back("Report templates not found: " + server.string() +
                               " is not a directory (templates_dir)");
    }
    // Here empty is a valid choice and stays silent; only a name that leads to no directory is
    // reported.
    if (!config.kuv_dir().empty() && !is_existing_directory(config.kuv_dir()))
        warnings.push_back("KUV: kuv_dir " + config.kuv_dir() + " is not a directory");
    return warnings;
}

// Kept apart from building the texts, so that those can be checked without a log.
void warn_about_missing_directories(const qz::QuilDConfig& config)
{
    for (const std::string& warning : missing_directory_warnings(config))
        cf_log_t::log(cf_log_t::Warning, warning);
}

} // namespace qd
