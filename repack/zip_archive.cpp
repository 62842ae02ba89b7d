// Zip writer; see zip_archive.h. Layout from the PKWARE application note:
// per entry a local header, the (encrypted) data and, with bit 3, a data
// descriptor, appended to the archive buffer as the entry is written; then
// the central directory and its end record with the comment. Encryption is the traditional PKWARE stream cipher with a
// 12-byte header of random bytes whose last byte is the check byte: the
// high byte of the DOS time when a data descriptor follows (what unzip and
// Python's zipfile check then), else of the CRC-32.
#include "repack/zip_archive.h"

#include "framework/error.h"

#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <ctime>

namespace qd::zip {

namespace {

// For input the plain format cannot hold: counts, name and comment lengths, sizes. The code
// differs from failure's, so a caller can tell an archive that is too big from one that broke.
[[noreturn]] void limit(const std::string& what)
{
    throw cf_exception_t(qz::make_error_code(qz::EC_LIMIT_REACHED), "zip archive: " + what);
}

// For calls out of order and for errors of zlib, the random source or the streams.
[[noreturn]] void failure(const std::string& what)
{
    throw cf_exception_t(qz::make_error_code(qz::EC_UNEXPECTED_ERROR), "zip archive: " + what);
}

// Little-endian, low 16 bits only: higher bits are dropped without notice, so lengths and counts
// have to be checked before they get here. The value 0x0314 comes out as 14 03.
void put16(std::string& out, std::uint32_t v)
{
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
}

// Low half first, so the signature 0x04034b50 becomes the bytes 50 4b 03 04, "PK" and two numbers.
void put32(std::string& out, std::uint32_t v)
{
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

// The key state depends on the password and on each plain byte so far, so every entry needs a
// fresh object and its bytes must go through in order.
class pkware_cipher_t {
public:
    // An empty password leaves the keys at their starting values, which still encrypts.
    explicit pkware_cipher_t(const std::string& password)
    {
        for (char c : password)
            update(static_cast<std::uint8_t>(c));
    }
    std::uint8_t encrypt(std::uint8_t plain)
    {
        // In 32-bit unsigned arithmetic: the product overflows an int.
        const std::uint32_t t = (keys_[2] | 2) & 0xffff;
        // The key byte comes from the state before this byte, and the state then advances with the
        // plain byte, not the encrypted one. A reader can follow only in that order, as it knows
        // the plain byte only after decrypting it.
        const std::uint8_t c = plain ^ static_cast<std::uint8_t>((t * (t ^ 1)) >> 8);
        update(plain);
        return c;
    }

private:
    // One byte into a CRC-32 register as the cipher keeps it (without the
    // inversions of zlib's crc32), from zlib's table.
    static std::uint32_t crc(std::uint32_t c, std::uint8_t b)
    {
        static const z_crc_t* const table = get_crc_table();
        return static_cast<std::uint32_t>(table[(c ^ b) & 0xff]) ^ (c >> 8);
    }
    // The order matters: each key is computed from the one updated just before it.
    void update(std::uint8_t b)
    {
        keys_[0] = crc(keys_[0], b);
        keys_[1] = (keys_[1] + (keys_[0] & 0xff)) * 134775813u + 1;
        keys_[2] = crc(keys_[2], static_cast<std::uint8_t>(keys_[1] >> 24));
    }
    // Starting values fixed by the cipher: 0x12345678, 0x23456789 and 0x34567890.
    std::array<std::uint32_t, 3> keys_{305419896u, 591751049u, 878082192u};
};

// The length field has 16 bits: a name of 70000 bytes would be recorded as 4464 and the reader
// would take the rest for data. CreateEntry calls this before it registers the entry, so a refused
// name leaves the archive unchanged.
std::string checked_name(const std::string& name)
{
    if (name.size() > 0xFFFF)
        limit("entry name longer than 65535 bytes");
    return name;
}

// The loop variable is unsigned because a plain char may be signed, and bytes above 0x7F would
// then be negative and pass the test.
bool is_ascii(const std::string& s)
{
    for (unsigned char c : s)
        if (c >= 0x80)
            return false;
    return true;
}

// UTC in the packed DOS form, with seconds halved to fit five bits: 13:45:30 gives 13 << 11 | 45
// << 5 | 15 = 0x6DAF. Years count from 1980 and tm_year from 1900, so a clock before 1980 is
// replaced by the first moment of that year; the subtraction would otherwise go negative.
void dos_now(std::uint16_t& time, std::uint16_t& date)
{
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    if (tm.tm_year < 80)
        tm = std::tm{0, 0, 0, 1, 0, 80, 0, 0, 0, 0, nullptr};
    time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

// Encrypts [begin, end) of `buffer` in place.
void encrypt(std::string& buffer, std::uint64_t begin, const std::string& password)
{
    // Runs to the end of the buffer, so End must call it before it appends the data descriptor,
    // which stays unencrypted.
    pkware_cipher_t cipher(password);
    auto* p = reinterpret_cast<unsigned char*>(buffer.data());
    for (std::uint64_t i = begin; i < buffer.size(); ++i)
        p[i] = cipher.encrypt(p[i]);
}

// Overwrites four bytes already in the buffer, low byte first; it doesn't extend the string.
void patch32(std::string& out, std::uint64_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Size of deflate's output buffer and of each read in SetCompressionStream.
constexpr std::size_t piece_size = 32768;

} // namespace

// On the heap because zlib's internal state points back to the z_stream, which must therefore stay
// at one address. The zeroed z selects zlib's default allocators; `open` is set only once
// deflateInit2 has succeeded, so the destructor knows whether there is anything to end.
struct DeflateMethod::stream_t {
    z_stream z{};
    bool open = false;
    std::array<char, piece_size> output;
};

DeflateMethod::DeflateMethod() : stream_(std::make_unique<stream_t>()) {}

DeflateMethod::~DeflateMethod()
{
    if (stream_->open)
        deflateEnd(&stream_->z);
}

void DeflateMethod::start(std::string& out)
{
    // `open` stays set until destruction, also after finish, so each entry needs a method object
    // of its own.
    if (stream_->open)
        failure("deflate stream used twice");
    if (deflateInit2(&stream_->z, compression_level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        failure("deflateInit2 failed");
    stream_->open = true;
    out_ = &out;
}

void DeflateMethod::feed(const char* data, std::size_t size)
{
    // run returns only when the piece is consumed, so the caller's data isn't needed afterwards.
    // The const_cast is for zlib's non-const next_in. A size of zero makes no call to deflate at
    // all.
    z_stream& z = stream_->z;
    while (size > 0) {
        // avail_in is 32 bits wide
        const std::size_t piece = std::min<std::size_t>(size, 1u << 30);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z.avail_in = static_cast<uInt>(piece);
        run(Z_NO_FLUSH);
        data += piece;
        size -= piece;
    }
}

// Needed even when nothing was fed: the final block makes the output a valid deflate stream, so an
// empty entry still has compressed data.
void DeflateMethod::finish()
{
    stream_->z.next_in = nullptr;
    stream_->z.avail_in = 0;
    run(Z_FINISH);
}

// Used only for the reservation in Begin, where a low value would cost a reallocation but no data.
// For 16384 bytes it gives 16384 + 4 + 1 + 0 + 7 = 16396.
std::uint64_t DeflateMethod::bound(std::uint64_t size) const
{
    // zlib's deflateBound for the default settings, without the zlib
    // wrapper: stored blocks at worst, 5 bytes a 16 KiB block.
    return size + (size >> 12) + (size >> 14) + (size >> 25) + 13 - 6;
}

void DeflateMethod::run(int flush)
{
    z_stream& z = stream_->z;
    // Keep calling while the output buffer fills up, or output is lost.
    do {
        z.next_out = reinterpret_cast<Bytef*>(stream_->output.data());
        z.avail_out = static_cast<uInt>(stream_->output.size());
        const int rc = deflate(&z, flush);
        // Z_BUF_ERROR is no failure here: when the previous call filled the buffer exactly, the
        // extra round may find nothing left to do, adds zero bytes and ends the loop.
        if (rc == Z_STREAM_ERROR)
            failure("deflate failed");
        out_->append(stream_->output.data(), stream_->output.size() - z.avail_out);
    } while (z.avail_out == 0 || z.avail_in > 0);
}

// Computed once for the local header and again for the central directory, and both must agree. The
// password and the descriptor setting must therefore not change after Begin.
std::uint16_t ZipArchiveEntry::flags() const
{
    std::uint16_t flags = 0;
    if (has_password_)
        flags |= 1;
    if (data_descriptor_)
        flags |= 8;
    if (!is_ascii(name_))
        flags |= 0x800;
    return flags;
}

namespace {

// Version needed to extract, 2.0 times ten, which covers deflate and the traditional encryption.
constexpr std::uint16_t version = 20;

} // namespace

// Writes the local header and leaves the entry open for Write. The reservation adds up the 30
// fixed header bytes, the name, 12 bytes of encryption header, the compressed data at worst and 16
// bytes of descriptor.
void ZipArchiveEntry::Begin(std::shared_ptr<ICompressionMethod> method, std::uint64_t size_hint)
{
    if (written_ || archive_.open_)
        failure("entries are written once and one at a time");
    std::string& out = archive_.buffer_;
    // The entry's offset must fit the 32-bit field of the central directory.
    archive_.check_size(out.size());
    written_ = true;
    archive_.open_ = this;
    method_ = std::move(method);
    method_number_ = method_->method_number();
    offset_ = out.size();
    // One allocation for the entry as a whole where its size is known (a
    // growing buffer holds up to three times its data while it moves).
    out.reserve(out.size() + 30 + name_.size() + 12 + method_->bound(size_hint) + 16);
    put32(out, 0x04034b50);
    put16(out, version);
    put16(out, flags());
    put16(out, method_number_);
    put16(out, dos_time_);
    put16(out, dos_date_);
    // CRC-32 and sizes: zero before a data descriptor, else patched by End
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    put16(out, static_cast<std::uint32_t>(name_.size()));
    put16(out, 0);
    out += name_;
    // Taken before the encryption header, so that stored_ counts its 12 bytes and End can find its
    // last byte at data_start_ + 11.
    data_start_ = out.size();
    if (has_password_) {
        // Stays unencrypted until End, because its last byte may depend on the CRC-32, which is
        // known only after all data.
        std::array<unsigned char, 12> header{};
        if (RAND_bytes(header.data(), static_cast<int>(header.size())) != 1)
            failure("no random bytes for the encryption header");
        out.append(reinterpret_cast<const char*>(header.data()), header.size());
    }
    crc_ = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    size_ = 0;
    method_->start(out);
}

void ZipArchiveEntry::Write(const char* data, std::size_t size)
{
    if (archive_.open_ != this)
        failure("entry data written outside Begin and End");
    // The encryption header adds 12 bytes to the stored size.
    const std::uint64_t max_size = archive_.limits_.max_size - 12;
    // The uncompressed size is checked before the data is compressed, so an oversized piece costs
    // no work.
    size_ += size;
    if (size_ > max_size)
        limit("entry larger than the format allows without Zip64");
    for (std::size_t done = 0; done < size;) {
        const std::size_t piece = std::min<std::size_t>(size - done, 1u << 30);
        crc_ = static_cast<std::uint32_t>(
            crc32(crc_, reinterpret_cast<const Bytef*>(data + done), static_cast<uInt>(piece)));
        done += piece;
    }
    method_->feed(data, size);
    // Stops a growing entry early. Deflate may still hold back output at this point, so End checks
    // the final size again.
    if (archive_.buffer_.size() - data_start_ > max_size)
        limit("entry larger than the format allows without Zip64");
}

// The order is fixed: finish the compressed data, measure it, set the check byte, encrypt, and
// only then append or patch the sizes.
void ZipArchiveEntry::End()
{
    if (archive_.open_ != this)
        failure("entry ended outside Begin");
    std::string& out = archive_.buffer_;
    method_->finish();
    method_.reset();
    stored_ = out.size() - data_start_;
    if (stored_ > archive_.limits_.max_size)
        limit("entry larger than the format allows without Zip64");
    if (has_password_) {
        // Must be in place before encrypt runs. With a descriptor and the time 0x6DAF the check
        // byte is 0x6D.
        out[data_start_ + 11] = static_cast<char>(data_descriptor_ ? dos_time_ >> 8 : crc_ >> 24);
        encrypt(out, data_start_, password_);
    }
    if (data_descriptor_) {
        // Signature, CRC-32, compressed size, uncompressed size, in this order.
        put32(out, 0x08074b50);
        put32(out, crc_);
        put32(out, static_cast<std::uint32_t>(stored_));
        put32(out, static_cast<std::uint32_t>(size_));
    } else {
        // Signature, version, flags, method, time and date take 4 + 5 * 2 = 14 bytes, so the
        // CRC-32 is at 14 and the two sizes are at 18 and 22.
        patch32(out, offset_ + 14, crc_);
        patch32(out, offset_ + 18, static_cast<std::uint32_t>(stored_));
        patch32(out, offset_ + 22, static_cast<std::uint32_t>(size_));
    }
    archive_.open_ = nullptr;
    archive_.check_size(out.size());
}

void ZipArchiveEntry::SetCompressionStream(std::istream& data, std::shared_ptr<ICompressionMethod> method,
                                           CompressionMode)
{
    // The length of a stream isn't known, so there is no size hint and the buffer may have to
    // grow.
    Begin(std::move(method));
    std::array<char, piece_size> input;
    bool end = false;
    while (!end) {
        data.read(input.data(), input.size());
        const std::streamsize got = data.gcount();
        if (data.bad())
            failure("cannot read entry data");
        // The last, short read sets eof and fail, yet its bytes still count, so they are written
        // after the test. 70000 bytes arrive as 32768, 32768 and 4464; an exact multiple of the
        // piece size takes one more round with zero bytes.
        end = !data;
        Write(input.data(), static_cast<std::size_t>(got));
    }
    End();
}

std::shared_ptr<ZipArchive> ZipArchive::Create(const limits_t& limits) { return std::make_shared<ZipArchive>(limits); }

void ZipArchive::SetComment(const std::string& comment)
{
    if (comment.size() > 0xFFFF)
        limit("comment longer than 65535 bytes");
    comment_ = comment;
}

// Only registers the entry; nothing reaches the buffer before Begin. The directory lists entries
// in the order of these calls, even if their data came in another, and duplicate names are kept.
// The entry refers to its archive without owning it, so the archive must live as long as the entry
// is used.
std::shared_ptr<ZipArchiveEntry> ZipArchive::CreateEntry(const std::string& name)
{
    if (entries_.size() >= limits_.max_entries)
        limit("more than " + std::to_string(limits_.max_entries) + " entries");
    std::uint16_t time = 0, date = 0;
    dos_now(time, date);
    std::shared_ptr<ZipArchiveEntry> entry(new ZipArchiveEntry(*this, checked_name(name), time, date));
    entries_.push_back(entry);
    return entry;
}

void ZipArchive::check_size(std::uint64_t size) const
{
    if (size > limits_.max_size)
        limit("archive larger than the format allows without Zip64");
}

// Gives untouched entries empty data under their own password and descriptor settings. They are
// marked written then, so a second call adds nothing.
void ZipArchive::write_pending()
{
    if (open_)
        failure("archive written while an entry is open");
    for (const auto& e : entries_) {
        if (e->written_)
            continue;
        e->Begin(DeflateMethod::Create());
        e->End();
    }
}

// Leaves the archive as it is. buffer_.size() is recorded as the directory's position, so the
// result must directly follow the buffer, after write_pending.
std::string ZipArchive::directory() const
{
    std::string directory;
    for (const auto& e : entries_) {
        put32(directory, 0x02014b50);
        put16(directory, (3u << 8) | version); // made by: Unix
        put16(directory, version);
        put16(directory, e->flags());
        put16(directory, e->method_number_);
        put16(directory, e->dos_time_);
        put16(directory, e->dos_date_);
        put32(directory, e->crc_);
        put32(directory, static_cast<std::uint32_t>(e->stored_));
        put32(directory, static_cast<std::uint32_t>(e->size_));
        put16(directory, static_cast<std::uint32_t>(e->name_.size()));
        put16(directory, 0); // extra
        put16(directory, 0); // comment
        put16(directory, 0); // disk
        put16(directory, 0); // internal attributes
        // Unix mode of a regular file, rw-r--r--, in the upper half of the external attributes;
        // readers take it so because of the Unix mark above.
        put32(directory, 0100644u << 16);
        put32(directory, static_cast<std::uint32_t>(e->offset_));
        directory += e->name_;
    }
    check_size(directory.size());
    check_size(buffer_.size() + directory.size());
    // Taken before the end record is appended to the same string, as the record must state the
    // size of the entries' part alone.
    const auto records = static_cast<std::uint32_t>(directory.size());
    const auto count = static_cast<std::uint32_t>(entries_.size());
    put32(directory, 0x06054b50);
    put16(directory, 0);
    put16(directory, 0);
    // Written twice: entries on this disk and entries in total.
    put16(directory, count);
    put16(directory, count);
    put32(directory, records);
    put32(directory, static_cast<std::uint32_t>(buffer_.size()));
    put16(directory, static_cast<std::uint32_t>(comment_.size()));
    directory += comment_;
    return directory;
}

void ZipArchive::WriteToStream(std::ostream& out)
{
    write_pending();
    // Built before the first byte goes out, so an archive over the limits leaves the stream
    // untouched.
    const std::string tail = directory();
    out.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
    if (!out)
        failure("cannot write the archive");
}

std::string ZipArchive::TakeBytes()
{
    write_pending();
    // Has to come before the move, as it reads the buffer's size and the entries.
    const std::string tail = directory();
    std::string bytes = std::move(buffer_);
    buffer_.clear();
    bytes += tail;
    // Their offsets belong to the buffer just given away. The archive comment is kept.
    entries_.clear();
    return bytes;
}

} // namespace qd::zip
