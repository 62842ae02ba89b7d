// Domain names and character-strings on the wire, and name text helpers.
//
// A name in text form is its labels joined by dots, absolute with a trailing
// dot when decoded ("." is the root); label bytes stay raw and keep their
// case. All wire names go through dname_walk, which bounds a name to 255
// wire bytes and 10 compression pointers, so pointer loops and over-long
// names end in FormErr. Text comparisons ignore ASCII case and one trailing
// dot.
#pragma once

#include "dns/codec.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qz::dns {

// Wire limits of a name (RFC 1035 section 2.3.4).
inline constexpr unsigned max_name_wire_length = 255;
inline constexpr unsigned max_label_length = 63;
// Compression pointers followed for one name before it counts as a loop.
inline constexpr unsigned max_name_pointers = 10;
// Deepest pointer chain that the compression table still records.
inline constexpr unsigned max_cache_depth = 9;
// Largest offset that a compression pointer can hold.
inline constexpr size_t max_pointer_offset = 0x3fff;

size_t dname_length(std::string_view name);
bool dname_equal(std::string_view a, std::string_view b);
bool dname_less(std::string_view a, std::string_view b);
// True when `name` lies strictly below `ancestor`. The root has no
// descendants under this rule.
bool dname_is_subdomain(std::string_view name, std::string_view ancestor);

struct dname_less_t {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return dname_less(a, b); }
};

// Called for every label (the final empty one included) with the number of
// pointers followed so far, the label's bytes and its length; returns false
// to stop the walk.
using dname_walk_callback_t = std::function<bool(unsigned, const char*, unsigned)>;
void dname_walk(decoder_t& decoder, const dname_walk_callback_t& callback);

void dname_decode(decoder_t& decoder, std::string& name);
void dname_skip(decoder_t& decoder);

// The compression table of one encoding.
class dname_cache_t {
public:
    struct entry_t {
        size_t offset;
        unsigned depth;
    };

    // Records every suffix of the name at `decoder` that stands before its
    // first pointer, unless `depth` exceeds max_cache_depth.
    void put(const decoder_t& decoder, unsigned depth);
    std::optional<entry_t> find(std::string_view suffix) const;
    size_t size() const { return entries_.size(); }

private:
    std::map<std::string, entry_t, dname_less_t> entries_;
};

void dname_encode(encoder_t& encoder, std::string_view name, dname_cache_t* cache);

// Character-strings (RFC 1035 section 3.3).
void str_decode(decoder_t& decoder, std::string& out);
void str_encode(encoder_t& encoder, std::string_view text);
void str_skip(decoder_t& decoder);

} // namespace qz::dns
