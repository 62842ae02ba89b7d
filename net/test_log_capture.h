// Test support: collects the logger's lines for the life of the object
// (level Debug), then puts the logger back into its start-up state.
#pragma once

#include "framework/log.h"
#include "framework/log_testing.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qd::net::testing {

// Use one at a time: the end of any capture resets the logger, also for another capture that is
// still alive.
class log_capture_t {
public:
    struct line_t {
        cf_log_t::level_t level;
        std::string text;
    };

    // The reset comes first, since it would undo the level and the sink set after it.
    log_capture_t() : sink_(std::make_shared<sink_t>())
    {
        cf_log_testing::reset();
        cf_log_t::level_ = cf_log_t::Debug;
        cf_log_t::install(sink_);
    }
    ~log_capture_t() { cf_log_testing::reset(); }

    std::vector<line_t> lines() const
    {
        std::lock_guard lock(sink_->mutex);
        return sink_->lines;
    }
    std::vector<std::string> texts(cf_log_t::level_t level) const
    {
        std::vector<std::string> out;
        // Filters a copy, so the sink's lock is not held here and lines logged meanwhile are not
        // seen.
        for (const auto& line : lines())
            if (line.level == level)
                out.push_back(line.text);
        return out;
    }
    // Lines at `level` that contain `part`.
    std::size_t count(cf_log_t::level_t level, const std::string& part) const
    {
        const auto all = texts(level);
        // Counts lines, not occurrences: a line that contains `part` twice counts once.
        return static_cast<std::size_t>(std::count_if(
            all.begin(), all.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; }));
    }
    void clear()
    {
        std::lock_guard lock(sink_->mutex);
        sink_->lines.clear();
    }

private:
    // Both write forms append to one list under the mutex, so lines of different forms keep their
    // order.
    struct sink_t final : cf_log_t {
        void open() override {}
        void sink_write(level_t level, const std::string& text) override
        {
            std::lock_guard lock(mutex);
            lines.push_back({level, text});
        }
        // This form carries no level, so its lines are filed as Error and texts(Error) finds them;
        // the first two arguments are dropped.
        void sink_write(const std::string&, int, const std::string& text) override
        {
            std::lock_guard lock(mutex);
            lines.push_back({Error, text});
        }
        void sink_no_memory() noexcept override {}
        mutable std::mutex mutex;
        std::vector<line_t> lines;
    };
    std::shared_ptr<sink_t> sink_;
};

} // namespace qd::net::testing
