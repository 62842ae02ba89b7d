// Readers of a scan report tree; see report_functions.h.
#include "clients/ostrel/report_functions.h"

#include "proto/lex_text.h"

#include <utility>
#include <vector>

namespace qd::scan {

// Each stack entry pairs a node with the index of its next child, and -1 marks a node `fn` has not
// seen yet. For a report with items A and B the calls are report, A, B: the entry goes from -1 to
// 0, then to 1 while A is walked and to 2 while B is.
void walk_report(const qz::ScanReport& report, const std::function<void(const qz::ScanReport&)>& fn)
{
    std::vector<std::pair<const qz::ScanReport*, int>> stack{{&report, -1}};
    while (!stack.empty()) {
        auto& [node, next] = stack.back();
        if (next < 0) {
            fn(*node);
            next = 0;
        }
        if (next < node->item_size()) {
            // The index moves on before the push: `emplace_back` may reallocate the vector, which
            // leaves `node` and `next` dangling.
            const qz::ScanReport* child = &node->item(next++);
            stack.emplace_back(child, -1);
        } else {
            stack.pop_back();
        }
    }
}

namespace {

bool flagged(const virus_type_flags_t& flags, int type)
{
    return type > 0 && type < static_cast<int>(flags.size()) && flags[static_cast<std::size_t>(type)];
}

} // namespace

void collect_virus_types(const qz::ScanReport& report, virus_type_flags_t& flags)
{
    walk_report(report, [&](const qz::ScanReport& r) {
        for (const auto& virus : r.virus()) {
            const int type = virus.type();
            // The type comes from the agent's report, so a value outside 1 to 8 is skipped rather
            // than used as an index.
            if (type > 0 && type < static_cast<int>(flags.size()))
                flags[static_cast<std::size_t>(type)] = true;
        }
    });
}

void collect_viruses(qz::VirusList& out, const qz::ScanReport& report, const virus_type_flags_t& flags)
{
    walk_report(report, [&](const qz::ScanReport& r) {
        for (const auto& virus : r.virus())
            if (flagged(flags, virus.type()))
                out.add_item()->CopyFrom(virus);
    });
}

// Ranks types for `worst_virus`. A type without a case gets 500, which puts it below a
// modification (900) and above a dialer (400).
int virus_weight(int type) noexcept
{
    switch (type) {
    case qz::KE_KNOWN_VIRUS:
        return 1000;
    case qz::KE_VIRUS_MODIFICATION:
        return 900;
    case qz::KE_UNKNOWN_VIRUS:
        return 10;
    case qz::KE_DIALER:
        return 400;
    case qz::KE_JOKE:
        return 300;
    case qz::KE_RISKWARE:
        return 200;
    case qz::KE_HACKTOOL:
        return 100;
    default:
        return 500;
    }
}

// The result points into `report`, so it is valid only while that report lives unchanged. The
// strict comparison keeps the earlier of two equal weights.
const qz::Virus* worst_virus(const qz::ScanReport& report)
{
    const qz::Virus* worst = nullptr;
    walk_report(report, [&](const qz::ScanReport& r) {
        for (const auto& virus : r.virus())
            if (!worst || virus_weight(virus.type()) > virus_weight(worst->type()))
                worst = &virus;
    });
    return worst;
}

std::size_t count_viruses(const qz::ScanReport& report)
{
    std::size_t n = 0;
    walk_report(report, [&](const qz::ScanReport& r) { n += static_cast<std::size_t>(r.virus_size()); });
    return n;
}

bool is_archive(const qz::ScanReport& report)
{
    // Looks at the top report alone: an archive nested in a mail container does not count.
    return report.has_archive() && report.archive().type() == qz::KE_ARCHIVE;
}

bool has_viruses(const qz::ScanReport& report) { return count_viruses(report) != 0; }

int first_error(const qz::ScanReport& report)
{
    int found = 0;
    // The walk cannot stop early, so `found` keeps later errors from replacing the first. An error
    // explicitly set to 0 does not end the search.
    walk_report(report, [&](const qz::ScanReport& r) {
        if (!found && r.has_error())
            found = r.error();
    });
    return found;
}

std::string describe_report(const qz::ScanReport& report)
{
    // A threat takes precedence over an error, so a report with both is described by the threat.
    // An archive without threats falls through to the error or "ok".
    if (const qz::Virus* virus = worst_virus(report)) {
        if (is_archive(report))
            return "archive, virus count " + std::to_string(count_viruses(report));
        return virus->name();
    }
    if (const int error = first_error(report))
        return qz::enum_text(*qz::ScanError_descriptor(), error);
    return "ok";
}

} // namespace qd::scan
