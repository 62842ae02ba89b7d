// Test support: one processing task through a rules engine's processor,
// for the conditions that wait for a sibling or an engine thread. The I/O
// service is turned 20 ms at a time until the completion or the time
// limit; `run_task` expects exactly one completion. `melvid_processing_t`
// is the fixture of the tests whose MelviD links are scripted.
#pragma once

#include "rules/engine.h"
#include "rules/task.h"
#include "rules/test_host.h"

#include "clients/melvid/proxy.h"
#include "clients/melvid/test_ipc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace qd::rules::testing {

struct processing_outcome_t {
    int calls = 0;
    std::exception_ptr error;
    qd::MimeScanReport report;
};

inline std::unique_ptr<processing_task_data_t> make_task(const std::string& rules, const std::string& message)
{
    auto task = std::make_unique<processing_task_data_t>();
    task->rule_set.emplace(parse_rules(rules));
    task->message = message;
    return task;
}

// Turns `io` until `done` holds or `limit` has passed.
inline void serve_until(boost::asio::io_service& io, const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
        io.restart();
        io.run_one_for(std::chrono::milliseconds(20));
    }
}

inline processing_outcome_t run_task(engine_t::processor_t& processor, boost::asio::io_service& io,
                                     processing_task_data_t& task, std::chrono::milliseconds limit)
{
    processing_outcome_t out;
    processor(&task, [&out](qd::rules::processing_result_t& processed) {
        const std::exception_ptr& e = processed.error;
        const qd::MimeScanReport& r = processed.report;
        ++out.calls;
        out.error = e;
        out.report = r;
    });
    serve_until(
        io, [&out] { return out.calls != 0; }, limit);
    EXPECT_EQ(out.calls, 1);
    return out;
}

class melvid_processing_t : public ::testing::Test {
protected:
    test_host_t host;
    engine_t engine{host};
    engine_t::processor_t processor = engine.create_processor(frontend_kind_t::milter);
    log_capture_t log;
    std::shared_ptr<melvid::testing::fake_factory_t> factory = std::make_shared<melvid::testing::fake_factory_t>();
    int calls = 0;
    std::exception_ptr error;

    void SetUp() override { host.melvid = std::make_shared<melvid::proxy_t>(factory); }
};

} // namespace qd::rules::testing
