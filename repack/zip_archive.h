// A small zip writer with the interface the repacker calls: an archive in
// memory, entries deflated (raw deflate, level 6) when their data is set,
// optional traditional PKWARE encryption per entry, a data descriptor per
// entry, the archive comment, and the whole archive written to a stream.
//
// The archive is one buffer: an entry's local header, its compressed data
// (encrypted in place) and its data descriptor are appended as the entry
// is written, so an entry's data is never held twice; the central
// directory and the end record follow when the archive is written or
// taken. Data is given whole (`SetCompressionStream`) or in pieces
// (`Begin`, `Write`, `End`), one entry at a time.
//
// The writer keeps to the plain (non-Zip64) format and checks its limits
// where they are first known: more entries than `limits_t::max_entries`, a
// name or comment longer than 65535 bytes, or an entry or archive offset at
// or above `limits_t::max_size` throws cf_exception_t EC_LIMIT_REACHED with
// a text starting "zip archive: ", instead of writing a corrupt archive.
// Names go into the archive as given (the caller decides what is safe); a
// name with a byte above 0x7F is marked UTF-8 (general purpose flag bit 11).
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace qd::zip {

struct limits_t {
    // 0xFFFF and 0xFFFFFFFF are the Zip64 escape values of the plain format.
    std::size_t max_entries = 0xFFFE;
    std::uint64_t max_size = 0xFFFFFFFEu;
};

class ICompressionMethod {
public:
    virtual ~ICompressionMethod() = default;
    virtual std::uint16_t method_number() const = 0;
    // Compresses the pieces given to `feed`, appending the output to `out`
    // (which outlives the calls); `finish` appends the end. Throw on failure.
    virtual void start(std::string& out) = 0;
    virtual void feed(const char* data, std::size_t size) = 0;
    virtual void finish() = 0;
    // At most this many bytes of output for `size` bytes of input.
    virtual std::uint64_t bound(std::uint64_t size) const = 0;
};

// Raw deflate (window bits -15), memory level 8, default strategy.
class DeflateMethod final : public ICompressionMethod {
public:
    static std::shared_ptr<DeflateMethod> Create() { return std::make_shared<DeflateMethod>(); }
    DeflateMethod();
    ~DeflateMethod() override;
    DeflateMethod(const DeflateMethod&) = delete;
    DeflateMethod& operator=(const DeflateMethod&) = delete;

    std::uint16_t method_number() const override { return 8; }
    void start(std::string& out) override;
    void feed(const char* data, std::size_t size) override;
    void finish() override;
    std::uint64_t bound(std::uint64_t size) const override;

    int compression_level = 6;

private:
    void run(int flush);

    struct stream_t;
    std::unique_ptr<stream_t> stream_;
    std::string* out_ = nullptr;
};

class ZipArchive;

class ZipArchiveEntry {
public:
    enum class CompressionMode { Immediate };

    const std::string& GetFullName() const { return name_; }
    void SetPassword(const std::string& password)
    {
        password_ = password;
        has_password_ = true;
    }
    void UseDataDescriptor(bool use) { data_descriptor_ = use; }
    // Reads `data` to its end and compresses it now; the stream may go
    // afterwards.
    void SetCompressionStream(std::istream& data, std::shared_ptr<ICompressionMethod> method, CompressionMode mode);

    // The same in pieces: `Begin` (with the expected data size, to size the
    // archive buffer once), any number of `Write`, then `End`. An entry
    // left unfinished by an exception leaves the archive unusable.
    void Begin(std::shared_ptr<ICompressionMethod> method, std::uint64_t size_hint = 0);
    void Write(const char* data, std::size_t size);
    void End();

private:
    friend class ZipArchive;
    ZipArchiveEntry(ZipArchive& archive, std::string name, std::uint16_t dos_time, std::uint16_t dos_date)
        : archive_(archive), name_(std::move(name)), dos_time_(dos_time), dos_date_(dos_date)
    {
    }
    std::uint16_t flags() const;

    ZipArchive& archive_;
    std::string name_;
    std::uint16_t dos_time_;
    std::uint16_t dos_date_;
    std::string password_;
    bool has_password_ = false;
    bool data_descriptor_ = false;
    bool written_ = false;
    std::shared_ptr<ICompressionMethod> method_;
    std::uint16_t method_number_ = 0;
    std::uint32_t crc_ = 0;
    std::uint64_t size_ = 0;       // uncompressed
    std::uint64_t stored_ = 0;     // compressed, with the encryption header
    std::uint64_t offset_ = 0;     // of the local header in the archive
    std::uint64_t data_start_ = 0; // of the encryption header or the data
};

class ZipArchive {
public:
    static std::shared_ptr<ZipArchive> Create(const limits_t& limits = limits_t());

    void SetComment(const std::string& comment);
    const std::string& GetComment() const { return comment_; }
    std::shared_ptr<ZipArchiveEntry> CreateEntry(const std::string& name);
    std::size_t GetEntriesCount() const { return entries_.size(); }
    // Writes the archive (entries not given data yet get empty data).
    void WriteToStream(std::ostream& out);
    // The whole archive, moved out of its buffer: the archive is empty
    // afterwards.
    std::string TakeBytes();

    explicit ZipArchive(const limits_t& limits) : limits_(limits) {}

private:
    friend class ZipArchiveEntry;
    void write_pending();
    std::string directory() const;
    void check_size(std::uint64_t size) const;

    limits_t limits_;
    std::string comment_;
    std::vector<std::shared_ptr<ZipArchiveEntry>> entries_;
    std::string buffer_;
    ZipArchiveEntry* open_ = nullptr;
};

} // namespace qd::zip
