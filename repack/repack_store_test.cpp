// The zip store: entry names made safe and unique and cut to length, the
// store's lifecycle, its passwords and the quarantine ids.
#include "repack/repack_store.h"
#include "repack/repacker.h"

#include "mime/url_finder.h"
#include "rules.pb.h"
#include "testing/test_files.h"

#include <gtest/gtest.h>

#include <regex>

namespace qd::repacker {
namespace {

using standin::contains;

// Checks entry names and the store's state directly, without a message. A name first passes
// safe_entry_name, which looks only at the name itself, and then unique_name, which cuts it to
// length and remembers what it gave out; the order of names given to one archive is therefore part
// of what is expected. The last test follows a store from empty to filled and swaps the shared id
// generator for a fixed one.
TEST(RepackStore, UniqueNames)
{
    zip_archive_t archive;
    // Counters belong to the folded stem, not to the whole name, so report.txt after three
    // report.pdf becomes report(3).txt. The last two rows show a collision: report(4).PDF is a new
    // stem and stays, then report.pdf tries (4), finds it taken without regard to case, and moves
    // on to (5). The sharp s folds to "ss", which makes the two street names equal.
    const std::vector<std::pair<std::string, std::string>> table{
        {"report.pdf", "report.pdf"},
        {"report.pdf", "report(1).pdf"},
        {"report.pdf", "report(2).pdf"},
        {"report.txt", "report(3).txt"},
        {"data", "data"},
        {"data", "data(1)"},
        {"a.pdf", "a.pdf"},
        {"a(1).pdf", "a(1).pdf"},
        {"a.pdf", "a(2).pdf"},
        {"dir/x.doc", "x.doc"},
        {"x.doc", "x(1).doc"},
        {"", "attachment"},
        {"..", "attachment(1)"},
        {".bashrc", ".bashrc"},
        // case-insensitive file systems take these for one name
        {"Setup.EXE", "Setup.EXE"},
        {"setup.exe", "setup(1).exe"},
        {"Stra\xc3\x9f"
         "e.txt",
         "Stra\xc3\x9f"
         "e.txt"},
        {"STRASSE.TXT", "STRASSE(1).TXT"},
        {"report(4).PDF", "report(4).PDF"},
        {"report.pdf", "report(5).pdf"},
    };
    for (const auto& [given, expected] : table)
        EXPECT_EQ(archive.unique_name(given), expected) << given;
    // A literal earlier generated name never hides an entry.
    zip_archive_t other;
    // The third name has a new stem, "b(1)", but the whole name was given out one line before, so
    // it gets a counter of its own.
    EXPECT_EQ(other.unique_name("b.pdf"), "b.pdf");
    EXPECT_EQ(other.unique_name("b.pdf"), "b(1).pdf");
    EXPECT_EQ(other.unique_name("b(1).pdf"), "b(1)(1).pdf");
}

TEST(RepackStore, SafeEntryNames)
{
    // One "_" stands for each refused character, not for each byte: the three bytes of the bidi
    // override give one. In "a.exe . " only the last three characters are trailing, so the dot
    // before "exe" stays. An empty result is left for unique_name to turn into "attachment".
    const std::vector<std::pair<std::string, std::string>> table{
        {"../../etc/passwd", "passwd"},
        {"/abs/x.sh", "x.sh"},
        {"..\\..\\win.bat", "win.bat"},
        {"dir/", ""},
        {".", ""},
        {"..", ""},
        {"a\x01\x1f\x7f"
         "b.txt",
         "a___b.txt"},
        {"\r\n", "__"},
        {"Gr\xc3\xbc\xc3\x9f"
         "e.pdf",
         "Gr\xc3\xbc\xc3\x9f"
         "e.pdf"},
        // invalid UTF-8, C1 (NEL), bidi override, zero-width joiner, BOM
        {"bad\xff.txt", "bad_.txt"},
        {"a\xc2\x85"
         "b",
         "a_b"},
        {"evil\xe2\x80\xae"
         "txt.exe",
         "evil_txt.exe"},
        {"z\xe2\x80\x8d"
         "w\xef\xbb\xbf.pdf",
         "z_w_.pdf"},
        // what Windows refuses, a trailing dot or blank
        {"<a>:\"b\"|c?*.txt", "_a___b__c__.txt"},
        {"a.exe.", "a.exe_"},
        {"a.exe . ", "a.exe___"},
        {"..x", "..x"},
        {"\xe2\x80\xa8"
         "p",
         "_p"},
    };
    for (const auto& [given, expected] : table)
        EXPECT_EQ(safe_entry_name(given), expected) << given;
}

TEST(RepackStore, LongNamesAreCutKeepingTheExtension)
{
    std::string umlauts;
    for (int i = 0; i < 200; ++i)
        umlauts += "\xc3\xa4"; // 400 bytes of two-byte characters
    struct case_t {
        const char* label;
        std::string given;
        std::string ending;
    };
    // With ".pdf" kept, 251 bytes remain for the stem, and 248 once "(1)" is added. In the second
    // row byte 248 is the middle of a character, so the cut moves back to 247 and the name takes
    // 254 bytes. An extension of 301 bytes is cut along with the stem. The last row ends in a
    // blank only after the cut, so trailing characters must be replaced again then.
    const std::vector<case_t> cases{
        {"ASCII stem", std::string(70000, 'n') + ".exe", "nnnn.exe"},
        {"two-byte stem, cut between characters", "x" + umlauts + ".pdf", "\xc3\xa4.pdf"},
        {"an extension too long to keep", "a." + std::string(300, 'e'), "eeee"},
        {"no extension", umlauts, "\xc3\xa4"},
        {"a blank where the cut falls", std::string(254, 'b') + " " + std::string(10, 'c'),
         std::string(254, 'b') + "_"},
    };
    zip_archive_t archive;
    for (const auto& c : cases) {
        const std::string first = archive.unique_name(c.given);
        const std::string second = archive.unique_name(c.given);
        for (const auto& name : {first, second}) {
            EXPECT_LE(name.size(), zip_archive_t::max_name_size) << c.label;
            EXPECT_TRUE(utils::is_valid_utf8(name)) << c.label;
        }
        // Only the first name is compared, since without an extension the second one ends in its
        // counter.
        EXPECT_EQ(first.substr(first.size() - c.ending.size()), c.ending) << c.label;
        EXPECT_NE(first, second) << c.label;
        EXPECT_TRUE(contains(second, "(1)")) << c.label << ": " << second;
    }
}

TEST(RepackStore, LifecycleAndPasswords)
{
    // An empty password is still a password: has_password asks whether one was given, not whether
    // it has any text.
    auto store = make_zip_store("quarantine.zip", std::string(), "");
    EXPECT_TRUE(store->empty());
    // The archive is created by the first entry, so there are no bytes before it.
    EXPECT_EQ(store->bytes(), "");
    EXPECT_TRUE(store->has_password());
    EXPECT_EQ(store->add("x", "data"), "quarantine.zip");
    EXPECT_FALSE(store->empty());
    EXPECT_EQ(store->bytes().substr(0, 4), std::string("PK\x03\x04", 4));
    EXPECT_EQ(store->media_type(), "application");
    EXPECT_EQ(store->media_subtype(), "zip");
    EXPECT_FALSE(make_zip_store("quarantine.zip", boost::none, "")->has_password());
    EXPECT_EQ(make_zip_store("", boost::none, "")->archive_name(), "");
    EXPECT_EQ(make_zip_store("", boost::none, "000042")->quarantine_id(), "000042");

    qz::RuleAction action;
    // An action of no repack kind gives no store.
    EXPECT_FALSE(store_factory_t::create("a.zip", "", "", action));
    action.mutable_repack_as_match();
    auto made = store_factory_t::create("a.zip", "", "", action);
    ASSERT_TRUE(made);
    // create takes a plain string, so even an empty password counts as given.
    EXPECT_TRUE(made->has_password());

    // The generator is static and shared, so it is put back before the loop below draws from it.
    const auto saved = store_factory_t::id_generator_;
    store_factory_t::id_generator_ = [] { return 42u; };
    EXPECT_EQ(make_quarantine_id(), "000042");
    store_factory_t::id_generator_ = saved;
    // The ids are drawn from 1 to 999999 and padded with zeros, which makes "000000" impossible.
    for (int i = 0; i < 200; ++i) {
        const std::string id = make_quarantine_id();
        EXPECT_TRUE(std::regex_match(id, std::regex("[0-9]{6}")) && id != "000000") << id;
    }
}

} // namespace
} // namespace qd::repacker
