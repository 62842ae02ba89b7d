// Whole DNS messages and the EDNS(0) OPT record (RFC 1035 section 4,
// RFC 6891).
//
// encode() fills the encoder's room and cuts the message at the first
// question or record that does not fit, setting TC; the counts are always
// those of the entries written. decode() replaces the whole message; any
// malformation (truncation, counts that lie, bad names, OPT misplaced,
// doubled, with another owner or version) is FormErr and leaves the message
// unusable. Bytes after the last counted entry are left to the caller.
#pragma once

#include "dns/rrecord.h"

#include <map>
#include <memory>
#include <vector>

namespace qz::dns {

// Header flags, as held in message_t::flags (the header bits shifted down
// by four).
enum : uint16_t {
    FLAG_CD = 0x01,
    FLAG_AD = 0x02,
    FLAG_Z = 0x04,
    FLAG_RA = 0x08,
    FLAG_RD = 0x10,
    FLAG_TC = 0x20,
    FLAG_AA = 0x40,
};

inline constexpr size_t header_length = 12;
// The smallest wire sizes of a question and a record: they bound what the
// decoder reserves for a section whatever its count claims.
inline constexpr size_t min_question_length = 5;
inline constexpr size_t min_rrecord_length = 11;

struct question_t {
    std::string name;
    rtype_t type = rtype_t(0);
    rclass_t rclass = rclass_t(0);
};

namespace edns {

using ocode_t = uint16_t;

class option_t {
public:
    static std::shared_ptr<option_t> make(ocode_t code);

    virtual void decode(decoder_t& decoder) = 0;
    virtual void encode(encoder_t& encoder, dname_cache_t* cache) const = 0;
    virtual ~option_t() = default;
};

struct unknown_option_t : option_t {
    std::vector<uint8_t> bytes;
    void decode(decoder_t& decoder) override;
    void encode(encoder_t& encoder, dname_cache_t* cache) const override;
};

inline constexpr uint16_t FLAG_DO = 0x8000;

struct record_t {
    uint16_t payload_size = 4096;
    uint16_t flags = 0;
    std::map<ocode_t, std::shared_ptr<option_t>> options;

    // Merges the extended response code into `rcode`.
    void decode(decoder_t& decoder, rcode_t& rcode);
    void encode(encoder_t& encoder, rcode_t rcode, dname_cache_t* cache) const;
};

} // namespace edns

struct message_t {
    uint16_t id = 0;
    uint8_t qr = 0;
    uint8_t opcode = 0;
    uint16_t flags = 0;
    rcode_t rcode = ERR_OK;
    std::vector<question_t> questions;
    std::vector<rrecord_t> answers;
    std::vector<rrecord_t> authority;
    std::vector<rrecord_t> additional;
    std::shared_ptr<edns::record_t> edns;

    // With a cache, the message must start at index 0 of the encoder's
    // vector: compression pointers are offsets from there.
    void encode(encoder_t& encoder, dname_cache_t* cache) const;
    void decode(decoder_t& decoder);
};

} // namespace qz::dns
