#include "framework/exception_text.h"

#include "framework/error.h"

#include <boost/system/system_error.hpp>

#include <cstring>
#include <new>
#include <string_view>
#include <typeinfo>

namespace {

bool is_word_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of the longest prefix "boost::" (word "::")*, or 0 when `text`
// does not start with "boost::". Word characters never include ':', so the
// greedy scan finds the same prefix as a backtracking expression would.
std::size_t boost_prefix_length(std::string_view text)
{
    constexpr std::string_view head = "boost::";
    if (text.substr(0, head.size()) != head)
        return 0;
    std::size_t pos = head.size();
    for (;;) {
        std::size_t end = pos;
        while (end < text.size() && is_word_char(text[end]))
            ++end;
        if (end == pos || text.substr(end, 2) != "::")
            return pos;
        pos = end + 2;
    }
}

} // namespace

const char* exception_text(const std::exception& e) noexcept
{
    const char* text = e.what();
    const std::string_view t(text);
    const std::size_t prefix = boost_prefix_length(t);
    if (prefix != 0) {
        const std::string_view rest = t.substr(prefix);
        constexpr std::string_view dir_iter = "boost::filesystem::directory_iterator::";
        constexpr std::string_view construct = "construct:";
        if (t.substr(0, prefix) == dir_iter && rest.substr(0, construct.size()) == construct) {
            try {
                thread_local std::string rewritten;
                rewritten.assign("opendir:");
                rewritten.append(rest.substr(construct.size()));
                return rewritten.c_str();
            } catch (...) {
                // Out of memory while rewriting: fall back to the plain rest.
            }
        }
        return text + prefix;
    }
    if (typeid(e) == typeid(std::bad_alloc))
        return "Not enough memory";
    return text;
}

std::string describe_exception(const std::exception_ptr& e)
{
    if (!e)
        return {};
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return exception_text(ex);
    } catch (qz::ErrorCode code) {
        return "ErrorCode: " + error_code_text(code);
    } catch (...) {
        return "Unexpected exception";
    }
}

namespace {

bool is_component_name(std::string_view text)
{
    if (text.empty() || text.size() > 32)
        return false;
    for (const char c : text)
        if (!is_word_char(c) && c != '-' && c != ' ')
            return false;
    return true;
}

// "DNSXL: Connection timed out" of a system error whose context is a
// component's name; the code's text alone otherwise.
std::string kind_text(const boost::system::system_error& e)
{
    const std::string message = e.code().message();
    const std::string_view what(e.what());
    const std::string suffix = ": " + message;
    if (what.size() > suffix.size() && what.substr(what.size() - suffix.size()) == suffix) {
        const std::string_view context = what.substr(0, what.size() - suffix.size());
        if (is_component_name(context))
            return std::string(context) + suffix;
    }
    return message;
}

// "MelviD: Protocol violation" of a text "MelviD: <anything>" whose head
// is a component's name; `kind` alone otherwise.
std::string with_component(std::string_view text, const std::string& kind)
{
    const std::size_t colon = text.find(": ");
    if (colon != std::string_view::npos && is_component_name(text.substr(0, colon)))
        return std::string(text.substr(0, colon)) + ": " + kind;
    return kind;
}

} // namespace

std::string reply_error_text(const std::exception_ptr& e)
{
    if (!e)
        return {};
    try {
        std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
        return "Not enough memory";
    } catch (const boost::system::system_error& se) {
        return kind_text(se);
    } catch (const cf_exception_t& ce) {
        return with_component(ce.what(), ce.code().message());
    } catch (const cf_proto_exception_t& pe) {
        return with_component(pe.what(), error_code_text(pe.code()));
    } catch (qz::ErrorCode code) {
        return error_code_text(code);
    } catch (...) {
        return error_code_text(qz::EC_UNEXPECTED_ERROR);
    }
}
