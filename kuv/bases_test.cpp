// The engine core over writer-made directories: categories, white-list
// veto, legal URLs, and the directory loading with its log lines.
#include "kuv/bases.h"
#include "kuv/format/zlib.h"
#include "kuv/testing/db_dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

namespace kuv {
namespace {

using test::log_lines_t;

// Directory order is unspecified, so the tests look log lines up by content, not by position.
std::set<std::string> as_set(const std::vector<std::string>& lines) { return {lines.begin(), lines.end()}; }

// The directory is written once for the suite and only read by the tests, which open it with
// objects of their own.
class KuvBases : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The names overlap on purpose: both.example is in porno and its white list, adult.example
        // in porno and black_list, pirate.example in piracy and black_list. The labels tie a
        // string to its extra record: "p" has a legal URL next to a key that differs by a trailing
        // space, "b" has text that is not JSON, and "n" has no record.
        dir_ = test::make_dir("bases_categories");
        test::write_into(dir_, "[" + test::strings_db("porno.kuv", "porno", {"adult.example", "both.example"}) + "," +
                                   test::strings_db("wl.kuv", "whitelist_porno", {"both.example"}) + "," +
                                   test::strings_db("bl.kuv", "black_list", {"pirate.example", "adult.example"}) + "," +
                                   test::strings_db("odd.kuv", "Malware", {"odd.example"}) + "," +
                                   R"({"file": "piracy.kuv", "name": "piracy", "sections": {
                                    "1": {"strings": [{"text": "pirate.example", "label": "p"},
                                                      {"text": "nolegal.example", "label": "n"},
                                                      {"text": "badjson.example", "label": "b"}]},
                                    "8": {"extra": [{"record": "p", "json": {"x": 1, "legalURL": "http://legal.example/",
                                                                              "legalURL ": "no"}},
                                                    {"record": "b", "text": "{not json"}]}}},
                                  {"file": "drugs.kuv", "name": "drugs", "sections": {
                                    "4": {"urls": [{"key": "drugs.example", "level": 2, "plen": 0}]}}},
                                  {"file": "violence.kuv", "name": "violence", "sections": {
                                    "2": {"ipv4": [{"addr": "192.0.2.7"}]},
                                    "6": {"nets": [{"net": "198.51.100.0", "prefix": 24}]}}}])");
    }

    // The default mask sets all 32 bits, so no category is filtered out unless a test asks for it.
    std::shared_ptr<check_result_t> check(bases_t& bases, const std::string& url, unsigned mask = 0xFFFFFFFFu)
    {
        return bases.check_url(url_t::create(url), mask);
    }

    static std::string dir_;
};

std::string KuvBases::dir_;

// Follows one lookup from the files to the combined result: the category bits, the main category,
// and the legal URL that only piracy supplies.
TEST_F(KuvBases, CategoriesVetoAndLegalUrl)
{
    bases_t bases;
    bases.reload(dir_);
    // A file that failed to load would only be logged, so the count is checked before the lookups
    // depend on it.
    ASSERT_EQ(bases.files().size(), 7u);

    // Expected values are sums of category bits: adult.example is in porno (4) and black_list
    // (8192). In these rows the main category is the lowest bit set, so pirate.example with 4096
    // and 8192 gives 4096. The name "Malware" is not recognised because of its capital, which puts
    // odd.example under 16384.
    struct case_t {
        const char* url;
        uint32_t categories;
        uint32_t main;
        const char* legal;
    } cases[] = {
        {"http://adult.example/", 4 | 8192, 4, ""},
        {"http://both.example/", 0, 0, ""}, // the white list vetoes porno only
        {"http://pirate.example/a", 4096 | 8192, 4096, "http://legal.example/"},
        {"http://nolegal.example/", 4096, 4096, ""},
        {"http://badjson.example/", 4096, 4096, ""},
        {"http://odd.example/", 16384, 16384, ""},
        {"http://www.drugs.example/x", 64, 64, ""},
        {"http://clean.example/", 0, 0, ""},
    };
    for (const auto& c : cases) {
        auto result = check(bases, c.url);
        ASSERT_TRUE(result) << c.url;
        EXPECT_EQ(result->categories(), c.categories) << c.url;
        EXPECT_EQ(result->main_category(), c.main) << c.url;
        EXPECT_EQ(result->legal_url(), c.legal) << c.url;
    }
    // A zero mask skips every category but still yields a result object; only a null input yields
    // a null pointer.
    EXPECT_EQ(check(bases, "http://adult.example/", 0)->categories(), 0u);
    // Bit 8192 lets only black_list through. The piracy file is not asked, so its legal URL must
    // not appear.
    EXPECT_EQ(check(bases, "http://pirate.example/", 8192)->legal_url(), "");
    EXPECT_FALSE(bases.check_url(nullptr, 0xFFFFFFFFu));
    EXPECT_FALSE(bases.check_ip(nullptr, 0xFFFFFFFFu));
    EXPECT_EQ(bases.check_ip(ip_t::from_string("192.0.2.7"), ~0u)->categories(), 8u);
    EXPECT_EQ(bases.check_ip(ip_t::from_string("198.51.100.77"), ~0u)->categories(), 8u);
    EXPECT_EQ(bases.check_ip(ip_t::from_string("192.0.2.8"), ~0u)->categories(), 0u);
}

