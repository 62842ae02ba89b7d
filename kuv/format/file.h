// One loaded category database file: the read-only snapshot, the header's
// name and timestamp, the category and white-list flag from that name, and
// the eight section indexes over the snapshot. The constructor opens, checks
// (size, magic, signature, sections) and indexes the file, or throws (size,
// magic and signature first on the file itself, before it is copied); the
// object never changes afterwards. Lookups answer the record id of the
// first hit, 0 for none. Used on the engine's worker thread; `info` also
// reads on the main thread.
#pragma once

#include "kuv/format/category.h"
#include "kuv/format/file_snapshot.h"
#include "kuv/format/index_extra.h"
#include "kuv/format/index_ip.h"
#include "kuv/format/index_mask.h"
#include "kuv/format/index_str.h"
#include "kuv/format/index_url.h"
#include "kuv/url/ip.h"
#include "kuv/url/url.h"

#include <memory>
#include <string>
#include <vector>

namespace kuv {

class file_t {
public:
    explicit file_t(const std::string& path);
    file_t(const file_t&) = delete;
    file_t& operator=(const file_t&) = delete;

    static trq::addr_category_t category_from_name(const std::string& name, bool* white)
    {
        return kuv::category_from_name(name, white);
    }

    const std::string& name() const { return name_; }
    const std::string& path() const { return snapshot_.path(); }
    const std::string& timestamp() const { return timestamp_; }
    trq::addr_category_t category() const { return category_; }
    bool is_white_list() const { return white_list_; }
    bool is_out_of_date() const { return snapshot_.is_out_of_date(); }
    uint32_t serial() const { return serial_; }

    uint32_t check_ip(const std::shared_ptr<ip_t>& ip) const;
    // Not const: the URL indexes keep a key buffer (worker thread only).
    uint32_t check_url(const std::shared_ptr<url_t>& url);
    const std::vector<unsigned char>* extra(uint32_t record_id) const { return extra_.lookup(record_id); }

    std::string info(const std::string& prefix) const;

private:
    uint32_t serial_;
    io::file_snapshot_t snapshot_;
    std::string name_;
    std::string timestamp_;
    index::ipv4_t ipv4_;
    index::ipv6_t ipv6_;
    index::str_t strings_;
    index::url_t urls_;
    index::url_t urls_with_params_;
    index::ipv4_mask_t ipv4_nets_;
    index::ipv6_mask_t ipv6_nets_;
    index::extra_t extra_;
    bool white_list_ = false;
    trq::addr_category_t category_ = trq::ac_unspecified;
};

} // namespace kuv
