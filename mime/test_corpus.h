// Helpers of the tests that read the corpus in mime/testdata/ or ask its
// Python scripts (Python's email package) what they see.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace qd::mime::test {

inline const std::string data_dir = std::string(QD_SOURCE_DIR) + "/mime/testdata/";

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// What `cmd` writes to its standard output; a failure when it does not
// exit with 0.
inline std::string command_output(const std::string& cmd)
{
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[65536];
        std::size_t got;
        while ((got = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, got);
        EXPECT_EQ(pclose(p), 0) << cmd;
    }
    return out;
}

} // namespace qd::mime::test
