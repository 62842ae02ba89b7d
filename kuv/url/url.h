// One URL to look up in the category files, with its lookup keys: MD5 of
// the last L host labels followed by the first D bytes of the path (domain
// keys), of an address's bytes followed by a path prefix (address keys), and
// of each query parameter ("key" or "key=value"). Every key is computed once
// and cached, since every loaded file asks for the same ones; an object is
// used by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kuv/url/ip.h"
#include "kuv/url/parsed_url.h"

namespace kuv {

class url_t {
public:
    using digest_t = std::vector<unsigned char>;

    static std::shared_ptr<url_t> create(const std::string& text);
    static std::shared_ptr<url_t> create(const parsed_url_t& url);
    static std::shared_ptr<url_t> create(std::string scheme, std::string user, std::string password, std::string host,
                                         std::string path, url_params_t params, std::string fragment, uint16_t port);

    url_t(const url_t&) = delete;
    url_t& operator=(const url_t&) = delete;

    uint32_t serial() const { return serial_; }
    const parsed_url_t& url() const { return url_; }
    // Host labels: full stops plus one, 0 for an empty host.
    uint32_t domain_levels();
    // The domain key for level and path length, both cut to the URL's own.
    const digest_t& hash(uint32_t level, uint32_t path_length);
    const digest_t& ip_hash(const std::shared_ptr<ip_t>& address, uint32_t path_length);
    const std::set<digest_t>& param_hashes();
    std::set<std::shared_ptr<ip_t>>& ips() { return ips_; }
    // Empties the key caches, the parameter digests and the URL's cached texts.
    void reset();

private:
    explicit url_t(parsed_url_t url);

    uint32_t serial_;
    parsed_url_t url_;
    std::set<std::shared_ptr<ip_t>> ips_;
    std::map<uint32_t, std::map<uint32_t, digest_t>> domain_keys_;
    std::map<std::shared_ptr<ip_t>, std::map<uint32_t, digest_t>> address_keys_;
    uint32_t levels_ = 0xFFFFFFFFu;
    std::set<digest_t> param_hashes_;
};

} // namespace kuv
