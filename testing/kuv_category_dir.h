// A signed URL-category directory for the daemon tests, written by the
// test writer (testing/kuv_db_writer.py): one porno list (adult.example)
// and its white list (adult.example/fine). Fails the calling test when the
// writer fails.
#pragma once

#include "testing/child_process.h"
#include "testing/test_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

namespace qd::standin {

inline void make_category_dir(const std::string& dir)
{
    ::mkdir(dir.c_str(), 0755);
    const std::string description = dir + ".json";
    write_file(description, R"([
        {"file": "adult.kuv", "name": "porno", "sections": {"1": {"strings": ["adult.example"]}}},
        {"file": "adult-white.kuv", "name": "whitelist_porno", "sections": {"1": {"strings": ["adult.example/fine"]}}}
    ])");
    const child_result_t r =
        run_child({"/usr/bin/python3", QD_SOURCE_DIR "/testing/kuv_db_writer.py", description, dir});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
}

} // namespace qd::standin
