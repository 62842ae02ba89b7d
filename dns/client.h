// The client layer's shared types: tuning options, one query with its
// response, the ordered set of name servers, and the helpers that read
// aliases and answers from a response.
//
// A query's response is filled only by set_response(), which accepts a
// reply only when it decodes completely (no bytes left over) and answers
// the question that was asked (a response, with the same name ignoring
// case, type and class); anything else leaves the previous response as it
// was.
#pragma once

#include "dns/message.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace qz::dns::client {

struct options_t {
    uint32_t attempts = 3;
    int64_t timeout = 10;             // seconds, per UDP send
    int64_t tcp_timeout = 30;         // seconds, per TCP read
    int64_t tcp_connect_timeout = 30; // seconds
    int64_t tcp_idle_timeout = 60;    // seconds
    uint32_t udp_sockets = 20;        // UDP socket pool of each family
    uint32_t tcp_connections = 10;    // TCP connection cache of each family
    uint32_t max_referrals = 64;
    uint32_t max_cnames = 1;
    uint32_t max_dnames = 10;
    bool ipv4 = true;
    bool ipv6 = false;
    bool tcp_fallback = true;
};

class query_t {
public:
    enum class answer_t {
        accepted,  // decoded and answers this query: `response` replaced
        malformed, // did not decode, or bytes were left over: see the error code
        foreign,   // decoded but answers another question: ignored
    };

    static std::shared_ptr<query_t> make(const std::string& name, rtype_t type, rclass_t rclass, uint16_t flags);
    static std::shared_ptr<query_t> make(const std::string& name, rtype_t type, rclass_t rclass, uint16_t flags,
                                         std::shared_ptr<edns::record_t> edns);

    // The request in UDP form (at most 512 bytes, truncated with TC), encoded
    // on first use and kept. Throws FormErr when the question cannot be
    // encoded.
    const std::vector<uint8_t>& udp_request();
    // Appends the 2-byte length and the request (at most 65535 bytes).
    // Throws FormErr when the question cannot be encoded; `out` is unchanged
    // then.
    void tcp_request_append_to(std::vector<uint8_t>& out) const;

    answer_t set_response(const std::vector<uint8_t>& bytes, boost::system::error_code& ec);
    // Whether `reply` answers this query's question.
    bool answers_question(const message_t& reply) const;

    uint16_t id() const { return request.id; }
    void set_id(uint16_t id);
    const question_t& question() const { return request.questions.front(); }
    void set_question_name(const std::string& name);

    message_t request;
    message_t response;
    std::vector<uint8_t> udp_bytes;
};

using query_ptr = std::shared_ptr<query_t>;
using handler_t = std::function<void(const query_ptr&, const boost::system::error_code&)>;

// The ordered set of name servers, in the I/O library's endpoint order (IPv4
// before IPv6, then by address and port); servers are asked in this order.
class ns_set_t {
public:
    using endpoint_t = boost::asio::ip::udp::endpoint;
    using set_t = std::set<endpoint_t>;
    using const_iterator = set_t::const_iterator;

    static std::shared_ptr<ns_set_t> make();
    static std::shared_ptr<ns_set_t> make(const endpoint_t& endpoint);
    static std::shared_ptr<ns_set_t> make(const std::string& address, uint16_t port);

    void add(const endpoint_t& endpoint) { set_.insert(endpoint); }
    void add(const boost::asio::ip::address& address, uint16_t port) { set_.emplace(address, port); }
    // Throws boost::system::system_error when the text is not a numeric address.
    void add(const std::string& address, uint16_t port);
    // Adds the addresses of the IN A and AAAA records owned by `name`, port 53.
    size_t add(const std::string& name, const std::vector<rrecord_t>& records);

    bool empty() const { return set_.empty(); }
    size_t size() const { return set_.size(); }
    bool contains(const endpoint_t& endpoint) const { return set_.count(endpoint) != 0; }
    void clear() { set_.clear(); }
    const_iterator begin() const { return set_.begin(); }
    const_iterator end() const { return set_.end(); }

private:
    set_t set_;
};

// The first answer record of type CNAME and the question's class owned by
// the question name, or null.
const rrecord_t* get_cname_rrecord(const query_t& query);
// The first answer record of type DNAME and the question's class owned by a
// proper ancestor of the question name, or null.
const rrecord_t* get_dname_rrecord(const query_t& query);
// The name the answer records are owned by: the target of a CNAME for the
// question in the same response, unless the question asks for CNAME or
// ANY.
std::string answer_name(const query_t& query);
// Visits the answer records of the question's type and class owned by the
// answer name.
void enumerate_answers(const query_t& query, const rrecord_visitor_t& callback);

} // namespace qz::dns::client
