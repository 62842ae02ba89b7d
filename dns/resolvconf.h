// The name servers, attempts and time-out of a resolv.conf file.
//
// resolvconf_t::read replaces the settings with those of the file; only
// "nameserver" lines (numeric addresses, at most 3) and the first option of
// "options" lines ("attempts:" up to 5, "timeout:" up to 30 seconds) are
// understood, everything else is skipped. Opening, stat-ing or reading the
// file, or a path that is not a regular file, throws; nothing in the file's
// content is an error. The scanner is resumable: the file may be fed in
// pieces cut at any byte.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

namespace qd::dns {

class resolvconf_parser_t {
public:
    class parser_callback_t {
    public:
        virtual ~parser_callback_t() = default;
        virtual void parser_attempts(unsigned value) = 0;
        virtual void parser_nameserver(const std::string& token) = 0;
        virtual void parser_timeout(unsigned value) = 0;
    };

    // Longest name-server token kept; a longer run of address bytes cannot be
    // a numeric address and is dropped.
    static constexpr size_t max_token_length = 128;

    explicit resolvconf_parser_t(parser_callback_t& callback) : callback_(callback) {}

    void reset();
    void parse(const char* data, size_t size);
    void finish();

private:
    enum class state_t {
        line_start,
        keyword,
        after_nameserver,
        before_address,
        in_address,
        after_address,
        after_options,
        before_option,
        after_colon,
        in_value,
        after_value,
        skip_line,
    };
    enum class keyword_t { nameserver, options, attempts, timeout };

    void feed(char c);
    void start_keyword(keyword_t keyword);
    void keyword_done();
    void emit_address();
    void emit_value();

    parser_callback_t& callback_;
    std::string token;
    uint32_t attempts_value = 0;
    uint32_t timeout_value = 0;
    state_t state = state_t::line_start;
    keyword_t keyword_ = keyword_t::nameserver;
    size_t matched_ = 0;
    bool value_is_attempts_ = false;
    bool token_overlong_ = false;
};

class resolvconf_t : public resolvconf_parser_t::parser_callback_t {
public:
    static constexpr size_t max_servers = 3;
    static constexpr unsigned default_timeout = 5;
    static constexpr unsigned max_timeout = 30;
    static constexpr unsigned default_attempts = 2;
    static constexpr unsigned max_attempts = 5;

    resolvconf_t();

    void reset();
    void read(const std::string& path);

    // The servers read, or 127.0.0.1 alone when the file named none.
    const std::list<boost::asio::ip::address>& servers() const;
    // The servers of the enabled families only. When none is left (say, a
    // file that names only IPv6 servers with IPv6 off), the loopback server
    // of an enabled family takes their place, as when the file names none,
    // so that a client is never built without a usable server.
    std::list<boost::asio::ip::address> usable_servers(bool ipv4, bool ipv6) const;
    unsigned timeout() const { return timeout_; }
    unsigned attempts() const { return attempts_; }

    // resolvconf_parser_t::parser_callback_t
    void parser_attempts(unsigned value) override;
    void parser_nameserver(const std::string& token) override;
    void parser_timeout(unsigned value) override;

private:
    resolvconf_parser_t parser_;
    std::list<boost::asio::ip::address> servers_;
    unsigned timeout_ = default_timeout;
    unsigned attempts_ = default_attempts;
};

} // namespace qd::dns
