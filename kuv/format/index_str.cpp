/*
 * Keeps a pointer to the start of each string in the section and tries them one after another
 * against the text. The pointers lead into the file's memory, which must outlive the index.
 */
#include "kuv/format/index_str.h"

#include <algorithm>
#include <cstring>

#include "kuv/format/index_common.h"

namespace kuv::index {

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

} // namespace

void str_t::load(const content_t& content)
{
    strings_.clear();
    base_ = content.content().data;
    const section_t* s = content.section(1);
    if (!s || s->size == 0)
        return;
    if (s->data[s->size - 1] != 0)
        corrupted("KuvFileStrIndex");
    const char* p = reinterpret_cast<const char*>(s->data);
    strings_.push_back(p);
    // The last NUL is left out, as no string starts after it: in "a", NUL, "b", NUL only offset 2
    // is added.
    for (uint32_t i = 0; i + 1 < s->size; ++i)
        if (p[i] == 0)
            strings_.push_back(p + i + 1);
}

uint32_t str_t::lookup(const std::string& text) const
{
    if (text.empty())
        return 0;
    for (const char* s : strings_) {
        const size_t n = std::strlen(s); // the section ends with NUL
        // An empty string would match any text, so it is counted in size() but never tried.
        if (n == 0 || n > text.size())
            continue;
        auto it = std::search(text.begin(), text.end(), s, s + n, [](char a, char b) { return upper(a) == upper(b); });
        if (it != text.end())
            return record_id(base_, reinterpret_cast<const uint8_t*>(s));
    }
    return 0;
}

} // namespace kuv::index
