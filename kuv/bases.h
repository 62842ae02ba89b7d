// The engine core: the database files loaded from one directory, grouped
// by category into ordinary and white-list sets, and the checks of a URL or
// an address against them. A white-list hit takes the input out of that
// category only; piracy hits of ordinary files may carry a legal URL.
//
// `reload` keeps the sets equal to the directory: a change of directory
// text drops everything; files that are out of date (deleted, replaced, or
// changed in place) are dropped, and every "*.kuv" entry not loaded is
// loaded. Outcomes show only in the log. Worker thread only; not locked.
#pragma once

#include "kuv/format/file.h"

#include <map>
#include <memory>
#include <set>
#include <string>

namespace kuv {

class bases_t {
public:
    struct category_files_t {
        std::set<std::shared_ptr<file_t>> regular;
        std::set<std::shared_ptr<file_t>> white;
    };
    using files_t = std::set<std::shared_ptr<file_t>>;

    std::shared_ptr<check_result_t> check_ip(const std::shared_ptr<ip_t>& ip, unsigned mask);
    std::shared_ptr<check_result_t> check_url(const std::shared_ptr<url_t>& url, unsigned mask);

    void reload(const std::string& dir);
    void reload_out_of_date() { reload(std::string(dir_)); }
    const std::string& dir() const { return dir_; }
    const files_t& files() const { return files_; }
    std::string info(const std::string& prefix) const;

    void set_dir(const std::string& dir);
    files_t out_of_date_files() const;
    void unload_out_of_date();
    void load_new();
    void load(const std::string& path);
    void add(const std::shared_ptr<file_t>& file);
    void remove(const std::shared_ptr<file_t>& file);

private:
    std::string dir_;
    files_t files_;
    std::map<trq::addr_category_t, category_files_t> categories_;
};

} // namespace kuv
