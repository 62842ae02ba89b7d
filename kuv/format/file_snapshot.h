// One category database file, its contents read once into private
// read-only memory (so that a file changed in place can neither fault nor
// change what was verified). Copies share that memory, which is released
// and the descriptor closed when the last copy goes. Failures throw
// boost::system::system_error with errno and the context "KuvFile: open",
// "KuvFile: fcntl", "KuvFile: fstat", "KuvFile: not a regular file",
// "KuvFile: mmap" (an empty file cannot be loaded) or "KuvFile: read".
//
// A `check_t` given to the constructor sees the open file (its descriptor
// and size) before the copy is made and throws to refuse it: a large file
// that is no database then costs a bounded read, not its size in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kuv::io {

struct file_snapshot_impl_t {
    int descriptor = -1;
    void* address = nullptr;
    uint32_t length = 0;
    // Size and modification time when read, for the out-of-date test.
    int64_t size = 0;
    int64_t mtime_sec = 0;
    int64_t mtime_nsec = 0;
    // The status change time too: a rewrite in place that keeps the size and
    // sets the old modification time back (rsync -t --inplace) changes it.
    int64_t ctime_sec = 0;
    int64_t ctime_nsec = 0;

    file_snapshot_impl_t() = default;
    file_snapshot_impl_t(const file_snapshot_impl_t&) = delete;
    file_snapshot_impl_t& operator=(const file_snapshot_impl_t&) = delete;
    ~file_snapshot_impl_t();
};

class file_snapshot_t {
public:
    using check_t = std::function<void(int descriptor, uint32_t size)>;

    explicit file_snapshot_t(const std::string& path, const check_t& check = {});

    const std::string& path() const { return path_; }
    const uint8_t* data() const { return data_; }
    uint32_t size() const { return size_; }

    // True when the path no longer names the file read (another device or
    // inode, or no file at all), or the file changed in place (size or
    // modification or status change time differ from those when read).
    // Databases are updated
    // by writing a new file and renaming it over the old one; a file changed
    // in place is reloaded at the next reload (until then the copy read at
    // load time serves).
    bool is_out_of_date() const;

private:
    std::shared_ptr<file_snapshot_impl_t> impl_;
    std::string path_;
    const uint8_t* data_ = nullptr;
    uint32_t size_ = 0;
};

} // namespace kuv::io
