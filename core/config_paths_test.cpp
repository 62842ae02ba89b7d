// Configured directories that are not there give one warning each, naming
// the path and the field.
#include "core/config_paths.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace qd {
namespace {

namespace fs = boost::filesystem;

// One temporary tree serves every case: a complete templates directory, a `kuv` directory and a
// plain file. The path called `missing` is never created.
TEST(ConfigPaths, MissingDirectoriesAreNamed)
{
    // The random part of the name keeps test runs at the same time out of each other's tree.
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("qd-paths-%%%%%%");
    fs::create_directories(dir / "templates" / "server");
    fs::create_directories(dir / "kuv");
    // The temporary stream closes at the end of the statement, so the file exists before the cases
    // run.
    std::ofstream((dir / "file").string()) << "x";
    const std::string templates = (dir / "templates").string();
    const std::string missing = (dir / "missing").string();
    const std::string file = (dir / "file").string();
    const struct {
        const char* name;
        std::string templates_dir;
        // `nullopt` leaves the field unset and "" sets it to an empty text; neither may give a
        // warning.
        std::optional<std::string> kuv_dir;
        std::vector<std::string> warnings;
    } cases[] = {
        {"all there", templates, (dir / "kuv").string(), {}},
        {"no kuv_dir: no URL categories, no fault", templates, std::nullopt, {}},
        {"empty kuv_dir", templates, "", {}},
        {"kuv_dir missing", templates, missing, {"KUV: kuv_dir " + missing + " is not a directory"}},
        {"kuv_dir a file", templates, file, {"KUV: kuv_dir " + file + " is not a directory"}},
        {"templates_dir unset", "", std::nullopt, {"templates_dir is not set: repacked mail cannot get its report"}},
        {"templates_dir without server",
         missing,
         missing,
         {"Report templates not found: " + missing + "/server is not a directory (templates_dir)",
          "KUV: kuv_dir " + missing + " is not a directory"}},
    };
    for (const auto& c : cases) {
        qz::QuilDConfig config;
        config.set_templates_dir(c.templates_dir);
        if (c.kuv_dir)
            config.set_kuv_dir(*c.kuv_dir);
        // Compares whole lists, so the order counts as well: in the last case the templates
        // warning must come before the KUV one.
        EXPECT_EQ(missing_directory_warnings(config), c.warnings) << c.name;
    }
    // A failed EXPECT does not end the test, so the tree is removed after a mismatch too.
    fs::remove_all(dir);
}

} // namespace
} // namespace qd