// Names match exactly and with case. The prefix "whitelist_" alone sets the white flag, even when
// nothing valid follows it, while "Whitelist_" is no prefix at all.
TEST_F(KuvBases, CategoryFromName)
{
    struct case_t {
        const char* name;
        trq::addr_category_t category;
        bool white;
    } cases[] = {
        {"whitelist_social_engineering", trq::ac_social_engineering, true},
        {"malware", trq::ac_malware, false},
        {"Malware", trq::ac_unspecified, false},
        {"porn", trq::ac_unspecified, false},
        {"whitelist_", trq::ac_unspecified, true},
        {"Whitelist_porno", trq::ac_unspecified, false},
    };
    for (const auto& c : cases) {
        // Preset to the opposite of the expected value, so the call must write the flag in both
        // cases to pass.
        bool white = !c.white;
        EXPECT_EQ(file_t::category_from_name(c.name, &white), c.category) << c.name;
        EXPECT_EQ(white, c.white) << c.name;
    }
}

TEST_F(KuvBases, InfoOfAWhiteListFile)
{
    // Opened without `bases_t`, so a load error would surface as an exception instead of a log
    // line.
    file_t file(dir_ + "/wl.kuv");
    const std::string info = file.info("> ");
    EXPECT_NE(info.find("> path:                           " + dir_ + "/wl.kuv\n"), std::string::npos) << info;
    EXPECT_NE(info.find("> category:                       porno\n"), std::string::npos) << info;
    EXPECT_NE(info.find("> is whitelist:                   yes\n"), std::string::npos) << info;
    EXPECT_NE(info.find("> url with parameters index size: 0\n"), std::string::npos) << info;
    EXPECT_NE(info.find("> string index size:              1\n"), std::string::npos) << info;
    // The count of newlines pins the number of lines, so an added or dropped field fails even
    // though only five are compared by text.
    EXPECT_EQ(std::count(info.begin(), info.end(), '\n'), 13);
}

