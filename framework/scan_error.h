// Translation between the scanner's `qz::ScanError` and `qz::ErrorCode`.
#pragma once

#include "error.pb.h"
#include "scan_report.pb.h"

#include <boost/system/error_code.hpp>

#include <exception>

// Scan errors 1..50 map through a fixed table; everything else is
// EC_UNEXPECTED_ERROR.
qz::ErrorCode scan_error_to_code(int scan_error) noexcept;
qz::ScanError error_to_scan_error(const boost::system::error_code& code) noexcept;
qz::ScanError exception_to_scan_error(const std::exception* e) noexcept;
