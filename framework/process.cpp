/*
 * Provides the services a process needs at its edges: usable standard descriptors and limits at
 * the start, handlers for uncaught exceptions and protobuf messages, a small command line, and
 * exits that log their reason. Messages go through the shared logger, and exceptions become exit
 * statuses by way of `exception_to_code`. Both `exit_with_status` and `terminate_handler` install
 * a console sink if there is none, so that lines held so far are still printed.
 */
#include "framework/process.h"

#include "framework/error.h"
#include "framework/exception_text.h"
#include "framework/log.h"
#include "framework/log_sinks.h"

#include <boost/lexical_cast.hpp>
#include <boost/program_options.hpp>

#include <google/protobuf/stubs/logging.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <new>
#include <sys/resource.h>
#include <unistd.h>

namespace po = boost::program_options;

namespace {

// The default style plus case-insensitive long options.
constexpr int command_line_style =
    po::command_line_style::default_style | po::command_line_style::long_case_insensitive;

void ensure_console_sink()
{
    if (!cf_log_t::has_sink()) {
        // The level comes first because the install replays held lines against it: held Debug and
        // Info lines are dropped. A sink already in place keeps its own level.
        cf_log_t::level_ = cf_log_t::Notice;
        cf_log_t::install(std::make_shared<cf_console_log_t>());
    }
}

} // namespace

void open_standard_descriptors() noexcept
{
    // Going upwards matters: by the time a number is reached, the lower ones are open, so the
    // lowest free number is the one wanted.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // open gives the lowest free number: this one.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd)
            ::close(opened);
    }
}

void raise_descriptor_limit() noexcept
{
    rlimit limit{};
    // Also returns when the soft limit already equals the hard one and there is nothing to raise.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max)
        return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

void install_terminate_handler() { std::set_terminate(terminate_handler); }

void install_protobuf_log_handler() { google::protobuf::SetLogHandler(protobuf_log_handler); }

void protobuf_log_handler(google::protobuf::LogLevel level, const char*, int, const std::string& message)
{
    cf_log_t::level_t mapped;
    switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
        mapped = cf_log_t::Info;
        break;
    case google::protobuf::LOGLEVEL_WARNING: {
        static constexpr char large[] = "Reading dangerously large protocol message.";
        // Compares only the beginning, without the terminating zero, so any text may follow. A
        // message shorter than the prefix does not match and is logged.
        if (message.compare(0, sizeof large - 1, large) == 0)
            return;
        mapped = cf_log_t::Warning;
        break;
    }
    // Takes both ERROR and FATAL.
    default:
        mapped = cf_log_t::Error;
        break;
    }
    if (cf_log_t::enabled(mapped))
        cf_log_t::write(mapped, message);
}

void terminate_handler() noexcept
{
    try {
        if (!cf_log_t::has_sink()) {
            cf_log_t::level_ = cf_log_t::Notice;
            cf_log_t::install(std::make_shared<cf_console_log_t>());
        }
        // Rethrowing the current exception lets the catch clauses below sort it by type. A
        // bad_alloc that caused the termination is a std::exception and is handled there too.
        const std::exception_ptr current = std::current_exception();
        try {
            if (current)
                std::rethrow_exception(current);
            throw 0; // terminate without an exception in flight
        } catch (const std::exception& e) {
            if (cf_log_t::enabled(cf_log_t::Error))
                cf_log_t::write(cf_log_t::Error, exception_text(e));
            ::_exit(exception_to_code(&e));
        } catch (...) {
            if (cf_log_t::enabled(cf_log_t::Error))
                cf_log_t::write(cf_log_t::Error, "Unexpected exception");
            ::_exit(qz::EC_UNEXPECTED_ERROR);
        }
    } catch (const std::bad_alloc&) {
        // Reached when memory runs out inside this handler, while it makes the sink or builds the
        // message. `_exit` is used on each path, so no exit handlers or static destructors run.
        cf_log_t::no_memory();
        ::_exit(qz::EC_NO_MEMORY);
    } catch (...) {
        ::_exit(qz::EC_UNEXPECTED_ERROR);
    }
}

void run_standalone(const char* name, const char* version, int argc, char** argv)
{
    cf_log_t::level_ = cf_log_t::Error;
    cf_log_t::install(std::make_shared<cf_console_log_t>());

    po::options_description options("Command line options", po::options_description::m_default_line_length,
                                    po::options_description::m_default_line_length / 2);
    bool help = false;
    bool show_version = false;
    options.add_options()("help,h", po::bool_switch(&help), "print help message and exit")(
        "version,v", po::bool_switch(&show_version), "print version and exit");

    po::variables_map values;
    // A rejected command line throws here, before anything is printed.
    po::store(po::command_line_parser(argc, argv).options(options).style(command_line_style).run(), values);
    po::notify(values);

    // Help is tested first, so it wins when both switches are given.
    if (help) {
        std::cout << options << std::endl;
        std::exit(0);
    }
    if (show_version) {
        std::cout << name << ' ' << version << std::endl;
        std::exit(0);
    }
    std::cout << "Cannot run standalone. See " << name << "(1) for details." << std::endl;
    std::exit(1);
}

void exit_with_status(int status)
{
    try {
        ensure_console_sink();
        cf_log_t::log(cf_log_t::Notice, "Exit with status ", status, " (", error_code_text(status), ")");
    } catch (const std::bad_alloc&) {
        // Running out of memory costs only the log line; the process still exits with the given
        // status.
        cf_log_t::no_memory();
    }
    std::exit(status);
}

int parse_monitor_fd(const char* text) { return boost::lexical_cast<int>(text); }

void set_close_on_exec(int fd)
{
    int rc;
    do
        rc = ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    while (rc == -1 && errno == EINTR);
    if (rc == -1)
        cf_throw_errno("fcntl()");
}

void close_inherited_descriptors(int keep) noexcept
{
    // Closes an inclusive range; a `first` above `last` means an empty one.
    const auto close_from_to = [](unsigned first, unsigned last) {
        if (first > last)
            return;
        if (::close_range(first, last, 0) == 0)
            return;
        // Without close_range: up to the descriptor limit.
        rlimit limit{};
        // Used when the limit cannot be read or is infinite, to keep the loop finite.
        rlim_t open_max = 65536;
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            open_max = limit.rlim_cur;
        for (rlim_t fd = first; fd <= last && fd < open_max; ++fd)
            ::close(int(fd));
    };
    constexpr unsigned highest = ~0u;
    // Covers negative values as well: there is nothing to spare from 3 up.
    if (keep < 3) {
        close_from_to(3, highest);
        return;
    }
    // Closes both sides of `keep`. For 7 the ranges are 3 to 6 and 8 upwards; for 3 the first one
    // is 3 to 2, which is empty.
    close_from_to(3, unsigned(keep) - 1);
    if (unsigned(keep) < highest)
        close_from_to(unsigned(keep) + 1, highest);
}

int report_exception(const std::exception& e)
{
    try {
        cf_log_t::log(cf_log_t::Error, exception_text(e));
    } catch (const std::bad_alloc&) {
        cf_log_t::no_memory();
    }
    // The status is returned even when the message could not be built.
    return exception_to_code(&e);
}
