// Name walk, compression and the name text helpers.
#include "dns/dname.h"

#include <vector>

namespace qz::dns {

namespace {
// Folds ASCII letters only, whatever the locale. The unsigned type makes bytes above 127 sort
// after all ASCII in dname_less.
inline unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Both buffers must hold at least n bytes; callers compare lengths first.
bool fold_equal(const char* a, const char* b, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (fold(a[i]) != fold(b[i]))
            return false;
    return true;
}
} // namespace

size_t dname_length(std::string_view name)
{
    return (!name.empty() && name.back() == '.') ? name.size() - 1 : name.size();
}

bool dname_equal(std::string_view a, std::string_view b)
{
    const size_t n = dname_length(a);
    return n == dname_length(b) && fold_equal(a.data(), b.data(), n);
}

// Compares the text from left to right, not label by label from the root. Names that dname_equal
// accepts are neither less nor greater here, so they share one key in a map ordered by
// dname_less_t.
bool dname_less(std::string_view a, std::string_view b)
{
    const size_t n = dname_length(a), m = dname_length(b);
    for (size_t i = 0; i < n && i < m; ++i) {
        const unsigned char x = fold(a[i]), y = fold(b[i]);
        if (x != y)
            return x < y;
    }
    return n < m;
}

bool dname_is_subdomain(std::string_view name, std::string_view ancestor)
{
    const size_t n = dname_length(name), k = dname_length(ancestor);
    // The length test keeps n - k - 1 from wrapping. The dot test demands a label boundary:
    // "xb.example" (10) against "b.example" (9) finds 'x' at index 0 and fails.
    if (n <= k || name[n - k - 1] != '.')
        return false;
    return fold_equal(name.data() + (n - k), ancestor.data(), k);
}

void dname_walk(decoder_t& decoder, const dname_walk_callback_t& callback)
{
    unsigned pointers = 0, total = 0;
    // The caller's decoder is advanced until the first pointer has been read; after that the walk
    // moves only this copy, so the caller ends up just behind that pointer.
    decoder_t jumped = decoder;
    decoder_t* cur = &decoder;
    for (;;) {
        const uint8_t first = cur->peek_u8();
        if ((first & 0xc0) == 0) {
            const unsigned length = first;
            // Counts the length byte too, and labels reached through pointers add to the same
            // total.
            total += length + 1;
            if (total > max_name_wire_length)
                throw_format_error();
            decoder_t probe = *cur;
            probe.skip(1);
            const char* label = reinterpret_cast<const char*>(probe.data());
            probe.skip(length);
            *cur = probe;
            if (!callback(pointers, label, length) || length == 0)
                return;
            continue;
        }
        if (++pointers > max_name_pointers)
            throw_format_error();
        decoder_t probe = *cur;
        const uint16_t value = probe.read_u16();
        // The label branch took prefix 00, so this rejects 01 and 10.
        if ((value & 0xc000) != 0xc000)
            throw_format_error();
        *cur = probe;
        const size_t target = value & 0x3fff;
        decoder_t next(cur->bytes());
        next.skip(target);
        jumped = next;
        cur = &jumped;
    }
}

void dname_decode(decoder_t& decoder, std::string& name)
{
    name.clear();
    dname_walk(decoder, [&name](unsigned, const char* label, unsigned length) {
        if (length) {
            name.append(label, length);
            name.push_back('.');
        }
        return true;
    });
    if (name.empty())
        name.push_back('.');
}

// Stops at the first label behind a pointer, or at the root label when there is no pointer. A
// pointer's target is therefore still read and can throw.
void dname_skip(decoder_t& decoder)
{
    dname_walk(decoder, [](unsigned pointers, const char*, unsigned) { return pointers == 0; });
}

void dname_cache_t::put(const decoder_t& decoder, unsigned depth)
{
    if (depth > max_cache_depth)
        return;
    decoder_t walker = decoder;
    const uint8_t* base = decoder.bytes().data();
    std::vector<size_t> starts;
    dname_walk(walker, [&](unsigned pointers, const char* label, unsigned length) {
        if (pointers != 0)
            return false;
        // Steps back from the label's bytes to its length byte, which is where a pointer must aim.
        if (length)
            starts.push_back(reinterpret_cast<const uint8_t*>(label) - base - 1);
        return true;
    });
    std::string text;
    for (size_t offset : starts) {
        // Offsets ascend, so every later one would be too large as well.
        if (offset > max_pointer_offset)
            break;
        decoder_t at(decoder.bytes());
        at.skip(offset);
        dname_decode(at, text);
        // emplace keeps an existing entry, so the first recorded offset of a suffix stays.
        entries_.emplace(text, entry_t{offset, depth});
    }
}

std::optional<dname_cache_t::entry_t> dname_cache_t::find(std::string_view suffix) const
{
    auto it = entries_.find(suffix);
    if (it == entries_.end())
        return std::nullopt;
    return it->second;
}

void dname_encode(encoder_t& encoder, std::string_view name, dname_cache_t* cache)
{
    const size_t length = dname_length(name);
    struct span_t {
        size_t begin, size;
    };
    std::vector<span_t> labels;
    if (length) {
        unsigned total = 0;
        size_t begin = 0;
        for (size_t i = 0; i <= length; ++i) {
            if (i == length || name[i] == '.') {
                const size_t size = i - begin;
                total += size + 1;
                // total leaves out the root byte, hence >=: 253 text bytes give 254 here and 255
                // on the wire.
                if (size == 0 || size > max_label_length || total >= max_name_wire_length)
                    throw_format_error();
                labels.push_back({begin, size});
                begin = i + 1;
            }
        }
    }

    // Taken before anything is written, because put reads the finished name back from its first
    // byte.
    decoder_t start(encoder.bytes(), encoder.offset(), encoder.bytes().size());
    encoder_t out = encoder;
    unsigned depth = 0;
    bool pointed = false;
    for (const span_t& label : labels) {
        if (cache) {
            if (auto hit = cache->find(name.substr(label.begin, length - label.begin))) {
                out.write_u16(static_cast<uint16_t>(0xc000 | hit->offset));
                // One more pointer than the target needs. An entry of depth 9 gives a name of 10
                // pointers, the most dname_walk follows.
                depth = hit->depth + 1;
                pointed = true;
                break;
            }
        }
        out.write_u8(static_cast<uint8_t>(label.size));
        out.write(name.data() + label.begin, label.size);
    }
    if (!pointed)
        out.write_u8(0);
    // The caller's position changes only here, so an exception leaves it where it was.
    encoder = out;
    if (cache)
        cache->put(start, depth);
}

void str_decode(decoder_t& decoder, std::string& out)
{
    // Works on copies, so a truncated string changes neither decoder nor out.
    decoder_t probe = decoder;
    const size_t n = probe.read_u8();
    std::string text(n, '\0');
    probe.read(text.data(), n);
    out = std::move(text);
    decoder = probe;
}

void str_encode(encoder_t& encoder, std::string_view text)
{
    if (text.size() > 255)
        throw_format_error();
    encoder_t out = encoder;
    out.write_u8(static_cast<uint8_t>(text.size()));
    out.write(text.data(), text.size());
    encoder = out;
}

void str_skip(decoder_t& decoder)
{
    decoder_t probe = decoder;
    probe.skip(probe.read_u8());
    decoder = probe;
}

} // namespace qz::dns
