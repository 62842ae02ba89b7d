// The run-as user and file ownership.
//
// Failures are thrown: std::runtime_error for user-database lookups,
// boost::filesystem::filesystem_error for path operations, and
// boost::system::system_error for process calls.
#pragma once

#include "local_user.pb.h"

#include <string>
#include <sys/types.h>

struct user_t {
    uid_t uid = 0;
    gid_t gid = 0;
    // The gid is looked up in the user database on first need.
    bool gid_known = false;
};

// A present `uid` is used as is (its low 32 bits) without a lookup;
// otherwise `name` is looked up.
user_t resolve_user(const qz::LocalUser& config);
gid_t user_gid(user_t& user);
// "uid", or "uid:gid" once the gid is known.
std::string user_text(const user_t& user);

// Creates `path` exclusively with `mode` and hands it to `user`. An existing
// path (a symbolic link included) is left untouched. A failed hand-over is
// logged at Warning: the file then stays owned by the current user.
void create_owned_file(user_t& user, const std::string& path, mode_t mode);
void chown_path(user_t& user, const std::string& path);
// Hands `directory` and every directory and regular file below it to
// `user`; symbolic links are not followed.
void take_ownership(user_t& user, const std::string& directory);
