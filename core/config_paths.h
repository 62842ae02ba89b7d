// The directories a configuration names, checked when it is applied: a
// `templates_dir` that is unset or has no "server" directory of report
// templates, and a `kuv_dir` that is set but is no directory, are logged as
// Warnings naming the path, so that the fault shows at the apply and not
// only at the first message that needs it. They never fail the apply.
#pragma once

#include "quild_config.pb.h"

#include <string>
#include <vector>

namespace qd {

// The warning texts for `config`, in field order; empty when all is there.
std::vector<std::string> missing_directory_warnings(const qz::QuilDConfig& config);

// Logs each of them at Warning.
void warn_about_missing_directories(const qz::QuilDConfig& config);

} // namespace qd
