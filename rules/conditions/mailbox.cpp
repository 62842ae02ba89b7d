// Canonical envelope addresses; see mailbox.h.
#include "rules/conditions/mailbox.h"

namespace qd::rules::conditions {

namespace {

// Reduces an envelope address to one spelling by peeling it from the outside in: the angle
// brackets, then the source route, then the split at the domain's "@", and last the quotes of the
// local part and the dots after the domain. The early steps only narrow a view of the caller's
// text; a new string is built at the end.
std::string_view without_brackets(std::string_view text)
{
    if (text.size() >= 2 && text.front() == '<' && text.back() == '>')
        return text.substr(1, text.size() - 2);
    return text;
}

// "@relay.one,@relay.two:" before the mailbox.
std::string_view without_route(std::string_view text)
{
    if (text.empty() || text.front() != '@')
        return text;
    // A route without a colon has no mailbox after it, so the text is left whole.
    const std::size_t colon = text.find(':');
    return colon == std::string_view::npos ? text : text.substr(colon + 1);
}

// Where the domain's "@" is: the last one outside a quoted string.
std::size_t domain_at(std::string_view text)
{
    std::size_t at = std::string_view::npos;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The character after a backslash is skipped, so an escaped quote does not open or close a
        // quoted string.
        if (c == '\\')
            ++i;
        else if (c == '"')
            quoted = !quoted;
        else if (c == '@' && !quoted)
            at = i;
    }
    return at;
}

std::string unquoted(std::string_view local)
{
    std::string out;
    out.reserve(local.size());
    for (std::size_t i = 0; i < local.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (local[i] == '\\' && i + 1 < local.size())
            out += local[++i];
        else if (local[i] != '"')
            out += local[i];
    }
    return out;
}

} // namespace

std::string canonical_mailbox(std::string_view address)
{
    // Brackets must go first: in "<@relay.example:a@b>" the route's "@" is not yet in front.
    const std::string_view mailbox = without_route(without_brackets(address));
    const std::size_t at = domain_at(mailbox);
    // Also the way of an unclosed quote, which hides every "@" after it: the text loses only its
    // quotes and escapes.
    if (at == std::string_view::npos)
        return unquoted(mailbox);
    std::string_view domain = mailbox.substr(at + 1);
    while (!domain.empty() && domain.back() == '.')
        domain.remove_suffix(1);
    return unquoted(mailbox.substr(0, at)) + "@" + std::string(domain);
}

} // namespace qd::rules::conditions
