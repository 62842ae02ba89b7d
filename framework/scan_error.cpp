/*
 * Translates between the scanner's error numbers and the general error codes. One direction reads
 * a table built at compile time; the other tests an error code against a list of conditions, and
 * exceptions take that same route once turned into an error code. The two directions are not
 * inverses, since several scan errors share one code.
 */
#include "framework/scan_error.h"

#include "framework/error.h"

#include <array>

namespace {

constexpr int max_mapped_scan_error = 50;

constexpr std::array<qz::ErrorCode, max_mapped_scan_error> make_table()
{
    std::array<qz::ErrorCode, max_mapped_scan_error> t{};
    // Value initialisation leaves zeros, so each slot first gets the fallback; numbers not set
    // below keep it.
    for (auto& entry : t)
        entry = qz::EC_UNEXPECTED_ERROR;
    // Scan errors count from 1 and slots from 0, so error 50 lands in slot 49.
    const auto set = [&t](int scan_error, qz::ErrorCode code) { t[scan_error - 1] = code; };
    set(qz::KE_PATH_NOT_ABSOLUTE, qz::EC_NOT_ABSOLUTE_PATH);
    set(qz::KE_FILE_NOT_FOUND, qz::EC_NO_SUCH_ENTRY);
    set(qz::KE_FILE_NOT_REGULAR, qz::EC_NOT_A_REGULAR_FILE);
    set(qz::KE_FILE_NOT_BLOCK_DEVICE, qz::EC_NOT_A_DRIVE);
    set(qz::KE_NO_ACCESS, qz::EC_PERMISSION_DENIED);
    set(qz::KE_READ_ERROR, qz::EC_IO_ERROR);
    set(qz::KE_WRITE_ERROR, qz::EC_IO_ERROR);
    for (int e : {qz::KE_UNPACKING_ERROR, qz::KE_PASSWORD_PROTECTED, qz::KE_ARCH_CRC_ERROR, qz::KE_ARCH_INVALID_HEADER,
                  qz::KE_ARCH_INCOMPLETE})
        set(e, qz::EC_UNPACKING_ERROR);
    set(qz::KE_CAN_NOT_BE_CURED, qz::EC_CAN_NOT_BE_CURED);
    for (int e : {qz::KE_PACKER_LEVEL_LIMIT, qz::KE_ARCHIVE_LEVEL_LIMIT, qz::KE_MAIL_LEVEL_LIMIT,
                  qz::KE_CONTAINER_LEVEL_LIMIT, qz::KE_COMPRESSION_LIMIT, qz::KE_SCAN_TIMEOUT})
        set(e, qz::EC_SCAN_LIMIT_REACHED);
    set(qz::KE_NON_SUPPORTED_DISK, qz::EC_NOT_A_DRIVE);
    return t;
}

constexpr auto table = make_table();

} // namespace

qz::ErrorCode scan_error_to_code(int scan_error) noexcept
{
    // Guards the index: 0, negative numbers and 51 upwards get the fallback.
    if (scan_error < 1 || scan_error > max_mapped_scan_error)
        return qz::EC_UNEXPECTED_ERROR;
    return table[scan_error - 1];
}

qz::ScanError error_to_scan_error(const boost::system::error_code& code) noexcept
{
    namespace errc = boost::system::errc;
    // Comparing with an errc value tests for equivalence, so codes from the system category match
    // too.
    if (code == errc::filename_too_long)
        return qz::KE_NAME_TOO_LONG;
    if (code == errc::no_such_file_or_directory || code == errc::not_a_directory)
        return qz::KE_FILE_NOT_FOUND;
    if (code == errc::permission_denied || code == errc::operation_not_permitted)
        return qz::KE_NO_ACCESS;
    // The numbers in the switch have meaning only within this category, so it is checked first.
    if (code.category() == qz::proto_error_category()) {
        switch (code.value()) {
        case qz::EC_NO_SUCH_ENTRY:
            return qz::KE_FILE_NOT_FOUND;
        case qz::EC_NOT_A_DRIVE:
            return qz::KE_FILE_NOT_BLOCK_DEVICE;
        case qz::EC_NOT_A_REGULAR_FILE:
            return qz::KE_FILE_NOT_REGULAR;
        case qz::EC_PERMISSION_DENIED:
            return qz::KE_NO_ACCESS;
        default:
            break;
        }
    }
    return qz::KE_UNEXPECTED_ERROR;
}

qz::ScanError exception_to_scan_error(const std::exception* e) noexcept
{
    return error_to_scan_error(exception_to_error_code(e));
}
