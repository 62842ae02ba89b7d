// Client-address conditions; see address_conditions.h.
#include "rules/conditions/address_conditions.h"

#include "rules/conditions/lookup_task.h"

#include "clients/melvid/proxy.h"
#include "framework/error.h"
#include "mime/url_finder.h"
#include "workers/shared_pool.h"

#include <boost/algorithm/string/predicate.hpp>

#include <array>
#include <string_view>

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
bool parse_mask(std::string_view text, std::uint32_t& mask)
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

// Dotted-quad IPv4 text as inet_pton reads it (four decimal octets of at
// most 255, no leading zero, nothing else); false for anything else, which
// the full parser then reads (or refuses) itself.
bool parse_dotted_quad(std::string_view text, boost::asio::ip::address_v4::bytes_type& bytes)
{
    std::size_t octet = 0;
    unsigned value = 0;
    bool digit = false;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            if (digit && value == 0)
                return false; // a leading zero
            value = value * 10 + unsigned(c - '0');
            if (value > 255)
                return false;
            digit = true;
        } else if (c == '.' && digit && octet < 3) {
            bytes[octet++] = static_cast<unsigned char>(value);
            value = 0;
            digit = false;
        } else {
            return false;
        }
    }
    if (!digit || octet != 3)
        return false;
    bytes[3] = static_cast<unsigned char>(value);
    return true;
}

// An answer line "a.b.c.d" or "a.b.c.d/<bits>" read without a string, as the
// general path would read it; false for any other line, which that path
// then reads (or refuses).
bool parse_quad_line(std::string_view line, boost::asio::ip::address_v4::bytes_type& bytes, bool& network,
                     std::uint32_t& mask)
{
    const std::size_t slash = line.find('/');
    if (!parse_dotted_quad(line.substr(0, slash), bytes))
        return false;
    network = slash != std::string_view::npos;
    return !network || parse_mask(line.substr(slash + 1), mask);
}

// One entry of an answer, read as parse_ip_address reads it, without a
// string per entry for the common IPv4 form.
boost::asio::ip::address parse_entry(std::string_view text, std::string& buffer)
{
    boost::asio::ip::address_v4::bytes_type bytes;
    if (text.size() <= 15 && parse_dotted_quad(text, bytes))
        return boost::asio::ip::address_v4(bytes);
    buffer.assign(text);
    return parse_ip_address(buffer);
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
        if (!parse_mask(line.substr(slash + 1), mask))
            throw boost::system::system_error(qz::make_error_code(qz::EC_INVALID_ARGUMENT),
                                              "IP network " + std::string(line));
        auto* network = list.mutable_net_list()->add_network();
        network->set_address(std::string(line.substr(0, slash)));
        network->set_mask(mask);
    }
    return condition;
}

bool answer_holds(const melvid::lines_t& lines, const boost::asio::ip::address& given)
{
    // As make_src_ip_list and evaluate_src_ip_in_list together, in one pass:
    // a bad prefix length fails at once (the list is never made); then the
    // first address that is the client or does not parse decides, else the
    // first network that holds the client or does not parse.
    enum class outcome_t { open, hit, bad };
    struct phase_t {
        outcome_t outcome = outcome_t::open;
        std::string_view bad;
    } addresses, networks;
    const boost::asio::ip::address client = unmapped(given);
    const bool v4 = client.is_v4();
    const auto client_bytes = v4 ? client.to_v4().to_bytes() : boost::asio::ip::address_v4::bytes_type{};
    boost::asio::ip::address_v4::bytes_type bytes;
    // Dotted quads, nearly every line of a large answer, are compared as
    // bytes; an IPv4 entry never holds an IPv6 client.
    auto quad = [&bytes](std::string_view text) { return text.size() <= 15 && parse_dotted_quad(text, bytes); };
    std::string buffer;
    auto read = [&buffer](std::string_view text, phase_t& phase, const auto& holds) {
        try {
            if (holds(parse_entry(text, buffer)))
                phase.outcome = outcome_t::hit;
        } catch (const boost::system::system_error&) {
            phase.outcome = outcome_t::bad;
            phase.bad = text;
        }
    };
    for (const std::string_view line : lines) {
        bool network = false;
        std::uint32_t mask = 0;
        if (parse_quad_line(line, bytes, network, mask)) {
            phase_t& phase = network ? networks : addresses;
            if (phase.outcome == outcome_t::open && v4 &&
                (network ? prefix_equal(client_bytes, bytes, mask) : bytes == client_bytes))
                phase.outcome = outcome_t::hit;
            continue;
        }
        const std::size_t slash = line.find('/');
        if (slash == std::string_view::npos) {
            if (addresses.outcome != outcome_t::open)
                continue;
            if (quad(line)) {
                if (v4 && bytes == client_bytes)
                    addresses.outcome = outcome_t::hit;
                continue;
            }
            read(line, addresses, [&](const boost::asio::ip::address& a) { return unmapped(a) == client; });
            continue;
        }
        if (!parse_mask(line.substr(slash + 1), mask))
            throw boost::system::system_error(qz::make_error_code(qz::EC_INVALID_ARGUMENT),
                                              "IP network " + std::string(line));
        if (networks.outcome != outcome_t::open)
            continue;
        if (quad(line.substr(0, slash))) {
            if (v4 && prefix_equal(client_bytes, bytes, mask))
                networks.outcome = outcome_t::hit;
            continue;
        }
        read(line.substr(0, slash), networks,
             [&](const boost::asio::ip::address& a) { return in_network(client, a, mask); });
    }
    for (const phase_t* phase : {&addresses, &networks}) {
        if (phase->outcome == outcome_t::hit)
            return true;
        if (phase->outcome == outcome_t::bad)
            parse_ip_address(std::string(phase->bad)); // throws the entry's own error
    }
    return false;
}

