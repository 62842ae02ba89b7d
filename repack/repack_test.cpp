// Whole repacks through the processing with the project's own templates,
// checked with Python's email package and the archive opened by unzip
// with the password the configuration implies.
#include "repack/hmac_password.h"
#include "repack/repack_filter.h"
#include "repack/repack_store.h"
#include "repack/templates.h"
#include "repack/test_repack.h"

#include "framework/error.h"
#include "framework/exception_text.h"
#include "rules/engine.h"
#include "rules/task.h"
#include "rules/test_host.h"
#include "rules/test_messages.h"
#include "testing/child_process.h"
#include "testing/test_files.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <future>
#include <regex>

#include <unistd.h>

namespace qd::repacker {
namespace {

namespace fs = boost::filesystem;
using rules::match_set_t;
using rules::match_t;
using rules::testing::crlf;
using standin::child_options_t;
using standin::contains;
using standin::run_child;
using testing::source_templates;
using testing::two_attachments;

// Sends rules and a message through a real processor and then looks at the result with other
// programs: a Python script lists the parts as JSON and saves the attached zip, which unzip,
// zipinfo and, where installed, 7z read. The fixture holds the host, the engine and a temporary
// folder; its repack() runs one message to the end and returns all that the tests examine.
// Settings have to be made before the repack they are meant for. Two tests leave that path: one
// steps the event loop by hand, the other calls the filter directly.
const std::string contacts = "Contact your mail administrator at postmaster@example.test.";

// Repacks through the processing with the configured templates and
// translations, and reads what would be delivered.
class RepackTest : public ::testing::Test {
protected:
    // The order of the members matters: the engine is built on the host and the processor comes
    // from the engine, so each must exist before the next and be destroyed after it.
    rules::testing::test_host_t host;
    rules::engine_t engine{host};
    rules::engine_t::processor_t processor = engine.create_processor(qd::frontend_kind_t::milter);
    rules::testing::log_capture_t log;
    // The process id in the prefix keeps test programs running side by side apart.
    standin::temp_dir_t dir{"qd-repack-" + std::to_string(::getpid()) + "-"};

    // Every test starts with the project's own templates; one that needs another set calls
    // configure again.
    void SetUp() override { configure(source_templates); }

    // Points the host at a template folder. The report templates are read from "server" below it,
    // the translations from the folder itself. It may be called again within a test.
    void configure(const std::string& templates_dir)
    {
        host.configuration.set_templates_dir(templates_dir);
        // Cleared first, since a second call would otherwise list both languages twice.
        host.configuration.mutable_report_languages()->clear_item();
        host.configuration.mutable_report_languages()->add_item("en");
        host.configuration.mutable_report_languages()->add_item("de");
        host.configuration.set_template_contacts(contacts);
        templates::load_templates(fs::path(templates_dir) / "server");
        host.translation_map = templates::load_translations(templates_dir, {"en", "de"});
    }

    // Writes all three fields each time, so that nothing of an earlier setting remains. The tests
    // use the text with PLAIN and the key with HMAC, where the password also depends on the
    // quarantine id.
    void set_password(qz::Password::Type type, const std::string& text = "", const std::string& key = "")
    {
        auto* p = host.configuration.mutable_repack_password();
        p->set_type(type);
        p->set_password(text);
        p->set_secret_key(key);
    }

    // What one repack left behind. The message is filled in after an error too, because it is
    // still delivered then. The zip path is set whether or not an archive was attached.
    struct result_t {
        std::exception_ptr error;
        std::string message; // what the task holds to deliver
        std::string json;    // Python's view of it
        std::string zip;     // path of the attached archive
    };

