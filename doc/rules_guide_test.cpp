// Every example of the rules guide (doc/rules.md) works as the guide says:
// each rule set and message goes through the real daemon's native front
// end with quild-client, the stand-ins of Ostrel, MelviD and ULM behind it,
// a real rbldnsd for the block lists and a category directory of the test
// writer, and the outcome's texts show in what the tool prints or in the
// changed message. The guide has an example for every condition kind the
// daemon evaluates and for every action it carries out.
#include "testing/child_process.h"
#include "testing/daemon_under_test.h"
#include "testing/melvid_standin.h"
#include "testing/ostrel_under_test.h"
#include "testing/rbldnsd_peer.h"
#include "testing/test_files.h"
#include "testing/ulm_standin_process.h"

#include "rules/processing_kinds.h"

#include "rules.pb.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace qd::standin {
namespace {

const char* const guide_path = QD_SOURCE_DIR "/doc/rules.md";
const char* const client_path = QD_BINARY_DIR "/frontends/native/quild-client";

struct example_t {
    std::string name; // the heading's backticked word
    std::string rules;
    std::string mail; // CR LF line ends
    std::vector<std::string> envelope;
    std::vector<std::string> outcome;
};

// The backticked words of `line`.
std::vector<std::string> backticked(const std::string& line)
{
    std::vector<std::string> words;
    for (std::size_t at = line.find('`'); at != std::string::npos;) {
        const std::size_t end = line.find('`', at + 1);
        if (end == std::string::npos)
            break;
        words.push_back(line.substr(at + 1, end - at - 1));
        at = line.find('`', end + 1);
    }
    return words;
}

std::vector<std::string> split(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// The decoded text parts of a message file, as Python's email package
// reads them: report texts are base64.
const char* const text_parts = R"(
import email, sys
with open(sys.argv[1], 'rb') as f:
    message = email.message_from_binary_file(f)
for part in message.walk():
    if part.get_content_maintype() == 'text':
        sys.stdout.write(part.get_payload(decode=True).decode('utf-8', 'replace'))
)";

// Headings "### `name`", blocks ```rules and ```mail, lines "Envelope:"
// and "Outcome:", which ends an example.
std::vector<example_t> read_guide()
{
    std::istringstream in(read_file(guide_path));
    std::vector<example_t> examples;
    example_t current;
    std::string* block = nullptr;
    bool crlf = false;
    for (std::string line; std::getline(in, line);) {
        if (block) {
            if (line == "```")
                block = nullptr;
            else
                *block += line + (crlf ? "\r\n" : "\n");
        } else if (line.rfind("### ", 0) == 0) {
            current = example_t{};
            const auto words = backticked(line);
            current.name = words.empty() ? line : words.front();
        } else if (line == "```rules") {
            block = &current.rules;
            crlf = false;
        } else if (line == "```mail") {
            block = &current.mail;
            crlf = true;
        } else if (line.rfind("Envelope: ", 0) == 0) {
            current.envelope = split(backticked(line).at(0));
        } else if (line.rfind("Outcome: ", 0) == 0) {
            current.outcome = backticked(line);
            examples.push_back(current);
        }
    }
    return examples;
}

// The condition kinds the daemon evaluates, by their schema names: the
// rows of its table of kinds.
std::set<std::string> evaluated_condition_names()
{
    std::set<std::string> names;
    for (const rules::condition_kind_t& row : rules::condition_kinds())
        names.insert(qz::RuleCondition::descriptor()->FindFieldByNumber(row.kind)->name());
    return names;
}

const std::set<std::string> evaluated_conditions = evaluated_condition_names();
const std::set<std::string> carried_out_actions = {"block_as_match",
                                                   "block_as_blacklist",
                                                   "reject",
                                                   "discard",
                                                   "tempfail",
                                                   "pass",
                                                   "add_header",
                                                   "change_header",
                                                   "repack",
                                                   "repack_as_match",
                                                   "set_mail_templates_dir"};

TEST(RulesGuide, HasAnExampleForEveryEvaluatedConditionAndAction)
{
    std::set<std::string> named;
    for (const example_t& e : read_guide()) {
        named.insert(e.name);
        EXPECT_FALSE(e.rules.empty()) << e.name;
        EXPECT_FALSE(e.mail.empty()) << e.name;
        EXPECT_FALSE(e.outcome.empty()) << e.name;
    }
    for (const auto* set : {&evaluated_conditions, &carried_out_actions})
        for (const std::string& name : *set)
            EXPECT_TRUE(named.count(name)) << "no example for " << name;
}

// The kinds the daemon does not evaluate, as a document lists them: the
// backticked names between the first "(`" after `marker` and the next ")".
std::vector<std::string> listed_not_evaluated(const std::string& text, const std::string& marker)
{
    const std::size_t at = text.find(marker);
    if (at == std::string::npos)
        return {};
    const std::size_t open = text.find("(`", at);
    const std::size_t end = open == std::string::npos ? open : text.find(')', open);
    if (end == std::string::npos)
        return {};
    return backticked(text.substr(open, end - open));
}

// The rules guide's and the README's lists of the kinds the daemon does not
// evaluate name every other kind of the schema, by its name or by a prefix
// ending in `*`, and none that it evaluates; the README also counts them.
TEST(RulesGuide, ListsTheKindsNotEvaluated)
{
    struct document_t {
        const char* path;
        const char* marker;
    };
    const document_t documents[] = {
        {guide_path, "- A condition kind this daemon does not evaluate ("},
        {QD_SOURCE_DIR "/README.md", "condition kinds are not evaluated"},
    };
    auto names = [](const std::string& entry, const std::string& kind) {
        return entry.back() == '*' ? kind.rfind(entry.substr(0, entry.size() - 1), 0) == 0 : kind == entry;
    };
    const auto* oneof = qz::RuleCondition::descriptor()->FindOneofByName("condition");
    ASSERT_NE(oneof, nullptr);

    for (const document_t& document : documents) {
        SCOPED_TRACE(document.path);
        const std::vector<std::string> listed = listed_not_evaluated(read_file(document.path), document.marker);
        ASSERT_FALSE(listed.empty());
        std::set<std::string> used;
        for (int i = 0; i < oneof->field_count(); ++i) {
            const std::string& kind = oneof->field(i)->name();
            bool named = false;
            for (const std::string& entry : listed)
                if (names(entry, kind)) {
                    named = true;
                    used.insert(entry);
                }
            EXPECT_EQ(named, !evaluated_conditions.count(kind)) << kind;
        }
        for (const std::string& entry : listed)
            EXPECT_TRUE(used.count(entry)) << entry << " names no kind of the schema";
    }

    const std::string count = std::to_string(oneof->field_count() - int(evaluated_conditions.size())) + " of the " +
                              std::to_string(oneof->field_count()) + " condition kinds are not evaluated";
    EXPECT_NE(read_file(QD_SOURCE_DIR "/README.md").find(count), std::string::npos) << count;
}

class RulesGuideDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::access(client_path, X_OK) != 0)
            GTEST_SKIP() << "quild-client is not built";
        if (!rbldnsd_.start())
            GTEST_SKIP() << rbldnsd_.why();
        ASSERT_TRUE(ulm_.start());
        melvid_ = std::make_unique<melvid_t>(
            (dir_.path / "melvid.sock").string(),
            parse_melvid_lists("AD Blocked relays\n  192.0.2.0/24\nAD Threats\n  known_virus\n"
                               "AD Categories\n  adult_content\n"));
        ASSERT_NO_FATAL_FAILURE(make_category_dir((dir_.path / "kuv").string()));
        korad_options_t options;
        options.ostk_socket = ostrel_.path();
        options.melvid_socket = (dir_.path / "melvid.sock").string();
        options.antispam_socket = ulm_.path();
        socket_ = (dir_.path / "quild.sock").string();
        daemon_ = std::make_unique<daemon_under_test_t>(
            "log_level: LOG_LEVEL_DEBUG\nactual_socket: \"" + socket_ + "\"\nkuv_dir: \"" +
                (dir_.path / "kuv").string() + "\"\ndns_resolver_conf_path: \"" + rbldnsd_.resolv_conf() +
                "\"\ntemplates_dir: \"" QD_SOURCE_DIR "/templates\"\nreport_languages { item: \"en\" }\n",
            options);
        ASSERT_TRUE(daemon_->wait_local(socket_)) << daemon_->log();
    }

    static void make_category_dir(const std::string& dir)
    {
        ::mkdir(dir.c_str(), 0755);
        write_file(dir + ".json",
                   R"([{"file": "adult.kuv", "name": "porno", "sections": {"1": {"strings": ["adult.example"]}}}])");
        const child_result_t r =
            run_child({"/usr/bin/python3", QD_SOURCE_DIR "/testing/kuv_db_writer.py", dir + ".json", dir});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }

    // What quild-client prints for `e`, then the changed message and its
    // decoded text parts.
    std::string run(const example_t& e, int index)
    {
        const std::string base = (dir_.path / ("example" + std::to_string(index))).string();
        write_file(base + ".rules", e.rules);
        write_file(base + ".eml", e.mail);
        std::vector<std::string> args = {client_path, "--socket",    socket_,    "--rules",        base + ".rules",
                                         "--message", base + ".eml", "--output", base + ".changed"};
        const std::vector<std::string> envelope =
            e.envelope.empty() ? std::vector<std::string>{"--from",           "alice@client.test", "--rcpt",
                                                          "bob@example.test", "--client-address",  "198.51.100.7"}
                               : e.envelope;
        args.insert(args.end(), envelope.begin(), envelope.end());
        const child_result_t r = run_child(args, child_options_t());
        EXPECT_EQ(r.status, 0) << e.name << "\n" << r.out << r.err;
        const std::string changed = read_file(base + ".changed");
        if (changed.empty())
            return r.out;
        const child_result_t text = run_child({"/usr/bin/python3", "-c", text_parts, base + ".changed"});
        EXPECT_EQ(text.status, 0) << text.err;
        return r.out + changed + text.out;
    }

    temp_dir_t dir_{"quild-guide-", boost::filesystem::perms(0755)};
    rbldnsd_peer_t rbldnsd_;
    ulm_standin_process_t ulm_{(dir_.path / "ulm.sock").string()};
    ostrel_under_test_t ostrel_{(dir_.path / "ostrel.sock").string(), {"--quiet"}};
    std::unique_ptr<melvid_t> melvid_;
    std::string socket_;
    std::unique_ptr<daemon_under_test_t> daemon_;
};

