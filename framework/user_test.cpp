/*
 * Exercises user lookup and ownership changes on real files in a temporary directory that each
 * test creates and removes. Most ownership checks need root, so they are skipped or narrowed for
 * other users. Two tests capture standard error through a pipe to compare the exact log line, one
 * of them in a forked child that gives up root. The logger is global to the process and is reset
 * around each test.
 */
#include "framework/user.h"

#include "framework/error.h"
#include "framework/log.h"
#include "framework/log_sinks.h"
#include "framework/log_testing.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace {

class UserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cf_log_testing::reset();
        // unique_path replaces each percent sign with a random hexadecimal digit, which keeps
        // parallel runs apart.
        dir_ = fs::temp_directory_path() / fs::unique_path("qd-user-%%%%%%%%");
        fs::create_directories(dir_);
    }
    void TearDown() override
    {
        cf_log_testing::reset();
        fs::remove_all(dir_);
    }
    fs::path dir_;
};

struct stat lstat_of(const fs::path& path)
{
    // lstat reports on a symbolic link itself, which the link checks below depend on.
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

TEST_F(UserTest, UidWinsOverName)
{
    qz::LocalUser config;
    config.set_name("qd-no-such-user");
    config.set_uid(::getuid());
    // The name does not exist, so looking it up would throw; success shows that the uid alone was
    // used.
    user_t user = resolve_user(config);
    EXPECT_EQ(user.uid, ::getuid());
    EXPECT_FALSE(user.gid_known);
    EXPECT_EQ(user_text(user), std::to_string(::getuid()));
    // The first call looks the group up and stores it, which is why user_text prints both ids
    // afterwards.
    EXPECT_EQ(user_gid(user), ::getpwuid(::getuid())->pw_gid);
    EXPECT_TRUE(user.gid_known);
    EXPECT_EQ(user_text(user), std::to_string(::getuid()) + ":" + std::to_string(user.gid));

    // Only the low 32 bits of the configured number count.
    config.set_uid((std::int64_t(1) << 32) + 7);
    // The configured number is 4294967303; the cast to 32 bits leaves 7.
    EXPECT_EQ(resolve_user(config).uid, 7u);
}

TEST_F(UserTest, NameLookup)
{
    qz::LocalUser config;
    config.set_name("root");
    const user_t root = resolve_user(config);
    EXPECT_EQ(root.uid, 0u);
    EXPECT_TRUE(root.gid_known);

    config.set_name("qd-no-such-user");
    try {
        resolve_user(config);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "getpwnam(\"qd-no-such-user\"): No such user");
    }

    user_t ghost;
    // The group is not known in a new user_t, so user_gid must ask the database about this uid.
    ghost.uid = 3999999999u;
    try {
        user_gid(ghost);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "getpwuid(3999999999): No user with such uid");
    }
}

TEST_F(UserTest, CreateOwnedFile)
{
    // With the group marked as known no lookup takes place, so these ids need no account.
    user_t user{12345, 23456, true};
    const auto path = dir_ / "quild.log";
    create_owned_file(user, path.string(), 0644);
    const auto st = lstat_of(path);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // open() applies the umask to the requested mode. 0644 has no bits in common with 0022, so a
    // umask of 022 leaves it whole.
    EXPECT_EQ(st.st_mode & 07777, 0644u & ~0022u);
    // Without root the hand-over fails with a warning only, so the file checks above still hold.
    if (::geteuid() == 0) {
        EXPECT_EQ(st.st_uid, 12345u);
        EXPECT_EQ(st.st_gid, 23456u);
    }

    // An existing file is left alone.
    ::chmod(path.c_str(), 0600);
    {
        std::ofstream(path.string()) << "kept";
    }
    user_t other{777, 777, true};
    // The existing path makes the call return before fchown, so neither mode 0644 nor owner 777 is
    // applied.
    create_owned_file(other, path.string(), 0644);
    const auto again = lstat_of(path);
    EXPECT_EQ(again.st_mode & 07777, 0600u);
    EXPECT_EQ(again.st_uid, st.st_uid);

    // So is a symbolic link, and the file it points to is not created.
    const auto target = dir_ / "elsewhere";
    const auto link = dir_ / "link.log";
    fs::create_symlink(target, link);
    create_owned_file(user, link.string(), 0644);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(S_ISLNK(lstat_of(link).st_mode));

    // The missing parent gives ENOENT, and only EEXIST is passed over in silence.
    EXPECT_THROW(create_owned_file(user, (dir_ / "missing" / "x").string(), 0644), fs::filesystem_error);
}

