// Client-address conditions; see address_conditions.h.
#include "rules/conditions/address_conditions.h"

#include "rules/conditions/lookup_task.h"

#include "framework/error.h"

#include <boost/algorithm/string/predicate.hpp>

#include <array>

namespace qd::rules::conditions {

namespace {

template <std::size_t N>
bool prefix_equal(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b, std::uint32_t n)
{
    for (std::size_t i = 0; i < N && n != 0; ++i) {
        unsigned char x = a[i];
        unsigned char y = b[i];
        if (n < 8) {
            const unsigned char keep = static_cast<unsigned char>(0xff << (8 - n));
            x &= keep;
            y &= keep;
        }
        if (x != y)
            return false;
        n -= std::min<std::uint32_t>(n, 8);
    }
    return true;
}

// Only digits, and a value that fits the mask field.
bool parse_mask(const std::string& text, std::uint32_t& mask)
{
    if (text.empty() || text.size() > 10)
        return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + std::uint64_t(c - '0');
    }
    if (value > 0xffffffffu)
        return false;
    mask = static_cast<std::uint32_t>(value);
    return true;
}

} // namespace

boost::asio::ip::address parse_ip_address(const std::string& text)
{
    boost::system::error_code error;
    boost::asio::ip::address address = boost::asio::ip::make_address(text, error);
    // inet_pton stops at a NUL byte; an entry holding one is not that
    // address.
    if (!error && text.find('\0') != std::string::npos)
        error = boost::asio::error::invalid_argument;
    if (error)
        throw boost::system::system_error(error, "Cannot parse IP address " + text);
    return address;
}

boost::asio::ip::address unmapped(const boost::asio::ip::address& address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    return address;
}

boost::asio::ip::address parse_client_address_as_sent(const std::string& text)
{
    static const std::string sendmail_v6 = "IPv6:";
    const bool tagged = text.size() > sendmail_v6.size() && boost::algorithm::istarts_with(text, sendmail_v6);
    return boost::asio::ip::make_address(tagged ? text.substr(sendmail_v6.size()) : text);
}

boost::asio::ip::address parse_client_address(const std::string& text)
{
    return unmapped(parse_client_address_as_sent(text));
}

bool in_network(const boost::asio::ip::address& client, const boost::asio::ip::address& network, std::uint32_t mask)
{
    // A mapped network of 96 bits or more is an IPv4 network.
    if (network.is_v6() && network.to_v6().is_v4_mapped() && mask >= 96)
        return in_network(client, unmapped(network), mask - 96);
    if (client.is_v4() && network.is_v4())
        return prefix_equal(client.to_v4().to_bytes(), network.to_v4().to_bytes(), mask);
    if (client.is_v6() && network.is_v6())
        return prefix_equal(client.to_v6().to_bytes(), network.to_v6().to_bytes(), mask);
    return false;
}

evaluation_result_t evaluate_src_ip_in_list(const qz::RuleCondition& condition, const boost::asio::ip::address& given,
                                            match_set_t& matches)
{
    const boost::asio::ip::address client = unmapped(given);
    // A mapped client is an IPv6 client too: an IPv6 network (::/0 among
    // them) that holds its IPv6 form holds it.
    const bool mapped = client != given;
    const qz::IPList& list = condition.src_ip_in_list();
    bool found = false;
    for (const auto& entry : list.addr_list().ip()) {
        if (unmapped(parse_ip_address(entry.address())) == client) {
            found = true;
            break;
        }
    }
    if (!found) {
        for (const auto& entry : list.net_list().network()) {
            const boost::asio::ip::address network = parse_ip_address(entry.address());
            if (in_network(client, network, entry.mask()) || (mapped && in_network(given, network, entry.mask()))) {
                found = true;
                break;
            }
        }
    }
    if (found != condition.negative()) {
        match_t match;
        match.src_ip = given.to_string();
        matches.add(match);
    }
    return sync_result(found);
}

qz::RuleCondition make_src_ip_list(const melvid::lines_t& lines)
{
    qz::RuleCondition condition;
    qz::IPList& list = *condition.mutable_src_ip_in_list();
    list.mutable_net_list();
    list.mutable_addr_list();
    for (const std::string_view line : lines) {
        const std::size_t slash = line.find('/');
        if (slash == std::string_view::npos) {
            list.mutable_addr_list()->add_ip()->set_address(std::string(line));
            continue;
        }
        std::uint32_t mask = 0;
        if (!parse_mask(std::string(line.substr(slash + 1)), mask))
            throw boost::system::system_error(qz::make_error_code(qz::EC_INVALID_ARGUMENT),
                                              "IP network " + std::string(line));
        auto* network = list.mutable_net_list()->add_network();
        network->set_address(std::string(line.substr(0, slash)));
        network->set_mask(mask);
    }
    return condition;
}

evaluation_result_t evaluate_src_ip_lookup(const qz::RuleCondition& condition,
                                           const std::shared_ptr<melvid::proxy_t>& proxy,
                                           const boost::asio::ip::address& client, match_set_t& matches,
                                           std::chrono::milliseconds timeout)
{
    const std::string& request = condition.src_ip_lookup();
    match_set_t* into = &matches;
    return detail::make_lookup_evaluation(
        proxy, request,
        [client, into](const melvid::lines_t& lines) {
            return evaluate_src_ip_in_list(make_src_ip_list(lines), client, *into);
        },
        timeout);
}

} // namespace qd::rules::conditions
