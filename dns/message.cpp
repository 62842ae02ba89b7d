// Message and OPT record encoding with truncation, and their decoding.
#include "dns/message.h"

#include <algorithm>
#include <stdexcept>

namespace qz::dns {

namespace edns {

// A code without a table entry gets an option that keeps its raw bytes, so it can be written back
// unchanged. The table is empty, so that holds for every code.
std::shared_ptr<option_t> option_t::make(ocode_t code)
{
    static const std::map<ocode_t, std::function<std::shared_ptr<option_t>()>> table;
    auto it = table.find(code);
    if (it == table.end())
        return std::make_shared<unknown_option_t>();
    return it->second();
}

// Takes all that is left in the decoder, so the caller must pass one limited to this option's
// data, as record_t::decode does with read_block16.
void unknown_option_t::decode(decoder_t& decoder) { decoder.read_rest(bytes); }

void unknown_option_t::encode(encoder_t& encoder, dname_cache_t*) const { encoder.write(bytes); }

// `rcode` must already hold the header's low four bits, since only the upper eight are here: an
// extended byte of 1 with a header code of 0 gives 16. OPT reuses the class field for the payload
// size and the TTL field for the extended code, version and flags.
void record_t::decode(decoder_t& decoder, rcode_t& rcode)
{
    std::string owner;
    dname_decode(decoder, owner);
    const uint16_t type = decoder.read_u16();
    payload_size = decoder.read_u16();
    const uint8_t extended = decoder.read_u8();
    rcode = rcode_t(((extended << 4) | (rcode & 0x0f)) & 0x0fff);
    const uint8_t version = decoder.read_u8();
    flags = decoder.read_u16();
    if (owner != "." || type != static_cast<uint16_t>(rtype_t::OPT) || version != 0)
        throw_format_error();
    options.clear();
    decoder.read_block16([this](decoder_t& rdata) {
        while (rdata.remaining()) {
            const ocode_t code = rdata.read_u16();
            rdata.read_block16([this, code](decoder_t& data) {
                auto option = option_t::make(code);
                option->decode(data);
                // emplace keeps the first option of a repeated code and drops later ones. The map
                // also sorts by code, so encoding again may change the order.
                options.emplace(code, std::move(option));
            });
        }
    });
}

// Writes only the upper eight bits of `rcode`; message_t::encode puts the low four in the header.
// The leading zero byte is the root name as owner.
void record_t::encode(encoder_t& encoder, rcode_t rcode, dname_cache_t* cache) const
{
    encoder.write_u8(0);
    encoder.write_u16(static_cast<uint16_t>(rtype_t::OPT));
    encoder.write_u16(payload_size);
    encoder.write_u8(static_cast<uint8_t>(rcode >> 4));
    encoder.write_u8(0);
    encoder.write_u16(flags);
    encoder.write_block16([this, cache](encoder_t& rdata) {
        for (const auto& [code, option] : options) {
            rdata.write_u16(code);
            // The init-capture gives the structured binding a name that a C++17 lambda may
            // capture. A null option is written with length zero.
            rdata.write_block16([&option = option, cache](encoder_t& data) {
                if (option)
                    option->encode(data, cache);
            });
        }
    });
}

} // namespace edns

namespace {

// Writes each entry on a copy of the encoder and commits it; returns false
// at the first one that does not fit.
template <typename List, typename Write>
bool encode_section(encoder_t& encoder, const List& list, uint16_t& count, Write write)
{
    for (const auto& entry : list) {
        // The copy has its own position but writes to the same buffer. A failed attempt may leave
        // bytes there, beyond the committed offset, so the offset decides where the message ends.
        encoder_t attempt = encoder;
        try {
            // Only running out of room counts as truncation; any other exception, such as a name
            // that cannot be encoded, passes to the caller.
            write(attempt, entry);
        } catch (const std::overflow_error&) {
            return false;
        }
        encoder = attempt;
        ++count;
    }
    return true;
}

void decode_section(decoder_t& decoder, uint16_t count, std::vector<rrecord_t>& out, bool additional,
                    message_t& message)
{
    out.clear();
    // A count of 65535 with 40 bytes left reserves room for just 3 records.
    out.reserve(std::min<size_t>(count, decoder.remaining() / min_rrecord_length));
    for (unsigned i = 0; i < count; ++i) {
        // Looks past the owner name at the type on a copy, leaving `decoder` at the start of the
        // entry for whichever decode follows.
        decoder_t ahead = decoder;
        dname_skip(ahead);
        const bool opt = ahead.read_u16() == static_cast<uint16_t>(rtype_t::OPT);
        if (opt) {
            if (!additional || message.edns)
                throw_format_error();
            // OPT goes to message.edns and not to `out`, so `additional` can hold one record fewer
            // than the header's count.
            message.edns = std::make_shared<edns::record_t>();
            message.edns->decode(decoder, message.rcode);
            continue;
        }
        rrecord_t record;
        record.decode(decoder);
        out.push_back(std::move(record));
    }
}

} // namespace

void message_t::encode(encoder_t& target, dname_cache_t* cache) const
{
    // `target` moves only at the end, so an exception leaves its position as it was. `header`
    // stays at the start because the counts and TC are known only after the body is written.
    encoder_t encoder = target;
    encoder_t header = encoder;
    encoder.skip(header_length);
    uint16_t counts[4] = {0, 0, 0, 0};
    bool complete = encode_section(encoder, questions, counts[0], [cache](encoder_t& e, const question_t& q) {
        dname_encode(e, q.name, cache);
        e.write_u16(static_cast<uint16_t>(q.type));
        e.write_u16(static_cast<uint16_t>(q.rclass));
    });
    auto write_record = [cache](encoder_t& e, const rrecord_t& r) { r.encode(e, cache); };
    // The && stops at the first section cut short, so no later, smaller record can slip in after a
    // gap.
    complete = complete && encode_section(encoder, answers, counts[1], write_record);
    complete = complete && encode_section(encoder, authority, counts[2], write_record);
    complete = complete && encode_section(encoder, additional, counts[3], write_record);
    // OPT is written last and counted with the additional records. After any truncation it is left
    // out.
    if (complete && edns) {
        encoder_t attempt = encoder;
        try {
            edns->encode(attempt, rcode, cache);
            encoder = attempt;
            ++counts[3];
        } catch (const std::overflow_error&) {
            complete = false;
        }
    }
    // A TC flag set by the caller is kept. With qr 1, opcode 0, flags RA | RD (0x18) and rcode 3,
    // the word becomes 0x8183.
    const uint16_t wire_flags = (flags & 0x7f) | (complete ? 0 : FLAG_TC);
    header.write_u16(id);
    header.write_u16(
        static_cast<uint16_t>((qr ? 0x8000 : 0) | ((opcode & 0x0f) << 11) | (wire_flags << 4) | (rcode & 0x0f)));
    for (uint16_t c : counts)
        header.write_u16(c);
    target = encoder;
}

void message_t::decode(decoder_t& decoder)
{
    // decode_section takes an existing edns for a second OPT, so a reused message would be
    // rejected without this reset.
    edns.reset();
    id = decoder.read_u16();
    const uint16_t word = decoder.read_u16();
    const uint16_t qdcount = decoder.read_u16();
    const uint16_t ancount = decoder.read_u16();
    const uint16_t nscount = decoder.read_u16();
    const uint16_t arcount = decoder.read_u16();
    // Must be set before the additional section is decoded, because an OPT there merges its upper
    // bits into this value.
    rcode = rcode_t(word & 0x0f);
    flags = (word >> 4) & 0x7f;
    opcode = (word >> 11) & 0x0f;
    qr = word >> 15;

    questions.clear();
    questions.reserve(std::min<size_t>(qdcount, decoder.remaining() / min_question_length));
    for (unsigned i = 0; i < qdcount; ++i) {
        // OPT is not a valid question type, so the type is checked before the question is stored.
        decoder_t ahead = decoder;
        dname_skip(ahead);
        if (ahead.read_u16() == static_cast<uint16_t>(rtype_t::OPT))
            throw_format_error();
        question_t q;
        dname_decode(decoder, q.name);
        q.type = rtype_t(decoder.read_u16());
        q.rclass = rclass_t(decoder.read_u16());
        questions.push_back(std::move(q));
    }
    answers.clear();
    authority.clear();
    additional.clear();
    decode_section(decoder, ancount, answers, false, *this);
    decode_section(decoder, nscount, authority, false, *this);
    decode_section(decoder, arcount, additional, true, *this);
}

} // namespace qz::dns