    // Runs one message to the end and reads the outcome. The task can live on the stack because
    // the loop is run until it is out of work before the function returns.
    result_t repack(const std::string& rules, const std::string& message)
    {
        rules::processing_task_data_t task;
        task.rule_set.emplace(rules::testing::parse_rules(rules));
        task.message = message;
        result_t r;
        int calls = 0;
        // Counts its calls besides keeping the error, so that a callback that never comes or comes
        // twice is noticed below.
        processor(&task, [&](qd::rules::processing_result_t& processed) {
            const std::exception_ptr& e = processed.error;
            ++calls;
            r.error = e;
        });
        host.io_service.run();
        // A loop that ran out of work stays stopped; without this the next repack in the same test
        // would return at once with nothing done.
        host.io_service.restart();
        EXPECT_EQ(calls, 1);
        r.message = task.message.value_or("");
        const std::string eml = (dir.path / "out.eml").string();
        r.zip = (dir.path / "out.zip").string();
        // Each repack in a test uses the same path, so an archive left from the one before could
        // be taken for the new one.
        fs::remove(r.zip);
        standin::write_file(eml, r.message);
        // The script gets the message and the path for the zip, and prints its view of the parts,
        // which becomes the JSON.
        const auto py = run_child({"/usr/bin/python3", QD_SOURCE_DIR "/repack/repack_check.py", eml, r.zip});
        EXPECT_EQ(py.status, 0) << py.err;
        r.json = py.out;
        return r;
    }

    // Writes the zip attached to `message` to `name` in the test folder.
    void attached_archive(const std::string& message, const std::string& name)
    {
        const std::string eml = (dir.path / "attached.eml").string();
        standin::write_file(eml, message);
        // Only the saved zip is wanted here, so the script's output is not kept.
        const auto py =
            run_child({"/usr/bin/python3", QD_SOURCE_DIR "/repack/repack_check.py", eml, (dir.path / name).string()});
        EXPECT_EQ(py.status, 0) << py.err;
    }