TEST_F(RulesGuideDaemon, EveryExampleHasItsOutcome)
{
    const std::vector<example_t> examples = read_guide();
    ASSERT_GE(examples.size(), evaluated_conditions.size() + carried_out_actions.size());
    for (std::size_t i = 0; i < examples.size(); ++i) {
        const example_t& e = examples[i];
        const std::string shown = run(e, int(i));
        for (const std::string& part : e.outcome)
            EXPECT_NE(shown.find(part), std::string::npos) << e.name << ": no " << part << " in\n" << shown;
    }
    EXPECT_EQ(daemon_->log().find("Error: "), std::string::npos) << daemon_->log();
}

// The README's list of what is not evaluated, kept true: every other
// condition kind of the schema leaves its rule undecided.
TEST_F(RulesGuideDaemon, EveryOtherConditionKindLeavesItsRuleUndecided)
{
    const auto* oneof = qz::RuleCondition::descriptor()->FindOneofByName("condition");
    ASSERT_NE(oneof, nullptr);
    int not_evaluated = 0;
    for (int i = 0; i < oneof->field_count(); ++i) {
        const auto* field = oneof->field(i);
        if (evaluated_conditions.count(field->name()))
            continue;
        ++not_evaluated;
        qz::RuleSet rules;
        qz::Rule* rule = rules.add_rule();
        rule->mutable_action()->mutable_reject();
        qz::RuleCondition* condition = rule->add_condition();
        const auto* reflection = condition->GetReflection();
        if (field->message_type()) {
            google::protobuf::Message* member = reflection->MutableMessage(condition, field);
            // IPList's two lists are required.
            for (int f = 0; f < member->GetDescriptor()->field_count(); ++f)
                if (member->GetDescriptor()->field(f)->is_required())
                    member->GetReflection()->MutableMessage(member, member->GetDescriptor()->field(f));
        } else if (field->enum_type()) {
            reflection->SetEnum(condition, field, field->enum_type()->value(0));
        } else {
            reflection->SetString(condition, field, "AD@Blocked relays");
        }
        example_t e{
            field->name(), rules.DebugString(), "From: alice@client.test\r\nSubject: s\r\n\r\nbody\r\n", {}, {}};
        const std::string shown = run(e, 100 + i);
        EXPECT_NE(shown.find("verdict: undecided"), std::string::npos) << field->name() << "\n" << shown;
        EXPECT_NE(daemon_->log().find("condition not implemented: " + field->name()), std::string::npos)
            << field->name();
    }
    EXPECT_EQ(not_evaluated, 23);
    EXPECT_EQ(oneof->field_count(), 40);
}

} // namespace
} // namespace qd::standin
