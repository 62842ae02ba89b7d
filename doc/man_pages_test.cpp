// The man pages render without a warning, name only pages that exist, and
// the daemon's standalone refusal names its own page.
#include "testing/child_process.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = boost::filesystem;
using qd::standin::child_options_t;
using qd::standin::run_child;

const fs::path man_dir = QD_SOURCE_DIR "/man";
const char* const pages[] = {"tavri-quild.1",    "quild-client.1", "korad-standin.1",
                             "melvid-standin.1", "ulm-standin.1",  "ostrel-standin.1"};

std::string read(const fs::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ManPages, RenderWithoutWarnings)
{
    for (const char* page : pages) {
        const std::string path = (man_dir / page).string();
        ASSERT_TRUE(fs::exists(path)) << path;
        // -z drops the formatted page and leaves only the diagnostics. Warnings need not change
        // the exit status, so the error text must be empty as well.
        const auto groff = run_child({"/usr/bin/groff", "-ww", "-z", "-t", "-man", path}, child_options_t());
        EXPECT_EQ(groff.status, 0) << page;
        EXPECT_EQ(groff.err, "") << page;
        // -l reads this very file instead of searching the manual path for an installed page; the
        // fixed width keeps line-breaking warnings independent of the terminal.
        const auto man =
            run_child({"/usr/bin/man", "--warnings", "-l", path}, child_options_t().with_environment({"MANWIDTH=80"}));
        EXPECT_EQ(man.status, 0) << page;
        EXPECT_EQ(man.err, "") << page;
        EXPECT_NE(man.out.find("NAME"), std::string::npos) << page;
    }
}

TEST(ManPages, ReferencesNamePagesThatExist)
{
    // Matches a line such as ".BR korad-standin (1)"; the two groups then form the file name
    // "korad-standin.1". The end is left open, so punctuation may follow the parenthesis.
    const std::regex reference(R"(^\.BR ([a-z-]+) \(([18])\))");
    for (const char* page : pages) {
        std::istringstream lines(read(man_dir / page));
        int references = 0;
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            if (!std::regex_search(line, m, reference))
                continue;
            ++references;
            EXPECT_TRUE(fs::exists(man_dir / (m[1].str() + "." + m[2].str()))) << page << ": " << line;
        }
        // Without a single match the loop above would pass having checked nothing.
        EXPECT_GT(references, 0) << page;
    }
}

TEST(ManPages, TheDaemonsRefusalNamesItsPage)
{
    // Started with no arguments, the daemon must exit with 1 and print its refusal on standard
    // output.
    const auto daemon = run_child({QD_BINARY_DIR "/core/tavri-quild"}, child_options_t());
    EXPECT_EQ(daemon.status, 1);
    std::smatch m;
    // The matches point into daemon.out, so that string must stay unchanged while m is in use.
    ASSERT_TRUE(std::regex_search(daemon.out, m, std::regex(R"(See ([a-z-]+)\(([18])\) for details\.)"))) << daemon.out;
    EXPECT_TRUE(fs::exists(man_dir / (m[1].str() + "." + m[2].str()))) << m[0];
}

TEST(ManPages, TheDaemonsPageHasTheExitStatusTable)
{
    const std::string text = read(man_dir / "tavri-quild.1");
    const auto table = text.find(".SH EXIT STATUS");
    ASSERT_NE(table, std::string::npos);
    // The newline and tab tie each status to the first cell of a row, so "\n1\t" is not met by the
    // row for 21. Searching from the heading ignores earlier text.
    for (const char* status : {"\n0\t", "\n1\t", "\n21\t", "\n102\t", "\n107\t", "\n125\t", "\nother\t"})
        EXPECT_NE(text.find(status, table), std::string::npos) << status;
}

} // namespace
