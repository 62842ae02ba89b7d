// The contract between the processing and every condition evaluator: an
// evaluator answers at once (`value`) or hands back a task that the
// processing starts once and may stop; the task calls `done` at most once
// with the raw result (before `negative` is applied) or with an error.
// After `stop` a task must not rely on `done` being honoured.
#pragma once

#include <boost/optional.hpp>

#include <exception>
#include <functional>
#include <memory>

namespace qd::rules {

class evaluation_t {
public:
    using done_t = std::function<void(const std::exception_ptr&, bool)>;

    virtual ~evaluation_t() = default;
    virtual void start(const done_t& done) = 0;
    virtual void stop() = 0;
};

struct evaluation_result_t {
    boost::optional<bool> value;
    std::shared_ptr<evaluation_t> task;
};

inline evaluation_result_t sync_result(bool value)
{
    evaluation_result_t result;
    result.value = value;
    return result;
}

} // namespace qd::rules
