// The mapping of a socket list onto the three listener groups, and the
// refusals that fail a configuration before anything changes.
#include "frontends/stream_frontend/listen_endpoints.h"

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace qd::stream_frontend {
namespace {

// The port is as wide as the configuration field, so a case can hand over a number above 65535
// without it being cut on the way.
void add_ip(qz::AnySocketList& list, const std::string& address, std::uint32_t port)
{
    auto* ip = list.add_socket()->mutable_ip();
    ip->set_address(address);
    ip->set_port(port);
}

// Entries of the three kinds are interleaved, so order is checked within a group: the first,
// fourth and fifth entries become ipv4[0], ipv4[1] and ipv4[2]. Port 65535 is the largest that is
// accepted.
TEST(ListenEndpoints, SortsEntriesIntoTheirGroupsInOrder)
{
    qz::AnySocketList list;
    add_ip(list, "127.0.0.1", 7357);
    list.add_socket()->set_local("/run/quild/milter.sock");
    add_ip(list, "::1", 25);
    add_ip(list, "10.0.0.2", 1);
    add_ip(list, "::ffff:127.0.0.3", 65535); // IPv4-mapped: the IPv4 address

    const listen_endpoints_t wanted = make_listen_endpoints(list, "milter_socket");
    ASSERT_EQ(wanted.ipv4.size(), 3u);
    EXPECT_EQ(wanted.ipv4[0].address().to_string(), "127.0.0.1");
    EXPECT_EQ(wanted.ipv4[0].port(), 7357);
    EXPECT_EQ(wanted.ipv4[1].address().to_string(), "10.0.0.2");
    EXPECT_EQ(wanted.ipv4[2].address().to_string(), "127.0.0.3");
    EXPECT_EQ(wanted.ipv4[2].port(), 65535);
    ASSERT_EQ(wanted.ipv6.size(), 1u);
    EXPECT_EQ(wanted.ipv6[0].address().to_string(), "::1");
    EXPECT_EQ(wanted.ipv6[0].port(), 25);
    ASSERT_EQ(wanted.local.size(), 1u);
    EXPECT_EQ(wanted.local[0].path(), "/run/quild/milter.sock");
}

TEST(ListenEndpoints, RefusesBadEntriesNamingFieldAndValue)
{
    struct case_t {
        const char* name;
        qz::AnySocketList list;
        int error;
        std::string text;
    };
    case_t cases[7];
    cases[0].name = "host name";
    add_ip(cases[0].list, "localhost", 25);
    cases[0].error = EINVAL;
    cases[0].text = "spamd_socket localhost:25: ";
    cases[1].name = "path of 104 bytes";
    // The slash and 103 letters make 104 bytes, one more than max_local_path.
    cases[1].list.add_socket()->set_local("/" + std::string(103, 'p'));
    cases[1].error = ENAMETOOLONG;
    // The refusal quotes only the first 103 bytes of the path, so the slash and 102 letters remain
    // before the dots.
    cases[1].text = "spamd_socket /" + std::string(102, 'p') + "...: ";
    cases[2].name = "entry with neither form";
    // The entry is added but neither its local nor its ip form is set, which leads to the final
    // else branch.
    cases[2].list.add_socket();
    cases[2].error = EINVAL;
    cases[2].text = "spamd_socket (empty entry): ";
    cases[3].name = "bad entry after a good one";
    add_ip(cases[3].list, "127.0.0.1", 25);
    // This text parses neither as IPv6 nor as IPv4. The good entry before it must not save the
    // list: the throw discards the partly filled result.
    add_ip(cases[3].list, "300.1.1.1", 25);
    cases[3].error = EINVAL;
    cases[3].text = "spamd_socket 300.1.1.1:25: ";
    cases[4].name = "port above 65535";
    // 65536 + 25 is 65561; cut down to 16 bits it would pass as port 25, so the range check has to
    // come before the cast.
    add_ip(cases[4].list, "::1", 0x10000u + 25);
    cases[4].error = EINVAL;
    cases[4].text = "spamd_socket ::1:65561: ";
    cases[5].name = "largest port number";
    add_ip(cases[5].list, "127.0.0.1", 0xffffffffu);
    cases[5].error = EINVAL;
    cases[5].text = "spamd_socket 127.0.0.1:4294967295: ";
    cases[6].name = "port 0";
    add_ip(cases[6].list, "127.0.0.1", 0);
    cases[6].error = EINVAL;
    cases[6].text = "spamd_socket 127.0.0.1:0: Invalid argument";

    for (const case_t& c : cases) {
        try {
            make_listen_endpoints(c.list, "spamd_socket");
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const boost::system::system_error& error) {
            EXPECT_EQ(error.code().value(), c.error) << c.name;
            // A search backwards from position 0 can match only at the start, so this is a prefix
            // test. The system's own error text follows the prefix and is left open, except for
            // port 0, where the expected text includes it.
            EXPECT_EQ(std::string(error.what()).rfind(c.text, 0), 0u) << c.name << ": " << error.what();
        }
    }

    // The other side of the limit: a slash and 102 letters are exactly 103 bytes and pass through
    // both functions, while one more letter makes the single-path form throw too.
    qz::AnySocketList longest;
    longest.add_socket()->set_local("/" + std::string(max_local_path - 1, 'p'));
    EXPECT_EQ(make_listen_endpoints(longest, "rspamd_socket").local.size(), 1u);
    EXPECT_EQ(make_local_endpoint(longest.socket(0).local(), "actual_socket").local.size(), 1u);
    EXPECT_THROW(make_local_endpoint("/" + std::string(max_local_path, 'p'), "actual_socket"),
                 boost::system::system_error);
}

} // namespace
} // namespace qd::stream_frontend
