/*
 * Loads small generated database files through file_snapshot_t and content_t and compares the
 * errors, header fields and section records with expected values. The generated set is written on
 * first use and shared, and tests that alter a file write one of their own. load_error reduces a
 * load to its message, which lets tables of cases compare plain strings. The last tests use the
 * snapshot alone, to show how it notices changes on disk and keeps its bytes through them.
 */
#include "kuv/format/content.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <cstdio>

#include "kuv/format/error.h"
#include "kuv/format/file.h"
#include "kuv/format/file_snapshot.h"
#include "kuv/testing/db_writer.h"

namespace kuv::index {
namespace {

// Minimal header: magic, N = 0, reserved, date and time, reserved.
const std::string empty_header = "4b555600"
                                 "00000000"
                                 "0000"
                                 "07df"
                                 "0601"
                                 "0d04"
                                 "00"
                                 "00";

// Look names up with care: operator[] adds a default entry for a misspelt name, and the test then
// fails on opening a file that was never written.
std::map<std::string, test::db_file_t>& files()
{
    // body_hex gives the bytes before the 40-byte trailer. The minimal header has 18, which makes
    // min.kuv 58 bytes long.
    static std::map<std::string, test::db_file_t> f = test::write_dbs(std::string(R"([
    {"file": "short.kuv", "body_hex": "4b55560000000000000000000000000000"},
    {"file": "min.kuv", "body_hex": ")") + empty_header + R"("},
    {"file": "magic.kuv", "body_hex": "4b555700000000000000000000000000000000"},
    {"file": "badsig.kuv", "slot_offsets": {"1": 3}, "sections": {"1": {"raw": "00"}}, "signature": "r_q_minus_1"},
    {"file": "three.kuv", "name": "adult", "timestamp": [7, 3, 9, 0, 5, 59],
     "sections": {"1": {"raw": ""}, "2": {"raw": "01020304"}}},
    {"file": "slot12.kuv", "sections": {"10": {"raw": "aa"}, "11": {"raw": "bbbb"}, "12": {"raw": "cc"}}},
    {"file": "first_plus1.kuv", "sections": {"1": {"raw": "0000"}}, "slot_offsets": {"1": "H+1"}},
    {"file": "decreasing.kuv", "sections": {"1": {"raw": "0000"}, "2": {"raw": "01020304"}}, "slot_offsets": {"2": "H-1"}},
    {"file": "beyond.kuv", "sections": {"1": {"raw": "0000"}}, "slot_offsets": {"1": "S-39"}},
    {"file": "gap.kuv", "sections": {"9": {"raw": "aa"}}, "n_slots": 9},
    {"file": "noname_nul.kuv", "body_hex": ")" + empty_header + R"(616263"},
    {"file": "huge_n.kuv", "body_hex": "4b555600ffffffff0000000000000000000000"}
  ])");
    return f;
}

// Returns the exception's text, which is the context, a colon and the category's message, or an
// empty string when both the copy and the header are accepted. No check is passed to the snapshot,
// so content_t alone judges the format.
std::string load_error(const std::string& path)
{
    try {
        io::file_snapshot_t file(path);
        content_t content(file);
    } catch (const boost::system::system_error& e) {
        return e.what();
    }
    return "";
}

TEST(KuvContent, LoadErrors)
{
    struct {
        const char* file;
        const char* what;
    } cases[] = {
        {"short.kuv", "KuvFileIndex: invalid file format"},
        {"magic.kuv", "KuvFileIndex: invalid file format"},
        {"badsig.kuv", "KuvFileIndex: invalid file signature"},
        {"first_plus1.kuv", "KuvFileIndex: file corrupted"},
        {"decreasing.kuv", "KuvFileIndex: file corrupted"},
        {"beyond.kuv", "KuvFileIndex: file corrupted"},
        {"gap.kuv", "KuvFileIndex: file corrupted"},
        {"huge_n.kuv", ""}, // a slot count beyond the header reads zeros
    };
    for (const auto& c : cases)
        EXPECT_EQ(load_error(files()[c.file].path), c.what) << c.file;
    // 17 bytes and the 40-byte trailer: one below min_file_size, so this file fails on its size
    // although its magic is right.
    EXPECT_EQ(files()["short.kuv"].size, 57u);

    // The table compares only text; callers may compare codes, so the value and its category are
    // checked here.
    try {
        io::file_snapshot_t file(files()["magic.kuv"].path);
        content_t content(file);
        FAIL();
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), make_error_code(error_t::invalid_file_format));
        EXPECT_STREQ(e.code().category().name(), "kuv::error_t");
    }
}

