// Engine states reaching the supervisor: the real daemon under the
// supervisor stand-in, its anti-spam engine linked to `ulm-standin`. ULM
// going away shows as a failing `antispam_state`, and coming back as
// EC_OK within the collector's 10-second retest period, each in a
// MY_INFO_NOTIFICATION.
#include "testing/supervised_daemon.h"
#include "testing/ulm_standin_process.h"

#include <gtest/gtest.h>

namespace qd::standin {
namespace {

using namespace std::chrono_literals;

class InfoDaemon : public supervised_spamd_test_t {
protected:
    ulm_standin_process_t ulm{dir.path.string() + "/ulm.sock"};
    std::vector<qz::QuilDAppInfo>& infos = daemon.infos;

    void SetUp() override
    {
        supervised_spamd_test_t::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(ulm.start());
        options.antispam_socket = ulm.path();
        start("rule { condition { total_spam_score_gt: 0.7 } action { reject { description: \"Spam\" } } }\n");
    }

    void TearDown() override
    {
        supervised_spamd_test_t::TearDown();
        ulm.stop();
    }

    // An info whose antispam state satisfies `wanted`.
    template <typename Wanted>
    std::optional<qz::QuilDAppInfo> wait_info(Wanted wanted, std::chrono::milliseconds timeout)
    {
        return daemon.wait_info([&](const qz::QuilDAppInfo& info) { return wanted(info.antispam_state()); }, timeout);
    }
};

TEST_F(InfoDaemon, UlmGoingDownAndBackReachesTheSupervisor)
{
    // The first apply reports all four, the anti-spam engine not yet used.
    auto first = wait_info([](qz::ErrorCode) { return true; }, 5s);
    ASSERT_TRUE(first) << log();
    EXPECT_EQ(first->antispam_state(), qz::EC_UNKNOWN_STATE);
    EXPECT_TRUE(first->has_scan_state() && first->has_kuv_state() && first->has_dnsxl_state());

    // A scored message makes the link: EC_OK.
    auto spamc = check("Subject: s\r\nX-Test-Score: 100\r\n\r\nbody\r\n");
    ASSERT_TRUE(wait_info([](qz::ErrorCode s) { return s == qz::EC_OK; }, 5s)) << log();
    const child_result_t checked = spamc->wait();
    EXPECT_EQ(checked.out, "0.8/0.0\n") << checked.err;

    // ULM goes away: the link's failure is reported.
    ulm.stop();
    const auto down = wait_info([](qz::ErrorCode s) { return s != qz::EC_OK && s != qz::EC_UNKNOWN_STATE; }, 5s);
    ASSERT_TRUE(down) << log();
    EXPECT_EQ(infos.size(), 3u);

    // Back again: the next retest, at most 10 s later, finds it.
    ASSERT_TRUE(ulm.start());
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_info([](qz::ErrorCode s) { return s == qz::EC_OK; }, 15s)) << log();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 11s);
    const std::string text = log();
    EXPECT_NE(text.find("Info collector: ANTISPAM: start test"), std::string::npos);
    EXPECT_NE(text.find("Debug: Antispam: start checking state"), std::string::npos);
    // Each info line of the log is one line.
    EXPECT_NE(text.find("Info collector: sending appinfo: scan_state: "), std::string::npos) << text;
}

} // namespace
} // namespace qd::standin