    // With -p the entry's bytes go to standard output, so a test compares content without
    // extracting a file. It also serves archives without a password, with an empty one given.
    std::string unzip(const result_t& r, const std::string& password, const std::string& entry)
    {
        const auto p = run_child({"/usr/bin/unzip", "-p", "-P", password, r.zip, entry});
        EXPECT_EQ(p.status, 0) << entry << ": " << p.err;
        return p.out;
    }
};

TEST_F(RepackTest, MatchedAttachmentGoesIntoThePasswordArchive)
{
    set_password(qz::Password::PLAIN, "pw-123");
    // The first rule takes out the parts whose names end in ".exe"; the second passes whatever is
    // left.
    const auto r = repack(R"(
        rule { condition { attachment_name_match { item: "\\.exe$" } } action { repack_as_match {} } }
        rule { action { pass {} } })",
                          rules::testing::multipart_message());
    ASSERT_FALSE(r.error) << describe_exception(r.error);
    // Report first, the other parts kept, the attachment gone, the archive last.
    EXPECT_TRUE(contains(r.json, "\"filename\": \"quarantine.zip\"")) << r.json;
    EXPECT_FALSE(contains(r.json, "\"filename\": \"report.exe\"")) << r.json;
    // The image keeps its content id and its place at depth 3, so the HTML that refers to it by
    // "cid:" still finds it.
    EXPECT_TRUE(contains(r.json, "\"cid\": \"<logo@report.quild.invalid>\", \"depth\": 3, \"disposition\": "
                                 "\"inline\", \"filename\": \"logo.png\", \"type\": \"image/png\""))
        << r.json;
    EXPECT_TRUE(contains(r.json, "Hello world, caf\xc3\xa9 au lait")) << r.json;
    // Both languages in one text, the German contacts translated.
    EXPECT_TRUE(contains(r.json, "These attachments were moved into the attached archive quarantine.zip:\\n- "
                                 "report.exe\\n"))
        << r.json;
    // A match by attachment name alone has no threat, url or spam score, so the report gives the
    // general reason.
    EXPECT_TRUE(contains(r.json, "Reason: a filtering rule asked for it.")) << r.json;
    EXPECT_TRUE(contains(r.json, "protected by a password")) << r.json;
    EXPECT_TRUE(contains(r.json, "Diese Anh\xc3\xa4nge wurden")) << r.json;
    EXPECT_TRUE(contains(r.json, "Contact: " + contacts)) << r.json;
    // The configuration holds the contacts in English only; this text comes from the German
    // translation.
    EXPECT_TRUE(contains(r.json, "Kontakt: Wenden Sie sich an Ihren Mail-Administrator")) << r.json;
    // The id serves to find a password derived from it, so a fixed password brings none into the
    // report.
    EXPECT_FALSE(contains(r.json, "Quarantine id")) << r.json;
    EXPECT_TRUE(contains(r.json, "cid:logo@report.quild.invalid")) << r.json;
    // The length is given because the content ends in a zero byte, at which a plain string literal
    // would stop.
    EXPECT_EQ(unzip(r, "pw-123", "report.exe"), std::string("MZ\x90\x00", 4));
    // A wrong password must fail, which shows that the entry really is encrypted and not merely
    // readable with any password.
    const auto wrong = run_child({"/usr/bin/unzip", "-t", "-P", "nope", r.zip}, child_options_t().merged());
    EXPECT_NE(wrong.status, 0) << wrong.out;
    EXPECT_TRUE(log.contains("Debug: Rules processing: message repacked"));
}

TEST_F(RepackTest, WholeMessageWithHmacPasswordAndDescription)
{
    // No password text is set: the password follows from the key and the id that the report shows.
    set_password(qz::Password::HMAC, "", "secret key");
    const std::string original = rules::testing::multipart_message();
    // A match in the header concerns no single part, so the whole message goes into the archive.
    const auto r = repack(R"(
        rule { condition { header_match { item: "^subject:.*from alice" } }
               action { repack { description: "Executable attachments are not delivered directly." } } }
        rule { action { pass {} } })",
                          original);
    ASSERT_FALSE(r.error) << describe_exception(r.error);
    std::smatch m;
    // The id is random, so it is read from the report as a recipient would do, then looked for in
    // the German text and used to derive the password.
    ASSERT_TRUE(std::regex_search(r.json, m, std::regex("Quarantine id: ([0-9]{6})"))) << r.json;
    const std::string id = m[1];
    EXPECT_TRUE(contains(r.json, "Quarant\xc3\xa4ne-Nummer: " + id)) << r.json;
    EXPECT_TRUE(contains(r.json, "Executable attachments are not delivered directly.")) << r.json;
    // The rule gives the description in English only; the German one is found through the
    // translations.
    EXPECT_TRUE(contains(r.json, "Ausf\xc3\xbchrbare Anh\xc3\xa4nge werden nicht direkt zugestellt.")) << r.json;
    EXPECT_TRUE(contains(r.json, "original_message.eml")) << r.json;
    EXPECT_FALSE(contains(r.json, "text/html\"}, {\"cid\": null, \"depth\": 1")) << "old content replaced";
    // The password is the HMAC of the id under the configured key.
    // The archived original is the message as the MIME model writes it.
    EXPECT_EQ(unzip(r, hmac_password("secret key", id), "original_message.eml"),
              rules::testing::parse(original)->str());
    // The verbose listing shows two things that unpacking would not: the data descriptor behind
    // the entry, which zipinfo calls an extended local header, and the archive's comment.
    const auto info = run_child({"/usr/bin/zipinfo", "-v", r.zip});
    EXPECT_TRUE(contains(info.out, "extended local header:                          yes")) << info.out;
    EXPECT_TRUE(contains(info.out, "Tavri")) << info.out;
    // 7z may not be installed, so it is looked up first and its check left out if it is missing.
    // Where present, it confirms the password with a second zip reader.
    if (run_child({"/bin/sh", "-c", "command -v 7z"}).status == 0) {
        const auto t =
            run_child({"/usr/bin/7z", "t", "-p" + hmac_password("secret key", id), r.zip}, child_options_t().merged());
        EXPECT_EQ(t.status, 0) << t.out;
    }
}

TEST_F(RepackTest, NoPasswordAndNoLanguages)
{
    // Without languages the report has no text, but the repack must still work and attach its
    // archive.
    host.configuration.mutable_report_languages()->clear_item();
    const auto r = repack("rule { action { repack_as_match {} } }", rules::testing::simple_message());
    ASSERT_FALSE(r.error) << describe_exception(r.error);
    // The report's plain part is there, with nothing in it.
    EXPECT_TRUE(contains(r.json, "\"plain\": [\"\"]")) << r.json;
    // No password is passed, so this succeeds only if the entries can be read without one.
    const auto t = run_child({"/usr/bin/unzip", "-t", r.zip}, child_options_t().merged());
    EXPECT_EQ(t.status, 0) << t.out;
    const auto info = run_child({"/usr/bin/zipinfo", "-v", r.zip});
    EXPECT_TRUE(contains(info.out, "not encrypted")) << info.out;

    // The same settings with one language again, to see that the report states the lack of a
    // password.
    host.configuration.mutable_report_languages()->add_item("en");
    const auto plain = repack("rule { action { repack_as_match {} } }", rules::testing::simple_message());
    EXPECT_TRUE(contains(plain.json, "The archive has no password.")) << plain.json;
}

