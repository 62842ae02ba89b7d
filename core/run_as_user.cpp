/*
 * Turns the configured user into ids, then moves the process over to them. The groups and the gid
 * must be set before the uid, because a root process loses the right to change them once setuid
 * succeeds.
 */
#include "core/run_as_user.h"

#include "framework/error.h"

#include <cerrno>
#include <cstdint>
#include <grp.h>
#include <limits>
#include <sys/prctl.h>
#include <unistd.h>

namespace qd {

run_as_user_t resolve_run_as_user(const qz::LocalUser& config)
{
    if (config.has_uid()) {
        const std::int64_t uid = config.uid();
        // With a 32-bit uid_t the highest uid that passes is 4294967294.
        constexpr std::uint64_t max_uid = std::numeric_limits<uid_t>::max();
        // (uid_t)-1 is setuid's "leave unchanged", never a real account.
        if (uid < 0 || std::uint64_t(uid) >= max_uid)
            throw boost::system::system_error(qz::make_error_code(qz::EC_INVALID_OPTION_VALUE),
                                              "run_as_user uid " + std::to_string(uid));
    }
    run_as_user_t target;
    target.user = resolve_user(config);
    // A name given beside a uid is dropped, which later selects setgroups instead of initgroups.
    if (!config.has_uid())
        target.name = config.name();
    return target;
}

void switch_process_user(run_as_user_t& target)
{
    const gid_t gid = user_gid(target.user);
    const uid_t uid = target.user.uid;
    // Only a privileged process may set its groups; another one can still pass below if it already
    // has the wanted ids.
    if (::geteuid() == 0) {
        if (!target.name.empty()) {
            if (::initgroups(target.name.c_str(), gid) != 0)
                cf_throw_errno("initgroups");
        } else if (::setgroups(1, &gid) != 0) {
            cf_throw_errno("setgroups");
        }
    }
    if (::setgid(gid) != 0)
        cf_throw_errno("setgid");
    if (::setuid(uid) != 0)
        cf_throw_errno("setuid");
    if (::getuid() != uid || ::geteuid() != uid || ::getgid() != gid || ::getegid() != gid)
        cf_throw_errno(EPERM, "setuid");
}

void forbid_new_privileges()
{
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        cf_throw_errno("prctl(PR_SET_NO_NEW_PRIVS)");
}

} // namespace qd
