// The MelviD stand-in's lists file and its program.
#include "testing/child_process.h"
#include "testing/melvid_standin.h"
#include "testing/test_files.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qd::standin {
namespace {

// Checks the lists parser and the mode names in-process, then runs the built melvid-standin as a
// child and follows it from the appearance of its socket to its exit on SIGTERM. The program test
// skips itself if the binary is absent.
TEST(MelvidStandinLists, HeadersEntriesAndErrors)
{
    const melvid_lists_t lists =
        parse_melvid_lists("# comment\nAD Domain Admins\n  10.0.0.1\n\t192.0.2.0/24\n\nLDAP cn=x\r\nAD empty\n");
    EXPECT_EQ(lists.at({"AD", "Domain Admins"}), (std::vector<std::string>{"10.0.0.1", "192.0.2.0/24"}));
    EXPECT_TRUE(lists.at({"LDAP", "cn=x"}).empty());
    EXPECT_TRUE(lists.at({"AD", "empty"}).empty());
    // In turn: an entry with no list to join, an unknown type, a type without a space, and a space
    // with no tag after it.
    for (const char* bad : {"  entry before a header\n", "SQL tag\n", "AD\n", "AD \n"})
        EXPECT_THROW(parse_melvid_lists(bad), std::runtime_error) << bad;
    EXPECT_EQ(parse_melvid_mode("no-answer"), melvid_mode_t::no_answer);
    EXPECT_THROW(parse_melvid_mode("sometimes"), std::invalid_argument);
}

TEST(MelvidStandinProgram, ServesItsSocketUntilSigterm)
{
    const std::string program = std::string(QD_BINARY_DIR) + "/testing/melvid-standin";
    if (::access(program.c_str(), X_OK) != 0)
        GTEST_SKIP() << "melvid-standin is not built";
    const std::string socket = "/tmp/qd-melvid-program-" + std::to_string(::getpid()) + ".sock";
    child_process_t child({program, "--socket", socket, "--lists", std::string(QD_TEST_DATA_DIR) + "/melvid.lists"});
    struct stat st {};
    // Polls up to 200 times at 10 ms, about two seconds. If the socket never appears, st keeps its
    // zeroed mode and the S_ISSOCK check fails.
    for (int i = 0; i < 200 && ::stat(socket.c_str(), &st) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    ::kill(child.pid(), SIGTERM);
    const child_result_t r = child.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "melvid-standin: listening on " + socket + "\n");
    EXPECT_NE(::access(socket.c_str(), F_OK), 0);

    const child_result_t usage = run_child({program});
    EXPECT_EQ(usage.status, 2);
}

} // namespace
} // namespace qd::standin
