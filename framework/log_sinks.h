// The logger's three sinks and their construction from the configuration.
//
// Line formats:
//   console  "Level: text"
//   file     "YYYY-Mon-DD HH:MM:SS [pid] Level: text" (local time)
//   syslog   the text, at the level's priority, with LOG_PID
// Console and file lines are formatted whole and written with one write
// under the logger's mutex, so lines from different threads never mix.
#pragma once

#include "framework/log.h"

#include "log.pb.h"

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

class cf_syslog_log_t final : public cf_log_t {
public:
    cf_syslog_log_t(int facility, std::optional<std::string> ident);
    ~cf_syslog_log_t() override;

    void open() override;
    void sink_write(level_t level, const std::string& text) override;
    void sink_write(const std::string& tag, int n, const std::string& text) override;
    void sink_no_memory() noexcept override;

    int facility() const noexcept { return facility_; }

private:
    int facility_;
    // openlog keeps the pointer, so the text lives as long as the sink.
    std::optional<std::string> ident_;
};

class cf_console_log_t final : public cf_log_t {
public:
    void open() override {}
    void sink_write(level_t level, const std::string& text) override;
    void sink_write(const std::string& tag, int n, const std::string& text) override;
    void sink_no_memory() noexcept override;
};

class cf_file_log_t final : public cf_log_t {
public:
    cf_file_log_t(int fd, bool owns_fd);
    ~cf_file_log_t() override;

    void open() override {}
    void sink_write(level_t level, const std::string& text) override;
    void sink_write(const std::string& tag, int n, const std::string& text) override;
    void sink_no_memory() noexcept override;

private:
    int fd_;
    bool owns_fd_;
    pid_t pid_;
};

// Syslog facility and priority of the configuration's values.
int syslog_facility(int facility) noexcept;
int syslog_priority(int level) noexcept;
// "YYYY-Mon-DD HH:MM:SS" of `t` in local time.
std::string log_time_text(std::time_t t);

cf_log_t::level_t log_level_from_config(int level) noexcept;

// The mode of a log file the daemon creates: at Debug it holds whole
// messages, so it is not for every local account to read.
inline constexpr mode_t log_file_mode = 0640;

// A sink for `config`; null for AUTO. A file is opened for appending,
// created with `log_file_mode`, never through a symbolic link; failure throws
// boost::filesystem::filesystem_error "Cannot create log".
std::shared_ptr<cf_log_t> make_log_sink(const qz::Log& config);
