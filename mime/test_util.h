// Helpers shared by the tests of this folder.
#pragma once
#include "mime/message.h"
#include <string>
#include <vector>

namespace qd::mime::test {

inline std::shared_ptr<message_t> parse(const std::string& s) { return qd::mime::parse(s.data(), s.size()); }

// Joins lines with CR LF (and ends with one).
inline std::string crlf(const std::vector<std::string>& lines)
{
    std::string out;
    for (const auto& l : lines)
        out += l + "\r\n";
    return out;
}

// Ids of the entities visited by for_each_entity.
inline std::vector<std::string> walk_ids(message_t& m, unsigned depth = ~0u)
{
    std::vector<std::string> ids;
    m.for_each_entity(depth, [&](const message_t::entity_ptr& e) { ids.push_back(e->id()); });
    return ids;
}

inline std::shared_ptr<entity_t> entity(message_t& m, const std::string& id)
{
    std::shared_ptr<entity_t> found;
    m.for_each_entity(~0u, [&](const message_t::entity_ptr& e) {
        if (e->id() == id)
            found = e;
    });
    return found;
}

} // namespace qd::mime::test