// The checks made on the file before it is copied refuse what the copy's
// checks would refuse for its size, magic or signature, with the same
// error, and let the rest through to them.
TEST(KuvContent, ChecksOnDiskAgreeWithTheCopy)
{
    // The first three fail on size, magic and signature in turn. beyond.kuv passes those checks
    // and is refused only by content_t, and the last two load.
    const char* const names[] = {"short.kuv", "magic.kuv", "badsig.kuv", "beyond.kuv", "min.kuv", "three.kuv"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const std::string path = files()[name].path;
        // Stays empty when the file loads, which is also what load_error returns then.
        std::string checked;
        try {
            io::file_snapshot_t file(path, content_t::check_on_disk);
            content_t content(file);
        } catch (const boost::system::system_error& e) {
            checked = e.what();
        }
        EXPECT_EQ(checked, load_error(path));
    }
}

// A large file that is no database (junk, or a magic and then nothing
// signed) is refused by a bounded read: the process never holds its size.
TEST(KuvContent, LargeFileThatIsNoDatabaseIsRefusedWithoutACopy)
{
    const std::string dir = test::temp_dir();
    constexpr off_t size = 128 << 20;
    // The explicit length of 4 keeps the NUL that ends the magic; built from the bare literal, the
    // string would stop after three characters.
    const struct {
        const char* name;
        std::string start;
        error_t error;
    } cases[] = {
        {"junk.kuv", "junk", error_t::invalid_file_format},
        {"unsigned.kuv", std::string("KUV\0", 4), error_t::invalid_file_signature},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        test::write_file(path, c.start);
        ASSERT_EQ(::truncate(path.c_str(), size), 0); // sparse: no disk taken
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        try {
            // file_t is used because its constructor passes check_on_disk to the snapshot.
            kuv::file_t loaded(path);
            ADD_FAILURE() << "loaded";
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), make_error_code(c.error));
        }
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        // ru_maxrss counts kilobytes on Linux, so the limit is 16 MiB, far below the 128 MiB that
        // a copy would touch.
        EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 << 10) << "kB more at the peak";
        ::unlink(path.c_str());
    }
}

// Values outside the enum must still give a text, because an error_code can carry any int.
TEST(KuvContent, ErrorCategory)
{
    const auto& cat = kuv_error_category();
    EXPECT_EQ(cat.message(0), "ok");
    EXPECT_EQ(cat.message(2), "invalid file signature");
    EXPECT_EQ(cat.message(4), "unknown");
    EXPECT_EQ(cat.message(-1), "unknown");
}

TEST(KuvContent, MappingErrors)
{
    const std::string empty = test::temp_dir() + "/empty.kuv";
    test::write_file(empty, "");
    // open and fstat accept an empty file, but mmap refuses a length of zero. Only the start of
    // the text is compared, as the rest is the system's own message.
    EXPECT_EQ(load_error(empty).rfind("KuvFile: mmap: ", 0), 0u) << load_error(empty);
    EXPECT_EQ(load_error(test::temp_dir() + "/missing.kuv").rfind("KuvFile: open: ", 0), 0u);
}

TEST(KuvContent, MinimalFile)
{
    io::file_snapshot_t file(files()["min.kuv"].path);
    EXPECT_EQ(file.size(), 58u);
    content_t c(file);
    EXPECT_EQ(c.name(), "");
    EXPECT_EQ(c.header_length(), 18u);
    EXPECT_EQ(c.section_count(), 0u);
    // The header bytes are read high byte first: 07df is 2015, 0601 is June 1, and 0d04 with 00 is
    // 13:04:00.
    EXPECT_EQ(c.timestamp(), "2015-06-01 13:04:00");
    EXPECT_EQ(c.section(1), nullptr);
    EXPECT_EQ(c.content().data, file.data());
    // content() spans the whole file, trailer included, and not just the part after the header.
    EXPECT_EQ(c.content().size, 58u);
}

TEST(KuvContent, SectionsAndHeader)
{
    const auto& f = files()["three.kuv"];
    io::file_snapshot_t file(f.path);
    content_t c(file);
    EXPECT_EQ(c.name(), "adult");
    // The year 7 is padded to four digits.
    EXPECT_EQ(c.timestamp(), "0007-03-09 00:05:59");
    EXPECT_EQ(c.header_length(), f.header_length);
    ASSERT_EQ(c.section_count(), 2u);
    EXPECT_EQ(c.section(0), nullptr);
    ASSERT_NE(c.section(1), nullptr);
    EXPECT_EQ(c.section(1)->size, 0u);
    EXPECT_EQ(c.section(1)->data, file.data() + f.header_length);
    ASSERT_NE(c.section(2), nullptr);
    EXPECT_EQ(c.section(2)->size, 4u);
    // Section 1 is empty and takes up no bytes, so section 2 starts at the same address. An empty
    // section is still present, unlike a missing one, which gives a null pointer.
    EXPECT_EQ(c.section(2)->data, file.data() + f.header_length);
    // section() takes a type and section_at() a position from 0, so position 1 holds type 2. Equal
    // pointers show that both reach the same record.
    EXPECT_EQ(c.section_at(1), c.section(2));
    EXPECT_EQ(c.section_at(2), nullptr);
}

