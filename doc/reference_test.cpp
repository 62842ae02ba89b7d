// The committed configuration reference is the one the schema gives now: a
// field added, renamed or commented anew without running the generator
// fails here, with the command that brings the file up to date.
#include "doc/reference.h"

#include "rules/processing_kinds.h"

#include "quild_config.pb.h"
#include "rules.pb.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace qd::doc {
namespace {

// ASSERT macros need a void function, so a missing or unparsable file is only recorded as a
// failure here, and the caller goes on with whatever was parsed.
google::protobuf::FileDescriptorSet schema_set()
{
    google::protobuf::FileDescriptorSet set;
    std::ifstream in(QD_SCHEMA_SET, std::ios::binary);
    EXPECT_TRUE(in && set.ParseFromIstream(&in)) << QD_SCHEMA_SET;
    return set;
}

// The file is read as raw bytes, so a difference in line ends counts as well. A file that can't be
// opened gives an empty text.
std::string committed_reference()
{
    std::ifstream in(QD_SOURCE_DIR "/doc/configuration.md", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ConfigReference, CommittedReferenceIsUpToDate)
{
    // Comparing inside EXPECT_TRUE makes a failure print the command below instead of both whole
    // texts.
    EXPECT_TRUE(committed_reference() == config_reference(schema_set()))
        << "doc/configuration.md is out of date; write it again with\n"
           "  build/release/doc/quild-config-reference build/release/doc/schema.desc > doc/configuration.md";
}

TEST(ConfigReference, EveryConfigurationFieldIsDescribed)
{
    const std::string text = config_reference(schema_set());
    const auto start = text.find("\n## `qz.QuilDConfig`\n");
    ASSERT_NE(start, std::string::npos);
    // Searching from start + 1 steps over the newline that opens this section's own heading. For
    // the last section `end` is npos, and substr then stops at the end of the text.
    const auto end = text.find("\n## ", start + 1);
    std::istringstream section(text.substr(start, end - start));
    int rows = 0;
    for (std::string line; std::getline(section, line);) {
        // Table rows start with "| "; the column header, "| No.", is not a field.
        if (line.rfind("| ", 0) != 0 || line.rfind("| No.", 0) == 0)
            continue;
        ++rows;
        EXPECT_EQ(line.find("| — |"), std::string::npos) << line;
    }
    // Without this count, a section with no rows at all would pass the loop.
    EXPECT_EQ(rows, qz::QuilDConfig::descriptor()->field_count());
}

TEST(ConfigReference, ConditionAndActionFieldsAreDescribed)
{
    const std::string text = config_reference(schema_set());
    for (const char* message : {"qz.RuleCondition", "qz.RuleAction", "qz.RuleActionReject", "qz.RuleActionAddHeader"}) {
        const auto start = text.find(std::string("\n## `") + message + "`\n");
        ASSERT_NE(start, std::string::npos) << message;
        const auto end = text.find("\n## ", start + 1);
        const std::string section = text.substr(start, end - start);
        // The whole section is searched here, not row by row, for a cell holding a lone dash.
        EXPECT_EQ(section.find("| — |"), std::string::npos) << section;
    }
}

// The reference says of a condition kind that the daemon does not evaluate
// it exactly when the daemon's table of kinds has no row for it.
TEST(ConfigReference, ConditionKindsNotEvaluatedAreTheOnesOutOfTheTable)
{
    const std::string text = config_reference(schema_set());
    const auto start = text.find("\n## `qz.RuleCondition`\n");
    ASSERT_NE(start, std::string::npos);
    const auto end = text.find("\n## ", start + 1);
    std::istringstream section(text.substr(start, end - start));
    const auto* oneof = qz::RuleCondition::descriptor()->FindOneofByName("condition");
    ASSERT_NE(oneof, nullptr);
    int kinds = 0;
    for (std::string line; std::getline(section, line);) {
        const auto name_at = line.find("| `");
        if (line.find(" | oneof | ") == std::string::npos || name_at == std::string::npos)
            continue;
        // The 3 skips the bar, the space and the opening backtick: in "| `abc` |" found at 0 the
        // name starts at 3, the closing backtick is at 6, and the length is 6 - 3 - 0 = 3.
        const std::string name = line.substr(name_at + 3, line.find('`', name_at + 3) - name_at - 3);
        const auto* field = qz::RuleCondition::descriptor()->FindFieldByName(name);
        ASSERT_NE(field, nullptr) << line;
        ASSERT_EQ(field->containing_oneof(), oneof) << line;
        ++kinds;
        // The values of a oneof's case enum are the field numbers of its members, which makes this
        // cast valid.
        const bool evaluated = rules::is_implemented(static_cast<qz::RuleCondition::ConditionCase>(field->number()));
        // Fails in both directions: for an evaluated kind that carries the note and for an
        // unevaluated one that lacks it.
        EXPECT_EQ(line.find("Not evaluated by this daemon") == std::string::npos, evaluated) << line;
    }
    EXPECT_EQ(kinds, oneof->field_count());
}

TEST(ConfigReference, ASetWithoutTheConfigurationIsRefused)
{
    google::protobuf::FileDescriptorSet set;
    // The set is not empty: its one file has a name but declares no messages.
    set.add_file()->set_name("empty.proto");
    EXPECT_THROW(config_reference(set), std::runtime_error);
}

} // namespace
} // namespace qd::doc
