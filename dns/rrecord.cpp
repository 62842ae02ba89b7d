// Record framing, the data factory and the data types' wire forms.
#include "dns/rrecord.h"

#include <map>
#include <tuple>

namespace qz::dns {

// Each call returns a new, still empty object and never null, so rrecord_t::decode can use the
// result at once.
std::shared_ptr<rrdata_t> rrdata_t::make(rclass_t rclass, rtype_t type)
{
    using factory_t = std::function<std::shared_ptr<rrdata_t>()>;
    // Built on the first call, under the language's thread-safe initialisation of local statics,
    // and const afterwards, so later lookups need no lock.
    static const std::map<std::tuple<rclass_t, rtype_t>, factory_t> table = [] {
        std::map<std::tuple<rclass_t, rtype_t>, factory_t> t;
        // The pointer argument only lets the compiler deduce T. It is null at each call below and
        // is never dereferenced.
        auto add = [&t]<typename T>(rtype_t type, T*) {
            // The key holds class IN, so the same type number in another class misses the table:
            // (CH, A) yields raw bytes, not an address.
            t.emplace(std::make_tuple(rclass_t::IN, type), [] { return std::make_shared<T>(); });
        };
        add(rtype_t::A, (a_rrdata_t*)nullptr);
        add(rtype_t::NS, (ns_rrdata_t*)nullptr);
        add(rtype_t::CNAME, (cname_rrdata_t*)nullptr);
        add(rtype_t::SOA, (soa_rrdata_t*)nullptr);
        add(rtype_t::PTR, (ptr_rrdata_t*)nullptr);
        add(rtype_t::MX, (mx_rrdata_t*)nullptr);
        add(rtype_t::TXT, (txt_rrdata_t*)nullptr);
        add(rtype_t::AAAA, (aaaa_rrdata_t*)nullptr);
        add(rtype_t::SRV, (srv_rrdata_t*)nullptr);
        add(rtype_t::DNAME, (dname_rrdata_t*)nullptr);
        add(rtype_t::DS, (dnssec::ds_rrdata_t*)nullptr);
        add(rtype_t::RRSIG, (dnssec::rrsig_rrdata_t*)nullptr);
        add(rtype_t::DNSKEY, (dnssec::dnskey_rrdata_t*)nullptr);
        return t;
    }();
    auto it = table.find(std::make_tuple(rclass, type));
    if (it == table.end())
        return std::make_shared<unknown_rrdata_t>();
    return it->second();
}

// Reads the fields in wire order. type and rclass must be set before the RDATA block, because they
// choose the data class. When a step throws, the fields read before it keep their new values, so a
// record that failed to decode should be dropped.
void rrecord_t::decode(decoder_t& decoder)
{
    dname_decode(decoder, name);
    type = rtype_t(decoder.read_u16());
    rclass = rclass_t(decoder.read_u16());
    const uint32_t raw_ttl = decoder.read_u32();
    // A set top bit would turn negative in the signed ttl. 0x7fffffff passes as 2147483647, while
    // 0x80000000 is refused.
    if (raw_ttl & 0x80000000u)
        throw_format_error();
    ttl = static_cast<int32_t>(raw_ttl);
    decoder.read_block16([this](decoder_t& rdata) {
        // A new object for each decode, so another record that shares the old data pointer is not
        // changed.
        data = rrdata_t::make(rclass, type);
        data->decode(rdata);
    });
}

void rrecord_t::encode(encoder_t& encoder, dname_cache_t* cache) const
{
    // Checked before the first write, so a refused record leaves the encoder where it was.
    if (ttl < 0)
        throw_format_error();
    // The owner name goes first, so that with a cache the names in the data can be written as
    // pointers to it.
    dname_encode(encoder, name, cache);
    // type and rclass are written as they stand and are not compared with the class of data. Code
    // that builds a record by hand must keep the three in step.
    encoder.write_u16(static_cast<uint16_t>(type));
    encoder.write_u16(static_cast<uint16_t>(rclass));
    encoder.write_u32(static_cast<uint32_t>(ttl));
    encoder.write_block16([this, cache](encoder_t& rdata) {
        // A record without data is written with an empty RDATA block.
        if (data)
            data->encode(rdata, cache);
    });
}

void a_rrdata_t::decode(decoder_t& decoder)
{
    boost::asio::ip::address_v4::bytes_type b;
    // The array's size fixes the read at four bytes, already in network order, so no byte swap is
    // needed.
    decoder.read(b.data(), b.size());
    address = boost::asio::ip::address_v4(b);
}

void a_rrdata_t::encode(encoder_t& encoder, dname_cache_t*) const
{
    const auto b = address.to_bytes();
    encoder.write(b.data(), b.size());
}

void aaaa_rrdata_t::decode(decoder_t& decoder)
{
    boost::asio::ip::address_v6::bytes_type b;
    decoder.read(b.data(), b.size());
    // The wire form has no scope id, so the decoded address has scope 0, and encode drops any
    // scope set by hand.
    address = boost::asio::ip::address_v6(b);
}

void aaaa_rrdata_t::encode(encoder_t& encoder, dname_cache_t*) const
{
    const auto b = address.to_bytes();
    encoder.write(b.data(), b.size());
}

void mx_rrdata_t::decode(decoder_t& decoder)
{
    preference = decoder.read_u16();
    // The name has to end inside the RDATA. In 0, 1, 3, 'a', 'b' the label announces three bytes
    // but two are left, so decoding throws.
    dname_decode(decoder, exchange);
}

void mx_rrdata_t::encode(encoder_t& encoder, dname_cache_t* cache) const
{
    encoder.write_u16(preference);
    dname_encode(encoder, exchange, cache);
}

void soa_rrdata_t::decode(decoder_t& decoder)
{
    dname_decode(decoder, mname);
    dname_decode(decoder, rname);
    // Both names vary in length, so the five numbers have no fixed offset and can be read only
    // after them.
    serial = decoder.read_u32();
    refresh = decoder.read_u32();
    retry = decoder.read_u32();
    expire = decoder.read_u32();
    minimum = decoder.read_u32();
}

void soa_rrdata_t::encode(encoder_t& encoder, dname_cache_t* cache) const
{
    dname_encode(encoder, mname, cache);
    dname_encode(encoder, rname, cache);
    // The order in this list is the wire order and must match the reads in decode.
    for (uint32_t v : {serial, refresh, retry, expire, minimum})
        encoder.write_u32(v);
}

void txt_rrdata_t::decode(decoder_t& decoder)
{
    // Without this, decoding twice into one object would append to the old strings.
    strings.clear();
    std::string s;
    // The decoder ends with the RDATA, which is the only end mark for the list. Empty RDATA gives
    // an empty list, and encode turns that back into empty RDATA.
    while (decoder.remaining()) {
        str_decode(decoder, s);
        strings.push_back(std::move(s));
    }
}

void txt_rrdata_t::encode(encoder_t& encoder, dname_cache_t*) const
{
    for (const auto& s : strings)
        str_encode(encoder, s);
}

void srv_rrdata_t::decode(decoder_t& decoder)
{
    priority = decoder.read_u16();
    weight = decoder.read_u16();
    port = decoder.read_u16();
    dname_decode(decoder, target);
}

void srv_rrdata_t::encode(encoder_t& encoder, dname_cache_t* cache) const
{
    encoder.write_u16(priority);
    encoder.write_u16(weight);
    encoder.write_u16(port);
    dname_encode(encoder, target, cache);
}

void unknown_rrdata_t::decode(decoder_t& decoder) { decoder.read_rest(bytes); }

void unknown_rrdata_t::encode(encoder_t& encoder, dname_cache_t*) const { encoder.write(bytes); }

namespace dnssec {

void ds_rrdata_t::decode(decoder_t& decoder)
{
    key_tag = decoder.read_u16();
    algorithm = decoder.read_u8();
    digest_type = decoder.read_u8();
    // The digest carries no length of its own: it is whatever follows the four fixed bytes.
    decoder.read_rest(digest);
}

void ds_rrdata_t::encode(encoder_t& encoder, dname_cache_t*) const
{
    encoder.write_u16(key_tag);
    encoder.write_u8(algorithm);
    encoder.write_u8(digest_type);
    encoder.write(digest);
}

void rrsig_rrdata_t::decode(decoder_t& decoder)
{
    type_covered = decoder.read_u16();
    algorithm = decoder.read_u8();
    labels = decoder.read_u8();
    original_ttl = decoder.read_u32();
    expiration = decoder.read_u32();
    inception = decoder.read_u32();
    key_tag = decoder.read_u16();
    // The signer starts after 18 fixed bytes (2+1+1+4+4+4+2). It must be read before the
    // signature, which takes all that remains.
    dname_decode(decoder, signer);
    decoder.read_rest(signature);
}

void rrsig_rrdata_t::encode(encoder_t& encoder, dname_cache_t*) const
{
    encoder.write_u16(type_covered);
    encoder.write_u8(algorithm);
    encoder.write_u8(labels);
    encoder.write_u32(original_ttl);
    encoder.write_u32(expiration);
    encoder.write_u32(inception);
    encoder.write_u16(key_tag);
    dname_encode(encoder, signer, nullptr); // RFC 4034: the signer is never compressed
    encoder.write(signature);
}

void dnskey_rrdata_t::decode(decoder_t& decoder)
{
    flags = decoder.read_u16();
    // The protocol byte is checked but not stored. As one value is accepted, encode can write the
    // constant and still give back the same bytes.
    if (decoder.read_u8() != protocol)
        throw_format_error();
    algorithm = decoder.read_u8();
    decoder.read_rest(key);
}

void dnskey_rrdata_t::encode(encoder_t& encoder, dname_cache_t*) const
{
    encoder.write_u16(flags);
    encoder.write_u8(protocol);
    encoder.write_u8(algorithm);
    encoder.write(key);
}

} // namespace dnssec

void rrecord_enumerate(const std::vector<rrecord_t>& records, rtype_t type, rclass_t rclass,
                       const rrecord_visitor_t& callback)
{
    bool stop = false;
    for (const auto& r : records) {
        // ANY is a wildcard only in the arguments. A record whose own type is ANY is not matched
        // by a search for A.
        if ((type == rtype_t::ANY || r.type == type) && (rclass == rclass_t::ANY || r.rclass == rclass)) {
            // The callback must not add or remove entries in the list being walked, as that could
            // invalidate the loop's iterators.
            callback(r, stop);
            if (stop)
                return;
        }
    }
}

void rrecord_enumerate(const std::vector<rrecord_t>& records, std::string_view name, rtype_t type, rclass_t rclass,
                       const rrecord_visitor_t& callback)
{
    // The name is tested last, on records that already passed type and class. The outer walk's own
    // stop flag is handed on, so setting it ends the whole walk and not just this call.
    rrecord_enumerate(records, type, rclass, [&](const rrecord_t& r, bool& stop) {
        if (dname_equal(r.name, name))
            callback(r, stop);
    });
}

} // namespace qz::dns
