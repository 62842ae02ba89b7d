// An IPv4 or IPv6 address as the category engine looks it up: kind 0 or 1,
// the 4 or 16 bytes in network byte order (no scope identifier), and the MD5
// of those bytes, computed on first use. Owned through std::shared_ptr; one
// object is used by one thread at a time.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kuv {

class ip_t {
public:
    enum kind_t : int32_t { ipv4 = 0, ipv6 = 1 };

    // Throws boost::system::system_error for text that is no IP address.
    static std::shared_ptr<ip_t> from_string(const std::string& text);

    explicit ip_t(const boost::asio::ip::address_v4& address);
    explicit ip_t(const boost::asio::ip::address_v6& address);

    uint32_t serial() const { return serial_; }
    int32_t kind() const { return kind_; }
    const std::vector<unsigned char>& bytes() const { return bytes_; }
    const std::vector<unsigned char>& md5() const;

private:
    uint32_t serial_;
    int32_t kind_;
    std::vector<unsigned char> bytes_;
    mutable std::vector<unsigned char> md5_;
};

} // namespace kuv
