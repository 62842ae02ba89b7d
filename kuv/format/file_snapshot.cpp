#include "kuv/format/file_snapshot.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdint>

namespace kuv::io {

namespace {

[[noreturn]] void throw_errno(const char* context)
{
    throw boost::system::system_error(errno, boost::system::system_category(), context);
}

} // namespace

file_snapshot_impl_t::~file_snapshot_impl_t()
{
    if (descriptor == -1)
        return;
    if (address != nullptr && address != MAP_FAILED)
        ::munmap(address, length);
    ::close(descriptor);
}

file_snapshot_t::file_snapshot_t(const std::string& path, const check_t& check)
{
    auto impl = std::make_shared<file_snapshot_impl_t>();
    // Without O_NONBLOCK a FIFO named like a database would hold the worker
    // in open() until some writer came.
    impl->descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (impl->descriptor == -1)
        throw_errno("KuvFile: open");
    if (::fcntl(impl->descriptor, F_SETFD, FD_CLOEXEC) == -1)
        throw_errno("KuvFile: fcntl");
    impl_ = impl;
    path_ = path;
    if (impl->address == nullptr || impl->address == MAP_FAILED) {
        struct stat st;
        if (::fstat(impl->descriptor, &st) == -1)
            throw_errno("KuvFile: fstat");
        // Only regular files are read: a device, FIFO, socket or directory
        // (or a link to one) is refused before anything reads it.
        if (!S_ISREG(st.st_mode)) {
            errno = EINVAL;
            throw_errno("KuvFile: not a regular file");
        }
        // A size that does not fit the format's 32-bit offsets is no database.
        if (uint64_t(st.st_size) > UINT32_MAX) {
            errno = EFBIG;
            throw_errno("KuvFile: fstat");
        }
        impl->size = st.st_size;
        impl->mtime_sec = st.st_mtim.tv_sec;
        impl->mtime_nsec = st.st_mtim.tv_nsec;
        impl->ctime_sec = st.st_ctim.tv_sec;
        impl->ctime_nsec = st.st_ctim.tv_nsec;
        impl->length = static_cast<uint32_t>(st.st_size);
        if (check)
            check(impl->descriptor, impl->length);
        // The contents are copied into private memory rather than mapped from
        // the file: a file rewritten or truncated in place while loaded can then
        // neither fault (SIGBUS on pages past a new end) nor change under what
        // was verified. The copy is made once per load.
        impl->address = ::mmap(nullptr, impl->length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (impl->address == MAP_FAILED)
            throw_errno("KuvFile: mmap");
        auto* bytes = static_cast<uint8_t*>(impl->address);
        for (uint32_t done = 0; done < impl->length;) {
            const ssize_t n = ::pread(impl->descriptor, bytes + done, impl->length - done, done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw_errno("KuvFile: read");
            if (n == 0) {
                // Shorter than it was a moment ago: changed while being read.
                errno = EIO;
                throw_errno("KuvFile: read");
            }
            done += static_cast<uint32_t>(n);
        }
        ::mprotect(impl->address, impl->length, PROT_READ);
    }
    data_ = static_cast<const uint8_t*>(impl->address);
    size_ = impl->length;
}

bool file_snapshot_t::is_out_of_date() const
{
    struct stat held, named;
    if (::fstat(impl_->descriptor, &held) == -1)
        throw_errno("KuvFile: fstat");
    if (::stat(path_.c_str(), &named) == -1)
        return true;
    if (held.st_dev != named.st_dev || held.st_ino != named.st_ino)
        return true;
    // Rewritten or truncated in place: what is held is no longer what was
    // verified, so it is reloaded.
    return named.st_size != impl_->size || named.st_mtim.tv_sec != impl_->mtime_sec ||
           named.st_mtim.tv_nsec != impl_->mtime_nsec || named.st_ctim.tv_sec != impl_->ctime_sec ||
           named.st_ctim.tv_nsec != impl_->ctime_nsec;
}

} // namespace kuv::io
