// The built-in table of multi-label domain suffixes (public registry
// suffixes and private hosting suffixes) that the SURBL reduction walks to
// find a host's registered domain.
//
// A row holds the labels of one suffix of two to four labels, top-level
// label first; the slots after the last label are absent (both pointers at
// `c_str_t::empty_str_`). Rows are unique and ascending slot by slot under
// `compare`, an absent slot counting as the empty label, the least of all:
// a suffix stands directly before the longer suffixes that extend it.
// The rows are constant data generated from the Public Suffix List by
// generate_suffix_table.py (suffix_table_rows.cpp); no allocation, no
// parsing and no file at run time.
#pragma once

#include <cstddef>
#include <string>

namespace qd::dnsxl::utils::surbl {

// A view of one label; no terminator needed.
struct c_str_t {
    static constexpr char empty_storage_[1] = "";
    // Marks an absent label: both pointers at it.
    static constexpr const char* empty_str_ = empty_storage_;

    constexpr c_str_t() noexcept : begin(empty_str_), end(empty_str_) {}
    // `end` null: the NUL-terminated string at `begin`.
    constexpr c_str_t(const char* b, const char* e = nullptr) noexcept
        : begin(b), end(e ? e : b + std::char_traits<char>::length(b))
    {
    }

    constexpr std::size_t size() const noexcept { return static_cast<std::size_t>(end - begin); }
    constexpr bool empty() const noexcept { return begin == end; }
    constexpr bool absent() const noexcept { return begin == empty_str_ && end == empty_str_; }

    const char* begin;
    const char* end;
};

// Byte by byte after ASCII lower-casing, each byte taken as signed (bytes
// of 0x80 and above sort below every ASCII byte); on a common prefix the
// length difference, so the shorter label is the smaller and the empty
// label the least.
int compare(const c_str_t& a, const c_str_t& b) noexcept;
inline bool less(const c_str_t& a, const c_str_t& b) noexcept { return compare(a, b) < 0; }
inline bool operator<(const c_str_t& a, const c_str_t& b) noexcept { return less(a, b); }

struct suffix_t {
    c_str_t labels[4];
};

extern const suffix_t* const suffix_table;
extern const std::size_t suffix_table_size;

inline const suffix_t* suffix_table_begin() noexcept { return suffix_table; }
inline const suffix_t* suffix_table_end() noexcept { return suffix_table + suffix_table_size; }

} // namespace qd::dnsxl::utils::surbl
