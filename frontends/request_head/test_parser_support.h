// Test support for the spamd and rspamd parser tests: a check that a
// request gives the same result however it is cut into chunks, and a
// fixture that takes the logger's lines for the duration of a test, each as
// "<level name> <text>", then puts the logger back into its start-up state.
#pragma once

#include "framework/log.h"
#include "framework/log_testing.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace qd::frontends::testing {

// `run(chunks)` feeds a fresh parser with `chunks` and returns what it
// observed. Returns its result for `request` in one chunk, and expects the
// same for the request cut in two at every byte position, and fed one byte
// at a time.
template <typename Run>
std::vector<std::string> run_split(const std::string& request, Run&& run)
{
    const auto whole = run(std::vector<std::string>{request});
    for (std::size_t cut = 0; cut <= request.size(); ++cut)
        EXPECT_EQ(run(std::vector<std::string>{request.substr(0, cut), request.substr(cut)}), whole)
            << "cut at " << cut;
    std::vector<std::string> bytes;
    for (const char c : request)
        bytes.emplace_back(1, c);
    EXPECT_EQ(run(bytes), whole) << "byte by byte";
    return whole;
}

struct capture_sink_t : cf_log_t {
    std::vector<std::string> lines;
    void open() override {}
    void sink_write(level_t level, const std::string& text) override
    {
        lines.push_back(std::string(level_name(level)) + " " + text);
    }
    void sink_write(const std::string&, int, const std::string& text) override { lines.push_back(text); }
    void sink_no_memory() noexcept override {}
};

class captured_log_test_t : public ::testing::Test {
protected:
    void SetUp() override
    {
        cf_log_testing::reset();
        cf_log_t::install(sink_);
    }
    void TearDown() override { cf_log_testing::reset(); }

    std::shared_ptr<capture_sink_t> sink_ = std::make_shared<capture_sink_t>();
};

} // namespace qd::frontends::testing
