// The templates observer through the root object: every applied
// configuration reads the translations again and points the template
// cache at templates_dir/"server" (kept when unchanged); a broken
// translations file fails the apply and leaves the previous ones.
#include "core/inventory.h"
#include "core/members.h"
#include "core/test_support.h"
#include "repack/templates.h"

#include <boost/filesystem.hpp>
#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <unistd.h>

namespace qd {
namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

// Each test drives a real inventory_t over a socket pair: config() builds a configuration, apply()
// sends it and pumps the io_service, and the test then looks at the translations, the template
// cache or the captured log.
class TemplatesObserver : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The sink goes in before inventory_t is built, so whatever its constructor logs is
        // captured too.
        log_ = qd::test::capture_log();
        fs::create_directories(dir_ / "translations");
        fs::create_directories(dir_ / "server" / "en");
        inventory_ = std::make_unique<inventory_t>(peer_.daemon_fd);
        // Reads and drops the first frame from the daemon side. Left in the socket, it would be
        // what receive() returns inside apply(), and a failing configuration could look applied.
        ASSERT_TRUE(peer_.receive(io()));
    }
    void TearDown() override { fs::remove_all(dir_); }

    boost::asio::io_service& io() { return inventory_->get_io_service(); }

    qz::QuilDConfig config(const fs::path& templates_dir) const
    {
        qz::QuilDConfig c;
        c.set_log_level(qz::LOG_LEVEL_DEBUG);
        c.mutable_actual_log()->set_type(qz::Log::AUTO);
        c.mutable_run_as_user()->set_uid(::getuid());
        c.set_templates_dir(templates_dir.string());
        c.mutable_report_languages()->add_item("de");
        // No test writes a file for "fr", so every apply here also covers a report language
        // without translations.
        c.mutable_report_languages()->add_item("fr");
        return c;
    }

    // Applies and returns the thrown exit code, or EC_OK.
    qz::ErrorCode apply(std::uint32_t revision, const qz::QuilDConfig& c)
    {
        peer_.send_config(revision, c);
        // Handlers run inside receive(), through io.poll(), so an error code thrown while the
        // configuration is applied surfaces here. No throw and no frame before the timeout gives
        // EC_UNEXPECTED_ERROR.
        try {
            io().restart();
            auto info = peer_.receive(io());
            return info ? qz::EC_OK : qz::EC_UNEXPECTED_ERROR;
        } catch (qz::ErrorCode code) {
            return code;
        }
    }

    // The temporary stream truncates the file, then closes at the end of the statement, so the
    // text is on disk before the next apply() reads it.
    void write(const fs::path& path, const std::string& text) { std::ofstream(path.string()) << text; }

    std::string expand(const std::string& name)
    {
        std::string out;
        ctemplate::TemplateDictionary dict("test");
        // The name is relative to the cache's current root, which is how the same "en/t.tpl" can
        // give different text after the directory changes.
        templates::template_cache().ExpandWithData(name, ctemplate::DO_NOT_STRIP, &dict, nullptr, &out);
        return out;
    }

    // The process id and random suffix keep parallel runs apart. Members are destroyed in reverse
    // order, so inventory_ goes before the log and the peer it works with.
    fs::path dir_ = fs::temp_directory_path() / fs::unique_path("qd-tpl-" + std::to_string(::getpid()) + "-%%%%%%");
    qd::test::korad_peer_t peer_;
    std::shared_ptr<qd::test::memory_log_t> log_;
    std::unique_ptr<inventory_t> inventory_;
};

TEST_F(TemplatesObserver, EveryApplyRereadsTranslationsAndKeepsAnUnchangedCache)
{
    write(dir_ / "translations" / "de.strings", "\"Contact\" = \"Kontakt\";\n");
    write(dir_ / "server" / "en" / "t.tpl", "ONE");
    ASSERT_EQ(apply(1, config(dir_)), qz::EC_OK);
    const translations_t expected{{"de", {{"Contact", "Kontakt"}}}};
    EXPECT_EQ(inventory_->get_translations(), expected) << "fr has no file and no entry";
    EXPECT_EQ(expand("en/t.tpl"), "ONE");

    // Same directory: edited templates are not read again; translations are.
    write(dir_ / "server" / "en" / "t.tpl", "TWO");
    write(dir_ / "translations" / "de.strings", "\"Contact\" = \"Ansprechpartner\";\n");
    ASSERT_EQ(apply(2, config(dir_)), qz::EC_OK);
    // The file now says TWO; getting ONE shows that the second apply kept the cached template.
    EXPECT_EQ(expand("en/t.tpl"), "ONE");
    EXPECT_EQ(inventory_->get_translations().at("de").at("Contact"), "Ansprechpartner");

    // Another directory: the cache starts afresh there.
    const fs::path other = dir_ / "other";
    fs::create_directories(other / "server" / "en");
    write(other / "server" / "en" / "t.tpl", "THREE");
    ASSERT_EQ(apply(3, config(other)), qz::EC_OK);
    EXPECT_EQ(expand("en/t.tpl"), "THREE");
    // The new directory has no translations folder, so the fresh map is empty and replaces the one
    // holding "de" instead of being merged into it.
    EXPECT_TRUE(inventory_->get_translations().empty());
}

TEST_F(TemplatesObserver, BrokenTranslationsFailTheApplyAndKeepThePrevious)
{
    write(dir_ / "translations" / "de.strings", "\"a\" = \"b\";");
    ASSERT_EQ(apply(1, config(dir_)), qz::EC_OK);
    // The closing semicolon is missing, so the parser reaches the end of the file inside an entry.
    write(dir_ / "translations" / "de.strings", "\"a\" = \"b\"");
    EXPECT_EQ(apply(2, config(dir_)), qz::EC_BAD_CONFIG);
    // Loading threw before the swap in reload_strings(), so the map from revision 1 is still
    // there.
    EXPECT_EQ(inventory_->get_translations().at("de").at("a"), "b");
    bool logged = false;
    // Searches for a substring because the sink puts the level name in front of each line.
    for (const auto& line : log_->lines())
        logged = logged || line.find("Cannot parse file " + (dir_ / "translations" / "de.strings").string() +
                                     ": Unexpected EOF") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(TemplatesObserver, AMissingTemplatesDirectoryIsAWarningAtTheApply)
{
    const fs::path missing = dir_ / "missing";
    ASSERT_EQ(apply(1, config(missing)), qz::EC_OK);
    // Compared as a whole line, so it has to include the "Warning: " prefix added by the sink.
    const std::string warning =
        "Warning: Report templates not found: " + (missing / "server").string() + " is not a directory (templates_dir)";
    const std::vector<std::string> lines = log_->lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), warning), lines.end());
}

} // namespace
} // namespace qd
