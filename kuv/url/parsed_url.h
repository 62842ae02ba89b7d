// A URL split into its decoded, normalised components, with cached text
// forms. Every text parses; there is no error. The lookup keys of the
// category files are digests of these components, so the rules here fix
// which URLs a database entry matches:
//   scheme "://" [user[":"password]"@"] host [":"port] [path] ["?"query] ["#"fragment]
// The fragment is after the last '#', the query after the last '?' before
// it; user information is taken only from the authority (before the first
// '/', '?' or '#'), so an '@' in the path cannot move the host. The host is
// trimmed of leading and trailing full stops, its "xn--" labels decoded to
// UTF-8, ASCII letters lower-cased; user, password, path, fragment and each
// query key and value are percent-decoded when they hold a '%'.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kuv {

using url_params_t = std::vector<std::pair<std::string, std::string>>;

bool is_default_port(const std::string& scheme, uint16_t port);

class parsed_url_t {
public:
    parsed_url_t() = default;
    explicit parsed_url_t(const std::string& text);
    // Takes the components as given, except that the host is lower-cased and
    // a nonempty path gets a leading '/'.
    parsed_url_t(std::string scheme, std::string user, std::string password, std::string host, std::string path,
                 url_params_t params, std::string fragment, uint16_t port);

    static parsed_url_t parse(const std::string& text) { return parsed_url_t(text); }

    const std::string& scheme() const { return scheme_; }
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    const std::string& host() const { return host_; }
    const std::string& path() const { return path_; }
    const url_params_t& params() const { return params_; }
    const std::string& fragment() const { return fragment_; }
    uint16_t port() const { return port_; }

    // The display text without a default port: what string sections match.
    const std::string& text() const;
    // The display text with the port always written.
    const std::string& full_text() const;
    const std::string& encoded_text() const;
    const std::string& query_text() const;
    const std::string& encoded_query() const;
    void clear_cache();

private:
    std::string display(bool always_port) const;

    std::string scheme_, user_, password_, host_, path_;
    url_params_t params_;
    std::string fragment_;
    uint16_t port_ = 0;

    mutable std::string encoded_text_, text_, full_text_, encoded_query_, query_text_;
};

// The port stored for a port text: leading white space and a sign allowed,
// digits up to the first other byte (0 without any), values beyond the
// 32-bit range clamped to it, the low 16 bits kept.
uint16_t parse_port(const std::string& text);

} // namespace kuv
