// UTF-8 helpers and the exception pointer of an asynchronous condition.
#include "framework/error.h"
#include "mime/url_finder.h"
#include <boost/locale/encoding_utf.hpp>

namespace qd::utils {

bool is_valid_utf8(const std::string& text)
{
    try {
        boost::locale::conv::utf_to_utf<char>(text, boost::locale::conv::stop);
        return true;
    } catch (...) {
        return false;
    }
}

std::string sanitize_utf8(const std::string& text)
{
    if (is_valid_utf8(text))
        return text;
    std::string out(text);
    for (char& c : out)
        if (static_cast<unsigned char>(c) >= 0x80)
            c = '?';
    return out;
}

std::exception_ptr make_exception_ptr(const boost::system::error_code& ec, const std::string& context)
{
    if (!ec)
        return nullptr;
    std::string what = context.empty() ? ec.message() : context + ": " + ec.message();
    return std::make_exception_ptr(cf_exception_t(ec, what));
}

} // namespace qd::utils