TEST_F(RepackTest, FailureDeliversTheMessageAsReceived)
{
    // A template set without de/html.tpl: the repack fails after the
    // first attachment was taken out; nothing of that may be delivered.
    fs::create_directories(dir.path / "server" / "en");
    // Only the folders are made here; three of the four templates are copied below, which leaves
    // German without its HTML form.
    fs::create_directories(dir.path / "server" / "de");
    for (const char* name : {"en/plain.tpl", "en/html.tpl", "de/plain.tpl"})
        fs::copy_file(fs::path(source_templates) / "server" / name, dir.path / "server" / name);
    // Loading the incomplete set does not fail. The missing file is noticed only when the repack
    // expands the report.
    configure(dir.path.string());
    const std::string original = two_attachments("b.exe");
    const auto r = repack(R"(
        rule { condition { attachment_name_match { item: "\\.exe$" } } action { repack_as_match {} } }
        rule { condition { header_match { item: "^subject" } } action { add_header { name: "X-Seen" value: "1" } } }
        rule { action { pass {} } })",
                          original);
    // The error is reported through the callback, while the message the task holds stays
    // deliverable.
    ASSERT_TRUE(r.error);
    EXPECT_EQ(exception_ptr_to_code(r.error), qz::EC_BAD_CONFIG);
    EXPECT_TRUE(log.contains("Error: Rules processing: cannot repack message: cannot load template file de/html.tpl"));
    // The queued header change still applies to the message as received.
    std::string delivered = r.message;
    const auto at = delivered.find("X-Seen: 1\r\n");
    ASSERT_NE(at, std::string::npos) << delivered;
    // The added line "X-Seen: 1" with its line end is 11 characters long; once it is cut out, the
    // rest must equal the original byte for byte.
    EXPECT_EQ(delivered.erase(at, 11), original);
}

TEST_F(RepackTest, TemplatesDirectoryConfinedAndPerMessage)
{
    // The message's own templates lie below templates_dir, where a rule may choose them, and their
    // short texts are easy to tell from the project's.
    fs::create_directories(dir.path / "own" / "en");
    standin::write_file((dir.path / "own" / "en" / "plain.tpl").string(), "OWN PLAIN");
    standin::write_file((dir.path / "own" / "en" / "html.tpl").string(), "OWN HTML");
    fs::create_directories(dir.path / "server");
    // The configured templates are the project's English ones, linked into the test folder so that
    // "own" and "server" share one templates_dir.
    fs::create_symlink(fs::path(source_templates) / "server" / "en", dir.path / "server" / "en");
    configure(dir.path.string());
    // Both template sets here have English only, and configure has just asked for German too,
    // which would make the repack fail.
    host.configuration.mutable_report_languages()->clear_item();
    host.configuration.mutable_report_languages()->add_item("en");

    // The rule set names the folder relative to templates_dir, through a variable; the loop below
    // does it through an action instead.
    auto own = repack("variable { mail_templates_dir: \"own\" } rule { action { repack_as_match {} } }",
                      rules::testing::simple_message());
    ASSERT_FALSE(own.error) << describe_exception(own.error);
    EXPECT_TRUE(contains(own.json, "\"plain\": [\"OWN PLAIN\"]")) << own.json;

    // Out of templates_dir: refused, the configured templates serve.
    for (const char* path : {"/etc", "../", "own/../../x",
                             "../"
                             "qd-repack",
                             ""}) {
        // The paths leave templates_dir in different ways: an absolute one, the parent, one that
        // starts inside and climbs out, and a neighbour whose name is the beginning of the test
        // folder's own. An empty one is refused as well.
        auto refused = repack("rule { action { set_mail_templates_dir: \"" + std::string(path) +
                                  "\" } } rule { action { repack_as_match {} } }",
                              rules::testing::simple_message());
        // A refused folder is no reason to fail: the repack goes on, and only a warning tells of
        // it.
        ASSERT_FALSE(refused.error) << path << describe_exception(refused.error);
        EXPECT_TRUE(contains(refused.json, "This message was repacked")) << path << refused.json;
        EXPECT_TRUE(log.contains(std::string("Warning: Rules processing: templates directory refused, not under "
                                             "templates_dir: ") +
                                 path))
            << path;
    }
    // The next message, without its own directory, uses the configured one.
    auto next = repack("rule { action { repack_as_match {} } }", rules::testing::simple_message());
    EXPECT_TRUE(contains(next.json, "This message was repacked")) << next.json;
    EXPECT_TRUE(host.templates.empty());
}

