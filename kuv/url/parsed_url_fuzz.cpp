// libFuzzer target for URL parsing, its text forms, the host conversions
// and the lookup keys: any input must give a value without a fault.
#include <cstdint>
#include <string>

#include "kuv/url/idn.h"
#include "kuv/url/parsed_url.h"
#include "kuv/url/percent.h"
#include "kuv/url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto u = kuv::url_t::create(text);
    const auto& p = u->url();
    (void)p.text();
    (void)p.full_text();
    (void)p.encoded_text();
    (void)p.query_text();
    const uint32_t levels = u->domain_levels();
    for (uint32_t l = 0; l <= levels + 1 && l < 300; ++l)
        (void)u->hash(l, uint32_t(p.path().size()));
    (void)u->param_hashes();
    (void)kuv::host_to_ascii(text);
    (void)kuv::host_to_unicode(text);
    (void)kuv::url_decode(text);
    (void)kuv::url_encode(text, '/');
    kuv::parsed_url_t again(p.encoded_text());
    (void)again.text();
    return 0;
}
