/*
 * Parses through json_parse_ex and ties the resulting tree to json_value_free as the shared
 * pointer's deleter, with one settings object built on first use.
 */
#include "kuv/format/json.h"

namespace trq::utils::json {

namespace {

const json_settings& settings()
{
    static const json_settings s = [] {
        json_settings v{};
        v.max_memory = 0;
        v.settings = json_enable_comments;
        return v;
    }();
    return s;
}

} // namespace

std::shared_ptr<json_value> parse(const char* data, size_t length)
{
    char error[json_error_max] = {};
    // json_parse_ex takes a non-const settings pointer, so each call passes its own copy.
    json_settings s = settings();
    json_value* v = json_parse_ex(&s, data, length, error);
    if (!v)
        throw exception_t(error);
    try {
        return std::shared_ptr<json_value>(v, json_value_free);
    } catch (...) {
        json_value_free(v);
        throw;
    }
}

} // namespace trq::utils::json
