/*
 * Checks a database file's magic and signature, then splits its signed body into typed sections.
 * check_on_disk does the first part through a descriptor, in pieces; the constructor repeats it on
 * a snapshot in memory and goes on to parse the header. Sections are plain pointers into the
 * snapshot's memory, which must stay valid as long as they are used. Every failed check throws.
 */
#include "kuv/format/content.h"

#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kuv/crypto/db_key.h"
#include "kuv/crypto/signature.h"
#include "kuv/format/error.h"
#include "kuv/format/reader.h"

namespace kuv::index {

namespace {

constexpr const char* context = "KuvFileIndex";

// `length` bytes at `offset`, all of them, or the copy's read error.
void read_at(int descriptor, uint8_t* into, uint32_t length, uint32_t offset)
{
    // pread may return fewer bytes than asked for, so reading goes on from where it stopped until
    // the whole length is there.
    for (uint32_t done = 0; done < length;) {
        const ssize_t n = ::pread(descriptor, into + done, length - done, off_t(offset) + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // End of file does not set errno, so a code is chosen here; otherwise the exception
            // would carry a stale one.
            if (n == 0)
                errno = EIO; // shorter than its size: changed while read
            throw boost::system::system_error(errno, boost::system::system_category(), "KuvFile: read");
        }
        done += uint32_t(n);
    }
}

} // namespace

void content_t::check_on_disk(int descriptor, uint32_t size)
{
    // Tested before the trailer size is subtracted, because the unsigned difference would wrap for
    // a shorter file.
    if (size < min_file_size)
        throw_error(error_t::invalid_file_format, context);
    uint8_t magic[sizeof signature];
    read_at(descriptor, magic, sizeof magic, 0);
    if (std::memcmp(magic, signature, sizeof signature) != 0)
        throw_error(error_t::invalid_file_format, context);
    const uint32_t body = size - signature_trailer_size;
    uint8_t trailer[signature_trailer_size];
    read_at(descriptor, trailer, sizeof trailer, body);
    sha0_ctx state;
    sha0_init(&state);
    // Hashing in pieces of at most 1 MiB bounds the memory used: a body of 2.5 MiB is read as 1, 1
    // and 0.5 MiB.
    std::vector<uint8_t> piece(std::min<uint32_t>(body, 1u << 20));
    for (uint32_t at = 0; at < body;) {
        const uint32_t n = std::min<uint32_t>(body - at, uint32_t(piece.size()));
        read_at(descriptor, piece.data(), n, at);
        sha0_update(piece.data(), n, &state);
        at += n;
    }
    sha0_final(&state);
    if (file_signature_verify(PublicKey, trailer, &state) != signature_ok)
        throw_error(error_t::invalid_file_signature, context);
}

content_t::content_t(const io::file_snapshot_t& file)
{
    const uint8_t* base = file.data();
    const uint32_t size = file.size();
    if (size < min_file_size)
        throw_error(error_t::invalid_file_format, context);
    if (std::memcmp(base, signature, sizeof signature) != 0)
        throw_error(error_t::invalid_file_format, context);
    const uint32_t body = size - signature_trailer_size;
    if (!check_file_signature(base, body, base + body))
        throw_error(error_t::invalid_file_signature, context);

    // The reader ends where the trailer starts, so signature bytes can't be taken for header
    // fields.
    io::reader_t reader(base, body);
    reader.skip(4);
    const uint32_t slots = reader.read_u32();
    // Each present slot needs 4 bytes of the table, so a count beyond what the
    // header can hold only reads zeros: stop at what remains.
    std::vector<uint32_t> offsets;
    // The slot number is the section's type, so empty slots still count: offsets 0, 100, 0, 160
    // give types 1 and 3. Numbers above max_section_type are folded into it.
    for (uint32_t i = 0; i < slots && reader.remaining() >= 4; ++i) {
        uint32_t offset = reader.read_u32();
        if (offset == 0)
            continue;
        offsets.push_back(offset);
        // Both lists grow together, so index i means the same section in each when the pointers
        // are filled in below.
        sections_.push_back(section_t{i < max_section_type ? i : max_section_type, nullptr, 0});
    }
    reader.skip(2);
    const unsigned year = reader.read_u16();
    const unsigned month = reader.read_u8(), day = reader.read_u8(), hour = reader.read_u8(), minute = reader.read_u8(),
                   second = reader.read_u8();
    reader.skip(1);
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", year, month, day, hour, minute, second);
    timestamp_ = text;
    name_ = reader.read_string();
    header_length_ = reader.position();

    // Contiguity, checked before any pointer is formed from an offset.
    if (offsets.empty()) {
        if (header_length_ != body)
            throw_error(error_t::file_corrupted, context);
    } else {
        // The first section must begin exactly where the header ends, which rules out a gap or an
        // overlap.
        if (offsets.front() != header_length_)
            throw_error(error_t::file_corrupted, context);
        // Equal neighbours are allowed and make an empty section. With the order ensured, testing
        // the last offset against the body bounds them all, and no size below can wrap.
        for (size_t i = 1; i < offsets.size(); ++i)
            if (offsets[i] < offsets[i - 1])
                throw_error(error_t::file_corrupted, context);
        if (offsets.back() > body)
            throw_error(error_t::file_corrupted, context);
    }
    for (size_t i = 0; i < sections_.size(); ++i) {
        sections_[i].data = base + offsets[i];
        // A section runs to the next offset, the last one to the end of the body: offsets 60 and
        // 100 in a body of 180 give sizes 40 and 80.
        sections_[i].size = (i + 1 < offsets.size() ? offsets[i + 1] : body) - offsets[i];
    }
    // Points into sections_, so that list must not grow from here on. If several sections share
    // the folded type, the last one is found by type.
    for (const auto& s : sections_)
        by_type_[int(s.type)] = &s;
    // Covers the whole file, signature trailer included, unlike the sections.
    content_ = section_t{0, base, size};
}

const section_t* content_t::section(int type) const
{
    auto it = by_type_.find(type);
    return it == by_type_.end() ? nullptr : it->second;
}

const section_t* content_t::section_at(size_t position) const
{
    // Counts present sections in slot order, so a position is not a type.
    return position < sections_.size() ? &sections_[position] : nullptr;
}

} // namespace kuv::index
