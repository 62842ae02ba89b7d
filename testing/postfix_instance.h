// A private Postfix instance for the process tests: its own configuration,
// queue and data directories below a test's directory, a loopback smtpd on
// the port it is given, smtpd_milters pointing at the daemon's milter port,
// milter_default_action = tempfail, and delivery to a maildir, where
// `delivered` finds the messages with the milter's changes. Needs root and
// the Debian postfix package (`master_path`).
// Header-only, so that test binaries use it without linking anything.
#pragma once

#include "testing/child_process.h"
#include "testing/test_files.h"

#include <boost/filesystem.hpp>

#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qd::standin {

inline const char* const master_path = "/usr/lib/postfix/sbin/master";

namespace postfix_instance {

namespace fs = boost::filesystem;

// A Postfix instance entirely below `dir`, started with its master process
// directly (no postfix-script: it checks every file of the installation
// and takes seconds). `stop` ends it by the pid in its pid file.
class postfix_t {
public:
    postfix_t(const fs::path& dir, unsigned short smtp_port, unsigned short milter_port) : dir_(dir), port_(smtp_port)
    {
        const fs::path etc = dir / "etc";
        const fs::path spool = dir / "spool";
        fs::create_directories(etc);
        for (const char* file : {"dynamicmaps.cf", "postfix-files"})
            fs::copy_file(fs::path("/etc/postfix") / file, etc / file);
        for (const char* folder : {"dynamicmaps.cf.d", "postfix-files.d"}) {
            fs::create_directories(etc / folder);
            if (fs::is_directory(fs::path("/etc/postfix") / folder))
                for (const auto& entry : fs::directory_iterator(fs::path("/etc/postfix") / folder))
                    fs::copy_file(entry.path(), etc / folder / entry.path().filename());
        }
        write_master_cf(etc / "master.cf");
        std::ofstream(etc.string() + "/main.cf")
            << "compatibility_level = 3.6\n"
            << "queue_directory = " << spool.string() << "\n"
            << "data_directory = " << (dir / "data").string() << "\n"
            << "inet_interfaces = loopback-only\n"
            << "mynetworks = 127.0.0.0/8\n"
            << "mydestination =\n"
            << "default_transport = error:no outbound\n"
            << "virtual_mailbox_domains = example.test\n"
            << "virtual_mailbox_base = " << (dir / "vmail").string() << "\n"
            << "virtual_mailbox_maps = static:inbox/\n"
            << "virtual_uid_maps = static:65534\n"
            << "virtual_gid_maps = static:65534\n"
            << "maillog_file = " << (dir / "maillog").string() << "\n"
            << "maillog_file_prefixes = /var, /dev/stdout, " << dir.string() << "\n"
            << "disable_dns_lookups = yes\n"
            << "smtpd_peername_lookup = no\n"
            << "alias_maps =\n"
            << "smtpd_milters = inet:127.0.0.1:" << milter_port << "\n"
            << "milter_protocol = 6\n"
            << "milter_default_action = tempfail\n"
            << "in_flow_delay = 0\n";
        // Postfix waits until a configuration file written during the
        // last second has settled: date them back.
        for (const char* file : {"main.cf", "master.cf"})
            fs::last_write_time(etc / file, std::time(nullptr) - 10);
        // The queue as post-install would make it.
        fs::create_directories(spool / "pid");
        for (const char* d : {"active", "bounce", "corrupt", "defer", "deferred", "flush", "hold", "incoming",
                              "private", "saved", "trace"}) {
            fs::create_directories(spool / d);
            chown_to(spool / d, "postfix", nullptr);
            fs::permissions(spool / d, fs::perms(0700));
        }
        for (const auto& [d, mode] : {std::pair{"maildrop", 0730}, std::pair{"public", 0710}}) {
            fs::create_directories(spool / d);
            chown_to(spool / d, "postfix", "postdrop");
            fs::permissions(spool / d, fs::perms(mode));
        }
        fs::create_directories(dir / "data");
        chown_to(dir / "data", "postfix", nullptr);
        fs::create_directories(dir / "vmail");
        chown_to(dir / "vmail", "nobody", "nogroup");
    }
    ~postfix_t() { stop(); }

    // Status 0 when the master reported its start-up done.
    child_result_t start() const
    {
        return run_child({master_path, "-c", (dir_ / "etc").string(), "-w"}, child_options_t().merged());
    }

    void stop()
    {
        std::istringstream text(read_file((dir_ / "spool/pid/master.pid").string()));
        pid_t pid = 0;
        if (!(text >> pid) || pid <= 0)
            return;
        ::kill(pid, SIGTERM);
        // The master is not our child: wait until it is gone.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
            const std::size_t close = stat.rfind(')');
            if (stat.empty() || close == std::string::npos || stat.compare(close, 4, ") Z ") == 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        fs::remove(dir_ / "spool/pid/master.pid");
    }

    // The delivered messages once there are `count`, or what there is at
    // the deadline.
    std::vector<std::string> delivered(std::size_t count,
                                       std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const
    {
        const fs::path inbox = dir_ / "vmail/inbox/new";
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::vector<std::string> mails;
        for (;;) {
            mails.clear();
            boost::system::error_code ignored;
            if (fs::is_directory(inbox, ignored))
                for (const auto& entry : fs::directory_iterator(inbox))
                    mails.push_back(read_file(entry.path().string()));
            if (mails.size() >= count || std::chrono::steady_clock::now() >= deadline)
                return mails;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::string maillog() const { return read_file((dir_ / "maillog").string()); }
    unsigned short port() const noexcept { return port_; }

private:
    // Gives `path` to `user` and `group` (the user's own group when null).
    static void chown_to(const fs::path& path, const char* user, const char* group)
    {
        const passwd* pw = ::getpwnam(user);
        const ::group* gr = group ? ::getgrnam(group) : nullptr;
        if (!pw || (group && !gr))
            throw std::runtime_error(std::string("no user ") + user + " or group " + (group ? group : "-"));
        if (::chown(path.c_str(), pw->pw_uid, gr ? gr->gr_gid : pw->pw_gid) != 0)
            throw std::runtime_error("chown " + path.string());
    }

    // Postfix's own master.cf with the smtp service on the test port and
    // no chroot anywhere (the queue is not below a chroot directory).
    void write_master_cf(const fs::path& path) const
    {
        std::istringstream in(read_file("/etc/postfix/master.cf"));
        std::ofstream out(path.string());
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::vector<std::string> f;
            std::string word;
            while (fields >> word)
                f.push_back(word);
            if (!line.empty() && line[0] != '#' && line[0] != ' ' && line[0] != '\t' && f.size() >= 8) {
                if (f[0] == "smtp" && f[1] == "inet")
                    f[0] = "127.0.0.1:" + std::to_string(port_);
                if (f[4] == "y")
                    f[4] = "n";
                line.clear();
                for (const std::string& w : f)
                    line += (line.empty() ? "" : " ") + w;
            }
            out << line << "\n";
        }
    }

    fs::path dir_;
    unsigned short port_;
};

} // namespace postfix_instance

using postfix_instance::postfix_t;

} // namespace qd::standin
