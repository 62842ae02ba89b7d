// Test support: puts the process-wide logger back into its start-up state
// (no sink, nothing held, level Debug). Only tests call it.
#pragma once

namespace cf_log_testing {
void reset();
} // namespace cf_log_testing
