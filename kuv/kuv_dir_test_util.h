// Test support: private database directories written with the test writer,
// and a log capture for the engine's lines.
#pragma once

#include "kuv/test_db_writer.h"

#include "framework/log.h"
#include "framework/log_testing.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kuv::test {

// A fresh directory under the process's temporary directory.
inline std::string make_dir(const std::string& name) {
  const std::string path = temp_dir() + "/" + name;
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path);
  return path;
}

// Writes the JSON array of descriptions (each with its "file") into dir.
inline void write_into(const std::string& dir, const std::string& descriptions) {
  static int serial = 0;
  run_writer(descriptions, dir, temp_dir() + "/desc" + std::to_string(++serial) + ".json");
}

// One ordinary or white-list file whose string section holds `strings`.
inline std::string strings_db(const std::string& file, const std::string& name,
                              const std::vector<std::string>& strings) {
  std::string list;
  for (const auto& s : strings) list += (list.empty() ? "\"" : ", \"") + s + "\"";
  return R"({"file": ")" + file + R"(", "name": ")" + name + R"(", "sections": {"1": {"strings": [)" + list +
         "]}}}";
}

class log_lines_t {
 public:
  class sink_t : public cf_log_t {
   public:
    std::vector<std::string> lines;
    std::mutex lock;
    void open() override {}
    void sink_write(level_t level, const std::string& text) override {
      std::lock_guard<std::mutex> guard(lock);
      lines.push_back(std::string(level_name(level)) + ": " + text);
    }
    void sink_write(const std::string& tag, int, const std::string& text) override { lines.push_back(tag + text); }
    void sink_no_memory() noexcept override {}
  };

  log_lines_t() {
    cf_log_testing::reset();
    cf_log_t::level_ = cf_log_t::Debug;
    cf_log_t::install(sink_);
  }
  ~log_lines_t() { cf_log_testing::reset(); }

  std::vector<std::string> take() {
    std::lock_guard<std::mutex> guard(sink_->lock);
    auto out = std::move(sink_->lines);
    sink_->lines.clear();
    return out;
  }

 private:
  std::shared_ptr<sink_t> sink_ = std::make_shared<sink_t>();
};

}  // namespace kuv::test
