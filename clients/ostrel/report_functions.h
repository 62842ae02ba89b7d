// Readers of a scan report tree (a report and its nested `item` reports,
// pre-order): the threat types found, the threat records of chosen types,
// and a one-line summary. Trees are walked with an explicit stack, so a
// deep hostile report cannot exhaust the call stack.
#pragma once

#include "scan_report.pb.h"
#include "list.pb.h"

#include <array>
#include <cstddef>
#include <functional>
#include <string>

namespace qd::scan {

// Indexed by qz::VirusType; index 0 is never set.
using virus_type_flags_t = std::array<bool, 9>;

// Calls `fn` for the report and every nested item, pre-order.
void walk_report(const qz::ScanReport& report, const std::function<void(const qz::ScanReport&)>& fn);

void collect_virus_types(const qz::ScanReport& report, virus_type_flags_t& flags);
void collect_viruses(qz::VirusList& out, const qz::ScanReport& report, const virus_type_flags_t& flags);

int virus_weight(int type) noexcept;
// Null when the tree holds no virus; the first of the heaviest otherwise.
const qz::Virus* worst_virus(const qz::ScanReport& report);
std::size_t count_viruses(const qz::ScanReport& report);
bool is_archive(const qz::ScanReport& report);
bool has_viruses(const qz::ScanReport& report);
// The top report's error, else the first nested one; 0 when none.
int first_error(const qz::ScanReport& report);
std::string describe_report(const qz::ScanReport& report);

} // namespace qd::scan
