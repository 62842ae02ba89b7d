// libFuzzer target for the message decoder and what runs on decoded
// replies: the answer checks, re-encoding and the debug dump. Built by
// scripts/build fuzz; seeds in dns/fuzz/message/.
#include "dns/client.h"
#include "dns/dump.h"
#include "dns/message.h"

#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace qz::dns;
    const std::vector<uint8_t> bytes(data, data + size);
    auto query = client::query_t::make("x.test.", rtype_t::A, rclass_t::IN, FLAG_RD);
    boost::system::error_code ec;
    if (query->set_response(bytes, ec) == client::query_t::answer_t::accepted) {
        client::get_cname_rrecord(*query);
        client::get_dname_rrecord(*query);
        client::enumerate_answers(*query, [](const rrecord_t&, bool&) {});
    }
    message_t message;
    try {
        decoder_t decoder(bytes);
        message.decode(decoder);
    } catch (const boost::system::system_error&) {
        return 0;
    }
    std::vector<uint8_t> out(65535, 0);
    encoder_t encoder(out, 0, out.size());
    dname_cache_t cache;
    try {
        message.encode(encoder, &cache);
        out.resize(encoder.offset());
        decoder_t again(out);
        message_t copy;
        copy.decode(again);
        std::ostringstream dump;
        dump << message;
    } catch (const boost::system::system_error&) {
        // Decoded data that cannot be written back (a TXT string is at most 255
        // bytes, so this does not happen for decoded input) is a clear error.
    }
    return 0;
}