namespace {

// The match of an answer that holds the client.
void record_client(match_set_t& matches, const boost::asio::ip::address& given)
{
    match_t match;
    match.src_ip = unmapped(given).to_string();
    matches.add(match);
}

} // namespace

evaluation_result_t evaluate_src_ip_answer(const melvid::lines_t& lines, const boost::asio::ip::address& given,
                                           match_set_t& matches)
{
    const bool found = answer_holds(lines, given);
    if (found)
        record_client(matches, given);
    return sync_result(found);
}

namespace {

// A large answer matched on the worker pool. The job holds the answer's
// lines (and their frame) and the client address, nothing of the
// processing; its outcome is taken on the loop only while this task is
// alive and not stopped, so a message gone meanwhile leaves it nothing to
// touch. The answer goes with the job, on the worker.
class answer_match_t final : public evaluation_t, public std::enable_shared_from_this<answer_match_t> {
public:
    answer_match_t(workers::pool_t& pool, std::shared_ptr<const melvid::lines_t> lines,
                   const boost::asio::ip::address& client, match_set_t& matches)
        : pool_(pool), lines_(std::move(lines)), client_(client), matches_(matches)
    {
    }

    void start(const done_t& done) override
    {
        done_ = done;
        struct outcome_t {
            bool found = false;
            std::exception_ptr error;
        };
        auto outcome = std::make_shared<outcome_t>();
        std::weak_ptr<answer_match_t> weak = shared_from_this();
        pool_.post(
            [lines = std::move(lines_), client = client_, outcome]() mutable {
                try {
                    outcome->found = answer_holds(*lines, client);
                } catch (const boost::system::system_error&) {
                    outcome->error = std::current_exception();
                }
                lines.reset();
            },
            [weak, outcome](const std::exception_ptr& failure) {
                if (auto self = weak.lock())
                    self->finish(failure ? failure : outcome->error, outcome->found);
            });
    }

    void stop() override { done_ = nullptr; }

private:
    void finish(const std::exception_ptr& error, bool found)
    {
        // The processing may drop this task from inside `done`.
        const done_t done = std::move(done_);
        done_ = nullptr;
        if (!done)
            return;
        if (!error) {
            if (found)
                record_client(matches_, client_);
            done(std::exception_ptr(), found);
            return;
        }
        // As the lookup task reports a failure of the list made of the
        // answer read on the loop.
        boost::system::error_code code = qz::make_error_code(qz::EC_INVALID_STATE);
        try {
            std::rethrow_exception(error);
        } catch (const boost::system::system_error& e) {
            detail::log_condition_failure(e);
            code = e.code();
        } catch (const std::exception& e) {
            code = exception_to_error_code(&e);
        }
        done(utils::make_exception_ptr(code, "MelviD"), false);
    }

    workers::pool_t& pool_;
    std::shared_ptr<const melvid::lines_t> lines_;
    const boost::asio::ip::address client_;
    match_set_t& matches_;
    done_t done_;
};

} // namespace

evaluation_result_t evaluate_src_ip_lookup(const qz::RuleCondition& condition,
                                           const std::shared_ptr<melvid::proxy_t>& proxy,
                                           const boost::asio::ip::address& client, match_set_t& matches,
                                           std::chrono::milliseconds timeout)
{
    const std::string& request = condition.src_ip_lookup();
    match_set_t* into = &matches;
    boost::asio::io_service* io_service = proxy ? &proxy->io_service() : nullptr;
    return detail::make_lookup_evaluation(
        proxy, request,
        [client, into, io_service](const melvid::lines_t& lines) {
            if (lines.size() >= off_loop_answer_lines) {
                if (auto kept = lines.keep()) {
                    evaluation_result_t result;
                    result.task = std::make_shared<answer_match_t>(workers::shared_pool(*io_service), std::move(kept),
                                                                   client, *into);
                    return result;
                }
            }
            return evaluate_src_ip_answer(lines, client, *into);
        },
        timeout);
}

} // namespace qd::rules::conditions
