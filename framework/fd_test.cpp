/*
 * Checks the exact transfers over a pipe, with short input and a bad descriptor, and the file
 * identity check across a rename and a removal. Both tests run on real descriptors and files, and
 * each step builds on the state the previous one left.
 */
#include "framework/fd.h"

#include "framework/error.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace {

TEST(ReadExact, ShortInputAndErrors)
{
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    fd_holder_t read_end(ends[0]);
    fd_holder_t write_end(ends[1]);
    write_exact(write_end.get(), "abcdefg", 7);
    // Closing the only write end lets the reader see end of file once the 7 bytes are drained;
    // otherwise the second read would block.
    write_end.reset();
    EXPECT_EQ(write_end.get(), -1);

    char buffer[8] = {};
    read_exact(read_end.get(), buffer, 4);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    try {
        // Only "efg" is left, so the loop gets 3 bytes, then 0 with one still wanted.
        read_exact(read_end.get(), buffer, 4);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unexpected eof");
    }
    EXPECT_EQ(read_exact_ec(read_end.get(), buffer, 1), qz::make_error_code(qz::EC_UNEXPECTED_EOF));

    try {
        read_exact(-1, buffer, 1);
        FAIL() << "no error";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::system::errc::bad_file_descriptor);
        EXPECT_STREQ(e.what(), "read: Bad file descriptor");
    }
    EXPECT_EQ(write_exact_ec(-1, buffer, 1), boost::system::errc::bad_file_descriptor);
}

TEST(FileChanged, IdentityComparison)
{
    const auto dir = fs::temp_directory_path() / fs::unique_path("qd-fd-%%%%%%%%");
    fs::create_directories(dir);
    const auto path = dir / "db";
    const auto other = dir / "db.new";
    {
        std::ofstream(path.string()) << "one";
    }
    {
        std::ofstream(other.string()) << "two";
    }
    const auto identity = file_identity(path.string());
    EXPECT_FALSE(file_changed(identity, path.string()));
    // Both files exist at this point, so their inodes differ and the change shows even within one
    // second.
    fs::rename(other, path);
    EXPECT_TRUE(file_changed(identity, path.string()));
    fs::remove(path);
    EXPECT_TRUE(file_changed(identity, path.string()));
    fs::remove_all(dir);
}

} // namespace
