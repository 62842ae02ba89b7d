/*
 * Formats log lines for syslog, standard error or an open descriptor, and builds the sink that the
 * configuration asks for. The logger calls a sink with its mutex released; the console and file
 * sinks format the line first and take the mutex just for the output. The reports of exhausted
 * memory use constant text and skip the mutex. The sinks do not filter by level, and the mapping
 * functions give unlisted values a default.
 */
#include "framework/log_sinks.h"

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

cf_syslog_log_t::cf_syslog_log_t(int facility, std::optional<std::string> ident)
    : facility_(facility), ident_(std::move(ident))
{
}

// closelog acts on the whole process, not on this object, so a sink must be gone before its
// successor opens.
cf_syslog_log_t::~cf_syslog_log_t() { ::closelog(); }

// The facility set here applies to the later syslog calls, whose priority carries none.
void cf_syslog_log_t::open() { ::openlog(ident_ ? ident_->c_str() : nullptr, LOG_PID, facility_); }

// The text is passed as an argument and not as the format, so a percent sign in it is printed as
// it stands.
void cf_syslog_log_t::sink_write(level_t level, const std::string& text)
{
    ::syslog(syslog_priority(level), "%s", text.c_str());
}

void cf_syslog_log_t::sink_write(const std::string& tag, int n, const std::string& text)
{
    // Tagged lines have no level of their own and go out as errors.
    const std::string line = tag + "-" + std::to_string(n) + ": " + text;
    ::syslog(LOG_ERR, "%s", line.c_str());
}

void cf_syslog_log_t::sink_no_memory() noexcept { ::syslog(LOG_ERR, "%s", "Error: Not enough memory"); }

namespace {

void locked_write(int fd, const std::string& line)
{
    // Held for the whole line, because write_all may need several writes to finish it.
    std::lock_guard lock(cf_log_t::mutex());
    write_all(fd, line.data(), line.size());
}

void write_no_memory() noexcept
{
    static const char text[] = "Error: Not enough memory\n";
    write_all(2, text, sizeof text - 1);
}

} // namespace

void cf_console_log_t::sink_write(level_t level, const std::string& text)
{
    std::string line;
    line.reserve(text.size() + 10);
    line.append(level_name(level)).append(": ").append(text).push_back('\n');
    locked_write(2, line);
}

void cf_console_log_t::sink_write(const std::string& tag, int n, const std::string& text)
{
    locked_write(2, tag + "-" + std::to_string(n) + ": " + text + "\n");
}

void cf_console_log_t::sink_no_memory() noexcept { write_no_memory(); }

// The process id is read once, so a process that forks needs a new sink to show its own.
cf_file_log_t::cf_file_log_t(int fd, bool owns_fd) : fd_(fd), owns_fd_(owns_fd), pid_(::getpid()) {}

cf_file_log_t::~cf_file_log_t()
{
    // A borrowed descriptor, such as standard error, stays open.
    if (owns_fd_ && fd_ >= 0)
        ::close(fd_);
}

void cf_file_log_t::sink_write(level_t level, const std::string& text)
{
    // The time is taken before the lock, so lines from two threads can appear slightly out of time
    // order.
    std::string line = log_time_text(std::time(nullptr));
    line.append(" [").append(std::to_string(pid_)).append("] ");
    line.append(level_name(level)).append(": ").append(text).push_back('\n');
    locked_write(fd_, line);
}

void cf_file_log_t::sink_write(const std::string& tag, int n, const std::string& text)
{
    // The tag and number take the place of the process id, and no level is printed: "[tag-7] text"
    // after the time.
    std::string line = log_time_text(std::time(nullptr));
    line.append(" [").append(tag).append("-").append(std::to_string(n)).append("] ");
    line.append(text).push_back('\n');
    locked_write(fd_, line);
}

void cf_file_log_t::sink_no_memory() noexcept { write_no_memory(); }

