// The configuration reference: a Markdown text made from the schema's
// compiled descriptors and their comments (a FileDescriptorSet written by
// protoc with --include_imports and --include_source_info).
//
// It documents `qz.QuilDConfig` and every message and enumeration reached
// from it that is declared in one of the configuration's own files
// (`documented_files`); types of other files are named only, and so are
// the rule variables (data the daemon appends to processed rule sets). Each field is a table row: number, name, label,
// type and its leading comment on one line. Throws std::runtime_error when the set does not build or lacks the
// configuration message.
#pragma once

#include <google/protobuf/descriptor.pb.h>

#include <string>

namespace qd::doc {

extern const char* const documented_files[];

std::string config_reference(const google::protobuf::FileDescriptorSet& set);

} // namespace qd::doc
