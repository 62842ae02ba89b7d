/*
 * Translates between database header names and category bits, picks the main category of a result
 * and reads the legal URL from a record's extra data. Unknown names and unreadable JSON are not
 * errors here: they give the unspecified category and an empty string.
 */
#include "kuv/format/category.h"

#include "kuv/format/json.h"

#include <cstring>

namespace kuv {

const std::string white_list_prefix = "whitelist_";

const std::map<std::string, trq::addr_category_t>& category_names()
{
    static const std::map<std::string, trq::addr_category_t> names = {
        {"malware", trq::ac_malware},
        {"social_engineering", trq::ac_social_engineering},
        {"porno", trq::ac_porno},
        {"violence", trq::ac_violence},
        {"weapon", trq::ac_weapon},
        {"gamble", trq::ac_gamble},
        {"drugs", trq::ac_drugs},
        {"obscenity", trq::ac_obscenity},
        {"chats", trq::ac_chats},
        {"terrorism", trq::ac_terrorism},
        {"e-mail", trq::ac_email},
        {"socialnetwork", trq::ac_socialnetwork},
        {"piracy", trq::ac_piracy},
        {"black_list", trq::ac_black_list},
        {"unspecified", trq::ac_unspecified},
    };
    return names;
}

trq::addr_category_t category_from_name(const std::string& name, bool* white)
{
    *white = name.compare(0, white_list_prefix.size(), white_list_prefix) == 0;
    // "whitelist_porno" sets *white and looks up "porno", giving 4. An unknown name behind the
    // prefix gives unspecified with *white still set.
    const std::string key = *white ? name.substr(white_list_prefix.size()) : name;
    const auto& names = category_names();
    auto it = names.find(key);
    return it == names.end() ? trq::ac_unspecified : it->second;
}

std::string category_name(trq::addr_category_t category)
{
    // Values are compared whole, so a combination such as 4 | 8192 matches no row and gives
    // "none".
    for (const auto& [name, value] : category_names())
        if (value == category)
            return name;
    return "none";
}

uint32_t check_result_t::main_category()
{
    // The answer is kept after the first search, so this call may write to the object and needs
    // care if a result is shared between threads.
    if (main_category_ == 0 && categories_ != 0) {
        // Climbs from the lowest bit: for 8196, which is 4 | 8192, it stops at 4. Bits above 16384
        // are never tested and leave 0.
        for (uint32_t bit = 1; bit <= uint32_t(trq::ac_unspecified); bit <<= 1) {
            if (categories_ & bit) {
                main_category_ = bit;
                break;
            }
        }
    }
    return main_category_;
}

std::string read_legal_url(const std::vector<unsigned char>& extra)
{
    if (extra.empty())
        return std::string();
    std::shared_ptr<json_value> value;
    try {
        value = trq::utils::json::parse(extra);
    } catch (const trq::utils::json::exception_t&) {
        return std::string();
    }
    if (!value || value->type != json_object)
        return std::string();
    for (unsigned i = 0; i < value->u.object.length; ++i) {
        const auto& member = value->u.object.values[i];
        // The first member with this name decides. If it is not a string the result is empty, even
        // if a later duplicate would be one.
        if (std::strcmp(member.name, "legalURL") != 0)
            continue;
        if (member.value->type != json_string)
            return std::string();
        return std::string(member.value->u.string.ptr);
    }
    return std::string();
}

} // namespace kuv
