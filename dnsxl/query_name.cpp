// Query-name limits; see query_name.h.
#include "dnsxl/query_name.h"

namespace qd::dnsxl {

namespace {

bool valid_labels(const std::string& text)
{
    std::size_t length = 0;
    for (char c : text) {
        if (c == '.') {
            if (length == 0)
                return false;
            length = 0;
        } else if (++length > max_label_length) {
            return false;
        }
    }
    // The last label has no dot after it, so it is judged here; "com." and empty text both arrive
    // with length 0 and fail.
    return length != 0;
}

} // namespace

bool is_valid_query_name(const std::string& name, const std::string& zone)
{
    std::string tail = zone;
    if (!tail.empty() && tail.back() == '.')
        tail.pop_back();
    // The 1 is the dot that joins name and zone. An empty zone can pass this sum and is refused by
    // valid_labels below.
    if (name.size() + 1 + tail.size() > max_name_length)
        return false;
    return valid_labels(name) && valid_labels(tail);
}

std::string query_key(const std::string& name)
{
    std::string key = name;
    // A fixed ASCII range keeps the key independent of the locale and leaves bytes above 127 as
    // they are.
    for (char& c : key)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return key;
}

} // namespace qd::dnsxl
