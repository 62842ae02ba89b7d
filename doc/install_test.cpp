// `cmake --install` into a staging prefix lays out what an operator needs:
// the daemon in sbin, the client and the stand-ins in bin, the man pages,
// the templates and translations, the documents and the sample
// configuration; the installed programs run from there.
#include "testing/child_process.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <string>

namespace {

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
    fs::remove_all(prefix);
}

} // namespace
