// libFuzzer target for the report templates an operator installs: the
// input is a template file (markers, sections, delimiter changes, includes
// of other files), read and expanded as the repacker reads and expands its
// report, with part names and a custom text from mail and rules in the
// dictionary. A template that does not load is an error of the
// configuration, never a fault, a hang or a read past the text. Seeds in
// repack/fuzz/report_template/.
#include "framework/error.h"
#include "framework/fuzz_quiet_log.h"
#include "repack/repack_filter.h"
#include "repack/templates.h"

#include <boost/filesystem.hpp>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

namespace fs = boost::filesystem;

// A template directory with the language folder the report reads.
fs::path make_template_dir()
{
    char name[] = "/tmp/quild-fuzz-templates-XXXXXX";
    if (!::mkdtemp(name))
        std::abort();
    fs::create_directories(fs::path(name) / "en");
    return name;
}

// Where the report is read from, and a second directory the cache is
// pointed at between inputs, so that every input is read anew through the
// daemon's own loader.
const fs::path& template_dir()
{
    static const fs::path dir = make_template_dir();
    return dir;
}

const fs::path& other_dir()
{
    static const fs::path dir = make_template_dir();
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qd::fuzz::quiet_log_once();
    const fs::path file = template_dir() / "en" / "plain.tpl";
    {
        std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    qd::templates::load_templates(template_dir());
    qd::repacker::report_data_t report;
    report.quarantine_id = "123456";
    report.reason = qd::repacker::reason_custom;
    report.repacked_parts = {{"<evil>.exe", false}, {"{{PART_NAME}}", true}};
    report.languages = {{"en", "postmaster@example.test", std::string("{{#S_REPACKED_PART}}&amp;")}};
    std::string output;
    try {
        qd::repacker::filter_t(template_dir()).expand_report("plain.tpl", report, output);
    } catch (const cf_exception_t&) {
        // the configuration's error: the template does not load
    }
    // A fresh cache for the next input, which is a new file under the
    // same name.
    qd::templates::load_templates(other_dir());
    return 0;
}