TEST(KuvContent, HighSlotsShareTypeTen)
{
    io::file_snapshot_t file(files()["slot12.kuv"].path);
    content_t c(file);
    ASSERT_EQ(c.section_count(), 3u);
    ASSERT_NE(c.section(10), nullptr);
    EXPECT_EQ(c.section(10)->size, 1u); // the last slot of type 10 (slot 12) is kept
    EXPECT_EQ(c.section(10)->data[0], 0xcc);
    // Slot 11 is recorded as type 10 too. The lookup by type no longer reaches it, but its
    // position still does.
    EXPECT_EQ(c.section_at(1)->type, 10u);
}

TEST(KuvContent, NameWithoutNulRunsToTheTrailer)
{
    io::file_snapshot_t file(files()["noname_nul.kuv"].path);
    content_t c(file);
    EXPECT_EQ(c.name(), "abc");
    // 18 header bytes and "abc" make 21, which is where the trailer starts.
    EXPECT_EQ(c.header_length(), file.size() - 40);
}

// The contents are no databases, which does not matter here: a snapshot without a check takes any
// regular file that is not empty.
TEST(KuvContent, OutOfDate)
{
    const std::string dir = test::temp_dir();
    const std::string path = dir + "/ood.kuv", other = dir + "/ood_other.kuv";
    test::write_file(path, "first");
    io::file_snapshot_t file(path);
    EXPECT_FALSE(file.is_out_of_date());
    // Rewritten in place: the snapshot no longer holds what was verified.
    test::write_file(path, "rewritten in place");
    EXPECT_TRUE(file.is_out_of_date());
    {
        // Rewritten in place with the same size and the old modification time
        // set back (rsync -t --inplace): the status change time tells.
        io::file_snapshot_t again(path);
        struct stat loaded {};
        ASSERT_EQ(::stat(path.c_str(), &loaded), 0);
        // Starting equal to the loaded state makes the loop run at least once.
        struct stat now = loaded;
        // The clock of status change times is coarse: rewrite until it moves.
        for (int i = 0;
             i < 100000 && now.st_ctim.tv_sec == loaded.st_ctim.tv_sec && now.st_ctim.tv_nsec == loaded.st_ctim.tv_nsec;
             ++i) {
            // Same length as the text before, so the size cannot give the change away.
            test::write_file(path, "rewritten in placf");
            const timespec times[2] = {loaded.st_atim, loaded.st_mtim};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
            ASSERT_EQ(::stat(path.c_str(), &now), 0);
        }
        // With size and modification time unchanged, only the status change time is left to tell.
        ASSERT_EQ(now.st_size, loaded.st_size);
        ASSERT_EQ(now.st_mtim.tv_nsec, loaded.st_mtim.tv_nsec);
        EXPECT_TRUE(again.is_out_of_date());
    }
    test::write_file(other, "replacement");
    ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
    EXPECT_TRUE(file.is_out_of_date());
    // Copies share the same descriptor and memory, hence the equal data pointers below. Once the
    // path is gone, stat fails, and that counts as out of date rather than as an error.
    io::file_snapshot_t copy = file;
    ::unlink(path.c_str());
    EXPECT_TRUE(copy.is_out_of_date());
    EXPECT_EQ(copy.data(), file.data());
}

// Truncated in place after loading: the loaded bytes stay readable and
// unchanged (a shared mapping would fault on the lost pages).
TEST(KuvContent, TruncatedInPlaceStaysReadable)
{
    const std::string dir = test::temp_dir();
    const std::string path = dir + "/shrinking.kuv";
    // 12305 bytes, which reaches into a fourth 4096-byte page; cutting the file to 10 bytes leaves
    // only the first page backed on disk.
    const std::string text(3 * 4096 + 17, 'k');
    test::write_file(path, text);
    io::file_snapshot_t file(path);
    ASSERT_EQ(::truncate(path.c_str(), 10), 0);
    EXPECT_TRUE(file.is_out_of_date());
    ASSERT_EQ(file.size(), text.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data()), file.size()), text);
}

} // namespace
} // namespace kuv::index
