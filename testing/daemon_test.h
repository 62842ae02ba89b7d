// The GoogleTest fixture of a process test with one daemon under test, the
// base of the front ends' fixture (front_end_test.h) and of the tests with
// a sibling stand-in. A test starts `daemon_`; TearDown then expects it to
// end on SIGTERM with `expected_status_` (107; -1 where the test saw it
// end itself), its log to hold no "Error: " line unless `errors_expected_`,
// and the local socket `local_path_` (when set) to be gone with its
// listener. `Base` is ::testing::Test or a ::testing::TestWithParam.
#pragma once

#include "testing/daemon_under_test.h"
#include "testing/test_files.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unistd.h>

namespace qd::standin {

template <typename Base = ::testing::Test>
class daemon_test_t : public Base {
protected:
    void TearDown() override
    {
        if (!daemon_)
            return;
        if (expected_status_ >= 0) {
            EXPECT_EQ(daemon_->stop(), expected_status_) << daemon_->log();
        }
        if (!errors_expected_) {
            EXPECT_EQ(count_of(daemon_->log(), "Error: "), 0) << daemon_->log();
        }
        if (!local_path_.empty()) {
            EXPECT_NE(::access(local_path_.c_str(), F_OK), 0) << local_path_;
        }
    }

    std::unique_ptr<daemon_under_test_t> daemon_;
    int expected_status_ = 107;
    bool errors_expected_ = true;
    std::string local_path_;
};

} // namespace qd::standin
