// Test support: private database directories written with the test writer,
// and a log capture for the engine's lines.
#pragma once

#include "framework/test_log_lines.h"

#include "kuv/testing/db_writer.h"

#include "framework/log.h"
#include "framework/log_testing.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kuv::test {

// A fresh directory under the process's temporary directory.
inline std::string make_dir(const std::string& name)
{
    const std::string path = temp_dir() + "/" + name;
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    return path;
}

// Writes the JSON array of descriptions (each with its "file") into dir.
inline void write_into(const std::string& dir, const std::string& descriptions)
{
    static int serial = 0;
    run_writer(descriptions, dir, temp_dir() + "/desc" + std::to_string(++serial) + ".json");
}

// One ordinary or white-list file whose string section holds `strings`.
inline std::string strings_db(const std::string& file, const std::string& name, const std::vector<std::string>& strings)
{
    std::string list;
    for (const auto& s : strings)
        list += (list.empty() ? "\"" : ", \"") + s + "\"";
    return R"({"file": ")" + file + R"(", "name": ")" + name + R"(", "sections": {"1": {"strings": [)" + list + "]}}}";
}

using log_lines_t = cf_log_testing::lines_t;

} // namespace kuv::test
