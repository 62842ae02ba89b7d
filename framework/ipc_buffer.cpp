/*
 * Manages one heap block whose used size and capacity are tracked apart, so that frames can reuse
 * it.
 */
#include "framework/ipc_buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

void ipc_buffer_t::reallocate(std::size_t capacity, std::size_t keep)
{
    auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (keep > 0)
        std::memcpy(fresh.get(), data_.get(), keep);
    data_ = std::move(fresh);
    capacity_ = capacity;
}

void ipc_buffer_t::resize(std::size_t n, bool discard)
{
    // Capacity beyond the limit fails the first test even when `n` fits, so the large block is
    // replaced.
    if (capacity_ <= keep_capacity && n <= capacity_) {
        size_ = n;
        return;
    }
    reallocate(n, discard ? 0 : std::min(size_, n));
    size_ = n;
}

std::uint8_t* ipc_buffer_t::append(std::size_t n)
{
    const std::size_t old = size_;
    const std::size_t wanted = old + n;
    // With capacity 100 and 90 bytes used, appending 20 allocates 200, not 110.
    if (wanted > capacity_)
        reallocate(std::max(wanted, capacity_ * 2), old);
    size_ = wanted;
    return data_.get() + old;
}

void ipc_buffer_t::swap(ipc_buffer_t& other) noexcept
{
    std::swap(capacity_, other.capacity_);
    std::swap(size_, other.size_);
    std::swap(data_, other.data_);
}
