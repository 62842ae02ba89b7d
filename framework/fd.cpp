/*
 * Closes owned descriptors, transfers exact byte counts and detects a replaced file. The `_ec`
 * loops do the transfers, and the throwing forms only turn their codes into exceptions.
 * `file_changed` stats the path again and compares it with an earlier `file_identity`.
 */
#include "framework/fd.h"

#include "framework/error.h"

#include <cerrno>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

fd_holder_t& fd_holder_t::operator=(fd_holder_t&& other) noexcept
{
    if (this != &other)
        reset(other.release());
    return *this;
}

fd_holder_t::~fd_holder_t() { reset(); }

int fd_holder_t::release() noexcept
{
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void fd_holder_t::reset(int fd) noexcept
{
    // Descriptor 0 is valid and gets closed; negative values mean an empty holder.
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

boost::system::error_code read_exact_ec(int fd, void* buffer, std::size_t n) noexcept
{
    auto* p = static_cast<char*>(buffer);
    while (n > 0) {
        const ssize_t got = ::read(fd, p, n);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return {errno, boost::system::system_category()};
        }
        if (got == 0)
            return qz::make_error_code(qz::EC_UNEXPECTED_EOF);
        // A read may return less than asked: with 7 wanted and 4 received, `p` moves 4 on and 3
        // remain.
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return {};
}

void read_exact(int fd, void* buffer, std::size_t n)
{
    const auto error = read_exact_ec(fd, buffer, n);
    if (!error)
        return;
    // End of file leaves as a plain runtime_error, so a handler for system_error does not catch
    // it.
    if (error == qz::make_error_code(qz::EC_UNEXPECTED_EOF))
        throw std::runtime_error("unexpected eof");
    throw boost::system::system_error(error, "read");
}

boost::system::error_code write_exact_ec(int fd, const void* buffer, std::size_t n) noexcept
{
    const auto* p = static_cast<const char*>(buffer);
    while (n > 0) {
        const ssize_t put = ::write(fd, p, n);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return {errno, boost::system::system_category()};
        }
        if (put == 0)
            return qz::make_error_code(qz::EC_UNEXPECTED_ERROR);
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return {};
}

void write_exact(int fd, const void* buffer, std::size_t n)
{
    const auto error = write_exact_ec(fd, buffer, n);
    if (error)
        throw boost::system::system_error(error, "write");
}

file_identity_t file_identity(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        cf_throw_errno("stat");
    return {st.st_dev, st.st_ino, st.st_ctime};
}

bool file_changed(const file_identity_t& identity, const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // A missing path is an answer; other stat failures leave the question open and throw.
        if (errno == ENOENT)
            return true;
        cf_throw_errno("stat");
    }
    // A file renamed over the path has another inode; a rewrite in place shows only in the change
    // time, in whole seconds.
    return st.st_dev != identity.device || st.st_ino != identity.inode || st.st_ctime != identity.changed;
}
