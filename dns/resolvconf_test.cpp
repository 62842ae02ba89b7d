/*
 * Checks the resolv.conf reader at two levels. The content table feeds text straight to a parser
 * whose callback is a resolvconf_t, and repeats each case with the text cut at each position to
 * show that the scanner carries its state across pieces. The other tests go through
 * resolvconf_t::read with real files in a temporary directory, covering replacement of earlier
 * settings, paths that must throw, and the choice of servers by address family.
 */
#include "dns/resolvconf.h"

#include <boost/filesystem/exception.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace qd::dns {
namespace {

// Gives a test its own directory and removes it with its contents when the test ends, also when an
// ASSERT returns early.
class temp_dir_t {
public:
    temp_dir_t()
    {
        // mkdtemp writes the generated name into its argument, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/qd-resolvconf-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~temp_dir_t() { std::system(("rm -rf " + path_).c_str()); }
    std::string write(const std::string& name, const std::string& text) const
    {
        const std::string p = path_ + "/" + name;
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the caller opens the path. Binary mode keeps the line ends as given.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::string join(const std::list<boost::asio::ip::address>& list)
{
    std::string out;
    for (const auto& a : list) {
        if (!out.empty())
            out.push_back(' ');
        out.append(a.to_string());
    }
    return out;
}

// Holds the servers as joined text so that a whole result can be compared and printed in one
// expectation.
struct outcome_t {
    std::string servers;
    unsigned attempts, timeout;
    bool operator==(const outcome_t&) const = default;
};

// Found by GoogleTest when an expectation fails, so that the message shows the three values
// instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const outcome_t& o)
{
    return os << "{" << o.servers << "; " << o.attempts << "; " << o.timeout << "}";
}

// Feeds the text to a fresh reader in two pieces cut at `cut`.
outcome_t scan(const std::string& text, size_t cut)
{
    resolvconf_t conf;
    // A separate parser drives conf through its public callbacks, so no file is needed and the cut
    // can fall at any byte, not just at the reader's chunk size.
    resolvconf_parser_t parser(conf);
    parser.parse(text.data(), cut);
    parser.parse(text.data() + cut, text.size() - cut);
    parser.finish();
    return {join(conf.servers()), conf.attempts(), conf.timeout()};
}

TEST(DnsResolvconf, ContentTable)
{
    struct case_t {
        const char* label;
        std::string text;
        outcome_t expect;
    };
    const case_t cases[] = {
        {"empty", "", {"127.0.0.1", 2, 5}},
        {"five servers",
         "nameserver 10.0.0.5\nnameserver 10.0.0.4\nnameserver ::1\nnameserver 10.0.0.2\nnameserver 10.0.0.1\n",
         {"10.0.0.5 10.0.0.4 ::1", 2, 5}},
        {"comment and CR", "nameserver 10.0.0.1 # main\nnameserver 10.0.0.2\r\n", {"10.0.0.1 10.0.0.2", 2, 5}},
        {"tab", "nameserver\t10.0.0.3\n", {"10.0.0.3", 2, 5}},
        {"upper case", "NAMESERVER 10.0.0.3\n", {"127.0.0.1", 2, 5}},
        {"indented", " nameserver 10.0.0.3\n", {"127.0.0.1", 2, 5}},
        {"no blank", "nameserver10.0.0.3\n", {"127.0.0.1", 2, 5}},
        {"host name", "nameserver dns.example\n", {"127.0.0.1", 2, 5}},
        {"bracketed", "nameserver [::1]\n", {"127.0.0.1", 2, 5}},
        {"scope", "nameserver fe80::1%1\n", {"fe80::1%lo", 2, 5}},
        {"overlong token", "nameserver " + std::string(200, '1') + "\n", {"127.0.0.1", 2, 5}},
        {"limits", "options attempts:9\noptions timeout:45\n", {"127.0.0.1", 5, 30}},
        {"zero", "options attempts:0\n", {"127.0.0.1", 0, 5}},
        {"first option only", "options timeout:2 attempts:3\n", {"127.0.0.1", 2, 2}},
        {"second line", "options timeout:2 attempts:4\noptions attempts:3\n", {"127.0.0.1", 3, 2}},
        {"ndots", "options ndots:2 attempts:3\n", {"127.0.0.1", 2, 5}},
        {"blanks after colon", "options timeout:  7\n", {"127.0.0.1", 2, 7}},
        {"other keywords", "domain x\nsearch y\nsortlist z\n#nameserver 10.0.0.9\n", {"127.0.0.1", 2, 5}},
        {"last line without LF", "nameserver 10.0.0.7", {"10.0.0.7", 2, 5}},
        {"last line with trailing blank", "nameserver 10.0.0.7 ", {"127.0.0.1", 2, 5}},
        {"last value without LF", "options timeout:3", {"127.0.0.1", 2, 3}},
        {"broken keyword then server", "namesrv 10.0.0.1\nnameserver 10.0.0.2\n", {"10.0.0.2", 2, 5}},
        {"keyword cut by LF", "names\nnameserver 10.0.0.2\n", {"10.0.0.2", 2, 5}},
        {"huge value wraps, then clamps", "options attempts:99999999999\n", {"127.0.0.1", 5, 5}},
    };
    // The uncut text is checked against the table first; each cut is then compared with that
    // result. The loop stops below the full size because that cut is the uncut scan itself.
    for (const auto& c : cases) {
        const outcome_t whole = scan(c.text, c.text.size());
        EXPECT_EQ(whole, c.expect) << c.label;
        for (size_t cut = 0; cut < c.text.size(); ++cut)
            ASSERT_EQ(scan(c.text, cut), whole) << c.label << " cut " << cut;
    }
}

TEST(DnsResolvconf, ReadReplacesSettings)
{
    temp_dir_t dir;
    resolvconf_t conf;
    conf.read(dir.write("a", "nameserver 10.1.1.1\noptions timeout:1\n"));
    EXPECT_EQ(join(conf.servers()), "10.1.1.1");
    EXPECT_EQ(conf.timeout(), 1u);
    // The second file names neither a server nor a time-out, so both must fall back to their
    // defaults rather than keep the values of the first file.
    conf.read(dir.write("b", "options attempts:4\n"));
    EXPECT_EQ(join(conf.servers()), "127.0.0.1");
    EXPECT_EQ(conf.timeout(), 5u);
    EXPECT_EQ(conf.attempts(), 4u);
    // Larger than one read chunk.
    conf.read(dir.write("c", std::string(10000, '#') + "\nnameserver 10.2.2.2\n"));
    EXPECT_EQ(join(conf.servers()), "10.2.2.2");
}

TEST(DnsResolvconf, FileErrors)
{
    temp_dir_t dir;
    const std::string fifo = dir.path() + "/fifo";
    // Nothing ever opens this FIFO for writing, so a blocking open in read would hang the test
    // instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct case_t {
        std::string path, what;
    };
    const case_t cases[] = {
        {dir.path() + "/missing", "open"},
        {dir.path(), "not a regular file"},
        {fifo, "not a regular file"},
    };
    for (const auto& c : cases) {
        // Each path must throw the error type that carries it, with the failing stage in the
        // message; returning normally is reported by ADD_FAILURE.
        resolvconf_t conf;
        try {
            conf.read(c.path);
            ADD_FAILURE() << c.path;
        } catch (const boost::filesystem::filesystem_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.what), std::string::npos) << e.what();
            EXPECT_EQ(e.path1().string(), c.path);
        }
    }
}

TEST(DnsResolvconf, UsableServersNeverEmpty)
{
    temp_dir_t dir;
    resolvconf_t conf;
    conf.read(dir.write("v6", "nameserver ::1\nnameserver fe80::2%1\n"));
    // Both servers are IPv6, so filtering for IPv4 leaves none and the IPv4 loopback takes their
    // place.
    EXPECT_EQ(join(conf.usable_servers(true, false)), "127.0.0.1");
    EXPECT_EQ(join(conf.usable_servers(true, true)), "::1 fe80::2%lo");
    conf.read(dir.write("mixed", "nameserver ::1\nnameserver 10.0.0.1\n"));
    // A server of the wanted family is present, so no loopback address may be added next to it.
    EXPECT_EQ(join(conf.usable_servers(true, false)), "10.0.0.1");
    EXPECT_EQ(join(conf.usable_servers(false, true)), "::1");
    conf.read(dir.write("v4", "nameserver 10.0.0.1\n"));
    EXPECT_EQ(join(conf.usable_servers(false, true)), "::1");
}

} // namespace
} // namespace qd::dns