TEST_F(RepackTest, HostileNamesStayInTheExtractionFolder)
{
    set_password(qz::Password::PLAIN, "x");
    const auto r = repack(R"(
        rule { condition { attachment_name_match { item: "." } } action { repack_as_match {} } }
        rule { action { pass {} } })",
                          two_attachments("../../evil.sh"));
    ASSERT_FALSE(r.error) << describe_exception(r.error);
    // The target is two levels deep on purpose: "../../evil.sh" taken literally from there would
    // land in the test's temporary folder, where the checks below can see it.
    const fs::path out = dir.path / "x" / "y";
    fs::create_directories(out);
    const auto u =
        run_child({"/usr/bin/unzip", "-o", "-P", "x", r.zip, "-d", out.string()}, child_options_t().merged());
    EXPECT_EQ(u.status, 0) << u.out;
    EXPECT_TRUE(fs::exists(out / "evil.sh"));
    EXPECT_TRUE(fs::exists(out / "a.exe"));
    // Both folders above the target are looked at, in case only one of the two steps upward was
    // removed.
    EXPECT_FALSE(fs::exists(dir.path / "evil.sh"));
    EXPECT_FALSE(fs::exists(dir.path / "x" / "evil.sh"));
    if (::access("/usr/bin/7z", X_OK) == 0) {
        // A separate tree, so that a file written by unzip cannot be mistaken for one from 7z.
        const fs::path out7 = dir.path / "s" / "t";
        fs::create_directories(out7);
        const auto x = run_child({"/usr/bin/7z", "x", "-px", "-o" + out7.string(), r.zip}, child_options_t().merged());
        EXPECT_EQ(x.status, 0) << x.out;
        EXPECT_TRUE(fs::exists(out7 / "evil.sh"));
        EXPECT_FALSE(fs::exists(dir.path / "s" / "evil.sh"));
        EXPECT_FALSE(fs::exists(dir.path / "evil.sh"));
    }
    // The report names the part as the archive holds it.
    EXPECT_TRUE(contains(r.json, "- evil.sh\\n")) << r.json;
    // The path as the sender wrote it must not show up in the report, neither in the list nor
    // anywhere else.
    EXPECT_FALSE(contains(r.json, "../../evil.sh")) << r.json;
}

