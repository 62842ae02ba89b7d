// Macro table; see macro_table.h.
#include "frontends/milter/macro_table.h"

#include <cstring>
#include <stdexcept>

namespace qd::milter {

std::string_view macro_table_t::at(std::string_view name) const
{
    if (const auto found = find(name))
        return *found;
    throw std::out_of_range("no such macro");
}

std::optional<std::string_view> macro_table_t::find(std::string_view name) const noexcept
{
    const std::size_t index = index_of(name);
    if (index == npos)
        return std::nullopt;
    return value_at(index);
}

// Compares bytes exactly, so "J" does not find "j"; an empty name is a name like the others.
std::size_t macro_table_t::index_of(std::string_view name) const noexcept
{
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].name_size == name.size() && this->name(entries_[i]) == name)
            return i;
    return npos;
}

void macro_table_t::set(std::string_view name, std::string_view value)
{
    const std::size_t index = index_of(name);
    if (index == npos)
        add(name, value);
    else
        assign(index, value);
}

// `index` must come from index_of and not be npos, as it is not checked. Views taken from the
// table earlier may be stale afterwards: the bytes can be overwritten, or the arena moved.
void macro_table_t::assign(std::size_t index, std::string_view value)
{
    entry_t& entry = entries_[index];
    if (value.size() <= entry.value_size) {
        // In place; memmove, as the value may be a view of this arena.
        if (!value.empty())
            std::memmove(bytes_.data() + entry.value_at, value.data(), value.size());
        // Going from "smtpd" to "mx" leaves 3 dead bytes. The entry forgets that room, so going
        // back to 5 bytes appends.
        dead_bytes_ += entry.value_size - value.size();
    } else {
        dead_bytes_ += entry.value_size;
        entry.value_at = append(value);
    }
    entry.value_size = static_cast<std::uint32_t>(value.size());
    reclaim();
}

// Does not look for `name` first: a second entry of the same name would be hidden from lookups by
// the earlier one, yet still visited by for_each.
void macro_table_t::add(std::string_view name, std::string_view value)
{
    if (entries_.empty()) {
        entries_.reserve(first_entries);
        bytes_.reserve(first_bytes);
    }
    const std::uint32_t name_at = append(name);
    const std::uint32_t value_at = append(value);
    entries_.push_back(
        {name_at, static_cast<std::uint32_t>(name.size()), value_at, static_cast<std::uint32_t>(value.size())});
}

std::uint32_t macro_table_t::append(std::string_view bytes)
{
    const auto at = static_cast<std::uint32_t>(bytes_.size());
    bytes_.append(bytes);
    return at;
}

void macro_table_t::reclaim()
{
    // With 3000 live bytes, the copy waits until more than 4024 are dead, so its cost is spread
    // over many redefinitions.
    if (dead_bytes_ <= bytes_.size() - dead_bytes_ + slack_bytes)
        return;
    std::string live;
    live.reserve(bytes_.size() - dead_bytes_);
    for (entry_t& entry : entries_) {
        const auto name_at = static_cast<std::uint32_t>(live.size());
        live.append(name(entry));
        const auto value_at = static_cast<std::uint32_t>(live.size());
        live.append(value(entry));
        // Set only after both copies, since name() and value() read the old arena through these
        // offsets.
        entry.name_at = name_at;
        entry.value_at = value_at;
    }
    bytes_.swap(live);
    dead_bytes_ = 0;
}

} // namespace qd::milter