// Loading, reloading and unloading, with every log line.
TEST(KuvBasesLoading, ReloadKeepsTheSetEqualToTheDirectory)
{
    // The steps build on each other: each reload starts from the set and the directory the
    // previous one left, so their order matters.
    const std::string dir = test::make_dir("bases_loading");
    // Two files are good, one of them with an upper-case extension. x.kuv.bak ends in .bak and
    // must be passed over, and broken.kuv has a signature of zeros and must be refused.
    test::write_into(dir, "[" + test::strings_db("a.kuv", "porno", {"one.example"}) + "," +
                              test::strings_db("C.KUV", "chats", {"chat.example"}) + "," +
                              test::strings_db("x.kuv.bak", "drugs", {"one.example"}) + "," +
                              R"({"file": "broken.kuv", "name": "drugs", "signature": "zeros",
                                "sections": {"1": {"strings": ["one.example"]}}}])");
    // Special files named like databases must not hold the worker: a FIFO
    // without writer, a link to it, a directory.
    ASSERT_EQ(::mkfifo((dir + "/fifo.kuv").c_str(), 0600), 0);
    ASSERT_EQ(::symlink((dir + "/fifo.kuv").c_str(), (dir + "/link.kuv").c_str()), 0);
    std::filesystem::create_directory(dir + "/sub.kuv");

    log_lines_t log;
    bases_t bases;
    bases.reload(dir);
    auto lines = log.take();
    // Fatal on failure, because `front` and `back` on an empty vector are undefined.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), "Debug: KUV databases load/reload: " + dir);
    EXPECT_EQ(lines.back(), "Debug: KUV databases load/reload end");
    const auto set = as_set(lines);
    // Two bracket lines, two loads and four errors (fifo, link, sub and broken) make eight;
    // x.kuv.bak leaves no line.
    EXPECT_EQ(lines.size(), 8u);
    EXPECT_TRUE(set.count("Debug: KUV database loaded: " + dir + "/a.kuv"));
    EXPECT_TRUE(set.count("Debug: KUV database loaded: " + dir + "/C.KUV"));
    EXPECT_TRUE(set.count("Error: Cannot load KUV database \"" + dir +
                          "/fifo.kuv\": KuvFile: not a regular file: Invalid argument"))
        << testing::PrintToString(lines);
    EXPECT_TRUE(set.count("Error: Cannot load KUV database \"" + dir +
                          "/link.kuv\": KuvFile: not a regular file: Invalid argument"));
    EXPECT_TRUE(set.count("Error: Cannot load KUV database \"" + dir +
                          "/sub.kuv\": KuvFile: not a regular file: Invalid argument"));
    bool broken = false;
    // Only the start of the line is compared, so the test does not depend on the reason given for
    // the refusal.
    for (const auto& line : lines)
        broken = broken || line.rfind("Error: Cannot load KUV database \"" + dir + "/broken.kuv\": ", 0) == 0;
    EXPECT_TRUE(broken);
    EXPECT_EQ(bases.files().size(), 2u);
    // one.example also stands in x.kuv.bak and broken.kuv, both named drugs. Exactly 4 shows that
    // neither was used, since either would add 64.
    EXPECT_EQ(bases.check_url(url_t::create("http://one.example/"), ~0u)->categories(), 4u);

    // Unchanged: only the bracket lines and the files that keep failing.
    bases.reload(dir);
    lines = log.take();
    // Files that failed are not in the loaded set, so they are tried and logged again: two bracket
    // lines plus four errors. `take` hands out only lines written since the last call.
    EXPECT_EQ(lines.size(), 6u) << testing::PrintToString(lines);
    EXPECT_EQ(bases.files().size(), 2u);

    // Replaced by rename: unloaded, loaded, new content in use.
    const std::string staging = test::make_dir("bases_staging");
    test::write_into(staging, "[" + test::strings_db("a.kuv", "drugs", {"one.example"}) + "]");
    // The rename puts a different file object under the same path, so the path alone cannot tell
    // the old file from the new.
    std::filesystem::rename(staging + "/a.kuv", dir + "/a.kuv");
    bases.reload(dir);
    lines = log.take();
    EXPECT_TRUE(as_set(lines).count("Debug: KUV database unloaded: " + dir + "/a.kuv"));
    EXPECT_TRUE(as_set(lines).count("Debug: KUV database loaded: " + dir + "/a.kuv"));
    // Exactly 64, not 68: the porno bit of the old file has to go along with it.
    EXPECT_EQ(bases.check_url(url_t::create("http://one.example/"), ~0u)->categories(), 64u);

    // Rewritten in place (same file object, other size): reloaded too, so
    // nothing is read from a snapshot that no longer holds verified bytes.
    test::write_into(staging, "[" + test::strings_db("a.kuv", "gamble", {"one.example", "two.example"}) + "]");
    {
        // The earlier rename moved the staged file away, so this one is written anew and its bytes
        // are copied over the live file.
        const std::string bytes = test::read_file(staging + "/a.kuv");
        struct stat before;
        ASSERT_EQ(::stat((dir + "/a.kuv").c_str(), &before), 0);
        test::write_file(dir + "/a.kuv", bytes);
        struct stat after;
        ASSERT_EQ(::stat((dir + "/a.kuv").c_str(), &after), 0);
        // Confirms that the write kept the inode; otherwise this step would only repeat the rename
        // case.
        ASSERT_EQ(before.st_ino, after.st_ino);
    }
    bases.reload(dir);
    lines = log.take();
    EXPECT_TRUE(as_set(lines).count("Debug: KUV database unloaded: " + dir + "/a.kuv"));
    // two.example exists only in the rewritten file, so a hit proves that the new content was
    // indexed.
    EXPECT_EQ(bases.check_url(url_t::create("http://two.example/"), ~0u)->categories(), 32u);

    // Deleted: unloaded at the next reload.
    std::filesystem::remove(dir + "/a.kuv");
    bases.reload_out_of_date();
    lines = log.take();
    EXPECT_TRUE(as_set(lines).count("Debug: KUV database unloaded: " + dir + "/a.kuv"));
    // C.KUV is the one left.
    EXPECT_EQ(bases.files().size(), 1u);

    // Another text for the same directory is another directory: all dropped
    // without unload lines and loaded again.
    bases.reload(dir + "/");
    lines = log.take();
    for (const auto& line : lines)
        EXPECT_EQ(line.find("unloaded"), std::string::npos) << line;
    EXPECT_EQ(bases.files().size(), 1u);

    // An empty text unloads everything silently.
    bases.reload("");
    EXPECT_TRUE(log.take().empty());
    EXPECT_TRUE(bases.files().empty());
    EXPECT_EQ(bases.dir(), "");
}

