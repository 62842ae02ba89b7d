// Engine states reaching the supervisor for the scan engine, the DNSxL
// engine and the URL-category engine: the real daemon under the supervisor
// stand-in, with `ostrel-standin` for the scanning agent. Each change of an
// engine's state arrives as a MY_INFO_NOTIFICATION; a failed engine is
// tested again within the collector's 10-second retest period.
#include "testing/ostrel_under_test.h"
#include "testing/supervised_daemon.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qd::standin {
namespace {

using namespace std::chrono_literals;

using EngineStatesDaemon = supervised_spamd_test_t;

const std::string max_level = "spamd_mail_max_level: 8\n";

TEST_F(EngineStatesDaemon, ScanningAgentGoingDownAndBackReachesTheSupervisor)
{
    ostrel_under_test_t ostrel((dir.path / "ostrel.sock").string());
    options.ostk_socket = ostrel.path();
    start("rule { condition { threat_category_in_list { item: KE_KNOWN_VIRUS } } "
          "action { reject { description: \"Virus\" } } }\n",
          max_level);
    const auto scan = [](qz::ErrorCode wanted) {
        return [wanted](const qz::QuilDAppInfo& info) { return info.scan_state() == wanted; };
    };
    auto spamc = check("Subject: s\r\n\r\nclean body\r\n");
    ASSERT_TRUE(daemon.wait_info(scan(qz::EC_OK), 10s)) << log();
    spamc->wait();

    ostrel.kill();
    const auto down = daemon.wait_info([](const qz::QuilDAppInfo& i) { return i.scan_state() != qz::EC_OK; }, 15s);
    ASSERT_TRUE(down) << log();

    ostrel.start();
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(daemon.wait_info(scan(qz::EC_OK), 15s)) << log();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 12s);
    EXPECT_NE(log().find("Info collector: SCAN ENGINE: "), std::string::npos);
}

TEST_F(EngineStatesDaemon, DnsxlStateFollowsTheResolverConfiguration)
{
    // The DNSxL engine's health is its resolver configuration: a file that
    // cannot be read reports EC_BAD_CONFIG, a usable one EC_OK.
    const std::string conf = (dir.path / "resolv.conf").string();
    start("rule { condition { url_host_dnsxl_in_list { item { zone: \"dbl.test\" mask: 4294967295 "
          "value: 2130706434 } } } action { reject { description: \"Listed\" } } }\n",
          max_level + "dns_resolver_conf_path: \"" + conf + "\"\n");
    ASSERT_TRUE(daemon.wait_info([](const qz::QuilDAppInfo& i) { return i.dnsxl_state() == qz::EC_BAD_CONFIG; }, 10s))
        << log();
    std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    daemon.korad().send_config(daemon.config());
    ASSERT_TRUE(daemon.wait_info([](const qz::QuilDAppInfo& i) { return i.dnsxl_state() == qz::EC_OK; }, 10s)) << log();
}

// An empty kuv_dir names no database directory: the engine, made at the
// first URL-category lookup, reports not installed at once. (A directory
// without databases is usable and reports EC_UNKNOWN_STATE, as a working
// engine does.)
TEST_F(EngineStatesDaemon, EmptyCategoryDirectoryReportsNotInstalled)
{
    start("rule { condition { url_category_in_list { item: UC_ADULT_CONTENT } } "
          "action { reject { description: \"Adult\" } } }\n",
          max_level + "kuv_dir: \"\"\n");
    auto spamc = check("Subject: s\r\n\r\nsee http://adult.example/\r\n");
    ASSERT_TRUE(daemon.wait_info([](const qz::QuilDAppInfo& i) { return i.kuv_state() == qz::EC_NOT_INSTALLED; }, 10s))
        << log();
    spamc->wait();
}

} // namespace
} // namespace qd::standin
