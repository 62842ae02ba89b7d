// Configurations for the supervisor stand-in: the embedded default and
// protobuf text-format files.
//
// The default listens for milter on 127.0.0.1:17025, spamd on
// 127.0.0.1:17783 and rspamd on 127.0.0.1:17333, serves native clients on
// /tmp/quild-standin/quild.sock and logs at Info to standard error. Its
// rule sets use only header conditions: a Subject holding "[spam]" is
// rejected with "Spam"; for milter, X-Spam-Flag: YES adds "X-QuilD: spam";
// everything else passes. Milter and spamd block what they could not check
// (`*_block_unchecked`). Its run-as user is the user running the stand-in
// (a daemon that is not root can only stay who it is).
#pragma once

#include "quild_config.pb.h"

#include <string>

namespace qd::standin {

extern const char default_config_text[];

qz::QuilDConfig default_config();
// Parses a text-format file; throws std::runtime_error with the parser's
// complaint on failure.
qz::QuilDConfig load_config_file(const std::string& path);
qz::QuilDConfig parse_config_text(const std::string& text);

} // namespace qd::standin
