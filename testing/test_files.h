// Small helpers the process tests share: whole files in and out, counting
// and finding lines in a log, and a private temporary directory.
//
// `read_file` gives "" for a file that cannot be read; `temp_dir_t`
// creates a fresh directory named `prefix` plus random characters below
// the system's temporary directory and removes it with everything in it.
// Header-only, so that test binaries use it without linking anything.
#pragma once

#include <boost/filesystem.hpp>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace qd::standin {

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// How often `what` stands in `text` (overlaps counted).
inline int count_of(const std::string& text, const std::string& what)
{
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct temp_dir_t {
    // `mode` replaces the permissions the process's umask gives.
    explicit temp_dir_t(const std::string& prefix = "qd-test-",
                        std::optional<boost::filesystem::perms> mode = std::nullopt)
        : path(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path(prefix + "%%%%%%%%"))
    {
        boost::filesystem::create_directories(path);
        if (mode)
            boost::filesystem::permissions(path, *mode);
    }
    ~temp_dir_t()
    {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(path, ignored);
    }
    temp_dir_t(const temp_dir_t&) = delete;
    temp_dir_t& operator=(const temp_dir_t&) = delete;

    boost::filesystem::path path;
};

} // namespace qd::standin
