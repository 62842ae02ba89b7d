// Resource records with typed data.
//
// rrdata_t::make picks the data class for (class, type): 13 types of class
// IN have classes of their own, everything else keeps its raw RDATA. Record
// data is decoded from a decoder bounded to RDLENGTH; bytes a type leaves
// unread are skipped. Malformed data (short fields, bad names, a negative
// TTL, a DNSKEY protocol other than 3) is FormErr.
#pragma once

#include "dns/dname.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <memory>
#include <string>
#include <vector>

namespace qz::dns {

enum class rtype_t : uint16_t {
    A = 1,
    NS = 2,
    MD = 3,
    MF = 4,
    CNAME = 5,
    SOA = 6,
    MB = 7,
    MG = 8,
    MR = 9,
    NULL_ = 10,
    WKS = 11,
    PTR = 12,
    HINFO = 13,
    MINFO = 14,
    MX = 15,
    TXT = 16,
    AAAA = 28,
    SRV = 33,
    DNAME = 39,
    OPT = 41,
    DS = 43,
    RRSIG = 46,
    NSEC = 47,
    DNSKEY = 48,
    SPF = 99,
    ANY = 255,
};

enum class rclass_t : uint16_t { IN = 1, CH = 3, HS = 4, NONE = 254, ANY = 255 };

class rrdata_t {
public:
    // The data class for this exact pair, or unknown_rrdata_t.
    static std::shared_ptr<rrdata_t> make(rclass_t rclass, rtype_t type);

    virtual void decode(decoder_t& decoder) = 0;
    virtual void encode(encoder_t& encoder, dname_cache_t* cache) const = 0;
    virtual ~rrdata_t() = default;
};

struct rrecord_t {
    std::string name;
    rtype_t type = rtype_t(0);
    rclass_t rclass = rclass_t(0);
    int32_t ttl = 0;
    std::shared_ptr<rrdata_t> data;

    void decode(decoder_t& decoder);
    void encode(encoder_t& encoder, dname_cache_t* cache) const;
};

struct a_rrdata_t : rrdata_t {
    boost::asio::ip::address_v4 address;
    void decode(decoder_t& decoder) override;
    void encode(encoder_t& encoder, dname_cache_t* cache) const override;
};

struct aaaa_rrdata_t : rrdata_t {
    boost::asio::ip::address_v6 address;
    void decode(decoder_t& decoder) override;
    void encode(encoder_t& encoder, dname_cache_t* cache) const override;
};

// The name-only types. `compress` tells whether the name may be compressed.
template <rtype_t Type, bool Compress>
struct name_rrdata_t : rrdata_t {
    std::string name;
    void decode(decoder_t& decoder) override { dname_decode(decoder, name); }
    void encode(encoder_t& encoder, dname_cache_t* cache) const override
    {
        dname_encode(encoder, name, Compress ? cache : nullptr);
    }
};
using ns_rrdata_t = name_rrdata_t<rtype_t::NS, true>;
using cname_rrdata_t = name_rrdata_t<rtype_t::CNAME, true>;
using ptr_rrdata_t = name_rrdata_t<rtype_t::PTR, true>;
// RFC 6672: the DNAME target is never compressed.
using dname_rrdata_t = name_rrdata_t<rtype_t::DNAME, false>;

struct mx_rrdata_t : rrdata_t {
    uint16_t preference = 0;
    std::string exchange;
    void decode(decoder_t& decoder) override;
    void encode(encoder_t& encoder, dname_cache_t* cache) const override;
};

struct soa_rrdata_t : rrdata_t {
    std::string mname, rname;
    uint32_t serial = 0, refresh = 0, retry = 0, expire = 0, minimum = 0;
    void decode(decoder_t& decoder) override;
    void encode(encoder_t& encoder, dname_cache_t* cache) const override;
};

struct txt_rrdata_t : rrdata_t {
    std::vector<std::string> strings;
    void decode(decoder_t& decoder) override;
    void encode(encoder_t& encoder, dname_cache_t* cache) const override;
};

struct srv_rrdata_t : rrdata_t {
    uint16_t priority = 0, weight = 0, port = 0;
    std::string target;
    void decode(decoder_t& decoder) override;
    void encode(encoder_t& encoder, dname_cache_t* cache) const override;
};

struct unknown_rrdata_t : rrdata_t {
    std::vector<uint8_t> bytes;
    void decode(decoder_t& decoder) override;
    void encode(encoder_t& encoder, dname_cache_t* cache) const override;
};

namespace dnssec {

struct ds_rrdata_t : rrdata_t {
    uint16_t key_tag = 0;
    uint8_t algorithm = 0;
    uint8_t digest_type = 0;
    std::vector<uint8_t> digest;
    void decode(decoder_t& decoder) override;
    void encode(encoder_t& encoder, dname_cache_t* cache) const override;
};

struct rrsig_rrdata_t : rrdata_t {
    uint16_t type_covered = 0;
    uint8_t algorithm = 0;
    uint8_t labels = 0;
    uint32_t original_ttl = 0, expiration = 0, inception = 0;
    uint16_t key_tag = 0;
    std::string signer;
    std::vector<uint8_t> signature;
    void decode(decoder_t& decoder) override;
    void encode(encoder_t& encoder, dname_cache_t* cache) const override;
};

struct dnskey_rrdata_t : rrdata_t {
    static constexpr uint8_t protocol = 3; // RFC 4034 section 2.1.2
    uint16_t flags = 0;
    uint8_t algorithm = 0;
    std::vector<uint8_t> key;
    void decode(decoder_t& decoder) override;
    void encode(encoder_t& encoder, dname_cache_t* cache) const override;
};

} // namespace dnssec

// Visits, in list order, the records of the given type and class (255 for
// either matches all); the callback sets `stop` to end the walk.
using rrecord_visitor_t = std::function<void(const rrecord_t&, bool& stop)>;
void rrecord_enumerate(const std::vector<rrecord_t>& records, rtype_t type, rclass_t rclass,
                       const rrecord_visitor_t& callback);
// The same, for records whose owner equals `name` (dname_equal).
void rrecord_enumerate(const std::vector<rrecord_t>& records, std::string_view name, rtype_t type, rclass_t rclass,
                       const rrecord_visitor_t& callback);

} // namespace qz::dns
