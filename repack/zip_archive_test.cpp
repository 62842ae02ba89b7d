// The zip writer against the real readers: unzip -t/-P, zipinfo -v, 7z t
// and Python's zipfile (not for the empty password, which it takes for
// none), with and without passwords, many entries, directory, non-ASCII
// and duplicate names, large and incompressible entries, and the limits.
#include "repack/zip_archive.h"

#include "framework/error.h"
#include "testing/child_process.h"
#include "testing/test_files.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

namespace qd::zip {
namespace {

using standin::child_options_t;
using standin::contains;
using standin::run_child;

struct item_t {
    std::string name;
    std::string data;
};

// A null password leaves the entries plain, while a pointer to an empty string encrypts them with
// the empty password. Every entry gets a data descriptor.
std::string make_archive(const std::vector<item_t>& items, const std::string* password,
                         const limits_t& limits = limits_t())
{
    auto archive = ZipArchive::Create(limits);
    archive->SetComment("Tavri");
    for (const auto& item : items) {
        auto entry = archive->CreateEntry(item.name);
        if (password)
            entry->SetPassword(*password);
        entry->UseDataDescriptor(true);
        // May go out of scope with each round, since the entry reads it to the end at once.
        std::istringstream in(item.data);
        entry->SetCompressionStream(in, DeflateMethod::Create(), ZipArchiveEntry::CompressionMode::Immediate);
    }
    std::ostringstream out;
    archive->WriteToStream(out);
    return out.str();
}

// Lowercase hex, as the tests look for these digests in the text that python() returns. Comparing
// digests also keeps binary data out of failure messages.
std::string sha256(const std::string& data)
{
    unsigned char md[32];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < len; ++i) {
        s += hex[md[i] >> 4];
        s += hex[md[i] & 15];
    }
    return s;
}

// Deflate can't shrink these, so the compressed size stays close to n, which the limit tests count
// on.
std::string random_bytes(std::size_t n)
{
    std::string s(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
    return s;
}

class ZipArchiveTest : public ::testing::Test {
protected:
    // Declared before `path`, which is initialised from it.
    standin::temp_dir_t dir{"qd-zip-" + std::to_string(::getpid()) + "-"};
    std::string path = (dir.path / "a.zip").string();

    // Asks the shell, as `command` is built into it. The tests use it to leave out 7z where it
    // isn't installed.
    bool have(const char* tool) { return run_child({"/bin/sh", "-c", std::string("command -v ") + tool}).status == 0; }

    void write(const std::string& bytes) { standin::write_file(path, bytes); }

    // Extracts every entry with unzip into a fresh folder and checks that
    // each holds the data given for its name.
    void expect_unzip_extracts(const std::vector<item_t>& items, const std::string& password)
    {
        // The test run makes unzip check every CRC-32; the loop below then compares the contents,
        // which -p sends to standard output. unzip takes the name as a pattern, so items must not
        // have wildcard characters in theirs.
        const auto r = run_child({"/usr/bin/unzip", "-t", "-P", password, path}, child_options_t().merged());
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(contains(r.out, "No errors detected")) << r.out;
        for (const auto& item : items) {
            const auto p = run_child({"/usr/bin/unzip", "-p", "-P", password, path, item.name});
            EXPECT_EQ(p.status, 0) << item.name << p.err;
            EXPECT_EQ(sha256(p.out), sha256(item.data)) << item.name;
        }
    }

    // Returns the script's output as text for the tests to search. Without a password the argument
    // is left out, which is not the same as passing an empty one.
    std::string python(const std::string* password)
    {
        std::vector<std::string> args{"/usr/bin/python3", QD_SOURCE_DIR "/repack/zip_check.py", path};
        if (password)
            args.push_back(*password);
        const auto r = run_child(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
};

TEST_F(ZipArchiveTest, PasswordArchiveOpensWithEveryReader)
{
    const std::string password = "s3cr3t-Pw";
    // Short text, no data at all, and 300000 bytes that take ten reads of 32768. The random part
    // compresses to more than one output buffer, so the loop in DeflateMethod::run has to go round
    // several times.
    const std::vector<item_t> items{{"report.pdf", "%PDF-1.4 hello hello hello hello\n"},
                                    {"empty.txt", ""},
                                    {"big.bin", std::string(200000, 'x') + random_bytes(100000)}};
    write(make_archive(items, &password));
    expect_unzip_extracts(items, password);

    // The check byte alone lets one wrong password in 256 through for an entry; the damaged data
    // or its CRC-32 then gives it away, so the exit status is still an error.
    const auto wrong = run_child({"/usr/bin/unzip", "-t", "-P", "wrong", path}, child_options_t().merged());
    EXPECT_NE(wrong.status, 0) << wrong.out;

    const auto info = run_child({"/usr/bin/zipinfo", "-v", path});
    EXPECT_EQ(info.status, 0) << info.err;
    // One match for each of the three entries; the spaces are part of zipinfo's line and must
    // match exactly.
    EXPECT_EQ(standin::count_of(info.out, "extended local header:                          yes"), 3) << info.out;
    EXPECT_EQ(standin::count_of(info.out, "file security status:                           encrypted"), 3) << info.out;
    EXPECT_EQ(standin::count_of(info.out, "compression method:                             deflated"), 3) << info.out;
    EXPECT_TRUE(contains(info.out, "Tavri")) << info.out;

    if (have("7z")) {
        const auto t = run_child({"/usr/bin/7z", "t", "-p" + password, path}, child_options_t().merged());
        EXPECT_EQ(t.status, 0) << t.out;
        EXPECT_TRUE(contains(t.out, "Everything is Ok")) << t.out;
    }
    const std::string json = python(&password);
    for (const auto& item : items)
        EXPECT_TRUE(contains(json, sha256(item.data))) << json;
    EXPECT_TRUE(contains(json, "\"comment\": \"Tavri\"")) << json;
}

TEST_F(ZipArchiveTest, PlainArchiveHasNoEncryption)
{
    const std::vector<item_t> items{{"a.txt", "plain text\n"}};
    write(make_archive(items, nullptr));
    // The empty password is passed to unzip all the same, and has no effect on entries that aren't
    // encrypted.
    expect_unzip_extracts(items, "");
    const auto info = run_child({"/usr/bin/zipinfo", "-v", path});
    EXPECT_TRUE(contains(info.out, "file security status:                           not encrypted")) << info.out;
    EXPECT_TRUE(contains(python(nullptr), "\"flags\": 8")) << "data descriptor only";
}

TEST_F(ZipArchiveTest, EmptyPasswordStillEncrypts)
{
    // Python's zipfile takes b'' for no password: unzip and 7z only.
    const std::string password;
    const std::vector<item_t> items{{"x.exe", "MZ......"}};
    write(make_archive(items, &password));
    expect_unzip_extracts(items, "");
    const auto info = run_child({"/usr/bin/zipinfo", "-v", path});
    // The run of spaces before the word keeps this from matching a line that says "not encrypted".
    EXPECT_TRUE(contains(info.out, "file security status:                           encrypted")) << info.out;
    if (have("7z")) {
        const auto t = run_child({"/usr/bin/7z", "t", "-p", path}, child_options_t().merged());
        EXPECT_EQ(t.status, 0) << t.out;
    }
}

TEST_F(ZipArchiveTest, NamesWithDirectoriesNonAsciiAndDuplicates)
{
    const std::string password = "pw";
    // The second name holds UTF-8 sequences of two and three bytes; the last two items share a
    // name but not their data.
    const std::vector<item_t> items{
        {"dir/sub/a.txt", "a"}, {"Grüße €.txt", "b"}, {"dup.txt", "one"}, {"dup.txt", "two"}};
    write(make_archive(items, &password));
    const auto t = run_child({"/usr/bin/unzip", "-t", "-P", password, path}, child_options_t().merged());
    EXPECT_EQ(t.status, 0) << t.out;
    const std::string json = python(&password);
    EXPECT_TRUE(contains(json, "\"name\": \"dir/sub/a.txt\"")) << json;
    // Bit 11 on the UTF-8 name only (1 encrypted, 8 descriptor, 0x800 UTF-8).
    EXPECT_TRUE(contains(json, "\"flags\": 2057, \"method\": 8, \"name\": \"Gr\\u00fc\\u00dfe \\u20ac.txt\"")) << json;
    EXPECT_EQ(standin::count_of(json, "\"name\": \"dup.txt\""), 2) << json;
    // Both digests must appear, which shows that the second entry didn't replace the first and
    // that each directory record leads to its own data.
    EXPECT_TRUE(contains(json, sha256("one")) && contains(json, sha256("two"))) << json;
}

TEST_F(ZipArchiveTest, ManyEntries)
{
    std::vector<item_t> items;
    // Each entry has different contents, so a wrong offset would show up as another entry's
    // number.
    for (int i = 0; i < 3000; ++i)
        items.push_back({"f" + std::to_string(i) + ".txt", std::to_string(i * 7919)});
    const std::string password = "many";
    write(make_archive(items, &password));
    const auto t = run_child({"/usr/bin/unzip", "-t", "-P", password, path}, child_options_t().merged());
    // unzip prints a line for each entry, so a failure shows just the last 400 characters.
    EXPECT_EQ(t.status, 0) << t.out.substr(t.out.size() > 400 ? t.out.size() - 400 : 0);
    // The last entry, whose offset depends on the sizes of all those before it.
    const auto one = run_child({"/usr/bin/unzip", "-p", "-P", password, path, "f2999.txt"});
    EXPECT_EQ(one.out, std::to_string(2999 * 7919));
}

TEST_F(ZipArchiveTest, LargeIncompressibleEntry)
{
    // 5242880 bytes are exactly 160 reads of 32768, so the stream's end shows only on a further
    // read that returns nothing.
    const std::vector<item_t> items{{"noise.bin", random_bytes(5u << 20)}};
    const std::string password = "noise";
    write(make_archive(items, &password));
    expect_unzip_extracts(items, password);
}

// Data in pieces of any size gives the entry the stream gives; with and
// without data descriptor (then the local header is patched once the
// CRC-32 and sizes are known) and password; an entry never given data is
// written empty; the archive taken out is the one the stream shows.
TEST_F(ZipArchiveTest, EntriesInPiecesWithAndWithoutDescriptor)
{
    const std::string data = std::string(100000, 'a') + random_bytes(150000) + "tail";
    const std::string password = "pieces";
    for (bool descriptor : {true, false}) {
        for (const std::string* pw : {&password, static_cast<const std::string*>(nullptr)}) {
            auto archive = ZipArchive::Create();
            archive->SetComment("Tavri");
            auto entry = archive->CreateEntry("pieces.bin");
            auto never = archive->CreateEntry("never.txt");
            // Both settings go into the local header, so they are made before Begin. `never` gets
            // its header and empty data only when the archive is written.
            for (const auto& e : {entry, never}) {
                if (pw)
                    e->SetPassword(*pw);
                e->UseDataDescriptor(descriptor);
            }
            entry->Begin(DeflateMethod::Create(), data.size());
            // The steps grow as 1, 4, 13, 40 and so on. The 250004 bytes go in twelve pieces, the
            // last cut from 265720 to the 117150 bytes that remain.
            for (std::size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 + 1)
                entry->Write(data.data() + at, std::min(step, data.size() - at));
            entry->End();
            std::ostringstream streamed;
            // Must come before TakeBytes, which empties the archive; writing to a stream leaves it
            // whole. The second call finds `never` already written and adds nothing.
            archive->WriteToStream(streamed);
            const std::string taken = archive->TakeBytes();
            EXPECT_EQ(taken, streamed.str());
            write(taken);
            expect_unzip_extracts({{"pieces.bin", data}, {"never.txt", ""}}, pw ? *pw : "");
            const auto info = run_child({"/usr/bin/zipinfo", "-v", path});
            // Two entries with a descriptor each, or none; in the second case the readers depend
            // on the patched local headers.
            EXPECT_EQ(standin::count_of(info.out, "extended local header:                          yes"),
                      descriptor ? 2 : 0)
                << info.out;
            if (have("7z")) {
                const auto t =
                    run_child({"/usr/bin/7z", "t", "-p" + (pw ? *pw : ""), path}, child_options_t().merged());
                EXPECT_EQ(t.status, 0) << t.out;
            }
        }
    }
    // One entry at a time.
    auto archive = ZipArchive::Create();
    auto a = archive->CreateEntry("a");
    auto b = archive->CreateEntry("b");
    a->Begin(DeflateMethod::Create());
    // Refused because `a` is still open, before anything of `b` is written. The archive can't be
    // written in this state either, as the entry has neither its final data nor its sizes.
    EXPECT_THROW(b->Begin(DeflateMethod::Create()), cf_exception_t);
    std::ostringstream out;
    EXPECT_THROW(archive->WriteToStream(out), cf_exception_t);
}

TEST(ZipArchiveLimits, RefusedInsteadOfCorrupt)
{
    // Returns the message, so one comparison checks both that the call threw and why. The fixed
    // text at the end makes a call that went through fail visibly; an exception of another type
    // escapes and fails the test.
    auto refused = [](const std::function<void()>& fn) -> std::string {
        try {
            fn();
        } catch (const cf_exception_t& e) {
            EXPECT_EQ(e.code().value(), qz::EC_LIMIT_REACHED);
            return e.what();
        }
        return "not refused";
    };
    // The third CreateEntry throws, after two complete entries.
    limits_t few;
    few.max_entries = 2;
    EXPECT_EQ(refused([&] {
                  make_archive({{"a", "1"}, {"b", "2"}, {"c", "3"}}, nullptr, few);
              }),
              "zip archive: more than 2 entries");
    limits_t small;
    // An entry may hold 1000 - 12 = 988 bytes. The 2000 bytes are refused by their uncompressed
    // size, before deflate sees them.
    small.max_size = 1000;
    EXPECT_EQ(refused([&] {
                  make_archive({{"a", random_bytes(2000)}}, nullptr, small);
              }),
              "zip archive: entry larger than the format allows without Zip64");
    // Each entry alone is below 988 bytes, but with headers and descriptors the two come to about
    // 1300, so the check at the end of the second End throws.
    EXPECT_EQ(refused([&] {
                  make_archive({{"a", random_bytes(600)}, {"b", random_bytes(600)}}, nullptr, small);
              }),
              "zip archive: archive larger than the format allows without Zip64");
    // The bound on names holds whatever the limits given; 70000 is above 65535.
    EXPECT_EQ(refused([&] {
                  make_archive({{std::string(70000, 'n'), "x"}}, nullptr);
              }),
              "zip archive: entry name longer than 65535 bytes");
    EXPECT_EQ(refused([] { ZipArchive::Create()->SetComment(std::string(70000, 'c')); }),
              "zip archive: comment longer than 65535 bytes");
    // Defaults are the plain format's own bounds.
    EXPECT_EQ(limits_t().max_entries, 0xFFFEu);
    auto full = ZipArchive::Create();
    // None of these gets data, as the count is checked on creation. Identical names are accepted,
    // and the 65535th entry is the first refused.
    for (unsigned i = 0; i < 0xFFFE; ++i)
        full->CreateEntry("e");
    EXPECT_EQ(refused([&] { full->CreateEntry("one too many"); }), "zip archive: more than 65534 entries");
    EXPECT_EQ(limits_t().max_size, 0xFFFFFFFEu);
}

} // namespace
} // namespace qd::zip
