// Finds the http and https URLs in a text for the URL-category and
// URL-host conditions, and small UTF-8 helpers.
//
// URL grammar, as a browser reads an href against an https: page: "http"
// or "https" (any case), ":" and slashes ("\" taken for "/"; after "http:"
// any number, none too; after "https:" two or more, fewer being a path on
// the page's own host), a host, an optional port (":" and up to five
// digits), an optional path ("/" and RFC 3986 path characters, "%" with two
// hex digits) and, after a path, an optional query ("?" and the path
// characters but "/"). A URL ends at the first character that cannot
// continue it; after the uncommon slash forms only its host is reported
// and the search goes on after its colon. User information before "@" is
// skipped, so the host is the one after the "@". The host is reported as a
// browser resolves it (url_host.h: percent-decoded, A-labels, lower case,
// no trailing dots, an IPv4 address in dotted decimal); where a browser
// reads the host on past ASCII a DNS name cannot hold ("x!y.listed.test"),
// that host is reported too. A URL whose host no browser could reach is
// skipped and the search goes on where the host ended. An empty port is no
// port, and a bad "%" escape ends the path or query: a malformed tail
// never hides the host.
#pragma once
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <string>

namespace qd::mime {
class entity_t;
}

namespace qd::utils {

// Called once per URL in text order with scheme ("http" or "https"), host
// as resolved, port digits, path without its leading "/", query without "?".
using url_fn = std::function<void(const std::string& scheme, const std::string& host, const std::string& port,
                                  const std::string& path, const std::string& query)>;

void find_urls(const url_fn& fn, const char* data, std::size_t size);
// The URLs of a decoded body as its reader sees them: in an HTML body
// after its character references are decoded, and its attribute values
// (quoted or not) also as the URL parser of a browser reads them: tabs and
// line breaks removed, "//host" against the https: page, user information
// (blanks too) up to the last "@" of the authority dropped.
void find_urls_in_body(const url_fn& fn, const std::string& body, bool html);
// The URLs of an entity's body: of a text entity or one without
// Content-Type, read in its charset (bytes that do not convert skipped; an
// unknown charset, or none, reads the bytes as they are); of an HTML entity
// (text/html, text/x-amp-html, text/xhtml, application/xhtml+xml) read in
// the encoding a browser takes (encoding_labels.h) and searched as above.
// Other entities have none.
void find_urls_in_entity(const url_fn& fn, const mime::entity_t& entity);
// The parts a reader shows as text: those without Content-Type, text/*,
// and message/delivery-status (a bounce's report, shown as its text).
bool is_text_type(const mime::entity_t& entity);
// The media types a reader shows as HTML: text/html, text/x-amp-html,
// text/xhtml(+xml), application/xhtml(+xml).
bool is_html_type(const mime::entity_t& entity);
// Where a URL condition takes an entity's URLs from: `find_urls_in_entity`
// itself, or a cache of what it found.
using body_urls_t = std::function<void(const url_fn& fn, const mime::entity_t& entity)>;

bool is_valid_utf8(std::string_view text);
// The text itself when valid UTF-8, else a copy with every byte >= 0x80
// replaced by "?".
std::string sanitize_utf8(const std::string& text);
// Null when `ec` holds no error, else a cf_exception_t with the code and
// "context: message" (the message alone when context is empty).
std::exception_ptr make_exception_ptr(const boost::system::error_code& ec, const std::string& context);

} // namespace qd::utils