// Names a sender chose to make the repack fail or the reader misread:
// each becomes an entry every extractor writes out, and the report lists
// the names the archive holds.
TEST_F(RepackTest, NamesASenderChoseNeverFailTheRepack)
{
    set_password(qz::Password::PLAIN, "x");
    // 70,000 bytes of file name in RFC 2231 continuations.
    std::string continued;
    // 70 numbered pieces of 1,000 bytes each, which a reader joins in the order of their numbers
    // into one name.
    for (int i = 0; i < 70; ++i)
        continued += ";\r\n filename*" + std::to_string(i) + "=\"" + std::string(1000, 'L') + "\"";
    // The lines of one part with the given disposition. It begins with the boundary line and ends
    // with an empty line, so that parts can simply be put one after the other.
    auto part = [](const std::string& disposition) {
        return std::vector<std::string>{"--b1",
                                        "Content-Type: application/octet-stream",
                                        "Content-Disposition: attachment; " + disposition,
                                        "",
                                        "MZ data",
                                        ""};
    };
    std::vector<std::string> lines{"From: a@example.com",
                                   "To: b@example.org",
                                   "Subject: names",
                                   "MIME-Version: 1.0",
                                   "Content-Type: multipart/mixed; boundary=\"b1\"",
                                   "",
                                   "--b1",
                                   "Content-Type: text/plain",
                                   "",
                                   "see attached",
                                   ""};
    // In the first row the closing quote of the last piece is cut off and ".exe" put before a new
    // one, so the long name has an extension to keep. The plain filename="x"; in front of it, 13
    // characters, is removed from the finished message.
    for (const std::string& d : {
             "filename=\"x\"" + continued.substr(0, continued.size() - 1) + ".exe\"",
             std::string("filename*=utf-8''evil%E2%80%AEtxt.exe"),
             std::string("filename=\"Setup.EXE\""),
             std::string("filename=\"setup.exe\""),
             std::string("filename=\"a<b>c|d?.exe.\""),
             std::string("filename=\"x\\\\y:z\""),
         }) {
        const auto p = part(d);
        lines.insert(lines.end(), p.begin(), p.end());
    }
    lines.push_back("--b1--");
    std::string message = crlf(lines);
    // The first one's own filename goes: only the continuations name it.
    message.replace(message.find("filename=\"x\";"), 13, "");
    const auto r = repack(R"(
        rule { condition { attachment_name_match { item: "." } } action { repack_as_match {} } }
        rule { action { pass {} } })",
                          message);
    ASSERT_FALSE(r.error) << describe_exception(r.error);
    // 251 letters and the four characters of ".exe" fill the limit of 255 bytes exactly.
    const std::string long_name = std::string(251, 'L') + ".exe";
    // In the order of the dispositions above. The encoded bidi control becomes one "_", the second
    // setup gets a counter since it differs from the first only in case, and the backslash counts
    // as a separator, so only "y:z" is left of the last name before its colon is replaced.
    const std::vector<std::string> stored{long_name,      "evil_txt.exe",  "Setup.EXE",
                                          "setup(1).exe", "a_b_c_d_.exe_", "y_z"};
    for (const auto& name : stored)
        EXPECT_TRUE(contains(r.json, "- " + name + "\\n")) << name << "\n" << r.json;
    EXPECT_TRUE(contains(r.json, "<li>a_b_c_d_.exe_</li>")) << r.json;

    // A folder is listed in no fixed order, so the names are sorted before they are compared.
    auto extracted = [&](const fs::path& out) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(out))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    std::vector<std::string> sorted = stored;
    std::sort(sorted.begin(), sorted.end());
    const fs::path out = dir.path / "unzip";
    fs::create_directories(out);
    const auto u =
        run_child({"/usr/bin/unzip", "-o", "-P", "x", r.zip, "-d", out.string()}, child_options_t().merged());
    EXPECT_EQ(u.status, 0) << u.out;
    // Equal lists mean that no entry overwrote another, none was skipped and none was written
    // under a different name.
    EXPECT_EQ(extracted(out), sorted);
    if (::access("/usr/bin/7z", X_OK) == 0) {
        const fs::path out7 = dir.path / "7z";
        fs::create_directories(out7);
        const auto x = run_child({"/usr/bin/7z", "x", "-px", "-o" + out7.string(), r.zip}, child_options_t().merged());
        EXPECT_EQ(x.status, 0) << x.out;
        EXPECT_EQ(extracted(out7), sorted);
    }
}

