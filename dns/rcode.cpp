// The response-code error category and its message texts.
#include "dns/rcode.h"

#include <cstdio>

namespace qz::dns {

const char* error_category_t::name() const noexcept { return "qz::dns::rcode_t"; }

std::string error_category_t::message(int value) const
{
    // Codes 11 to 15 have no name here and, like everything above 23, fall through to the numeric
    // text.
    switch (value) {
    case 0:
        return "No Error (ERR_OK, NoError)";
    case 1:
        return "Format Error (ERR_BAD_FORMAT, FormErr)";
    case 2:
        return "Server Failure (ERR_SERVER_FAILURE, ServFail)";
    case 3:
        return "Non-Existent Domain (ERR_NOT_EXIST, NXDomain)";
    case 4:
        return "Not Implemented (ERR_NOT_IMPLEMENTED, NotImp)";
    case 5:
        return "Query Refused (ERR_REFUSED, Refused)";
    case 6:
        return "Name Exists when it should not (ERR_EXIST, YXDomain)";
    case 7:
        return "RR Set Exists when it should not (ERR_EXIST_SET, YXRRSet)";
    case 8:
        return "RR Set that should exist does not (ERR_NOT_EXIST_SET, NXRRSet)";
    case 9:
        return "Not Authorized or Server Not Authoritative for zone (ERR_NOT_AUTH, NotAuth)";
    case 10:
        return "Name not contained in zone (ERR_NOT_ZONE, NotZone)";
    case 16:
        // Two meanings share the value 16, and the number alone cannot tell them apart, so the
        // text names both.
        return "Bad OPT Version or TSIG Signature Failure (ERR_EX_BAD_VER_OR_SIG, BADVERS or BADSIG)";
    case 17:
        return "Key not recognized (ERR_EX_BAD_KEY, BADKEY)";
    case 18:
        return "Signature out of time window (ERR_EX_BAD_TIME, BADTIME)";
    case 19:
        return "Bad TKEY Mode (ERR_EX_BAD_MODE, BADMODE)";
    case 20:
        return "Duplicate key name (ERR_EX_BAD_NAME, BADNAME)";
    case 21:
        return "Algorithm not supported (ERR_EX_BAD_ALGO, BADALG)";
    case 22:
        return "Bad Truncation (ERR_EX_BAD_TRUNC, BADTRUNC)";
    case 23:
        return "Bad/missing server cookie (ERR_EX_BAD_COOKIE, BADCOOKIE)";
    default:
        break;
    }
    char buf[32];
    // For example, 24 prints as "Unknown (0x18)" and 4095 as "Unknown (0xfff)". Even eight hex
    // digits need only 21 bytes with the terminator, so `buf` suffices for any int.
    std::snprintf(buf, sizeof buf, "Unknown (0x%2x)", static_cast<unsigned>(value));
    return buf;
}

const boost::system::error_category& error_category()
{
    // One shared instance, because error codes hold a pointer to their category and categories
    // compare by identity.
    static const error_category_t category;
    return category;
}

// Boost finds this overload by argument lookup when an rcode_t is converted to an error_code.
// ERR_OK gives the value 0, which tests as no error.
boost::system::error_code make_error_code(rcode_t code)
{
    return boost::system::error_code(static_cast<int>(code), error_category());
}

// The exception carries the code, so a catcher can pass on code() like any other failure.
void throw_format_error() { throw boost::system::system_error(make_error_code(ERR_BAD_FORMAT)); }

} // namespace qz::dns
