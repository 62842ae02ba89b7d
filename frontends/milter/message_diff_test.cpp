#include "frontends/milter/message_diff.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <utility>
#include <string>
#include <vector>

namespace qd::milter {
namespace {

// The body of a message text (empty when it has no empty line).
std::string message_body(const std::string& text) { return text.substr(body_offset(text)); }

std::string crlf(const std::vector<std::string>& lines)
{
    std::string out;
    for (const auto& l : lines)
        out += l + "\r\n";
    return out;
}

struct op_t {
    char kind; // 'a'dd, 'c'hange, 'd'elete, 'b'ody
    std::uint32_t index;
    std::string name, value;
};

std::string render(const op_t& op)
{
    switch (op.kind) {
    case 'a':
        return "add " + op.name + ": " + op.value;
    case 'c':
        return "change " + std::to_string(op.index) + " " + op.name + ": " + op.value;
    case 'd':
        return "delete " + std::to_string(op.index) + " " + op.name;
    default:
        return "body " + op.value;
    }
}

class recorder_t final : public diff_t::delegate_t {
public:
    std::vector<op_t> ops;

    void add_header(const std::string& name, const std::string& value) override
    {
        ops.push_back({'a', 0, name, value});
    }
    void change_header(std::uint32_t index, const std::string& name, const std::string& value) override
    {
        ops.push_back({'c', index, name, value});
    }
    void delete_header(std::uint32_t index, const std::string& name) override { ops.push_back({'d', index, name, {}}); }
    void replace_body(const std::string& body) override { ops.push_back({'b', 0, {}, body}); }

