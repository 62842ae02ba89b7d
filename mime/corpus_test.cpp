// Round trip of a small corpus of real-world shaped messages, checked with
// an independent parser (Python's email package): what we write must show
// the same structure, file names, subjects and raw header values, also
// after the message was changed.
#include "mime/message.h"
#include "mime/test_corpus.h"
#include "mime/test_util.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <unistd.h>
#include <fstream>
#include <sstream>

namespace qd::mime {
namespace {

using test::data_dir;
using test::read_file;

std::vector<std::string> lines_of(const std::string& s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// What Python's email package sees in `text`.
std::vector<std::string> python_view(const std::string& text)
{
    static int n = 0;
    // Tests run as parallel processes in one folder: the pid keeps names apart.
    std::string path = "corpus_" + std::to_string(::getpid()) + "_" + std::to_string(++n) + ".eml";
    std::ofstream(path, std::ios::binary) << text;
    std::string cmd = "python3 " + data_dir + "email_view.py " + path;
    const std::string out = test::command_output(cmd);
    std::filesystem::remove(path);
    return lines_of(out);
}

std::string collapse(const std::string& s)
{
    std::istringstream in(s);
    std::string w, out;
    while (in >> w)
        out += (out.empty() ? "" : " ") + w;
    return out;
}

// The same view from our model.
std::vector<std::string> our_view(message_t& m)
{
    std::vector<std::string> out;
    m.for_each_entity(~0u, [&](const message_t::entity_ptr& e) {
        const std::string id = e->id();
        std::size_t depth = std::count(id.begin(), id.end(), '.');
        std::string type = e->type() == "unknown" ? "text/plain" : e->type() + "/" + e->subtype();
        out.push_back("P|" + std::to_string(depth) + "|" + type + "|" + e->filename() + "|" +
                      collapse(e->header_value("Subject").value_or("")));
        e->for_each_field([&](const field_t& f) {
            out.push_back("H|" + std::to_string(depth) + "|" + f.name() + "|" + f.value());
            return false;
        });
    });
    return out;
}

std::vector<std::string> corpus()
{
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(data_dir))
        if (e.path().extension() == ".eml")
            files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

TEST(MimeCorpus, RoundTripKeepsEveryValue)
{
    auto files = corpus();
    ASSERT_GE(files.size(), 3u);
    for (const auto& file : files) {
        SCOPED_TRACE(file);
        std::string text = read_file(file);
        auto m = test::parse(text);
        std::string out = m->str();
        // stable: written again, nothing changes
        EXPECT_EQ(test::parse(out)->str(), out);
        auto theirs_in = python_view(text);
        auto theirs_out = python_view(out);
        // every raw header value as the independent parser saw it in the input
        EXPECT_EQ(theirs_out, theirs_in);
        EXPECT_EQ(our_view(*m), theirs_out);
    }
}

TEST(MimeCorpus, ChangedMessagesStillAgree)
{
    for (const auto& file : corpus()) {
        SCOPED_TRACE(file);
        auto m = test::parse(read_file(file));
        for (auto r = m->fields(); r.first != r.second; ++r.first) {
            auto f = *r.first;
            if (f->lower_name() == "subject")
                f->set_text("Gepr\xc3\xbc"
                            "ft: \xe6\xb8\xac\xe8\xa9\xa6 " +
                            f->text());
        }
        m->add_attachment("application", "zip", "\xd0\xb0\xd1\x80\xd1\x85\xd0\xb8\xd0\xb2 \"1\".zip", "PK");
        m->add_summary("text", "<p>html</p>", {{"<i1@quild.example>", "png", "logo.png", "iVBORw0KGgo="}});
        auto again = test::parse(m->str());
        EXPECT_EQ(our_view(*again), python_view(m->str()));
    }
}

} // namespace
} // namespace qd::mime
