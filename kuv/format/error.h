// The database error values of the category files, travelling as
// boost::system::error_code of the category "kuv::error_t" inside
// boost::system::system_error exceptions ("KuvFileIndex: file corrupted").
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace kuv {

enum class error_t : int {
    ok = 0,
    invalid_file_format = 1,
    invalid_file_signature = 2,
    file_corrupted = 3,
};

const boost::system::error_category& kuv_error_category();
boost::system::error_code make_error_code(error_t e);

// Throws boost::system::system_error with the value and the context text.
[[noreturn]] void throw_error(error_t e, const char* context);

} // namespace kuv

namespace boost::system {
template <>
struct is_error_code_enum<kuv::error_t> : std::true_type {
};
} // namespace boost::system
