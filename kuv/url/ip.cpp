#include "kuv/url/ip.h"

#include <atomic>

#include "kuv/crypto/digest.h"

namespace kuv {

namespace {

// Serials start at 1 and skip 0 when they wrap.
uint32_t next_serial()
{
    static std::atomic<uint32_t> counter{0};
    uint32_t v = ++counter;
    while (v == 0)
        v = ++counter;
    return v;
}

} // namespace

std::shared_ptr<ip_t> ip_t::from_string(const std::string& text)
{
    const boost::asio::ip::address a = boost::asio::ip::make_address(text);
    return a.is_v6() ? std::make_shared<ip_t>(a.to_v6()) : std::make_shared<ip_t>(a.to_v4());
}

ip_t::ip_t(const boost::asio::ip::address_v4& address) : serial_(next_serial()), kind_(ipv4)
{
    const auto b = address.to_bytes();
    bytes_.assign(b.begin(), b.end());
}

ip_t::ip_t(const boost::asio::ip::address_v6& address) : serial_(next_serial()), kind_(ipv6)
{
    const auto b = address.to_bytes();
    bytes_.assign(b.begin(), b.end());
}

const std::vector<unsigned char>& ip_t::md5() const
{
    if (md5_.empty())
        md5_ = md5_digest(bytes_);
    return md5_;
}

} // namespace kuv