// A multipart read without its closing delimiter is written with one once
// repacked, the nested one as well, so that the report and the archive
// after it are parts of their own for every reader.
TEST_F(RepackTest, UnclosedMultipartIsClosedAfterTheRepack)
{
    // Both the outer and the inner multipart are opened and neither is closed; the text simply
    // ends.
    const std::string message = crlf({
        "From: a@example.com",
        "Subject: open",
        "MIME-Version: 1.0",
        "Content-Type: multipart/mixed; boundary=\"b1\"",
        "",
        "--b1",
        "Content-Type: application/octet-stream",
        "Content-Disposition: attachment; filename=\"a.exe\"",
        "",
        "MZ",
        "--b1",
        "Content-Type: multipart/alternative; boundary=\"b2\"",
        "",
        "--b2",
        "Content-Type: text/plain",
        "",
        "never closed",
    });
    const auto r = repack(R"(
        rule { condition { attachment_name_match { item: "\\.exe$" } } action { repack_as_match {} } }
        rule { action { pass {} } })",
                          message);
    ASSERT_FALSE(r.error) << describe_exception(r.error);
    // Exactly one closing line for each: none would leave the parts open, and two would mean that
    // one was added on top of another.
    EXPECT_EQ(standin::count_of(r.message, "\r\n--b2--"), 1) << r.message;
    EXPECT_EQ(standin::count_of(r.message, "\r\n--b1--"), 1) << r.message;
    // The inner one has to end first, or its closing line would lie outside the part it belongs
    // to.
    EXPECT_LT(r.message.find("--b2--"), r.message.find("--b1--"));
    // Depth 1 places the archive directly in the outer multipart, so a reader does not take it for
    // a piece of the unclosed inner one.
    EXPECT_TRUE(contains(r.json, "{\"cid\": null, \"depth\": 1, \"disposition\": \"attachment\", \"filename\": "
                                 "\"quarantine.zip\", \"type\": \"application/zip\"}"))
        << r.json;
    EXPECT_TRUE(contains(r.json, "\"never closed\\r\\n\"]")) << r.json;
}

// The heavy step runs on the worker pool: while it waits there, the
// loop serves other work, and a processing dropped meanwhile (its client
// gone) is never called back, nor is anything of it read, when the job
// comes back.
TEST_F(RepackTest, RepackRunsOffTheLoopAndADroppedOneIsLeftAlone)
{
    std::promise<void> open;
    // A shared future, since several threads wait for the same signal.
    std::shared_future<void> gate = open.get_future().share();
    // Every thread of the pool waits at the gate.
    int gates_done = 0;
    // One waiting job for each thread leaves none free, so the repacks started below have to
    // queue. The second function counts the jobs that came back without an error.
    for (std::size_t i = 0; i < host.workers.size(); ++i)
        host.workers.post([gate] { gate.wait(); }, [&](const std::exception_ptr& e) { gates_done += !e; });

    const std::string rules = R"(
        rule { condition { attachment_name_match { item: "\\.exe$" } } action { repack_as_match {} } }
        rule { action { pass {} } })";
    // Starts a processing but, unlike repack(), does not run the loop. The task and the counter
    // are taken by reference, so both have to outlive the work, except where a task is dropped on
    // purpose.
    auto start = [&](rules::processing_task_data_t& task, int& calls) {
        task.rule_set.emplace(rules::testing::parse_rules(rules));
        task.message = rules::testing::multipart_message();
        processor(&task, [&calls](qd::rules::processing_result_t& processed) {
            const std::exception_ptr& e = processed.error;
            EXPECT_FALSE(e) << describe_exception(e);
            ++calls;
        });
    };
    int kept_calls = 0, dropped_calls = 0;
    rules::processing_task_data_t kept;
    start(kept, kept_calls);
    // Held by pointer so that it can be destroyed in the middle of its processing, while the other
    // one stays.
    auto dropped = std::make_unique<rules::processing_task_data_t>();
    start(*dropped, dropped_calls);
    // poll runs what is ready and returns without waiting; it is repeated until nothing is left to
    // do. Running the loop to its end here could wait for jobs that need the gate opened first.
    while (host.io_service.poll() > 0) {
    }
    // Both repacks wait behind the gate; the loop is free.
    bool probe = false;
    // Posted after the repacks have reached the pool; that it runs shows that the loop is not held
    // up by them.
    boost::asio::post(host.io_service, [&] { probe = true; });
    while (host.io_service.poll() > 0) {
    }
    EXPECT_TRUE(probe);
    EXPECT_EQ(kept_calls, 0);
    // The task has no message while its repack is under way; it is set again once the job is done.
    EXPECT_FALSE(kept.message);
    // Dropped before the gate opens, so its job is still waiting and finishes only after the task
    // is gone.
    dropped.reset();

    open.set_value();
    host.io_service.run();
    host.io_service.restart();
    EXPECT_EQ(gates_done, static_cast<int>(host.workers.size()));
    EXPECT_EQ(kept_calls, 1);
    // The job of the dropped task must end without its callback, which is why the loop is run
    // until nothing is left.
    EXPECT_EQ(dropped_calls, 0);
    ASSERT_TRUE(kept.message);
    // The repack that was kept must be complete, not merely reported as done, so its archive is
    // opened as well.
    attached_archive(*kept.message, "kept.zip");
    const auto p = run_child({"/usr/bin/unzip", "-p", (dir.path / "kept.zip").string(), "report.exe"});
    EXPECT_EQ(p.out, std::string("MZ\x90\x00", 4));
}