TEST(KuvBasesLoading, MissingDirectoryLogsOneError)
{
    log_lines_t log;
    bases_t bases;
    const std::string dir = test::temp_dir() + "/no-such-dir";
    bases.reload(dir);
    const auto lines = log.take();
    // The error sits between the two bracket lines: the failed scan is caught inside `load_new`,
    // so `reload` still runs to its end.
    ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[1].rfind("Error: KUV Loading: opendir:", 0), 0u) << lines[1];
    // The directory is kept although it could not be opened, so a later `reload_out_of_date` tries
    // the same path again.
    EXPECT_EQ(bases.dir(), dir);
}

// What the entries of one file inflate to together is bounded exactly: a
// signed file whose extra data inflate one byte past the bound is refused,
// one that reaches it exactly loads.
TEST(KuvBasesLoading, ExtraDataBoundIsExact)
{
    const size_t bound = index::extra_t::max_total_output;
    // Compresses `size` equal bytes and returns them as hex text, two digits a byte with the high
    // half first: 0x78 becomes "78". The size given is what the entry inflates to, not what it
    // takes up in the file.
    auto blob = [](size_t size) {
        trq::utils::zlib::encoder_t encoder;
        const auto& out = encoder.encode(std::vector<unsigned char>(size, 'x'));
        static const char* hex = "0123456789abcdef";
        std::string text;
        for (unsigned char c : out) {
            text += hex[c >> 4];
            text += hex[c & 15];
        }
        return text;
    };
    // Built once and shared by both files, which leaves 100 bytes of the bound for their other two
    // entries.
    const std::string big = blob(bound - 100);
    const std::string dir = test::make_dir("bases_extra_bound");
    auto description = [&](const std::string& file, size_t second, size_t third) {
        return R"({"file": ")" + file + R"(", "name": "piracy", "sections": {"8": {"extra": [
              {"record": 1, "deflate_hex": ")" +
               big + R"("},
              {"record": 2, "deflate_hex": ")" +
               blob(second) + R"("},
              {"record": 3, "deflate_hex": ")" +
               blob(third) + R"("}]}}})";
    };
    // In exact.kuv the entries add up to bound - 100 + 60 + 40, which is the bound itself. In
    // over.kuv the second entry already brings the total to bound + 100.
    test::write_into(dir, "[" + description("exact.kuv", 60, 40) + "," + description("over.kuv", 200, 1) + "]");
    // `file_t` is built directly because `bases_t::load` would catch the exception and only log
    // it.
    EXPECT_NO_THROW(file_t(dir + "/exact.kuv"));
    try {
        file_t file(dir + "/over.kuv");
        // Reached only if the constructor returned. The catch below takes just the zlib exception,
        // so a refusal of another type would fail the test as well.
        ADD_FAILURE() << "a file past the bound was loaded";
    } catch (const trq::utils::zlib::exception_t& e) {
        EXPECT_STREQ(e.what(), "trq::utils::zlib::decoder_impl_t::decode: output limit exceeded");
    }
}

} // namespace
} // namespace kuv
