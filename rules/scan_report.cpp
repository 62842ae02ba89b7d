// MIME scan report filling; see scan_report.h.
#include "rules/scan_report.h"

#include "framework/error.h"
#include "mime/message.h"

#include <boost/system/system_error.hpp>

#include <vector>

namespace qd::rules {

namespace {

// Nested scan reports are at most as deep as the scanner's own limits; a
// hostile report is walked with an explicit stack, never by recursion.
void walk_reports(const qz::ScanReport& root, const std::function<void(const qz::ScanReport&)>& fn)
{
    // Each entry pairs a report with the index of its next child to visit; -1 means the report
    // itself has not been passed to `fn` yet. So a parent comes before its children, and the
    // children in item order.
    std::vector<std::pair<const qz::ScanReport*, int>> stack{{&root, -1}};
    while (!stack.empty()) {
        auto& [report, next] = stack.back();
        if (next < 0) {
            fn(*report);
            next = 0;
        }
        if (next < report->item_size()) {
            // `report` and `next` refer into the vector, and `emplace_back` may move its storage.
            // The child is fetched and the index advanced first, and neither reference is used
            // after the push.
            const qz::ScanReport* child = &report->item(next++);
            stack.emplace_back(child, -1);
        } else {
            stack.pop_back();
        }
    }
}

void add_string(qz::StringList* list, const std::string& text) { list->add_item(text); }

// Splits at every dot and keeps empty components: "1.2.1" gives "1", "2", "1", and an empty id
// gives one empty string, so the result is never empty.
std::vector<std::string> split_id(const std::string& id)
{
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    while (true) {
        auto dot = id.find('.', start);
        parts.push_back(id.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return parts;
}

// Looks up each entity's id in the entity matches and hangs what it finds on the node at the id's
// path, creating missing nodes on the way. Entities without a match add nothing.
void fill_entity_reports(qd::MimeScanReport& report, const message_matches_t& matches, mime::message_t& message)
{
    message.for_each_entity(~0u, [&](const mime::message_t::entity_ptr& entity) {
        const std::string id = entity->id();
        const match_t* found = matches.first.find(id);
        if (!found)
            return;
        if (entity->is_root()) {
            append_matches(*report.mutable_match(), *found);
            return;
        }
        auto parts = split_id(id);
        auto* level = report.mutable_nested_report();
        qd::BodyPartScanReport* node = nullptr;
        // Component 0 stands for the root, which is the report itself, so the path starts at 1.
        // For "1.2.1" the loop finds or adds index "2" at the top level, then index "1" among that
        // node's nested reports.
        for (std::size_t i = 1; i < parts.size(); ++i) {
            node = nullptr;
            for (auto& candidate : *level) {
                if (candidate.index() == parts[i]) {
                    node = &candidate;
                    break;
                }
            }
            // A node added only as a step on the way has just its index; name and content type are
            // set when the entity itself has a match.
            if (!node) {
                node = level->Add();
                node->set_index(parts[i]);
            }
            level = node->mutable_nested_report();
        }
        // An id of a single component never enters the loop, so there is no node to fill.
        if (!node)
            return;
        const std::string name = entity->name();
        // A name equal to the id tells the reader nothing new, so it is left out.
        if (name != id && !node->has_name())
            node->set_name(name);
        if (!node->has_content_type())
            node->set_content_type(entity->type() + "/" + entity->subtype());
        append_matches(*node->mutable_match(), *found);
    });
}

} // namespace

void collect_viruses(const qz::ScanReport& report, const std::array<bool, 9>* types,
                     const std::function<void(const qz::Virus&)>& fn)
{
    walk_reports(report, [&](const qz::ScanReport& r) {
        for (const auto& virus : r.virus()) {
            const int type = virus.type();
            // The range check comes before the index into the nine flags: with a filter, a type
            // outside 0 to 8 is skipped, while with null `types` it is still passed on.
            if (!types || (type >= 0 && type < static_cast<int>(types->size()) && (*types)[type]))
                fn(virus);
        }
    });
}

void append_matches(google::protobuf::RepeatedPtrField<qd::Match>& out, const match_t& match)
{
    // The Match is added before the viruses are collected, so a threat whose viruses are all
    // filtered out still leaves a Match with an empty virus list.
    if (match.threat) {
        auto* list = out.Add()->mutable_virus();
        collect_viruses(match.threat->report, &match.threat->types,
                        [&](const qz::Virus& v) { list->add_item()->CopyFrom(v); });
    }
    if (match.url_categories) {
        auto* list = out.Add()->mutable_url_category();
        // The position of a flag is the category's enum value: flags set at 2 and 5 give the items
        // 2 and 5 in one Match.
        for (std::size_t i = 0; i < match.url_categories->size(); ++i)
            if ((*match.url_categories)[i])
                list->add_item(static_cast<qz::UrlCategory>(i));
    }
    if (match.header_regex)
        add_string(out.Add()->mutable_header_regex(), *match.header_regex);
    if (match.body_regex)
        add_string(out.Add()->mutable_body_regex(), *match.body_regex);
    if (match.body_part_header_regex)
        add_string(out.Add()->mutable_body_part_header_regex(), *match.body_part_header_regex);
    if (match.attachment_name_regex)
        add_string(out.Add()->mutable_attachment_name_regex(), *match.attachment_name_regex);
    // Tests whether a score is present, not its value, so a score of 0 is reported too.
    if (match.spam_score)
        out.Add()->set_spam_score(*match.spam_score);
    if (match.mail_from_regex)
        add_string(out.Add()->mutable_mail_from_regex(), *match.mail_from_regex);
    if (match.rcpt_to_regex)
        add_string(out.Add()->mutable_rcpt_to_regex(), *match.rcpt_to_regex);
    // Unlike the single patterns above, each pattern gets a Match of its own, and an empty list
    // adds none. The DNSxL reports below work the same way.
    if (match.rcpt_to_all_regex)
        for (const auto& pattern : *match.rcpt_to_all_regex)
            add_string(out.Add()->mutable_rcpt_to_all_regex(), pattern);
    if (match.dnsxl)
        for (const auto& report : *match.dnsxl)
            out.Add()->mutable_dnsxl()->CopyFrom(report);
    if (match.src_ip)
        out.Add()->mutable_src_ip()->set_address(*match.src_ip);
}

// Only appends and never clears, so a report that already has content keeps it in front of the new
// matches.
void fill_mime_scan_report(qd::MimeScanReport& report, const message_matches_t& matches, mime::message_t& message)
{
    if (matches.first.message_match())
        append_matches(*report.mutable_match(), *matches.first.message_match());
    if (matches.second.message_match())
        append_matches(*report.mutable_match(), *matches.second.message_match());

    // `second` holds the matches of header text parts and `first` those of entities, each looked
    // up by id; without ids the walk is skipped.
    if (!matches.second.by_id().empty()) {
        message.for_each_field([&](mime::field_t& field) {
            qd::HeaderScanReport* header = nullptr;
            field.for_each_text_part([&](const mime::field_t::text_part_t& part) {
                const match_t* found = matches.second.find(part.id());
                if (!found)
                    return;
                // Made at the field's first matching part and shared by its later ones, so a field
                // without matches gets no report and two fields of the same name get one each.
                if (!header) {
                    header = report.add_header_report();
                    header->set_name(field.name());
                }
                append_matches(*header->mutable_match(), *found);
            });
        });
    }

    if (matches.first.by_id().empty())
        return;
    // The walk has no depth limit: the ids of matches come from walks that
    // had one, and only matched entities are looked up. Those walks ended
    // where this one meets a parser bound, so nothing matched lies past it.
    try {
        fill_entity_reports(report, matches, message);
    } catch (const boost::system::system_error& e) {
        // Reaching the scan limit just ends the walk, and what was appended before it stays in the
        // report. Any other error goes on to the caller.
        if (e.code() != qz::make_error_code(qz::EC_SCAN_LIMIT_REACHED))
            throw;
    }
}

} // namespace qd::rules