TEST_F(UserTest, FailedHandOverIsAWarning)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to drop to another user";
    // The child drops to "nobody", so that handing a file to root fails.
    fs::permissions(dir_, fs::perms(0777));
    // The pipe carries the child's standard error to the parent, which stays root and can clean
    // up.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const std::string path = (dir_ / "a\"b.log").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(ends[1], 2);
        // The group goes first, because after setuid the process may no longer change it. Exit
        // status 3 tells the parent that the drop failed.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        cf_log_t::level_ = cf_log_t::Notice;
        cf_log_t::install(std::make_shared<cf_console_log_t>());
        user_t root{0, 0, true};
        create_owned_file(root, path, 0644);
        ::_exit(0);
    }
    ::close(ends[1]);
    std::string text;
    char buffer[512];
    ssize_t n;
    // The loop ends when no write end is open: the parent has closed its copy and the child's go
    // when it exits. Reading before waitpid keeps the child from blocking on a full pipe.
    while ((n = ::read(ends[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(ends[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // Boost prints paths in quotes and escapes with an ampersand, so a"b.log appears as a&"b.log.
    EXPECT_EQ(text, "Warning: fchown: Operation not permitted: \"" + dir_.string() + "/a&\"b.log\"\n");
    EXPECT_EQ(lstat_of(path).st_uid, 65534u);
}

TEST_F(UserTest, ChownPathLogsQuotedPath)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to change owners";
    const auto path = dir_ / "x&\"y";
    {
        std::ofstream(path.string()) << "x";
    }
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // Keeps the real standard error, so that it can be put back once the line has been captured.
    const int saved = ::dup(2);
    ::dup2(ends[1], 2);
    ::close(ends[1]);
    cf_log_t::install(std::make_shared<cf_console_log_t>());
    user_t user{4321, 4321, true};
    chown_path(user, path.string());
    cf_log_testing::reset();
    ::dup2(saved, 2);
    ::close(saved);
    char buffer[512];
    // Restoring descriptor 2 closed the last write end, so this read returns 0 instead of waiting
    // if nothing was logged.
    const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
    ::close(ends[0]);
    ASSERT_GT(n, 0);
    // Both special characters are escaped: the ampersand becomes && and the quote becomes &",
    // which gives x&&&"y.
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)),
              "Debug: Ownership taken: \"" + dir_.string() + "/x&&&\"y\"\n");
    EXPECT_EQ(lstat_of(path).st_uid, 4321u);

    EXPECT_THROW(chown_path(user, (dir_ / "missing").string()), fs::filesystem_error);
}

TEST_F(UserTest, TakeOwnership)
{
    user_t user{5555, 6666, true};
    const auto file = dir_ / "plain";
    {
        std::ofstream(file.string()) << "x";
    }
    try {
        // The directory check throws before any owner changes, so this part runs without root.
        take_ownership(user, file.string());
        FAIL() << "no error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), qz::make_error_code(qz::EC_NOT_A_DIRECTORY));
        EXPECT_EQ(std::string(e.what()).find("take_ownership"), 0u) << e.what();
    }
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to change owners";

    fs::create_directories(dir_ / "sub" / "deeper");
    {
        std::ofstream((dir_ / "sub" / "deeper" / "f").string()) << "x";
    }
    fs::create_symlink("/etc/hostname", dir_ / "sub" / "link");
    // bind() creates a socket file that remains after close, giving the tree an entry that is
    // neither a directory nor a regular file.
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = (dir_ / "sub" / "sock").string();
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(sock);

    take_ownership(user, dir_.string());
    for (const auto& changed :
         {dir_, dir_ / "plain", dir_ / "sub", dir_ / "sub" / "deeper", dir_ / "sub" / "deeper" / "f"}) {
        const auto st = lstat_of(changed);
        EXPECT_EQ(st.st_uid, 5555u) << changed;
        EXPECT_EQ(st.st_gid, 6666u) << changed;
    }
    // Root created these entries, so uid 0 shows that they were left alone. The last check shows
    // that the link was not followed to its target.
    EXPECT_EQ(lstat_of(dir_ / "sub" / "link").st_uid, 0u);
    EXPECT_EQ(lstat_of(dir_ / "sub" / "sock").st_uid, 0u);
    EXPECT_EQ(lstat_of("/etc/hostname").st_uid, 0u);
}

} // namespace
