/*
 * Checks how a configured user is resolved: which uids are refused, that a uid takes precedence
 * over a name, and that a name is looked up. The identity switch is not run here.
 */
#include "core/run_as_user.h"

#include "framework/error.h"

#include <gtest/gtest.h>

#include <pwd.h>

namespace qd {
namespace {

TEST(RunAsUser, RefusesUidsOutsideUidT)
{
    // The values lie on both sides of the uid_t range. Cut to 32 bits, -4294967296, 4294967296 and
    // 1 << 40 would all become 0, which is root.
    for (std::int64_t uid : {std::int64_t(-1), std::int64_t(-4294967296), std::int64_t(4294967295),
                             std::int64_t(4294967296), std::int64_t(1) << 40}) {
        qz::LocalUser config;
        config.set_uid(uid);
        // A valid name must not rescue a refused uid.
        config.set_name("root");
        try {
            resolve_run_as_user(config);
            ADD_FAILURE() << uid << " accepted";
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), qz::make_error_code(qz::EC_INVALID_OPTION_VALUE)) << uid;
            EXPECT_EQ(std::string(e.what()), "run_as_user uid " + std::to_string(uid) + ": Invalid option value");
        }
    }
}

TEST(RunAsUser, UidWinsOverNameAndLeavesNoName)
{
    qz::LocalUser config;
    config.set_uid(65534);
    config.set_name("root");
    const run_as_user_t target = resolve_run_as_user(config);
    EXPECT_EQ(target.user.uid, 65534u);
    EXPECT_FALSE(target.user.gid_known);
    EXPECT_EQ(target.name, "");
}

TEST(RunAsUser, NameIsLookedUpAndKept)
{
    // Asks the system for the name of uid 0 instead of assuming that it is "root".
    const passwd* pw = ::getpwuid(0);
    ASSERT_NE(pw, nullptr);
    qz::LocalUser config;
    config.set_name(pw->pw_name);
    const run_as_user_t target = resolve_run_as_user(config);
    EXPECT_EQ(target.user.uid, 0u);
    EXPECT_TRUE(target.user.gid_known);
    EXPECT_EQ(target.name, pw->pw_name);

    config.set_name("no-such-user-here");
    EXPECT_THROW(resolve_run_as_user(config), std::runtime_error);
}

} // namespace
} // namespace qd
