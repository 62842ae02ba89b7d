// Descriptor helpers: an owning holder, exact-length reads and writes, and a
// file-identity check.
//
// The throwing forms raise boost::system::system_error with errno in the
// system category and the call's name as context ("read", "write",
// "stat"); the `_ec` forms report the same through an error code.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <ctime>
#include <string>
#include <sys/types.h>

class fd_holder_t {
public:
    fd_holder_t() = default;
    explicit fd_holder_t(int fd) noexcept : fd_(fd) {}
    fd_holder_t(fd_holder_t&& other) noexcept : fd_(other.release()) {}
    fd_holder_t& operator=(fd_holder_t&& other) noexcept;
    fd_holder_t(const fd_holder_t&) = delete;
    fd_holder_t& operator=(const fd_holder_t&) = delete;
    ~fd_holder_t();

    int get() const noexcept { return fd_; }
    int release() noexcept;
    // Closes the descriptor, if any, and empties the holder.
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

// Reads exactly `n` bytes; end of file first throws std::runtime_error
// "unexpected eof" (the `_ec` form gives EC_UNEXPECTED_EOF).
void read_exact(int fd, void* buffer, std::size_t n);
boost::system::error_code read_exact_ec(int fd, void* buffer, std::size_t n) noexcept;
// Writes exactly `n` bytes; a write of 0 bytes is EC_UNEXPECTED_ERROR.
void write_exact(int fd, const void* buffer, std::size_t n);
boost::system::error_code write_exact_ec(int fd, const void* buffer, std::size_t n) noexcept;

struct file_identity_t {
    dev_t device = 0;
    ino_t inode = 0;
    std::time_t changed = 0;
};

file_identity_t file_identity(const std::string& path);
// True when `path` is gone or is no longer the file `identity` describes.
bool file_changed(const file_identity_t& identity, const std::string& path);
