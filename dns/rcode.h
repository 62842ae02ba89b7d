// DNS response codes as error codes.
//
// Every failure of the DNS library that comes from the protocol travels as
// an error code of the category named "qz::dns::rcode_t": the server's
// response code, or ERR_BAD_FORMAT for malformed data of any origin. With
// EDNS the code has 12 bits, so values up to 4095 occur; values without a
// name print as "Unknown (0x..)".
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>

namespace qz::dns {

enum rcode_t : uint16_t {
    ERR_OK = 0,
    ERR_BAD_FORMAT = 1,
    ERR_SERVER_FAILURE = 2,
    ERR_NOT_EXIST = 3,
    ERR_NOT_IMPLEMENTED = 4,
    ERR_REFUSED = 5,
    ERR_EXIST = 6,
    ERR_EXIST_SET = 7,
    ERR_NOT_EXIST_SET = 8,
    ERR_NOT_AUTH = 9,
    ERR_NOT_ZONE = 10,
    ERR_EX_BAD_VER_OR_SIG = 16,
    ERR_EX_BAD_KEY = 17,
    ERR_EX_BAD_TIME = 18,
    ERR_EX_BAD_MODE = 19,
    ERR_EX_BAD_NAME = 20,
    ERR_EX_BAD_ALGO = 21,
    ERR_EX_BAD_TRUNC = 22,
    ERR_EX_BAD_COOKIE = 23,
};

class error_category_t : public boost::system::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int value) const override;
};

const boost::system::error_category& error_category();

boost::system::error_code make_error_code(rcode_t code);

// Malformed DNS data: the one exception the decoders throw. Its what() is
// the category's message, "Format Error (ERR_BAD_FORMAT, FormErr)".
[[noreturn]] void throw_format_error();

} // namespace qz::dns

namespace boost::system {
template <>
struct is_error_code_enum<qz::dns::rcode_t> : std::true_type {
};
} // namespace boost::system
