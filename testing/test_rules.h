// Rules for the process tests' configurations, in protobuf text format.
// Most pick their verdict by a marker in the Subject ("[spam] hello"), so
// that one configuration serves every case of a test:
//
//   rule_set("spamd_rule_set", {on_subject("spam", reject("Spam")), tag_adds_field, pass})
//
// Each test lists the rules it needs in the order it needs them.
// Header-only, so that test binaries use it without linking anything.
#pragma once

#include <initializer_list>
#include <string>

namespace qd::standin::test_rules {

// A rule that takes `action` when the Subject holds "[marker]" (and
// `condition`, when given, holds too).
inline std::string on_subject(const std::string& marker, const std::string& action, const std::string& condition = {})
{
    std::string text = "rule {\n  condition { header_match { item: \"^subject:.*\\\\[" + marker + "\\\\]\" } }\n";
    if (!condition.empty())
        text += "  condition { " + condition + " }\n";
    return text + "  action { " + action + " }\n}\n";
}

inline std::string reject(const std::string& description) { return "reject { description: \"" + description + "\" }"; }

inline std::string tempfail(const std::string& description)
{
    return "tempfail { description: \"" + description + "\" }";
}

inline const std::string discard = "discard {}";

// [tag] adds "X-QuilD: tagged" ...
inline const std::string tag_adds_field = on_subject("tag", R"(add_header { name: "X-QuilD" value: "tagged" })");
// ... and rewrites the Subject to "[seen] " and what it was.
inline const std::string tag_changes_subject =
    on_subject("tag", R"(change_header { name: "Subject" value_components { literal: "[seen] " } )"
                      R"(value_components { original_value {} } })");

// [undecided] meets a condition the engine cannot answer (SNI conditions
// have no use in mail).
inline const std::string undecided = on_subject("undecided", reject("Threat"), "sni_host_in_list {}");

// [broken] reaches a pattern that does not compile: a processing error.
inline const std::string broken = on_subject("broken", reject("Broken"), R"(header_match { item: "([" })");

// A folded X-Folded field, matched across its line break.
inline const std::string folded = R"(rule {
  condition { header_match { item: "^x-folded:\\s*first line\\s+second line$" } }
  action { reject { description: "Folded field matched" } }
}
)";

// A body whose text says "buy now" is rejected.
inline const std::string buy_now_text = R"(rule {
  condition { body_match { item: "buy now" } }
  action { reject { description: "Spam text" } }
}
)";

// The envelope: sender blocked@client.test is rejected, recipient
// trap@example.test is a temporary failure.
inline const std::string blocked_sender = R"(rule {
  condition { smtp_mail_from_match { item: "^blocked@client\\.test$" } }
  action { reject { description: "Sender blocked" } }
}
)";
inline const std::string trap_recipient = R"(rule {
  condition { smtp_rcpt_to_match { item: "^trap@example\\.test$" } }
  action { tempfail { description: "Recipient trap" } }
}
)";

// Everything else passes.
inline const std::string pass = "rule { action { pass {} } }\n";

inline std::string rules(std::initializer_list<std::string> list)
{
    std::string text;
    for (const std::string& rule : list)
        text += rule;
    return text;
}

// `field` (a configuration's rule set, "milter_rule_set") holding `list`.
inline std::string rule_set(const std::string& field, std::initializer_list<std::string> list)
{
    return field + " {\n" + rules(list) + "}\n";
}

} // namespace qd::standin::test_rules
