// What the conditions matched, keyed by MIME entity id or header text-part
// id, with the merge (union) and intersection used by the reduction, the
// repack selection and the incident builder; and the per-message caches the
// threat and URL-category conditions share.
#pragma once

#include "kuv.pb.h"
#include "scan_report.pb.h"
#include "dnsxl.pb.h"

#include <boost/iterator/indirect_iterator.hpp>
#include <boost/optional.hpp>

#include <array>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace qd::mime {
class entity_t;
}

namespace qd::rules {

struct threat_match_t {
    // Indexed by qz::VirusType; index 0 stands for no type.
    std::array<bool, 9> types{};
    boost::optional<std::string> modified_content;
    qz::ScanReport report;
};

// Indexed by qz::UrlCategory.
using url_category_flags_t = std::array<bool, 21>;

// The DNSxL reports of a match, read as a list of reports. Each report is
// held once and shared by every match that carries it (a listed host found
// in many parts, a match copied and merged through the reduction); a report
// changed through a match is first copied for it alone.
class dnsxl_reports_t {
    using report_ptr = std::shared_ptr<qz::DNSxLReport>;

public:
    using const_iterator = boost::indirect_iterator<std::vector<report_ptr>::const_iterator, const qz::DNSxLReport>;

    dnsxl_reports_t() = default;
    // Each report copied once.
    dnsxl_reports_t(const std::vector<qz::DNSxLReport>& reports);

    std::size_t size() const noexcept { return reports_.size(); }
    bool empty() const noexcept { return reports_.empty(); }
    const_iterator begin() const { return const_iterator(reports_.begin()); }
    const_iterator end() const { return const_iterator(reports_.end()); }
    const qz::DNSxLReport& front() const { return *reports_.front(); }
    const qz::DNSxLReport& operator[](std::size_t i) const { return *reports_[i]; }
    qz::DNSxLReport& operator[](std::size_t i);

    // Shared with every list it is added to.
    void push_back(std::shared_ptr<const qz::DNSxLReport> report);
    void push_back(const qz::DNSxLReport& report);
    // The other list's reports, shared, after these.
    void append(const dnsxl_reports_t& other);

private:
    std::vector<report_ptr> reports_;
};

class match_t {
public:
    boost::optional<threat_match_t> threat;
    boost::optional<url_category_flags_t> url_categories;
    boost::optional<std::string> header_regex;
    boost::optional<std::string> body_regex;
    boost::optional<std::string> body_part_header_regex;
    boost::optional<std::string> attachment_name_regex;
    boost::optional<float> spam_score;
    boost::optional<std::string> mail_from_regex;
    boost::optional<std::string> rcpt_to_regex;
    boost::optional<std::set<std::string>> rcpt_to_all_regex;
    boost::optional<dnsxl_reports_t> dnsxl;
    boost::optional<std::string> src_ip;

    bool empty() const;
    void merge(const match_t& other);
};

class match_set_t {
public:
    bool empty() const { return by_id_.empty() && !message_; }
    const match_t* find(const std::string& id) const;
    // Per-id matches in id order, then the message-level match.
    void for_each(const std::function<void(const match_t&)>& fn) const;
    // Sets the message-level match (one that concerns the whole message).
    void add(const match_t& match) { message_ = match; }
    void add(const std::string& id, const match_t& match) { by_id_[id] = match; }
    // The match under `id`, an empty one made when there is none; for
    // conditions that add to a part's match answer by answer.
    match_t& at(const std::string& id) { return by_id_[id]; }
    void merge(const match_set_t& other);
    // A message-level match stands for every part.
    void intersect(const match_set_t& other);
    void clear();

    const std::map<std::string, match_t>& by_id() const noexcept { return by_id_; }
    const boost::optional<match_t>& message_match() const noexcept { return message_; }

private:
    std::map<std::string, match_t> by_id_;
    boost::optional<match_t> message_;
};

struct message_matches_t {
    match_set_t first;  // by entity id
    match_set_t second; // by header text-part id
};

class ke_cache_t {
public:
    struct record_t {
        qz::ScanReport report;
        std::string modified_content;
    };

    ke_cache_t() : records_(10) {}
    boost::optional<record_t> find(const std::string& id) const;
    void insert(const std::string& id, record_t record) { records_[id] = std::move(record); }
    void for_each(const std::function<void(const std::string&, const qz::ScanReport&, const std::string&)>& fn) const;

private:
    std::unordered_map<std::string, record_t> records_;
};

class kuv_cache_t {
public:
    struct record_t {
        std::shared_ptr<mime::entity_t> entity;
        qd::kuv::Report body;
        std::map<std::string, qd::kuv::Report> headers;
    };

    void append(record_t record) { records_.push_back(std::move(record)); }
    void for_each(const std::function<void(const std::shared_ptr<mime::entity_t>&, const qd::kuv::Report&,
                                           const std::map<std::string, qd::kuv::Report>&)>& fn) const;

private:
    std::list<record_t> records_;
};

} // namespace qd::rules
