// A small zip writer with the interface the repacker calls: an archive in
// memory, entries deflated (raw deflate, level 6) when their data is set,
// optional traditional PKWARE encryption per entry, a data descriptor per
// entry, the archive comment, and the whole archive written to a stream.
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
    // Compresses all of `in`; throws on failure.
    virtual std::string compress(std::istream& in, std::uint32_t& crc, std::uint64_t& size,
                                 std::uint64_t max_size) = 0;
};

// Raw deflate (window bits -15), memory level 8, default strategy.
class DeflateMethod final : public ICompressionMethod {
public:
    static std::shared_ptr<DeflateMethod> Create() { return std::make_shared<DeflateMethod>(); }
    std::uint16_t method_number() const override { return 8; }
    std::string compress(std::istream& in, std::uint32_t& crc, std::uint64_t& size,
                         std::uint64_t max_size) override;

    int compression_level = 6;
};

class ZipArchive;

class ZipArchiveEntry {
public:
    enum class CompressionMode { Immediate };

    const std::string& GetFullName() const { return name_; }
    void SetPassword(const std::string& password) { password_ = password; has_password_ = true; }
    void UseDataDescriptor(bool use) { data_descriptor_ = use; }
    // Reads `data` to its end and compresses it now; the stream may go
    // afterwards.
    void SetCompressionStream(std::istream& data, std::shared_ptr<ICompressionMethod> method, CompressionMode mode);

private:
    friend class ZipArchive;
    ZipArchiveEntry(std::string name, const limits_t& limits, std::uint16_t dos_time, std::uint16_t dos_date)
        : name_(std::move(name)), limits_(limits), dos_time_(dos_time), dos_date_(dos_date)
    {
    }

    std::string name_;
    limits_t limits_;
    std::uint16_t dos_time_;
    std::uint16_t dos_date_;
    std::string password_;
    bool has_password_ = false;
    bool data_descriptor_ = false;
    std::uint16_t method_ = 0;
    std::uint32_t crc_ = 0;
    std::uint64_t size_ = 0;
    std::string data_; // compressed, and encrypted when there is a password
};

class ZipArchive {
public:
    static std::shared_ptr<ZipArchive> Create(const limits_t& limits = limits_t());

    void SetComment(const std::string& comment);
    const std::string& GetComment() const { return comment_; }
    std::shared_ptr<ZipArchiveEntry> CreateEntry(const std::string& name);
    std::size_t GetEntriesCount() const { return entries_.size(); }
    void WriteToStream(std::ostream& out) const;

    explicit ZipArchive(const limits_t& limits) : limits_(limits) {}

private:
    limits_t limits_;
    std::string comment_;
    std::vector<std::shared_ptr<ZipArchiveEntry>> entries_;
};

} // namespace qd::zip
