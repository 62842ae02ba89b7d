#include "kuv/url/parsed_url.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "kuv/url/idn.h"
#include "kuv/url/percent.h"
#include "kuv/url/text_view.h"

namespace kuv {

namespace {

void to_lower_ascii(std::string& s)
{
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
}

bool equals_ignore_case(const std::string& a, const char* b)
{
    std::string l = a;
    to_lower_ascii(l);
    return l == b;
}

std::string decoded(const text_view_t& v) { return has_percent(v) ? url_decode(v) : v.to_string(); }

uint32_t min_pos(uint32_t a, uint32_t b) { return a < b ? a : b; }

} // namespace

bool is_default_port(const std::string& scheme, uint16_t port)
{
    if (port == 0)
        return true;
    if (port == 80 && equals_ignore_case(scheme, "http"))
        return true;
    if (port == 443 && equals_ignore_case(scheme, "https"))
        return true;
    return false;
}

uint16_t parse_port(const std::string& text)
{
    errno = 0;
    long v = std::strtol(text.c_str(), nullptr, 10);
    if (v > INT_MAX)
        v = INT_MAX;
    if (v < INT_MIN)
        v = INT_MIN;
    return uint16_t(static_cast<uint32_t>(static_cast<int32_t>(v)));
}

parsed_url_t::parsed_url_t(const std::string& text)
{
    const uint32_t npos = text_view_t::npos;
    text_view_t v(text);

    if (!v.empty() && v.at(0) != '/' && v.at(0) != '?') {
        const uint32_t pos = v.find("://");
        if (pos != npos) {
            scheme_ = v.left(pos).to_string();
            v = v.substr(pos + 3, v.size());
        }
    }
    text_view_t fragment, query;
    if (uint32_t pos = v.rfind('#'); pos != npos) {
        fragment = v.substr(pos + 1, v.size());
        v = v.left(pos);
    }
    if (uint32_t pos = v.rfind('?'); pos != npos) {
        query = v.substr(pos + 1, v.size());
        v = v.left(pos);
    }
    // User information ends the authority's first part; an '@' in the path or
    // beyond is no separator, or "http://bad/x@good/" would be looked up as good.
    const uint32_t authority_end = min_pos(v.find('/'), min_pos(v.find('?'), v.find('#')));
    if (uint32_t at = v.left(authority_end == npos ? v.size() : authority_end).find('@'); at != npos) {
        text_view_t info = v.left(at);
        v = v.substr(at + 1, v.size());
        if (uint32_t colon = info.rfind(':'); colon != npos) {
            user_ = decoded(info.left(colon));
            password_ = decoded(info.substr(colon + 1, info.size()));
        } else {
            user_ = decoded(info);
        }
    }
    text_view_t host, path;
    std::string port_text;
    bool has_port = false;
    if (!v.empty()) {
        if (v.at(0) == '/') {
            path = v;
            v = text_view_t();
        } else {
            if (uint32_t slash = v.find('/'); slash != npos) {
                path = v.substr(slash, v.size());
                v = v.left(slash);
            }
            if (uint32_t colon = v.rfind(':'); colon != npos) {
                port_text = v.substr(colon + 1, v.size()).to_string();
                has_port = true;
                v = v.left(colon);
            }
            host = v;
        }
    }
    while (!host.empty() && host.at(0) == '.')
        host = host.substr(1, host.size());
    while (!host.empty() && host.at(host.size() - 1) == '.')
        host = host.left(host.size() - 1);

    path_ = decoded(path);
    if (!path_.empty() && path_[0] != '/')
        path_.insert(path_.begin(), '/');
    fragment_ = decoded(fragment);
    host_ = has_ace_label(host) ? host_to_unicode(host) : host.to_string();
    to_lower_ascii(host_);
    port_ = has_port ? parse_port(port_text) : 0;

    if (!query.empty()) {
        uint32_t start = 0;
        while (true) {
            text_view_t rest = query.substr(start, query.size());
            const uint32_t amp = start >= query.size() ? npos : rest.find('&');
            text_view_t piece = amp == npos ? rest : rest.left(amp);
            if (uint32_t eq = piece.find('='); eq != npos)
                params_.emplace_back(decoded(piece.left(eq)), decoded(piece.substr(eq + 1, piece.size())));
            else
                params_.emplace_back(decoded(piece), std::string());
            if (amp == npos)
                break;
            start += amp + 1;
        }
    }
}

parsed_url_t::parsed_url_t(std::string scheme, std::string user, std::string password, std::string host,
                           std::string path, url_params_t params, std::string fragment, uint16_t port)
    : scheme_(std::move(scheme)), user_(std::move(user)), password_(std::move(password)), host_(std::move(host)),
      path_(std::move(path)), params_(std::move(params)), fragment_(std::move(fragment)), port_(port)
{
    to_lower_ascii(host_);
    if (!path_.empty() && path_[0] != '/')
        path_.insert(path_.begin(), '/');
}

const std::string& parsed_url_t::query_text() const
{
    if (query_text_.empty()) {
        std::string out;
        for (size_t i = 0; i < params_.size(); ++i) {
            if (i)
                out += '&';
            out += params_[i].first;
            if (!params_[i].second.empty())
                out.append("=").append(params_[i].second);
        }
        query_text_ = std::move(out);
    }
    return query_text_;
}

const std::string& parsed_url_t::encoded_query() const
{
    if (encoded_query_.empty()) {
        std::string out;
        for (size_t i = 0; i < params_.size(); ++i) {
            if (i)
                out += '&';
            out += url_encode(params_[i].first);
            if (!params_[i].second.empty())
                out.append("=").append(url_encode(params_[i].second));
        }
        encoded_query_ = std::move(out);
    }
    return encoded_query_;
}

std::string parsed_url_t::display(bool always_port) const
{
    std::string out;
    if (!scheme_.empty())
        out.append(scheme_).append("://");
    if (!user_.empty() || !password_.empty()) {
        out += user_;
        if (!password_.empty())
            out.append(":").append(password_);
        out += '@';
    }
    out += host_;
    if (always_port || !is_default_port(scheme_, port_))
        out.append(":").append(std::to_string(port_));
    if (!path_.empty() && (path_ != "/" || !fragment_.empty() || !query_text().empty()))
        out += path_;
    if (!params_.empty())
        out.append("?").append(query_text());
    if (!fragment_.empty())
        out.append("#").append(fragment_);
    return out;
}

const std::string& parsed_url_t::text() const
{
    if (text_.empty())
        text_ = display(false);
    return text_;
}

const std::string& parsed_url_t::full_text() const
{
    if (full_text_.empty())
        full_text_ = display(true);
    return full_text_;
}

const std::string& parsed_url_t::encoded_text() const
{
    if (encoded_text_.empty()) {
        std::string out;
        if (!scheme_.empty())
            out.append(scheme_).append("://");
        if (!user_.empty() || !password_.empty()) {
            out += url_encode(user_);
            if (!password_.empty())
                out.append(":").append(url_encode(password_));
            out += '@';
        }
        out += needs_ace_encoding(host_) ? host_to_ascii(host_) : host_;
        if (!is_default_port(scheme_, port_))
            out.append(":").append(std::to_string(port_));
        if (!path_.empty())
            out += url_encode(path_, '/');
        if (!params_.empty())
            out.append("?").append(encoded_query());
        if (!fragment_.empty())
            out.append("#").append(url_encode(fragment_));
        encoded_text_ = std::move(out);
    }
    return encoded_text_;
}

void parsed_url_t::clear_cache()
{
    encoded_text_.clear();
    text_.clear();
    full_text_.clear();
    encoded_query_.clear();
    query_text_.clear();
}

} // namespace kuv
