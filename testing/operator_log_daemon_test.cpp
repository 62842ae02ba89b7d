// Log lines that tell the operator what to fix, from the real daemon under
// the supervisor stand-in: the configured directories that are missing
// show as Warnings with their paths when the configuration is applied, and
// what the template library reports at the first repack reaches the
// daemon's own log format instead of raw standard error.
#include "testing/supervised_daemon.h"

#include <gtest/gtest.h>

namespace qd::standin {
namespace {

using namespace std::chrono_literals;

using OperatorLogDaemon = supervised_spamd_test_t;

TEST_F(OperatorLogDaemon, MissingDirectoriesAndTemplatesAreNamedInTheLog)
{
    const std::string templates = (dir.path / "no-templates").string();
    const std::string kuv = (dir.path / "no-kuv").string();
    start("rule { action { repack {} } }\n",
          "templates_dir: \"" + templates + "\"\nkuv_dir: \"" + kuv + "\"\nreport_languages { item: \"en\" }\n");
    ASSERT_TRUE(daemon.wait_info([](const qz::QuilDAppInfo&) { return true; }, 5s)) << log();
    const child_result_t checked = check("Subject: s\r\n\r\nbody\r\n")->wait();
    EXPECT_NE(checked.status, 0) << "the report could not be made: " << checked.out;

    const std::string text = log();
    for (const std::string& line :
         {"Warning: Report templates not found: " + templates + "/server is not a directory (templates_dir)\n",
          "Warning: KUV: kuv_dir " + kuv + " is not a directory\n",
          std::string("Warning: Unable to locate file en/plain.tpl\n")})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    EXPECT_EQ(text.find("WARNING: "), std::string::npos) << text;
}

} // namespace
} // namespace qd::standin