    std::vector<std::string> rendered() const
    {
        std::vector<std::string> out;
        for (const auto& op : ops)
            out.push_back(render(op));
        return out;
    }
};

std::vector<op_t> diff(const std::string& received, const std::string& processed)
{
    recorder_t rec;
    diff_t d;
    d.compute(rec, received, processed);
    return rec.ops;
}

bool ieq(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// What an MTA does with the modifications: a change or deletion addresses
// the index-th field of its name, an empty change value deletes, an index
// past the last field appends. `renumber` chooses whether deleted fields
// still count for later indexes (they do in one MTA, not in another).
std::string mta_apply(const std::string& received, const std::vector<op_t>& ops, bool renumber)
{
    struct field_t {
        std::string name, value;
        bool deleted = false;
    };
    std::vector<field_t> fields;
    std::size_t pos = 0;
    while (pos < received.size() && received.compare(pos, 2, "\r\n") != 0) {
        std::size_t end = received.find("\r\n", pos);
        std::string line = received.substr(pos, end - pos);
        pos = end + 2;
        if (line[0] == ' ' || line[0] == '\t') {
            fields.back().value += "\r\n" + line;
            continue;
        }
        std::size_t colon = line.find(':');
        std::size_t v = line.find_first_not_of(' ', colon + 1);
        fields.push_back({line.substr(0, colon), v == std::string::npos ? "" : line.substr(v)});
    }
    std::string body = pos < received.size() ? received.substr(pos + 2) : std::string();

    for (const op_t& op : ops) {
        if (op.kind == 'b') {
            body = op.value;
            continue;
        }
        if (op.kind == 'a') {
            fields.push_back({op.name, op.value});
            continue;
        }
        std::uint32_t n = 0;
        field_t* target = nullptr;
        for (auto& f : fields) {
            if (!ieq(f.name, op.name) || (renumber && f.deleted))
                continue;
            if (++n == op.index) {
                target = &f;
                break;
            }
        }
        const std::string value = op.kind == 'd' ? std::string() : op.value;
        if (!target) {
            if (!value.empty())
                fields.push_back({op.name, value});
        } else if (value.empty()) {
            target->deleted = true;
        } else {
            target->value = value;
        }
    }
    std::string out;
    for (const auto& f : fields)
        if (!f.deleted)
            out += f.name + ": " + f.value + "\r\n";
    return out + "\r\n" + body;
}

// Compares pairs of messages as Python's email package reads them: the
// top-level fields as a multiset of (name, decoded value), and every part's
// content type, part fields and decoded payload in order. Arguments are
// applied/processed file pairs; one line "<pair number>\t<both views>" is
// printed for each pair that differs.
const char* const compare_script = R"PY(
import sys, email, email.policy
from email.header import decode_header, make_header

def hv(v):
    try:
        s = str(make_header(decode_header(v)))
    except Exception:
        s = v
    return ' '.join(s.split())

def canon(path):
    with open(path, 'rb') as f:
        m = email.message_from_bytes(f.read(), policy=email.policy.compat32)
    top = sorted((k.lower(), hv(v)) for k, v in m.items())
    parts = []
    for i, p in enumerate(m.walk()):
        fields = [] if i == 0 else [(k.lower(), hv(v)) for k, v in p.items()]
        payload = None if p.is_multipart() else p.get_payload(decode=True)
        parts.append((p.get_content_type(), fields, payload))
    return top, parts

args = sys.argv[1:]
for n in range(0, len(args), 2):
    a, b = canon(args[n]), canon(args[n + 1])
    if a != b:
        print('%d\tapplied: %r processed: %r' % (n // 2, a, b))
print('done')
)PY";

void write_file(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// For each (applied, processed) pair: empty when Python sees the same
// message in both, else its two views. One Python run for all pairs.
std::vector<std::string> python_differences(const std::vector<std::pair<std::string, std::string>>& pairs)
{
    // Tests run as parallel processes sharing the temporary folder.
    const std::string dir = ::testing::TempDir() + "/milter_diff_" + std::to_string(::getpid()) + "_";
    const std::string script = dir + "compare.py", out = dir + "compare.out";
    write_file(script, compare_script);
    std::vector<std::string> files{script, out};
    std::string command = "python3 " + script;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const std::string a = dir + std::to_string(i) + "a.eml", b = dir + std::to_string(i) + "b.eml";
        write_file(a, pairs[i].first);
        write_file(b, pairs[i].second);
        command += " " + a + " " + b;
        files.push_back(a);
        files.push_back(b);
    }
    std::vector<std::string> result(pairs.size());
    const int rc = std::system((command + " >" + out + " 2>&1").c_str());
    std::ifstream in(out);
    std::string line, all;
    bool done = false;
    while (std::getline(in, line)) {
        all += line + "\n";
        done |= line == "done";
        std::size_t tab = line.find('\t');
        if (tab != std::string::npos)
            result.at(std::stoul(line.substr(0, tab))) = line.substr(tab + 1);
    }
    in.close();
    for (const auto& f : files)
        std::remove(f.c_str());
    if (rc != 0 || !done)
        ADD_FAILURE() << "python3 comparison did not run (status " << rc << "):\n" << all;
    return result;
}

const std::string base_head = crlf({
    "Received: from a.example by mx.example; Mon, 1 Jan 2024 10:00:00 +0000",
    "Received: from b.example by a.example",
    "Received: from c.example by b.example",
    "From: Alice <alice@example.org>",
    "To: bob@example.org",
    "Subject: Hello",
});
const std::string base_body = crlf({"Hi Bob,", "see you at noon."});
const std::string base = base_head + "\r\n" + base_body;

const std::string repacked = crlf({
    "Received: from a.example by mx.example; Mon, 1 Jan 2024 10:00:00 +0000",
    "Received: from b.example by a.example",
    "Received: from c.example by b.example",
    "From: Alice <alice@example.org>",
    "To: bob@example.org",
    "Subject: [suspicious] Hello",
    "MIME-Version: 1.0",
    "Content-Type: multipart/mixed; boundary=\"qd-b1\"",
    "",
    "--qd-b1",
    "Content-Type: text/plain; charset=utf-8",
    "",
    "The original message is attached.",
    "--qd-b1",
    "Content-Type: message/rfc822",
    "Content-Disposition: attachment; filename=\"original.eml\"",
    "",
    "From: Alice <alice@example.org>",
    "Subject: Hello",
    "",
    "Hi Bob,",
    "--qd-b1--",
});

struct case_t {
    const char* label;
    std::string received, processed;
    std::vector<std::string> expected;
};

const std::vector<case_t>& cases()
{
    static const std::vector<case_t> all = {
        {"unchanged", base, base, {}},
        {"field added", base, base_head + "X-Flag: yes\r\n\r\n" + base_body, {"add X-Flag: yes"}},
        {"second of three same-named fields changed",
         base,
         crlf({"Received: from a.example by mx.example; Mon, 1 Jan 2024 10:00:00 +0000",
               "Received: from forged.example by a.example", "Received: from c.example by b.example",
               "From: Alice <alice@example.org>", "To: bob@example.org", "Subject: Hello", ""}) +
             base_body,
         {"change 2 Received: from forged.example by a.example"}},
        {"second of three same-named fields deleted",
         base,
         crlf({"Received: from a.example by mx.example; Mon, 1 Jan 2024 10:00:00 +0000",
               "Received: from c.example by b.example", "From: Alice <alice@example.org>", "To: bob@example.org",
               "Subject: Hello", ""}) +
             base_body,
         {"delete 2 Received"}},
        {"first and third deleted, highest index first",
         base,
         crlf({"Received: from b.example by a.example", "From: Alice <alice@example.org>", "To: bob@example.org",
               "Subject: Hello", ""}) +
             base_body,
         {"delete 3 Received", "delete 1 Received"}},
        {"body replaced", base, base_head + "\r\n" + crlf({"[body removed]"}), {"body [body removed]\r\n"}},
        {"header change with identical body",
         base,
         crlf({"Received: from a.example by mx.example; Mon, 1 Jan 2024 10:00:00 +0000",
               "Received: from b.example by a.example", "Received: from c.example by b.example",
               "From: Alice <alice@example.org>", "To: bob@example.org", "Subject: [spam] Hello", ""}) +
             base_body,
         {"change 1 Subject: [spam] Hello"}},
        {"repacked into a multipart message",
         base,
         repacked,
         {"change 1 Subject: [suspicious] Hello", "add MIME-Version: 1.0",
          "add Content-Type: multipart/mixed; boundary=\"qd-b1\"", "body " + message_body(repacked)}},
        {"name case differs only", crlf({"subject: Hi", "", "b"}), crlf({"Subject: Hi", "", "b"}), {}},
        {"fields reordered", crlf({"A: 1", "B: 2", "A: 3", "", "b"}), crlf({"A: 3", "B: 2", "A: 1", "", "b"}), {}},
        {"first of two kept as second",
         crlf({"X-A: 1", "X-A: 2", "", "b"}),
         crlf({"X-A: 2", "", "b"}),
         {"delete 1 X-A"}},
        {"one more of a name", crlf({"X-A: 1", "", "b"}), crlf({"X-A: 1", "X-A: 2", "", "b"}), {"add X-A: 2"}},
        {"leftover names in case-insensitive order",
         crlf({"b-x: 1", "A-y: 2", "C: 3", "", "b"}),
         crlf({"C: 3", "", "b"}),
         {"delete 1 A-y", "delete 1 b-x"}},
        {"encoded word re-encoded to the same text",
         crlf({"Subject: =?UTF-8?Q?caf=C3=A9?=", "", "b"}),
         crlf({"Subject: =?UTF-8?B?Y2Fmw6k=?=", "", "b"}),
         {}},
        {"changed to an empty value",
         crlf({"X-Note: old", "To: a@b", "", "b"}),
         crlf({"X-Note:", "To: a@b", "", "b"}),
         {"add X-Note: ", "delete 1 X-Note"}},
        {"processed text without header fields",
         crlf({"X-A: 1", "", "old"}),
         "\r\nnew\r\n",
         {"delete 1 X-A", "body new\r\n"}},
        // The MTA's body is the bytes after the empty line: the same bytes
        // need no replacement, whatever the new header makes of them.
        {"boundary changed over the same body bytes",
         crlf({"Content-Type: multipart/mixed; boundary=a", "", "--a", "", "one", "--b", "", "two", "--b--"}),
         crlf({"Content-Type: multipart/mixed; boundary=b", "", "--a", "", "one", "--b", "", "two", "--b--"}),
         {"change 1 Content-Type: multipart/mixed; boundary=b"}},
        // Fields appended after the received ones, and the cases where
        // the appended text would read otherwise in place.
        {"two fields appended",
         crlf({"X-A: 1", "Subject: s", "", "b"}),
         crlf({"X-A: 1", "Subject: s", "X-A: 2", "X-New:  spaced ", "", "b"}),
         {"add X-A: 2", "add X-New: spaced "}},
        {"appended line continues the last field",
         crlf({"X-A: 1", "", "b"}),
         crlf({"X-A: 1", " more", "", "b"}),
         {"change 1 X-A: 1 more"}},
        {"field put before the received ones",
         crlf({"X-A: 1", "", "b"}),
         crlf({"X-A: 0", "X-A: 1", "", "b"}),
         {"change 1 X-A: 0", "add X-A: 1"}},
        {"header added to a multipart message",
         crlf({"Content-Type: multipart/mixed; boundary=a", "", "--a", "", "one", "--a--"}),
         crlf({"Content-Type: multipart/mixed; boundary=a", "X-QuilD: spam", "", "--a", "", "one", "--a--"}),
         {"add X-QuilD: spam"}},
    };
    return all;
}

// A header line that is no field ends the header where the model reads it:
// with one among the received lines or the appended ones, the changes are
// the ones the whole comparison finds (these texts do not come back through
// an MTA unchanged, so they stay out of the table above).
TEST(MilterDiff, AppendedFieldsAfterALineThatIsNoField)
{
    const struct {
        const char* label;
        std::string received;
        std::string processed;
        std::vector<std::string> expected;
    } cases[] = {
        {"received line that is no field",
         crlf({"X-A: 1", "no field here", "", "b"}),
         crlf({"X-A: 1", "no field here", "X-B: 2", "", "b"}),
         {}},
        {"appended line that is no field",
         crlf({"X-A: 1", "", "b"}),
         crlf({"X-A: 1", "X-B: 2", "no field", "", "b"}),
         {"add X-B: 2"}},
    };
    for (const auto& c : cases) {
        recorder_t rec;
        diff_t().compute(rec, c.received, c.processed);
        EXPECT_EQ(rec.rendered(), c.expected) << c.label;
    }
}

TEST(MilterDiff, ReportsTheModificationsThatTurnReceivedIntoProcessed)
{
    for (const auto& c : cases()) {
        recorder_t rec;
        diff_t d;
        d.compute(rec, c.received, c.processed);
        EXPECT_EQ(rec.rendered(), c.expected) << c.label;
    }
}

// The modifications, applied as an MTA applies them, give the processed
// message; the same result whether or not the MTA renumbers after a
// deletion; a replaced body is the processed body byte for byte.
TEST(MilterDiff, AppliedModificationsGiveTheProcessedMessage)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& c : cases()) {
        const auto ops = diff(c.received, c.processed);
        const std::string applied = mta_apply(c.received, ops, false);
        EXPECT_EQ(mta_apply(c.received, ops, true), applied) << c.label;
        EXPECT_EQ(message_body(applied), message_body(c.processed)) << c.label;
        pairs.emplace_back(applied, c.processed);
    }
    const auto differences = python_differences(pairs);
    for (std::size_t i = 0; i < differences.size(); ++i)
        EXPECT_EQ(differences[i], "") << cases()[i].label;
}

// A processed message made by the MIME model itself, as the rules engine
// makes it when it adds an attachment to a simple message.
TEST(MilterDiff, ModelMadeRepackGivesHeaderChangesThenBody)
{
    auto m = mime::parse(base.data(), base.size());
    m->add_field("X-Flag", "yes");
    m->add_attachment("text", "plain", "report.txt", "Scanned.\r\n");
    const std::string processed = m->str();

    const auto ops = diff(base, processed);
    ASSERT_GE(ops.size(), 2u);
    EXPECT_EQ(ops.back().kind, 'b');
    EXPECT_EQ(ops.back().value, message_body(processed));
    bool flag = false, content_type = false;
    for (std::size_t i = 0; i + 1 < ops.size(); ++i) {
        EXPECT_NE(ops[i].kind, 'b');
        EXPECT_NE(ops[i].kind, 'd') << render(ops[i]);
        flag |= render(ops[i]) == "add X-Flag: yes";
        content_type |= ops[i].kind == 'a' && ieq(ops[i].name, "Content-Type") &&
                        ops[i].value.find("multipart/mixed") != std::string::npos;
    }
    EXPECT_TRUE(flag);
    EXPECT_TRUE(content_type);
    EXPECT_EQ(python_differences({{mta_apply(base, ops, true), processed}}), std::vector<std::string>{""});
}

TEST(MilterDiff, MessageBodyFollowsTheFirstEmptyLine)
{
    const struct {
        std::string text, body;
    } table[] = {
        {"A: 1\r\n\r\nbody\r\n\r\nmore", "body\r\n\r\nmore"},
        {"\r\nbody", "body"},
        {"A: 1\n\nbody\n", "body\n"},
        {"\nbody", "body"},
        {"A: 1\r\nB: 2\r\n", ""},
        {"A: 1\r\n\r\n", ""},
        {"", ""},
        {"A: 1\r\r\nB: 2\r\n\r\nx", "x"},
    };
    for (const auto& t : table)
        EXPECT_EQ(message_body(t.text), t.body) << t.text;
}

// Thousands of fields of one name: every one matched or changed, in the
// order the MTA counts them. Linear-logarithmic work; a field-by-field
// search would take seconds here.
TEST(MilterDiff, ManySameNamedFields)
{
    const int n = 5000;
    std::string received, reversed, changed;
    for (int i = 1; i <= n; ++i) {
        received += "Received: hop " + std::to_string(i) + "\r\n";
        reversed = "Received: hop " + std::to_string(i) + "\r\n" + reversed;
        changed += "Received: changed " + std::to_string(i) + "\r\n";
    }
    received += "\r\nb";
    reversed += "\r\nb";
    changed += "\r\nb";

    EXPECT_TRUE(diff(received, reversed).empty());
    const auto ops = diff(received, changed);
    ASSERT_EQ(ops.size(), static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(render(ops[i]), "change " + std::to_string(i + 1) + " Received: changed " + std::to_string(i + 1));
}

// Malformed texts never throw or crash; what the model reads as header
// fields is compared, the rest is body. Reported names and values never
// carry a NUL, CR or LF.
TEST(MilterDiff, MalformedTextsAndUnsafeBytes)
{
    const std::string hostile[] = {
        "",
        "\r\n",
        "no header at all",
        "Bad Header Line\r\nSubject: x\r\n\r\nb",
        std::string("X: a\0b\r\n\r\n\0body", 14),
        "X: a\rb\r\n\r\n",
        ": empty name\r\n\r\n",
        "\n\n\n\r\r\r",
        "Content-Type: multipart/mixed; boundary=z\r\n\r\n--z\r\n--z\r\n--z--\r\n--z",
        std::string(100000, 'A') + ": v\r\n\r\n",
    };
    for (const auto& a : hostile) {
        EXPECT_TRUE(diff(a, a).empty()) << a.substr(0, 60);
        for (const auto& b : hostile) {
            std::vector<op_t> ops;
            ASSERT_NO_THROW(ops = diff(a, b)) << a.substr(0, 60) << " / " << b.substr(0, 60);
            for (const auto& op : ops) {
                if (op.kind == 'b')
                    continue;
                EXPECT_EQ(op.name.find_first_of(std::string("\0\r\n", 3)), std::string::npos);
                EXPECT_EQ(op.value.find_first_of(std::string("\0\r\n", 3)), std::string::npos);
                EXPECT_FALSE(op.name.empty());
            }
        }
    }
}

// A received text given up to the diff yields the same changes; where the
// bodies differ it is gone once parsed.
TEST(MilterDiff, GivenUpReceivedTextYieldsTheSameChanges)
{
    struct case_t {
        std::string received, processed;
        bool released;
    };
    const case_t cases[] = {
        {"Subject: a\r\n\r\nbody\r\n", "Subject: b\r\n\r\nnew\r\n", true},
        {"Subject: a\r\n\r\nbody\r\n", "Subject: a\r\nX-New: 1\r\n\r\nbody\r\n", false},
        {"Subject: a\r\nX-Old: 1\r\n\r\nbody\r\n", "Subject: a\r\n\r\nbody\r\n", false},
        {"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\none\r\n--b--\r\n",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\ntwo\r\n--b--\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.processed);
        recorder_t given_up;
        std::string received = c.received;
        diff_t().compute(given_up, std::move(received), c.processed);
        recorder_t kept;
        diff_t().compute(kept, c.received, c.processed);
        EXPECT_EQ(given_up.rendered(), kept.rendered());
        EXPECT_FALSE(kept.ops.empty());
        EXPECT_EQ(received.empty(), c.released);
    }
}

} // namespace
} // namespace qd::milter
