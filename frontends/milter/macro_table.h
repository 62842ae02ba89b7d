// The macros an MTA defined on one milter connection: the latest value of
// each name, in order of first definition.
//
// Names and values lie in one byte arena, the entries hold their offsets:
// a connection's few dozen macros take two allocations, and a new value
// overwrites the old one in place when it fits. A value that does not fit
// goes to the end; the bytes it left are reclaimed once they pass the live
// ones, so the arena stays within twice the live bytes (plus a little),
// however often a peer redefines its macros. The number of names and their
// bytes are bounded by the parser (protocol.h), not here.
//
// Lookups go through the entries in order: an MTA defines a few dozen names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qd::milter {

class macro_table_t {
public:
    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    // The value of `name`; std::out_of_range when it is not defined.
    std::string_view at(std::string_view name) const;
    std::optional<std::string_view> find(std::string_view name) const noexcept;
    // f(name, value) for each macro, in order of first definition.
    template <typename F>
    void for_each(F&& f) const
    {
        for (const entry_t& entry : entries_)
            f(name(entry), value(entry));
    }

    // Sets `name` to `value`.
    void set(std::string_view name, std::string_view value);
    // The same in two steps, for a caller that looks at the old value first:
    // the entry of `name` (npos when it is not defined), its value, and a
    // new value for it; `add` defines a name not defined yet.
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    std::size_t index_of(std::string_view name) const noexcept;
    std::string_view value_at(std::size_t index) const noexcept { return value(entries_[index]); }
    void assign(std::size_t index, std::string_view value);
    void add(std::string_view name, std::string_view value);

    // The bytes of the names and values defined.
    std::size_t live_bytes() const noexcept { return bytes_.size() - dead_bytes_; }
    // The arena's bytes, reclaimed ones included (for tests of the bound).
    std::size_t arena_bytes() const noexcept { return bytes_.size(); }

private:
    static constexpr std::size_t first_entries = 32;
    static constexpr std::size_t first_bytes = 2048;
    // Reclaimed bytes are let to pass the live ones by this much first.
    static constexpr std::size_t slack_bytes = 1024;

    struct entry_t {
        std::uint32_t name_at;
        std::uint32_t name_size;
        std::uint32_t value_at;
        std::uint32_t value_size;
    };

    std::string_view name(const entry_t& e) const noexcept { return {bytes_.data() + e.name_at, e.name_size}; }
    std::string_view value(const entry_t& e) const noexcept { return {bytes_.data() + e.value_at, e.value_size}; }
    std::uint32_t append(std::string_view bytes);
    // Copies the live bytes to a new arena once the dead ones pass them.
    void reclaim();

    std::vector<entry_t> entries_;
    std::string bytes_;
    std::size_t dead_bytes_ = 0;
};

} // namespace qd::milter
