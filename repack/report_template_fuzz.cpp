// libFuzzer target for the report templates an operator installs: the
// input is a template file (ctemplate markers, sections, includes of other
// files), expanded as the repacker expands its report, with part names and
// a custom text from mail and rules in the dictionary. A template that
// does not load is an error of the configuration, never a fault. Seeds in
// repack/fuzz/report_template/.
#include "framework/error.h"
#include "framework/fuzz_quiet_log.h"
#include "repack/repack_filter.h"
#include "repack/templates.h"

#include <ctemplate/template_cache.h>

#include <boost/filesystem.hpp>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

namespace fs = boost::filesystem;

// A template directory of its own, with the language folder the report
// reads; the process-wide cache points at it.
const fs::path& template_dir()
{
    static const fs::path dir = [] {
        char name[] = "/tmp/quild-fuzz-templates-XXXXXX";
        if (!::mkdtemp(name))
            std::abort();
        fs::create_directories(fs::path(name) / "en");
        qd::templates::load_templates(name);
        return fs::path(name);
    }();
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (qd::fuzz::quiet_log(), true);
    (void)quiet;
    const fs::path file = template_dir() / "en" / "plain.tpl";
    {
        std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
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
    // The next input is a new file under the same name.
    qd::templates::template_cache().Delete(file.string());
    return 0;
}
