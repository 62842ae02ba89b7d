// The string section (type 1) of a category file: NUL-terminated strings
// tried in file order as case-insensitive (ASCII) substrings of a URL's
// display text; the first match gives its record id. A nonempty section
// whose last byte is not NUL fails with "KuvFileStrIndex: file corrupted".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kuv/format/content.h"

namespace kuv::index {

class str_t {
public:
    void load(const content_t& content);
    uint32_t lookup(const std::string& text) const;
    size_t size() const { return strings_.size(); }

private:
    std::vector<const char*> strings_;
    const uint8_t* base_ = nullptr;
};

} // namespace kuv::index
