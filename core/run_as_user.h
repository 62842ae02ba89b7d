// The configured run-as user: checked resolution and the identity switch.
//
// `resolve_run_as_user` refuses a configured uid that is negative, does not
// fit `uid_t`, or is `(uid_t)-1` (which setuid reads as "no change"), with a
// system error EC_INVALID_OPTION_VALUE "run_as_user"; otherwise it is
// `resolve_user`. `switch_process_user` sets the supplementary groups
// (initgroups by name, or the one group when only a uid is known) when the
// process is root, then the gid, then the uid, and checks that the process
// really ended up with them.
#pragma once

#include "framework/user.h"

#include "local_user.pb.h"

#include <string>

namespace qd {

struct run_as_user_t {
    user_t user;
    // The configured name, used for the group list; empty when only a uid
    // was given.
    std::string name;
};

run_as_user_t resolve_run_as_user(const qz::LocalUser& config);

// Throws a system error of errno with the context "setgroups",
// "initgroups", "setgid" or "setuid"; EPERM with "setuid" when the process
// does not have the wanted identity afterwards.
void switch_process_user(run_as_user_t& target);

// No execve of the process or its children may gain privileges again (set-
// user-id files, file capabilities); set once the identity is final.
// Throws a system error of errno with the context "prctl(PR_SET_NO_NEW_PRIVS)".
void forbid_new_privileges();

} // namespace qd
