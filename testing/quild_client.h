// The operator tool quild-client for the process tests of the native front
// end, and the daemon those tests run with a native socket:
//
//   if (!quild_client_built())
//       GTEST_SKIP() << "quild-client is not built";
//   daemon_under_test_t daemon(native_daemon_text(socket));
//   ASSERT_TRUE(daemon.wait_local(socket)) << daemon.log();
//   const child_result_t r = start_quild_client({"--socket", socket, ...}).wait();
//
// The build passes the tool's path to the test binary (QD_QUILD_CLIENT);
// without it the path is empty and the tests skip. Header-only, for test
// binaries only (the path is theirs).
#pragma once

#include "testing/child_process.h"

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace qd::standin {

#ifdef QD_QUILD_CLIENT
inline const char* const quild_client_path = QD_QUILD_CLIENT;
#else
inline const char* const quild_client_path = "";
#endif

inline bool quild_client_built() { return ::access(quild_client_path, X_OK) == 0; }

// quild-client started with `args`.
inline child_process_t start_quild_client(std::vector<std::string> args, child_options_t options = {})
{
    args.insert(args.begin(), quild_client_path);
    return child_process_t(std::move(args), std::move(options));
}

// The daemon's configuration text with its native listener on `socket`
// and debug lines in its log.
inline std::string native_daemon_text(const std::string& socket)
{
    return "log_level: LOG_LEVEL_DEBUG\nactual_socket: \"" + socket + "\"\n";
}

} // namespace qd::standin
