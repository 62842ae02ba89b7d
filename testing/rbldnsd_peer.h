// A real rbldnsd for the DNS block-list tests, on port 53 of a loopback
// address of the test's own (own_loopback_address), with two zones:
//
//   bl.test   ip4set: 127.0.0.2 (the RFC 5782 test entry), 192.0.2.0/24,
//             203.0.113.7 answering 127.0.0.4
//   dbl.test  dnset:  2.0.0.127 (the test entry), listed.test, every
//             name below deep.test and xn--bcher-kva.test (bücher.test),
//             answering 127.0.0.2
//
// The zones' TTL is `ttl`; every query is logged to `query_log()`. A
// resolv.conf naming the server (timeout 1 s, one attempt) is written
// beside the zones. `start` is false when rbldnsd is missing or does not
// answer (the caller skips with `why`). The destructor stops the server by
// its pid and removes the files.
//
// Header-only, so that test binaries use it without linking anything.
#pragma once

#include "testing/child_process.h"
#include "testing/own_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace qd::standin {

class rbldnsd_peer_t {
public:
    static constexpr const char* program = "/usr/sbin/rbldnsd";

    // `salt` tells apart the servers of one test process.
    explicit rbldnsd_peer_t(unsigned salt = 0, int ttl = 300) : address_(own_loopback_address(salt))
    {
        char tmpl[] = "/tmp/qd-rbldnsd-XXXXXX";
        if (::mkdtemp(tmpl))
            dir_ = tmpl;
        ::chmod(dir_.c_str(), 0755);
        write("bl.txt", ":127.0.0.2:Listed $\n127.0.0.2\n192.0.2.0/24\n203.0.113.7 :127.0.0.4:Spam source $\n");
        write("dbl.txt", ":127.0.0.2:Listed $\n2.0.0.127\nlisted.test\n.deep.test\nxn--bcher-kva.test\n");
        write("resolv.conf", "nameserver " + address_ + "\noptions timeout:1 attempts:1\n");
        // rbldnsd opens its log after giving up root.
        write("query.log", "");
        ::chmod(query_log().c_str(), 0666);
        ttl_ = ttl;
    }

    ~rbldnsd_peer_t()
    {
        process_.reset();
        if (!dir_.empty())
            std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    bool start()
    {
        if (::access(program, X_OK) != 0) {
            why_ = "rbldnsd is not installed";
            return false;
        }
        process_ = std::make_unique<child_process_t>(
            std::vector<std::string>{program, "-n", "-a", "-u", "rbldns", "-t", std::to_string(ttl_), "-b",
                                     address_ + "/53", "-w", dir_, "-l", "+" + query_log(), "bl.test:ip4set:bl.txt",
                                     "dbl.test:dnset:dbl.txt"},
            child_options_t().merged().with_timeout(std::chrono::minutes(10)));
        if (!answers()) {
            why_ = "rbldnsd did not answer on " + address_ + ":53";
            return false;
        }
        return true;
    }

    const std::string& address() const { return address_; }
    const std::string& why() const { return why_; }
    std::string resolv_conf() const { return dir_ + "/resolv.conf"; }
    std::string query_log() const { return dir_ + "/query.log"; }
    const std::string& directory() const { return dir_; }

    // Lines of the query log that name `name` (ASCII case ignored).
    int queries_for(const std::string& name) const
    {
        std::string needle(1, ' ');
        needle += lower(name);
        needle += ' ';
        std::ifstream in(query_log());
        std::string line;
        int n = 0;
        while (std::getline(in, line))
            n += lower(line).find(needle) != std::string::npos;
        return n;
    }

private:
    static std::string lower(std::string text)
    {
        for (char& c : text)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return text;
    }

    void write(const std::string& name, const std::string& text)
    {
        std::ofstream(dir_ + "/" + name) << text;
        ::chmod((dir_ + "/" + name).c_str(), 0644);
    }

    // Sends the test entry's query until an answer comes, for about 5 s.
    bool answers() const
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(53);
        ::inet_pton(AF_INET, address_.c_str(), &to.sin_addr);
        const unsigned char query[] = {0x12, 0x34, 0x01, 0x00, 0,   1,   0,   0, 0,   0,   0,   0, 1,
                                       '2',  1,    '0',  1,    '0', 1,   '0', 3, '1', '2', '7', 2, 'b',
                                       'l',  4,    't',  'e',  's', 't', 0,   0, 1,   0,   1};
        bool ok = false;
        for (int i = 0; i < 50 && !ok; ++i) {
            ::sendto(fd, query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            pollfd p{fd, POLLIN, 0};
            ok = ::poll(&p, 1, 100) == 1;
        }
        ::close(fd);
        return ok;
    }

    std::string address_;
    std::string dir_;
    std::string why_;
    int ttl_ = 300;
    std::unique_ptr<child_process_t> process_;
};

} // namespace qd::standin
