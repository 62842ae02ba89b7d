// The daemon's one error vocabulary.
//
// `qz::ErrorCode` values travel as boost::system::error_code in the
// "qz.Error" category; unrecoverable conditions are thrown as
// boost::system::system_error (a code and the name of the failing operation),
// as `cf_exception_t`, `cf_proto_exception_t`, or as a bare `qz::ErrorCode`.
// The functions here map every one of those back onto a `qz::ErrorCode`
// (exit statuses, protocol replies, `qz::Error` messages). None of the
// mapping functions throws.
#pragma once

#include "error.pb.h"
#include "proto/lex_text.h"

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <stdexcept>
#include <string>

namespace qz {

// The "qz.Error" category; one instance per process.
class cf_proto_error_impl_t final : public boost::system::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int value) const override;
};

const boost::system::error_category& proto_error_category() noexcept;

boost::system::error_code make_error_code(ErrorCode value) noexcept;

} // namespace qz

namespace boost::system {
template <>
struct is_error_code_enum<qz::ErrorCode> : std::true_type {
};
} // namespace boost::system

// An error code with the text of what failed. Thrown by the MIME model and
// the repacker.
class cf_exception_t : public std::runtime_error {
public:
    cf_exception_t(const boost::system::error_code& code, const std::string& what);
    const boost::system::error_code& code() const noexcept { return code_; }

private:
    boost::system::error_code code_;
};

// A `qz::ErrorCode` with a text, typically received from a peer as `qz::Error`.
class cf_proto_exception_t : public std::runtime_error {
public:
    cf_proto_exception_t(qz::ErrorCode code, const std::string& what);
    explicit cf_proto_exception_t(const qz::Error& error);
    qz::ErrorCode code() const noexcept { return code_; }

private:
    qz::ErrorCode code_;
};

// Enumeration texts (the `lex` option, else the value's name): the one
// implementation lives beside the schemas.
using qz::lex_text;
// The text of a `qz::ErrorCode` member, or the bare decimal number.
std::string error_code_text(int code);
// First value whose text (lex, or the name when lex is empty) equals `text`
// ignoring case; null when there is none.
const google::protobuf::EnumValueDescriptor* find_enum_value_by_lex(const google::protobuf::EnumDescriptor& type,
                                                                    const std::string& text);

// Mapping onto `qz::ErrorCode`.
qz::ErrorCode error_to_code(const boost::system::error_code& code) noexcept;
boost::system::error_code exception_to_error_code(const std::exception* e) noexcept;
qz::ErrorCode exception_to_code(const std::exception* e) noexcept;
boost::system::error_code exception_ptr_to_error_code(const std::exception_ptr& e) noexcept;
qz::ErrorCode exception_ptr_to_code(const std::exception_ptr& e) noexcept;

// Exception pointers and `qz::Error` messages.
std::exception_ptr make_system_error_ptr(const boost::system::error_code& code);
std::exception_ptr make_error_ptr(const qz::Error& error);
std::string error_message_text(const qz::Error& error);
// For a reply: the code, and `reply_error_text` as its text.
void set_error(qz::Error& error, const std::exception_ptr& e);

// Throws boost::system::system_error with `code` and `context`.
[[noreturn]] void cf_throw_error(qz::ErrorCode code, const char* context);
// Throws boost::system::system_error with `errno` in the system category.
[[noreturn]] void cf_throw_errno(const char* context);
[[noreturn]] void cf_throw_errno(int err, const char* context);
