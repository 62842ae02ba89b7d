/*
 * Builds the in-memory form of one database file and answers lookups from it. The constructor
 * takes the snapshot first, with the format checks run before the copy, then reads the header and
 * fills the indexes from its sections. check_ip and check_url ask their indexes in a fixed order
 * and stop at the first id that is not 0.
 */
#include "kuv/format/file.h"

#include "kuv/format/content.h"

#include <atomic>

namespace kuv {

namespace {

// Serials start at 1. When the counter wraps after 4294967295 it gives 0, which is skipped, so 0
// is never a file's serial.
uint32_t next_serial()
{
    static std::atomic<uint32_t> counter{0};
    uint32_t serial = ++counter;
    if (serial == 0)
        serial = ++counter;
    return serial;
}

std::string line(const std::string& prefix, std::string label, const std::string& value)
{
    // "path:" is padded from 5 to 32 characters; a label of 32 or more gets one space, so it never
    // touches the value.
    label.resize(label.size() < 32 ? 32 : label.size() + 1, ' ');
    return prefix + label + value + "\n";
}

} // namespace

file_t::file_t(const std::string& path) : serial_(next_serial()), snapshot_(path, index::content_t::check_on_disk)
{
    // Needed only during loading: section data lies in snapshot_, which is declared before the
    // indexes and so is destroyed after them.
    const index::content_t content(snapshot_);
    name_ = content.name();
    timestamp_ = content.timestamp();
    category_ = category_from_name(name_, &white_list_);
    strings_.load(content);
    ipv4_.load(content);
    ipv6_.load(content);
    urls_.load(content, 4);
    urls_with_params_.load(content, 5);
    ipv4_nets_.load(content);
    ipv6_nets_.load(content);
    extra_.load(content);
}

uint32_t file_t::check_ip(const std::shared_ptr<ip_t>& ip) const
{
    if (!ip)
        return 0;
    if (ip->kind() == ip_t::ipv4) {
        // Networks come first, so a matching range wins over an exact entry for the same address.
        uint32_t id = ipv4_nets_.lookup(ip->bytes().data());
        return id ? id : ipv4_.lookup(ip->bytes().data());
    }
    if (ip->kind() == ip_t::ipv6) {
        uint32_t id = ipv6_nets_.lookup(ip->bytes().data());
        // The exact IPv6 index is keyed by the address's MD5, while the network index takes its
        // raw bytes.
        return id ? id : ipv6_.lookup(ip->md5());
    }
    return 0;
}

uint32_t file_t::check_url(const std::shared_ptr<url_t>& url)
{
    if (!url)
        return 0;
    uint32_t id = urls_.lookup(url);
    if (!id)
        id = urls_with_params_.lookup(url);
    if (!id)
        id = strings_.lookup(url->url().text());
    return id;
}

std::string file_t::info(const std::string& prefix) const
{
    std::string text;
    text += line(prefix, "path:", path());
    text += line(prefix, "name:", name_);
    text += line(prefix, "timestamp:", timestamp_);
    text += line(prefix, "category:", category_name(category_));
    text += line(prefix, "is whitelist:", white_list_ ? "yes" : "no");
    text += line(prefix, "string index size:", std::to_string(strings_.size()));
    text += line(prefix, "ipv4 index size:", std::to_string(ipv4_.size()));
    text += line(prefix, "ipv6 md5 index size:", std::to_string(ipv6_.size()));
    text += line(prefix, "url index size:", std::to_string(urls_.size()));
    text += line(prefix, "url with parameters index size:", std::to_string(urls_with_params_.size()));
    text += line(prefix, "ipv4 mask index size:", std::to_string(ipv4_nets_.size()));
    text += line(prefix, "ipv6 mask index size:", std::to_string(ipv6_nets_.size()));
    text += line(prefix, "extra data index size:", std::to_string(extra_.size()));
    return text;
}

} // namespace kuv