// A message with bare LF line ends keeps them throughout, the archive's
// Base64 lines included, and its archive opens.
TEST_F(RepackTest, BareLineFeedMessageKeepsItsLineEnds)
{
    std::string message = two_attachments("b.exe");
    // Only the carriage return is erased, so the position then points at the line feed and the
    // search goes on from there.
    for (auto at = message.find("\r\n"); at != std::string::npos; at = message.find("\r\n", at))
        message.erase(at, 1);
    std::string big(100000, 'x');
    // The body of b.exe grows from six bytes to 100,000, so the archive takes content far larger
    // than the rest of the message.
    message.replace(message.find("second"), 6, big);
    const auto r = repack(R"(
        rule { condition { attachment_name_match { item: "\\.exe$" } } action { repack_as_match {} } }
        rule { action { pass {} } })",
                          message);
    ASSERT_FALSE(r.error) << describe_exception(r.error);
    EXPECT_EQ(r.message.find('\r'), std::string::npos);
    // Both contents must come back unchanged, which a change to the archive's encoded lines would
    // prevent.
    EXPECT_EQ(unzip(r, "", "b.exe"), big);
    EXPECT_EQ(unzip(r, "", "a.exe"), "first");
}

TEST_F(RepackTest, CuredPartStaysAndHeaderTextIsMasked)
{
    auto message = rules::testing::parse(rules::testing::multipart_message());
    match_t cured;
    cured.threat.emplace();
    cured.threat->modified_content = "CLEANED";
    match_set_t entities;
    entities.add("1.3", cured);
    auto store = make_zip_store("quarantine.zip", std::string("p"), "");
    std::vector<language_dependent_params_t> en{{"en", "", boost::none}};
    // Called directly, with hand-made matches in place of a rule evaluation; it changes the
    // message in place. The templates are those the fixture has loaded.
    filter_t().pass(message.get(), store, en, {}, entities);
    const std::string text = message->str();
    EXPECT_TRUE(contains(text, "Q0xFQU5FRA==")) << "the cured content, Base64";
    attached_archive(text, "a.zip");
    // The archive holds the attachment as it arrived, while the cleaned content takes its place in
    // the message.
    const auto p = run_child({"/usr/bin/unzip", "-p", "-P", "p", (dir.path / "a.zip").string(), "report.exe"});
    EXPECT_EQ(p.out, std::string("MZ\x90\x00", 4));

    // A header text match: the whole message, the text masked in what is
    // delivered, kept in the archived original.
    auto whole = rules::testing::parse(rules::testing::multipart_message());
    // A match in a header is filed under the id of a text part of that field, which the parser
    // assigns, so the id is looked up instead of being written down here.
    std::string subject_part;
    whole->for_each_field([&](mime::field_t& f) {
        if (f.lower_name() == "subject")
            f.for_each_text_part([&](const mime::field_t::text_part_t& t) { subject_part = t.id(); });
    });
    ASSERT_FALSE(subject_part.empty());
    match_t url;
    url.url_categories.emplace();
    match_set_t headers;
    headers.add(subject_part, url);
    // A new store, as the first one has a password and remembers the names it gave out.
    auto store2 = make_zip_store("quarantine.zip", boost::none, "");
    filter_t().pass(whole.get(), store2, en, headers, {});
    EXPECT_TRUE(contains(whole->str(), "Subject: ***\r\n")) << whole->str();
    attached_archive(whole->str(), "b.zip");
    const auto eml = run_child({"/usr/bin/unzip", "-p", (dir.path / "b.zip").string(), "original_message.eml"});
    // Compared with a freshly parsed copy, because the message passed to the filter has had its
    // subject masked by now.
    EXPECT_EQ(eml.out, rules::testing::parse(rules::testing::multipart_message())->str());
}

} // namespace
} // namespace qd::repacker