int syslog_facility(int facility) noexcept
{
    switch (facility) {
    case qz::Log::USER:
        return LOG_USER;
    case qz::Log::MAIL:
        return LOG_MAIL;
    case qz::Log::LOCAL0:
        return LOG_LOCAL0;
    case qz::Log::LOCAL1:
        return LOG_LOCAL1;
    case qz::Log::LOCAL2:
        return LOG_LOCAL2;
    case qz::Log::LOCAL3:
        return LOG_LOCAL3;
    case qz::Log::LOCAL4:
        return LOG_LOCAL4;
    case qz::Log::LOCAL5:
        return LOG_LOCAL5;
    case qz::Log::LOCAL6:
        return LOG_LOCAL6;
    case qz::Log::LOCAL7:
        return LOG_LOCAL7;
    default:
        return LOG_DAEMON;
    }
}

int syslog_priority(int level) noexcept
{
    switch (level) {
    case cf_log_t::Debug:
        return LOG_DEBUG;
    case cf_log_t::Info:
        return LOG_INFO;
    case cf_log_t::Notice:
        return LOG_NOTICE;
    case cf_log_t::Warning:
        return LOG_WARNING;
    // Error and any value outside the enumeration.
    default:
        return LOG_ERR;
    }
}

std::string log_time_text(std::time_t t)
{
    // A fixed table keeps the names the same in every locale.
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buffer[32];
    // tm_year counts from 1900 and tm_mon from 0: 124 and 0 print as 2024-Jan. The remainder keeps
    // the index inside the table.
    std::snprintf(buffer, sizeof buffer, "%04d-%s-%02d %02d:%02d:%02d", tm.tm_year + 1900, months[tm.tm_mon % 12],
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buffer;
}

cf_log_t::level_t log_level_from_config(int level) noexcept
{
    switch (level) {
    case qz::LOG_LEVEL_DEBUG:
        return cf_log_t::Debug;
    case qz::LOG_LEVEL_INFO:
        return cf_log_t::Info;
    case qz::LOG_LEVEL_NOTICE:
        return cf_log_t::Notice;
    case qz::LOG_LEVEL_WARNING:
        return cf_log_t::Warning;
    // An unlisted value gives the highest threshold, so the fewest lines are let through.
    default:
        return cf_log_t::Error;
    }
}

std::shared_ptr<cf_log_t> make_log_sink(const qz::Log& config)
{
    switch (config.type()) {
    case qz::Log::SYSLOG: {
        // Stays empty when the configuration sets no ident, so that open passes a null pointer to
        // openlog.
        std::optional<std::string> ident;
        if (config.has_ident())
            ident = config.ident();
        return std::make_shared<cf_syslog_log_t>(syslog_facility(config.facility()), std::move(ident));
    }
    case qz::Log::FILE: {
        // The daemon may still be root here: a symbolic link planted at the
        // configured path must not make it append to (or create) another
        // file. O_NONBLOCK keeps a FIFO without a reader from blocking the
        // open (it fails with ENXIO instead); writes are blocking again after.
        const auto fail = [&config](int err) {
            // Throws on each call, so the code after a failed step never goes on with a bad
            // descriptor.
            throw boost::filesystem::filesystem_error("Cannot create log", boost::filesystem::path(config.path()),
                                                      boost::system::error_code(err, boost::system::system_category()));
        };
        int fd;
        do
            fd = ::open(config.path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                        log_file_mode);
        while (fd < 0 && errno == EINTR);
        if (fd < 0)
            fail(errno);
        // F_SETFL replaces the whole set of status flags, so they are read first and only
        // O_NONBLOCK is cleared; O_APPEND must remain.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
            // Saved first, because close may change errno.
            const int err = errno;
            ::close(fd);
            fail(err);
        }
        // Nothing owns the descriptor until the sink exists, so a failed allocation must close it
        // here.
        try {
            return std::make_shared<cf_file_log_t>(fd, true);
        } catch (...) {
            ::close(fd);
            throw;
        }
    }
    case qz::Log::STDERR:
        // Timestamps come from the file sink's format, used on descriptor 2 without owning it, so
        // these lines carry the process id too.
        if (config.show_timestamp())
            return std::make_shared<cf_file_log_t>(2, false);
        return std::make_shared<cf_console_log_t>();
    default:
        // install ignores a null sink, so passing this on leaves the logger as it was.
        return nullptr;
    }
}
