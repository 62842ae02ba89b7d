/*
 * Finds the user and group ids to run as and gives files to that user. A configured uid skips the
 * user database, so the group is looked up when an ownership change first needs it and is then
 * cached in the caller's user_t. Taking over a tree checks each entry and calls chown only where
 * the owner or group differs.
 */
#include "framework/user.h"

#include "framework/error.h"
#include "framework/fd.h"
#include "framework/log.h"

#include <boost/filesystem.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace {

// The error number is a parameter so that errno is read at the call, before building the exception
// can change it.
[[noreturn]] void throw_fs(const char* what, const std::string& path, int err)
{
    throw fs::filesystem_error(what, fs::path(path), boost::system::error_code(err, boost::system::system_category()));
}

} // namespace

user_t resolve_user(const qz::LocalUser& config)
{
    user_t user;
    if (config.has_uid()) {
        user.uid = static_cast<uid_t>(config.uid());
        return user;
    }
    // A null result means either no such entry or a failed lookup. Only errno tells them apart, so
    // it is cleared first and saved before the message is built.
    errno = 0;
    const passwd* pw = ::getpwnam(config.name().c_str());
    if (pw == nullptr) {
        const int err = errno;
        throw std::runtime_error("getpwnam(\"" + config.name() +
                                 "\"): " + (err != 0 ? std::strerror(err) : "No such user"));
    }
    user.uid = pw->pw_uid;
    user.gid = pw->pw_gid;
    user.gid_known = true;
    return user;
}

gid_t user_gid(user_t& user)
{
    if (user.gid_known)
        return user.gid;
    errno = 0;
    const passwd* pw = ::getpwuid(user.uid);
    if (pw == nullptr) {
        const int err = errno;
        throw std::runtime_error("getpwuid(" + std::to_string(user.uid) +
                                 "): " + (err != 0 ? std::strerror(err) : "No user with such uid"));
    }
    user.gid = pw->pw_gid;
    user.gid_known = true;
    return user.gid;
}

std::string user_text(const user_t& user)
{
    std::string text = std::to_string(user.uid);
    if (user.gid_known) {
        text.push_back(':');
        text.append(std::to_string(user.gid));
    }
    return text;
}

void create_owned_file(user_t& user, const std::string& path, mode_t mode)
{
    // O_EXCL already refuses an existing path, a symbolic link included;
    // O_NOFOLLOW says so explicitly.
    fd_holder_t fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) {
        if (errno == EEXIST)
            return;
        throw_fs("open", path, errno);
    }
    const gid_t gid = user_gid(user);
    // Working on the descriptor changes the file just created, even if the path has since come to
    // name another.
    if (::fchown(fd.get(), user.uid, gid) != 0)
        cf_log_t::log(cf_log_t::Warning, "fchown: ", std::strerror(errno), ": ", fs::path(path));
}

void chown_path(user_t& user, const std::string& path)
{
    const gid_t gid = user_gid(user);
    if (::chown(path.c_str(), user.uid, gid) != 0)
        throw_fs("chown", path, errno);
    cf_log_t::log(cf_log_t::Debug, "Ownership taken: ", fs::path(path));
}

namespace {

void take_if_foreign(user_t& user, const std::string& path, const struct stat& st)
{
    // Entries that already have the right owner and group are neither changed nor logged.
    if (st.st_uid != user.uid || st.st_gid != user_gid(user))
        chown_path(user, path);
}

} // namespace

void take_ownership(user_t& user, const std::string& directory)
{
    struct stat top {};
    // lstat looks at a symbolic link itself, so a link to a directory is refused as not a
    // directory.
    if (::lstat(directory.c_str(), &top) != 0)
        throw_fs("lstat", directory, errno);
    if (!S_ISDIR(top.st_mode))
        throw fs::filesystem_error("take_ownership", fs::path(directory), qz::make_error_code(qz::EC_NOT_A_DIRECTORY));
    for (fs::recursive_directory_iterator it(directory), end; it != end; ++it) {
        const std::string entry = it->path().string();
        struct stat st {};
        if (::lstat(entry.c_str(), &st) != 0)
            throw_fs("lstat", entry, errno);
        // Links must not reach chown, which would change their target. Sockets, pipes and devices
        // are skipped too.
        if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))
            take_if_foreign(user, entry, st);
    }
    // Comes last, so a failure in the walk leaves the top directory's owner unchanged.
    take_if_foreign(user, directory, top);
}
