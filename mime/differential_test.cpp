// The parts tree against an independent parser: Python's email package
// (policies compat32 and default) reads generated hostile messages and
// random mutations of the corpus (testdata/mime_differential.py, which
// also says where the RFCs decide against Python), and the model must
// list the same leaves: content type, file name as a reader shows it
// (Content-Disposition, else the Content-Type name, compared as text) and a
// digest of the decoded body. Well-formed cases and the corpus must also be
// written back byte for byte. CI runs a fixed seed and a bounded count;
// QD_MIME_DIFF_SEED and QD_MIME_DIFF_COUNT run others by hand.
#include "mime/file_names.h"
#include "mime/message.h"
#include "mime/mimetic_field.h"
#include "mime/mimetic_entity.h"
#include "mime/test_corpus.h"
#include "mime/test_util.h"
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

namespace qd::mime {
namespace {

using test::data_dir;
using test::read_file;

std::string fnv(const std::string& s)
{
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s)
        h = (h ^ c) * 0x100000001b3ull;
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

// As the script does: bare CR made \x01, line ends LF, one final LF dropped.
std::string normalise(const std::string& body)
{
    std::string a;
    for (std::size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (c == '\r' && !(i + 1 < body.size() && body[i + 1] == '\n'))
            c = '\x01';
        a += c;
    }
    std::string b;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == '\r' && i + 1 < a.size() && a[i + 1] == '\n'))
            b += a[i];
    if (!b.empty() && b.back() == '\n')
        b.pop_back();
    return b;
}

// As the script shows types and names: bytes outside printable US-ASCII,
// "|" and "\" written as \xNN.
std::string shown(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c >= 32 && c < 127 && c != '|' && c != '\\') {
            out += char(c);
        } else {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

// A type holding a byte outside printable US-ASCII is "?".
std::string shown_type(const std::string& type)
{
    for (unsigned char c : type)
        if (c < 32 || c >= 127)
            return "?";
    return shown(type);
}

// What a walk that ends with the scan limit lists last.
const std::string scan_limit = "!scan limit";

void walk_leaves(message_t& m, std::vector<std::string>& out)
{
    m.for_each_entity(~0u, [&](const message_t::entity_ptr& e) {
        if (!e->has_no_parts())
            return;
        auto* me = dynamic_cast<mimetic_entity_t*>(e.get());
        const mimetic::MimeEntity& node = *me->node();
        std::string type = e->type(), sub = e->subtype();
        if (type == "unknown" || type.empty() || sub.empty())
            type = "text", sub = "plain";
        std::string body;
        const mimetic::Header& h = node.header();
        if (type == "text" && h.hasField("Content-Type") && h.contentType().isMultipart() &&
            !h.contentType().subtype().empty()) {
            // a multipart without delimiters reads as text; Python lists its type
            type = "multipart", sub = to_lower(h.contentType().subtype());
            body = e->body();
        } else if (type == "multipart" && !node.body().opaque()) {
            body = node.body().preamble(); // no delimiter: Python keeps the text
            // kept with the line end before the closing delimiter (for the
            // round trip), which belongs to the delimiter
            if (node.body().closed() && !body.empty() && body.back() == '\n')
                body.erase(body.size() - (body.size() > 1 && body[body.size() - 2] == '\r' ? 2 : 1));
        } else
            body = e->body();
        if (node.header().empty() && body.empty())
            return;
        out.push_back(shown_type(type + "/" + sub) + "|" + shown(without_blanks_around(e->filename())) + "|" +
                      fnv(normalise(body)));
        if (std::getenv("QD_MIME_DIFF_SHOW")) {
            std::printf("leaf %zu %s %s: %s\n", out.size() - 1, e->id().c_str(), out.back().c_str(),
                        shown(body).c_str());
        }
    });
}

std::vector<std::string> our_leaves(message_t& m)
{
    std::vector<std::string> out;
    try {
        walk_leaves(m, out);
    } catch (const boost::system::system_error& e) {
        out.push_back(scan_limit);
    }
    return out;
}

struct case_t {
    std::string name, flags;
    std::map<std::string, std::vector<std::string>> leaves; // by policy
};

std::vector<case_t> run_script(const std::string& dir, unsigned seed, unsigned count)
{
    std::string cmd = "python3 " + data_dir + "mime_differential.py " + dir + " " + std::to_string(seed) + " " +
                      std::to_string(count);
    for (const auto& e : std::filesystem::directory_iterator(data_dir))
        if (e.path().extension() == ".eml")
            cmd += " " + e.path().string();
    const std::string out = test::command_output(cmd);
    std::vector<case_t> cases;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("C|", 0) == 0) {
            std::size_t bar = line.find('|', 2);
            cases.push_back({line.substr(2, bar - 2), line.substr(bar + 1), {}});
        } else if (line.rfind("L|", 0) == 0 && !cases.empty()) {
            std::size_t bar = line.find('|', 2);
            cases.back().leaves[line.substr(2, bar - 2)].push_back(line.substr(bar + 1));
        }
    }
    return cases;
}

