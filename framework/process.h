// Process entry services: the last-resort handlers, the standalone command
// line, and the one exit path that logs the exit status.
//
// The exit status is always a `qz::ErrorCode` value; `exit_with_status`
// logs "Exit with status N (text)" at Notice, making sure a sink exists
// first so that lines held since start-up are not lost.
#pragma once

#include <exception>
#include <string>

#include <google/protobuf/stubs/logging.h>

namespace qd {
// The environment variable carrying the inherited socket to KoraD.
inline constexpr const char monitor_variable[] = "COM_TAVRI_MONITOR";
inline constexpr const char program_name[] = "tavri-quild";
} // namespace qd

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so
// that no socket opened later takes one of their numbers (log lines for
// stderr would go into it). Called first thing in main.
void open_standard_descriptors() noexcept;
// Raises the soft descriptor limit to the hard one: the front ends' caps on
// connections are taken from it (net/connection_limits.h). Failure leaves
// the limit as it was.
void raise_descriptor_limit() noexcept;
void install_terminate_handler();
void install_protobuf_log_handler();
void protobuf_log_handler(google::protobuf::LogLevel level, const char* file, int line, const std::string& message);
[[noreturn]] void terminate_handler() noexcept;

// Serves the command line (help, version, or the refusal to run) and exits.
// A command line the parser rejects is thrown as the parser's exception.
[[noreturn]] void run_standalone(const char* name, const char* version, int argc, char** argv);

[[noreturn]] void exit_with_status(int status);

// The descriptor number in `text`: an optional sign and decimal digits only,
// within the int range; anything else throws boost::bad_lexical_cast.
int parse_monitor_fd(const char* text);
// Sets FD_CLOEXEC on `fd`; throws a system error "fcntl()" on failure.
void set_close_on_exec(int fd);
// Closes every descriptor from 3 up except `keep` (the supervisor link):
// whatever the parent left open (a file, a socket of its own) must not
// stay reachable from a daemon that reads mail from outside.
void close_inherited_descriptors(int keep) noexcept;

// Logs `e` at Error (when the level allows) and gives its exit status.
int report_exception(const std::exception& e);
