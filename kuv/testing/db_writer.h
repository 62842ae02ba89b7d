// Test support: builds database files with testing/kuv_db_writer.py from a
// JSON description and returns the record ids that the writer laid out.
#pragma once

#include <gtest/gtest.h>
#include <json-parser/json.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace kuv::test {

// What the writer reported about one file. `records` maps the names used by the writer to record
// ids; a number the writer did not report stays 0.
struct db_file_t {
    std::string path;
    std::map<std::string, uint32_t> records;
    uint32_t header_length = 0;
    uint32_t size = 0;
};

// One private directory per test process, removed when the process ends.
inline std::string temp_dir()
{
    struct dir_t {
        std::string path;
        dir_t()
        {
            // A writable array, because `mkdtemp` replaces the X's in place.
            char templ[] = "/tmp/kuv_tests.XXXXXX";
            const char* d = ::mkdtemp(templ);
            path = d ? d : "";
            EXPECT_FALSE(path.empty());
        }
        ~dir_t()
        {
            // The overload with an error code is used because this runs at process exit, where a
            // throwing destructor would terminate the process.
            std::error_code ec;
            if (!path.empty())
                std::filesystem::remove_all(path, ec);
        }
    };
    // A local static of an inline function is one object for the whole program, so all test
    // sources share the directory.
    static dir_t dir;
    return dir.path;
}

// Runs the Python writer on the description and returns what it prints. A failure is recorded in
// the running test, but the text is returned all the same, so callers must cope with output that
// does not parse.
inline std::string run_writer(const std::string& description, const std::string& target, const std::string& desc_path)
{
    {
        // The inner scope closes the file, and so flushes it, before the writer opens it.
        std::ofstream f(desc_path);
        f << description;
    }
    // The paths go into single quotes and must not contain one themselves.
    const std::string cmd =
        std::string("python3 ") + QD_SOURCE_DIR + "/testing/kuv_db_writer.py '" + desc_path + "' '" + target + "'";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    std::string text;
    char buf[4096];
    size_t n;
    // Reads to the end before `pclose`, which waits for the writer: a writer blocked on a full
    // pipe would never exit.
    while (pipe && (n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
        text.append(buf, n);
    int rc = pipe ? ::pclose(pipe) : -1;
    EXPECT_EQ(rc, 0) << "writer failed for " << description;
    return text;
}

// A null or non-object value gives a result with only the path set. Unknown keys are skipped, but
// the types of known ones are not checked.
inline db_file_t parse_info(const json_value* v, const std::string& path)
{
    db_file_t out;
    out.path = path;
    for (unsigned i = 0; v && v->type == json_object && i < v->u.object.length; ++i) {
        const auto& e = v->u.object.values[i];
        std::string key = e.name;
        if (key == "header_length")
            out.header_length = uint32_t(e.value->u.integer);
        if (key == "size")
            out.size = uint32_t(e.value->u.integer);
        if (key == "records")
            for (unsigned j = 0; j < e.value->u.object.length; ++j)
                out.records[e.value->u.object.values[j].name] = uint32_t(e.value->u.object.values[j].value->u.integer);
    }
    return out;
}

// Builds the file described by the JSON object; fails the test on errors.
inline db_file_t write_db(const std::string& description, const std::string& file_name)
{
    const std::string path = temp_dir() + "/" + file_name;
    const std::string text = run_writer(description, path, path + ".json");
    json_value* v = json_parse(text.data(), text.size());
    EXPECT_NE(v, nullptr) << text;
    // Names and numbers are copied out, so the JSON tree can be freed afterwards.
    db_file_t out = parse_info(v, path);
    if (v)
        json_value_free(v);
    return out;
}

// Builds several files at once from a JSON array of descriptions, each with
// its "file" name; returns them by name.
inline std::map<std::string, db_file_t> write_dbs(const std::string& descriptions)
{
    std::map<std::string, db_file_t> out;
    // The target is a directory here, where `write_db` passes a file path.
    const std::string text = run_writer(descriptions, temp_dir(), temp_dir() + "/batch.json");
    json_value* v = json_parse(text.data(), text.size());
    EXPECT_NE(v, nullptr) << text;
    for (unsigned i = 0; v && v->type == json_object && i < v->u.object.length; ++i)
        out[v->u.object.values[i].name] =
            parse_info(v->u.object.values[i].value, temp_dir() + "/" + v->u.object.values[i].name);
    if (v)
        json_value_free(v);
    return out;
}

inline std::string read_file(const std::string& path)
{
    // A file that cannot be opened reads as an empty string.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

} // namespace kuv::test
