// resolv.conf scanner and reader.
#include "dns/resolvconf.h"

#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qd::dns {

namespace {

// The cases follow the numeric order of keyword_t, which feed casts to an index, so the two must
// change together. The colon is part of the option keywords, so a value is looked for only once it
// has matched.
constexpr const char* keyword_text(int k)
{
    switch (k) {
    case 0:
        return "nameserver";
    case 1:
        return "options";
    case 2:
        return "attempts:";
    default:
        return "timeout:";
    }
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Decides where an address token ends, not whether it is a valid address: brackets pass here, but
// "[::1]" is dropped later when getaddrinfo refuses it.
bool is_address_byte(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':' || c == '%' ||
           c == '[' || c == ']';
}

boost::system::error_code errno_code(int e) { return {e, boost::system::system_category()}; }

// Reads exactly `size` bytes, retrying on EINTR.
void read_exact(int fd, char* data, size_t size)
{
    // One read may return fewer bytes than asked for, so the loop advances by what arrived. A zero
    // return means the file ended before the requested count was reached.
    while (size) {
        const ssize_t n = ::read(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw boost::system::system_error(errno_code(errno), "read");
        }
        if (n == 0)
            throw std::runtime_error("unexpected eof");
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Closes the descriptor on each way out of resolvconf_t::read, throws included. Copying is deleted
// because two guards would close the same descriptor twice.
class fd_guard_t {
public:
    explicit fd_guard_t(int fd) : fd_(fd) {}
    ~fd_guard_t() { ::close(fd_); }
    fd_guard_t(const fd_guard_t&) = delete;
    fd_guard_t& operator=(const fd_guard_t&) = delete;

private:
    int fd_;
};

} // namespace

void resolvconf_parser_t::reset()
{
    token.clear();
    attempts_value = timeout_value = 0;
    state = state_t::line_start;
    matched_ = 0;
    token_overlong_ = false;
}

void resolvconf_parser_t::parse(const char* data, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        feed(data[i]);
}

void resolvconf_parser_t::finish()
{
    if (state == state_t::in_address)
        emit_address();
    if (state == state_t::in_value)
        emit_value();
    state = state_t::line_start;
}

// The caller has already matched the keyword's first letter, so comparison goes on from index 1.
void resolvconf_parser_t::start_keyword(keyword_t keyword)
{
    keyword_ = keyword;
    matched_ = 1;
    state = state_t::keyword;
}

void resolvconf_parser_t::keyword_done()
{
    switch (keyword_) {
    case keyword_t::nameserver:
        state = state_t::after_nameserver;
        break;
    case keyword_t::options:
        state = state_t::after_options;
        break;
    case keyword_t::attempts:
    case keyword_t::timeout:
        value_is_attempts_ = keyword_ == keyword_t::attempts;
        state = state_t::after_colon;
        break;
    }
}

void resolvconf_parser_t::emit_address()
{
    if (!token_overlong_)
        callback_.parser_nameserver(token);
}

void resolvconf_parser_t::emit_value()
{
    if (value_is_attempts_)
        callback_.parser_attempts(attempts_value);
    else
        callback_.parser_timeout(timeout_value);
}

// Advances the state machine by one byte. All progress is kept in members, which is what lets a
// keyword, address or number be split between two parse calls. Results are held back until the
// line ends, here or in finish.
void resolvconf_parser_t::feed(char c)
{
    // A line feed ends every line, whatever state the line was in.
    if (c == '\n') {
        if (state == state_t::in_address || state == state_t::after_address)
            emit_address();
        if (state == state_t::in_value || state == state_t::after_value)
            emit_value();
        state = state_t::line_start;
        return;
    }
    switch (state) {
    case state_t::line_start:
        if (c == 'n')
            start_keyword(keyword_t::nameserver);
        else if (c == 'o')
            start_keyword(keyword_t::options);
        else
            state = state_t::skip_line;
        break;
    case state_t::keyword: {
        const char* text = keyword_text(static_cast<int>(keyword_));
        // One wrong byte gives up the whole line. No other keyword needs trying, because the first
        // letter already told the candidates apart: n or o at the line start, a or t after
        // "options".
        if (c != text[matched_]) {
            state = state_t::skip_line;
            break;
        }
        if (text[++matched_] == '\0')
            keyword_done();
        break;
    }
    case state_t::after_nameserver:
        state = is_blank(c) ? state_t::before_address : state_t::skip_line;
        break;
    case state_t::before_address:
        if (is_blank(c))
            break;
        if (is_address_byte(c)) {
            token.assign(1, c);
            token_overlong_ = false;
            state = state_t::in_address;
        } else {
            state = state_t::skip_line;
        }
        break;
    case state_t::in_address:
        if (is_address_byte(c)) {
            // A full token stops growing and the flag makes emit_address drop it whole, rather
            // than pass on a shortened address. A run of 200 digits keeps 128 of them and yields
            // no server.
            if (token.size() < max_token_length)
                token.push_back(c);
            else
                token_overlong_ = true;
        } else {
            state = state_t::after_address;
        }
        break;
    case state_t::after_options:
        state = is_blank(c) ? state_t::before_option : state_t::skip_line;
        break;
    case state_t::before_option:
        if (is_blank(c))
            break;
        if (c == 'a')
            start_keyword(keyword_t::attempts);
        else if (c == 't')
            start_keyword(keyword_t::timeout);
        else
            state = state_t::skip_line;
        break;
    case state_t::after_colon:
        if (is_blank(c))
            break;
        if (is_digit(c)) {
            (value_is_attempts_ ? attempts_value : timeout_value) = static_cast<uint32_t>(c - '0');
            state = state_t::in_value;
        } else {
            state = state_t::skip_line;
        }
        break;
    case state_t::in_value:
        if (is_digit(c)) {
            uint32_t& v = value_is_attempts_ ? attempts_value : timeout_value;
            // Unsigned arithmetic wraps modulo 2^32 on long numbers: 99999999999 becomes
            // 1215752191, which the callback then clamps to its maximum.
            v = v * 10u + static_cast<uint32_t>(c - '0');
        } else {
            // The first non-digit ends the number and the rest of the line is ignored, so "options
            // timeout:2 attempts:3" sets the time-out alone.
            state = state_t::after_value;
        }
        break;
    case state_t::after_address:
    case state_t::after_value:
    case state_t::skip_line:
        break;
    }
}

// The parser's constructor just stores the reference, so it can be given this object before
// servers_, declared after it, has been constructed.
resolvconf_t::resolvconf_t() : parser_(*this) { reset(); }

void resolvconf_t::reset()
{
    servers_.clear();
    timeout_ = default_timeout;
    attempts_ = default_attempts;
}

void resolvconf_t::read(const std::string& path)
{
    int fd;
    do {
        // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the S_ISREG
        // test below then rejects it.
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throw boost::filesystem::filesystem_error("open", path, errno_code(errno));
    fd_guard_t guard(fd);
    struct stat st;
    int rc;
    do {
        rc = ::fstat(fd, &st);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0)
        throw boost::filesystem::filesystem_error("fstat", path, errno_code(errno));
    if (!S_ISREG(st.st_mode))
        throw boost::filesystem::filesystem_error("not a regular file", path, errno_code(EIO));

    // Old settings are dropped only after the file has been opened and checked, so a failure up to
    // here leaves them as they were. A read error further down leaves the defaults plus whatever
    // was parsed before it.
    reset();
    // An earlier read that threw never reached finish, so the parser may still be in the middle of
    // a line.
    parser_.reset();
    std::vector<char> chunk(4096);
    // The size taken by fstat fixes how much is read: bytes appended later are not seen, and a
    // file that shrinks meanwhile makes read_exact throw.
    for (size_t left = static_cast<size_t>(st.st_size); left;) {
        const size_t n = std::min(left, chunk.size());
        read_exact(fd, chunk.data(), n);
        parser_.parse(chunk.data(), n);
        left -= n;
    }
    parser_.finish();
}

const std::list<boost::asio::ip::address>& resolvconf_t::servers() const
{
    static const std::list<boost::asio::ip::address> fallback{boost::asio::ip::make_address("127.0.0.1")};
    return servers_.empty() ? fallback : servers_;
}

std::list<boost::asio::ip::address> resolvconf_t::usable_servers(bool ipv4, bool ipv6) const
{
    std::list<boost::asio::ip::address> out;
    for (const auto& a : servers())
        if ((a.is_v4() && ipv4) || (a.is_v6() && ipv6))
            out.push_back(a);
    if (out.empty()) {
        if (ipv4)
            out.push_back(boost::asio::ip::make_address("127.0.0.1"));
        else if (ipv6)
            out.push_back(boost::asio::ip::make_address("::1"));
    }
    return out;
}

// Only the upper bound is enforced: 9 becomes 5, while 0 stays 0.
void resolvconf_t::parser_attempts(unsigned value) { attempts_ = std::min(value, max_attempts); }

void resolvconf_t::parser_timeout(unsigned value) { timeout_ = std::min(value, max_timeout); }

void resolvconf_t::parser_nameserver(const std::string& token)
{
    addrinfo hints{};
    // Numeric parsing only, so a host name in the file fails here at once instead of starting a
    // name lookup.
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(token.c_str(), "53", &hints, &result) != 0)
        return;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(result, &::freeaddrinfo);
    for (const addrinfo* ai = result; ai; ai = ai->ai_next) {
        if (ai->ai_protocol != IPPROTO_UDP || ai->ai_socktype != SOCK_DGRAM)
            continue;
        boost::asio::ip::address address;
        if (ai->ai_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            // address_v4 takes the integer in host byte order, hence ntohl; the IPv6 bytes below
            // are copied in network order, along with the scope that a link-local address needs.
            address = boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
        } else if (ai->ai_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            boost::asio::ip::address_v6::bytes_type bytes;
            std::copy(sin6->sin6_addr.s6_addr, sin6->sin6_addr.s6_addr + 16, bytes.begin());
            address = boost::asio::ip::address_v6(bytes, sin6->sin6_scope_id);
        } else {
            continue;
        }
        // The first three addresses win, in file order; later ones are ignored without an error.
        if (servers_.size() >= max_servers)
            return;
        servers_.push_back(address);
    }
}

} // namespace qd::dns
