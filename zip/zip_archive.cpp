// Zip writer; see zip_archive.h. Layout from the PKWARE application note:
// per entry a local header, the (encrypted) data and, with bit 3, a data
// descriptor; then the central directory and its end record with the
// comment. Encryption is the traditional PKWARE stream cipher with a
// 12-byte header of random bytes whose last byte is the check byte: the
// high byte of the DOS time when a data descriptor follows (what unzip and
// Python's zipfile check then), else of the CRC-32.
#include "zip/zip_archive.h"

#include "framework/error.h"

#include <openssl/rand.h>
#include <zlib.h>

#include <array>
#include <ctime>

namespace qd::zip {

namespace {

[[noreturn]] void limit(const std::string& what)
{
    throw cf_exception_t(qz::make_error_code(qz::EC_LIMIT_REACHED), "zip archive: " + what);
}

[[noreturn]] void failure(const std::string& what)
{
    throw cf_exception_t(qz::make_error_code(qz::EC_UNEXPECTED_ERROR), "zip archive: " + what);
}

// Low byte first, as zip wants its fields; bits above the sixteenth are dropped. Through put32,
// 0x04034b50 comes out as 50 4b 03 04.
void put16(std::string& out, std::uint32_t v)
{
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
}

void put32(std::string& out, std::uint32_t v)
{
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

// The reflected CRC-32 table, built once on first use; initialization of a local static is
// thread-safe.
const std::array<std::uint32_t, 256>& crc_table()
{
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    return table;
}

// A stateful stream: each byte encrypted changes the keys for the next. One object therefore
// serves exactly one entry, with the bytes fed in file order.
class pkware_cipher_t {
public:
    explicit pkware_cipher_t(const std::string& password)
    {
        for (char c : password)
            update(static_cast<std::uint8_t>(c));
    }
    std::uint8_t encrypt(std::uint8_t plain)
    {
        // In 32-bit unsigned arithmetic: the product overflows an int.
        const std::uint32_t t = (keys_[2] | 2) & 0xffff;
        const std::uint8_t c = plain ^ static_cast<std::uint8_t>((t * (t ^ 1)) >> 8);
        // The keys advance on the plain byte, not the encrypted one. A reader recovers the plain
        // byte first and then makes the same step, which keeps both sides in line.
        update(plain);
        return c;
    }

private:
    // One bare table step, without the inversions that a full CRC-32 applies before and after.
    static std::uint32_t crc(std::uint32_t c, std::uint8_t b) { return crc_table()[(c ^ b) & 0xff] ^ (c >> 8); }
    void update(std::uint8_t b)
    {
        // The order matters: the second key uses the first one's new value, and the third uses the
        // top byte of the new second.
        keys_[0] = crc(keys_[0], b);
        keys_[1] = (keys_[1] + (keys_[0] & 0xff)) * 134775813u + 1;
        keys_[2] = crc(keys_[2], static_cast<std::uint8_t>(keys_[1] >> 24));
    }
    std::array<std::uint32_t, 3> keys_{305419896u, 591751049u, 878082192u};
};

std::string checked_name(const std::string& name)
{
    if (name.size() > 0xFFFF)
        limit("entry name longer than 65535 bytes");
    return name;
}

bool is_ascii(const std::string& s)
{
    for (unsigned char c : s)
        if (c >= 0x80)
            return false;
    return true;
}

// Packs the current UTC time into the two 16-bit DOS fields. Seconds are halved to fit five bits,
// so 13:45:30 becomes 13<<11 | 45<<5 | 15 = 0x6DAF.
void dos_now(std::uint16_t& time, std::uint16_t& date)
{
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    // DOS years count from 1980, so an earlier clock is replaced by 1 January 1980 rather than
    // giving a negative year.
    if (tm.tm_year < 80)
        tm = std::tm{0, 0, 0, 1, 0, 80, 0, 0, 0, 0, nullptr};
    time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

} // namespace

// Reads `in` to its end and returns the compressed bytes; `crc` and `size` describe the
// uncompressed input.
std::string DeflateMethod::compress(std::istream& in, std::uint32_t& crc, std::uint64_t& size, std::uint64_t max_size)
{
    z_stream s{};
    // Negative window bits select raw deflate without the zlib header and trailer, which is the
    // form a zip entry holds.
    if (deflateInit2(&s, compression_level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        failure("deflateInit2 failed");
    struct guard_t {
        z_stream& s;
        // Frees zlib's state on every way out, including the exceptions thrown below.
        ~guard_t() { deflateEnd(&s); }
    } guard{s};

    std::string out;
    std::array<char, 32768> input;
    std::array<char, 32768> output;
    crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    size = 0;
    bool end = false;
    while (!end) {
        in.read(input.data(), input.size());
        const std::streamsize got = in.gcount();
        if (in.bad())
            failure("cannot read entry data");
        // A short read sets the stream's end state. Input of exactly 32768 bytes leaves it good,
        // so a second read returns 0 bytes and that empty round carries Z_FINISH; empty input
        // finishes the same way in its first round.
        end = !in;
        size += static_cast<std::uint64_t>(got);
        if (size > max_size)
            limit("entry larger than the format allows without Zip64");
        crc = static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(input.data()), static_cast<uInt>(got)));
        s.next_in = reinterpret_cast<Bytef*>(input.data());
        s.avail_in = static_cast<uInt>(got);
        const int flush = end ? Z_FINISH : Z_NO_FLUSH;
        // Keep calling while the output buffer fills up, or output is lost.
        do {
            s.next_out = reinterpret_cast<Bytef*>(output.data());
            s.avail_out = static_cast<uInt>(output.size());
            const int rc = deflate(&s, flush);
            // Z_BUF_ERROR is not a failure here: it is what the extra call returns when the
            // previous one filled the buffer exactly and nothing is left to write.
            if (rc == Z_STREAM_ERROR)
                failure("deflate failed");
            out.append(output.data(), output.size() - s.avail_out);
        } while (s.avail_out == 0);
        // Checked apart from the input size, because data that does not compress grows slightly.
        if (out.size() > max_size)
            limit("entry larger than the format allows without Zip64");
    }
    return out;
}

// Compresses at once and keeps the result in memory, so `data` is not needed after the call. A
// second call replaces the first one's content.
void ZipArchiveEntry::SetCompressionStream(std::istream& data, std::shared_ptr<ICompressionMethod> method,
                                           CompressionMode)
{
    // The encryption header adds 12 bytes to the stored size.
    data_ = method->compress(data, crc_, size_, limits_.max_size - 12);
    method_ = method->method_number();
}

std::shared_ptr<ZipArchive> ZipArchive::Create(const limits_t& limits) { return std::make_shared<ZipArchive>(limits); }

void ZipArchive::SetComment(const std::string& comment)
{
    if (comment.size() > 0xFFFF)
        limit("comment longer than 65535 bytes");
    comment_ = comment;
}

std::shared_ptr<ZipArchiveEntry> ZipArchive::CreateEntry(const std::string& name)
{
    if (entries_.size() >= limits_.max_entries)
        limit("more than " + std::to_string(limits_.max_entries) + " entries");
    std::uint16_t time = 0, date = 0;
    dos_now(time, date);
    // The archive and the caller share the entry, so content and options set on it later still
    // count, up to WriteToStream.
    std::shared_ptr<ZipArchiveEntry> entry(new ZipArchiveEntry(checked_name(name), limits_, time, date));
    entries_.push_back(entry);
    return entry;
}

// Builds everything in memory and writes only at the end, so a limit or a failure met while
// building leaves `out` untouched. Local records and the central directory grow side by side in
// one pass over the entries.
void ZipArchive::WriteToStream(std::ostream& out) const
{
    std::string archive;
    std::string directory;
    for (const auto& e : entries_) {
        // Where this entry's local header starts. It is checked here because the directory stores
        // it in 32 bits.
        const std::uint64_t offset = archive.size();
        if (offset > limits_.max_size)
            limit("archive larger than the format allows without Zip64");
        // Bit 0 marks encryption, bit 3 a data descriptor and bit 11 a UTF-8 name.
        std::uint16_t flags = 0;
        if (e->has_password_)
            flags |= 1;
        if (e->data_descriptor_)
            flags |= 8;
        if (!is_ascii(e->name_))
            flags |= 0x800;
        const std::uint16_t version = 20;

        std::string stored;
        if (e->has_password_) {
            std::array<unsigned char, 12> header{};
            if (RAND_bytes(header.data(), static_cast<int>(header.size())) != 1)
                failure("no random bytes for the encryption header");
            // With a descriptor the local header carries a zero CRC, so a reader going front to
            // back has only the time to check the password against.
            header[11] = e->data_descriptor_ ? static_cast<unsigned char>(e->dos_time_ >> 8)
                                             : static_cast<unsigned char>(e->crc_ >> 24);
            // Header and data go through the same cipher, since the data's keys depend on the 12
            // bytes before it.
            pkware_cipher_t cipher(e->password_);
            stored.reserve(e->data_.size() + 12);
            for (unsigned char c : header)
                stored.push_back(static_cast<char>(cipher.encrypt(c)));
            for (char c : e->data_)
                stored.push_back(static_cast<char>(cipher.encrypt(static_cast<std::uint8_t>(c))));
        } else {
            stored = e->data_;
        }
        // The compressed size includes the encryption header: 100 bytes of deflated data count as
        // 112 when encrypted.
        const auto csize = static_cast<std::uint32_t>(stored.size());
        const auto usize = static_cast<std::uint32_t>(e->size_);

        archive.reserve(archive.size() + 30 + e->name_.size() + stored.size() + 16);
        put32(archive, 0x04034b50);
        put16(archive, version);
        put16(archive, flags);
        put16(archive, e->method_);
        put16(archive, e->dos_time_);
        put16(archive, e->dos_date_);
        // Zeros here mean that the values follow the data in the descriptor; the central directory
        // below has the real ones in either case.
        put32(archive, e->data_descriptor_ ? 0 : e->crc_);
        put32(archive, e->data_descriptor_ ? 0 : csize);
        put32(archive, e->data_descriptor_ ? 0 : usize);
        put16(archive, static_cast<std::uint32_t>(e->name_.size()));
        put16(archive, 0);
        archive += e->name_;
        archive += stored;
        if (e->data_descriptor_) {
            put32(archive, 0x08074b50);
            put32(archive, e->crc_);
            put32(archive, csize);
            put32(archive, usize);
        }

        put32(directory, 0x02014b50);
        put16(directory, (3u << 8) | version); // made by: Unix
        put16(directory, version);
        put16(directory, flags);
        put16(directory, e->method_);
        put16(directory, e->dos_time_);
        put16(directory, e->dos_date_);
        put32(directory, e->crc_);
        put32(directory, csize);
        put32(directory, usize);
        put16(directory, static_cast<std::uint32_t>(e->name_.size()));
        put16(directory, 0); // extra
        put16(directory, 0); // comment
        put16(directory, 0); // disk
        put16(directory, 0); // internal attributes
        // The upper half holds the Unix mode: a regular file, rw-r--r--.
        put32(directory, 0100644u << 16);
        put32(directory, static_cast<std::uint32_t>(offset));
        directory += e->name_;
    }
    // Must come before the casts below, which would cut larger sizes to 32 bits without notice.
    if (archive.size() > limits_.max_size || directory.size() > limits_.max_size ||
        archive.size() + directory.size() > limits_.max_size)
        limit("archive larger than the format allows without Zip64");
    const auto count = static_cast<std::uint32_t>(entries_.size());
    std::string end;
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    put16(end, count);
    put16(end, count);
    put32(end, static_cast<std::uint32_t>(directory.size()));
    // The directory follows the local records directly, so their total size is its offset.
    put32(end, static_cast<std::uint32_t>(archive.size()));
    put16(end, static_cast<std::uint32_t>(comment_.size()));
    end += comment_;
    out.write(archive.data(), static_cast<std::streamsize>(archive.size()));
    out.write(directory.data(), static_cast<std::streamsize>(directory.size()));
    out.write(end.data(), static_cast<std::streamsize>(end.size()));
    // One check covers the three writes, as a stream's error state stays set once a write fails.
    if (!out)
        failure("cannot write the archive");
}

} // namespace qd::zip
