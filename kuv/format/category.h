// The categories of the URL-category databases: one bit each, named by the
// database file's header name ("porno", "whitelist_porno" for its white
// list). A name outside the table is "unspecified". A check result is the
// OR of the categories found, with the legal URL a piracy hit may carry.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace trq {

enum addr_category_t : int32_t {
    ac_malware = 1,
    ac_social_engineering = 2,
    ac_porno = 4,
    ac_violence = 8,
    ac_weapon = 16,
    ac_gamble = 32,
    ac_drugs = 64,
    ac_obscenity = 128,
    ac_chats = 256,
    ac_terrorism = 512,
    ac_email = 1024,
    ac_socialnetwork = 2048,
    ac_piracy = 4096,
    ac_black_list = 8192,
    ac_unspecified = 16384,
};

} // namespace trq

namespace kuv {

extern const std::string white_list_prefix;

// The name table, filled on first use; lives until process exit.
const std::map<std::string, trq::addr_category_t>& category_names();
// Sets *white to whether the name is a white list's.
trq::addr_category_t category_from_name(const std::string& name, bool* white);
// The first table name (by name order) of the category, else "none".
std::string category_name(trq::addr_category_t category);

class check_result_t {
public:
    check_result_t(uint32_t categories, const std::string& legal_url) : categories_(categories), legal_url_(legal_url)
    {
    }

    uint32_t categories() const { return categories_; }
    const std::string& legal_url() const { return legal_url_; }
    // The lowest of the 15 known bits that is set, 0 when none.
    uint32_t main_category();

private:
    uint32_t categories_;
    std::string legal_url_;
    uint32_t main_category_ = 0;
};

// The "legalURL" string member of the JSON object in a piracy record's
// extra data; empty when missing, not a string, or the JSON is bad.
std::string read_legal_url(const std::vector<unsigned char>& extra);

} // namespace kuv
