// Test support: the logger's lines as "<Level>: <text>" (level Debug), for
// the life of the object, then the logger back in its start-up state. Lines
// may come from another thread (the URL-category worker): reads are locked.
#pragma once

#include "framework/log.h"
#include "framework/log_testing.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace cf_log_testing {

class lines_t {
public:
    lines_t()
    {
        reset();
        cf_log_t::level_ = cf_log_t::Debug;
        cf_log_t::install(sink_);
    }
    ~lines_t() { reset(); }
    lines_t(const lines_t&) = delete;
    lines_t& operator=(const lines_t&) = delete;

    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> guard(sink_->lock);
        return sink_->lines;
    }
    // The lines so far, which are forgotten.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> guard(sink_->lock);
        return std::exchange(sink_->lines, {});
    }
    // Lines that contain `part`.
    int count(const std::string& part) const
    {
        int n = 0;
        for (const auto& line : lines())
            n += line.find(part) != std::string::npos;
        return n;
    }
    bool contains(const std::string& part) const { return count(part) > 0; }

private:
    class sink_t : public cf_log_t {
    public:
        std::vector<std::string> lines;
        std::mutex lock;
        void open() override {}
        void sink_write(level_t level, const std::string& text) override
        {
            std::lock_guard<std::mutex> guard(lock);
            lines.push_back(std::string(level_name(level)) + ": " + text);
        }
        void sink_write(const std::string& tag, int, const std::string& text) override
        {
            std::lock_guard<std::mutex> guard(lock);
            lines.push_back(tag + text);
        }
        void sink_no_memory() noexcept override {}
    };

    std::shared_ptr<sink_t> sink_ = std::make_shared<sink_t>();
};

} // namespace cf_log_testing
