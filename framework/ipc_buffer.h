// The byte buffer of the framed IPC link.
//
// Storage up to `keep_capacity` is kept and reused from frame to frame; a
// buffer that grew beyond it for one large frame gives the storage back at
// its next `resize`. Sizes are `std::size_t`; the link bounds them (frame
// size and queued bytes) before they reach the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class ipc_buffer_t {
public:
    static constexpr std::size_t keep_capacity = 0x100000; // 1 MiB

    ipc_buffer_t() = default;
    ipc_buffer_t(const ipc_buffer_t&) = delete;
    ipc_buffer_t& operator=(const ipc_buffer_t&) = delete;

    // Storage up to `keep_capacity` holding at least `n` bytes is reused
    // (only the size changes); otherwise exactly `n` bytes are allocated and
    // the old contents copied unless `discard` is set.
    void resize(std::size_t n, bool discard);
    // Grows by `n` bytes, keeping the contents, with geometric growth so that
    // many appends cost linear time; returns the start of the new bytes.
    std::uint8_t* append(std::size_t n);
    void swap(ipc_buffer_t& other) noexcept;

    std::uint8_t* data() noexcept { return data_.get(); }
    const std::uint8_t* data() const noexcept { return data_.get(); }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }

private:
    void reallocate(std::size_t capacity, std::size_t keep);

    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
    std::unique_ptr<std::uint8_t[]> data_;
};
