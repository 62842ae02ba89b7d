// `cmake --install` into a staging prefix lays out what an operator needs:
// the daemon in sbin, the client and the stand-ins in bin, the man pages,
// the templates and translations, the documents and the sample
// configuration; the installed programs run from there. Under a prefix
// other than /usr (here a temporary one) the sample configuration and the
// man pages name that prefix's files, and the daemon applies the installed
// sample with the installed templates.
#include "testing/child_process.h"
#include "testing/daemon_under_test.h"
#include "testing/default_config.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string read_text(const boost::filesystem::path& path)
{
    std::ifstream in(path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace fs = boost::filesystem;
using qd::standin::child_options_t;
using qd::standin::run_child;

TEST(Install, StagingPrefixHoldsTheInstalledTree)
{
    const fs::path prefix = fs::temp_directory_path() / fs::unique_path("quild-install-%%%%%%%%");
    const auto installed =
        run_child({QD_CMAKE_COMMAND, "--install", QD_BINARY_DIR, "--prefix", prefix.string()}, child_options_t());
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

    const char* const files[] = {
        "sbin/tavri-quild",
        "bin/quild-client",
        "bin/korad-standin",
        "bin/melvid-standin",
        "bin/ulm-standin",
        "bin/ostrel-standin",
        "share/man/man1/tavri-quild.1",
        "share/man/man1/quild-client.1",
        "share/man/man1/korad-standin.1",
        "share/man/man1/melvid-standin.1",
        "share/man/man1/ulm-standin.1",
        "share/man/man1/ostrel-standin.1",
        "share/tavri-quild/templates/server/en/plain.tpl",
        "share/tavri-quild/templates/server/de/html.tpl",
        "share/tavri-quild/templates/server/images/logo.png.tpl",
        "share/tavri-quild/templates/translations/de.strings",
        "share/doc/tavri-quild/quild.conf",
        "share/doc/tavri-quild/configuration.md",
        "share/doc/tavri-quild/rules.md",
        "share/doc/tavri-quild/README.md",
    };
    for (const char* file : files)
        EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
    EXPECT_FALSE(fs::exists(prefix / "bin/quild-milter-bench")) << "benchmarks are not installed";

    // Installed programs find their libraries and each other there.
    const auto version = run_child({(prefix / "sbin/tavri-quild").string(), "--version"}, child_options_t());
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out.rfind("tavri-quild ", 0), 0u) << version.out;
    const auto help = run_child({(prefix / "bin/quild-client").string(), "--help"}, child_options_t());
    EXPECT_EQ(help.status, 0) << help.err;
    const auto sample = run_child({(prefix / "bin/korad-standin").string(), "--config",
                                   (prefix / "share/doc/tavri-quild/quild.conf").string(), "--print-default-config"},
                                  child_options_t());
    EXPECT_EQ(sample.status, 0) << sample.err;

    // What the installed documents name is what this prefix holds.
    const std::string share = (prefix / "share").string();
    for (const char* file :
         {"share/doc/tavri-quild/quild.conf", "share/man/man1/tavri-quild.1", "share/man/man1/quild-client.1"}) {
        const std::string text = read_text(prefix / file);
        EXPECT_EQ(text.find("/usr/share/"), std::string::npos) << file;
        EXPECT_NE(text.find(share + "/"), std::string::npos) << file;
    }
    const std::string page = read_text(prefix / "share/man/man1/tavri-quild.1");
    EXPECT_NE(page.find(share + "/tavri-quild/templates"), std::string::npos);
    EXPECT_NE(page.find(share + "/doc/tavri-quild/configuration.md"), std::string::npos);

    // The installed daemon applies the installed sample, its templates
    // found where the sample says (its sockets, account and log moved into
    // the test's own places).
    qz::QuilDConfig config = qd::standin::load_config_file((prefix / "share/doc/tavri-quild/quild.conf").string());
    EXPECT_EQ(config.templates_dir(), share + "/tavri-quild/templates");
    config.mutable_run_as_user()->Clear();
    config.mutable_run_as_user()->set_uid(::getuid());
    config.mutable_actual_log()->Clear();
    config.mutable_actual_log()->set_type(qz::Log::STDERR);
    config.set_log_level(qz::LOG_LEVEL_INFO);
    config.set_actual_socket((prefix / "quild.sock").string());
    fs::create_directories(prefix / "kuv");
    config.set_kuv_dir((prefix / "kuv").string());
    std::vector<qd::standin::reserved_port_t> ports;
    for (auto* list : {config.mutable_milter_socket(), config.mutable_spamd_socket(), config.mutable_rspamd_socket()})
        for (auto& socket : *list->mutable_socket()) {
            if (socket.has_local())
                socket.set_local((prefix / fs::path(socket.local()).filename()).string());
            else
                socket.mutable_ip()->set_port(ports.emplace_back().number());
        }
    {
        qd::standin::korad_options_t options;
        options.daemon_path = (prefix / "sbin/tavri-quild").string();
        qd::standin::daemon_under_test_t daemon(config.DebugString(), options);
        EXPECT_EQ(daemon.stop(), 107) << daemon.log();
        const std::string log = daemon.log();
        EXPECT_NE(log.find("Ready for service"), std::string::npos) << log;
        EXPECT_EQ(log.find("Warning: "), std::string::npos) << log;
        EXPECT_EQ(log.find("Error: "), std::string::npos) << log;
    }
    fs::remove_all(prefix);
}

} // namespace