std::string escaped(const std::string& s)
{
    std::string out;
    for (unsigned char c : s)
        out += c == '\r' ? "\\r" : c == '\n' ? "\\n" : c >= 32 && c < 127 ? std::string(1, char(c)) : "?";
    return out;
}

std::string first_difference(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        ++i;
    return "leaf " + std::to_string(i) + ": ours " + (i < a.size() ? a[i] : "none") + ", theirs " +
           (i < b.size() ? b[i] : "none");
}

unsigned env_or(const char* name, unsigned fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : fallback;
}

TEST(MimeDifferential, LeavesAgreeWithPythonAndWellFormedRoundTrip)
{
    // QD_MIME_DIFF_SHOW=FILE prints the leaves the model reads in FILE
    if (const char* show = std::getenv("QD_MIME_DIFF_SHOW")) {
        our_leaves(*test::parse(read_file(show)));
        return;
    }
    const unsigned seed = env_or("QD_MIME_DIFF_SEED", 2046), count = env_or("QD_MIME_DIFF_COUNT", 2000);
    std::string dir =
        (std::filesystem::temp_directory_path() / ("qd_mime_diff_" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(dir);
    auto cases = run_script(dir, seed, count);
    EXPECT_EQ(cases.size(), count + 3);
    unsigned wellformed = 0, disagreeing = 0, outside_rfc = 0, agreeing_outside_rfc = 0, unread = 0;
    for (const auto& c : cases) {
        std::string text = read_file(dir + "/" + c.name + ".eml");
        auto m = test::parse(text);
        auto ours = our_leaves(*m);
        bool agrees = true;
        if (c.flags.find('X') != std::string::npos) {
            ++unread;
        } else if (c.flags.find('D') != std::string::npos) {
            // nested past the parser's bound: unchecked, whatever Python reads
            EXPECT_TRUE(!ours.empty() && ours.back() == scan_limit) << c.name << " is read past the nesting bound";
            agrees = !ours.empty() && ours.back() == scan_limit;
        } else {
            for (const auto& [policy, theirs] : c.leaves) {
                EXPECT_EQ(ours, theirs) << c.name << " (" << policy << "), kept in " << dir << ": "
                                        << first_difference(ours, theirs);
                agrees = agrees && ours == theirs;
            }
            if (c.leaves.empty()) {
                EXPECT_TRUE(ours.empty()) << c.name;
                agrees = agrees && ours.empty();
            }
        }
        if (c.flags.find('W') != std::string::npos) {
            ++wellformed;
            std::string out = m->str();
            std::size_t at =
                std::mismatch(out.begin(), out.begin() + std::min(out.size(), text.size()), text.begin()).first -
                out.begin();
            EXPECT_TRUE(out == text) << c.name << " does not round trip, kept in " << dir << ": at " << at << " wrote ["
                                     << escaped(out.substr(at > 20 ? at - 20 : 0, 50)) << "] for ["
                                     << escaped(text.substr(at > 20 ? at - 20 : 0, 50)) << "]";
            agrees = agrees && out == text;
        }
        // written again, the model reads the same leaves
        EXPECT_EQ(our_leaves(*test::parse(m->str())), ours) << c.name;
        disagreeing += !agrees;
        if (c.flags.find('A') == std::string::npos && c.flags.find('X') == std::string::npos) {
            ++outside_rfc;
            agreeing_outside_rfc += agrees;
        }
    }
    // mime/testdata/agreement.py reads this line
    std::printf("agreement outside RFC_DECIDED: %u of %u cases (%.2f %%); %u cases Python could not read\n",
                agreeing_outside_rfc, outside_rfc, outside_rfc ? 100.0 * agreeing_outside_rfc / outside_rfc : 100.0,
                unread);
    EXPECT_GT(wellformed, count / 10);
    if (disagreeing == 0 && !HasFailure())
        std::filesystem::remove_all(dir);
}

} // namespace
} // namespace qd::mime
