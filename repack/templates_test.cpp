// The report templates' image files and the translations files: entries,
// languages without a file, parse errors with their position, files that
// cannot be opened or read.
#include "repack/repack_filter.h"
#include "repack/templates.h"

#include "testing/test_files.h"

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qd::repacker {
namespace {

namespace fs = boost::filesystem;

// The errno of the system error that load_translations(dir, {"en"})
// throws in a child process, which runs as nobody when the test runs as
// root, so that file modes count; 0 when it throws none, -1 when the child
// could not run.
int load_error_without_root(const fs::path& dir)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        const uid_t nobody = 65534;
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0))
            ::_exit(255);
        try {
            templates::load_translations(dir, {"en"});
            ::_exit(0);
        } catch (const boost::system::system_error& e) {
            ::_exit(e.code().category() == boost::system::system_category() ? e.code().value() & 0xff : 254);
        } catch (...) {
            ::_exit(253);
        }
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST(RepackTemplates, TranslationsFiles)
{
    // Open to all, for the child that gives up root.
    standin::temp_dir_t dir{"qd-strings-" + std::to_string(::getpid()) + "-", fs::perms(0755)};
    fs::create_directories(dir.path / "translations");
    fs::permissions(dir.path / "translations", fs::perms(0755));
    auto file = [&](const std::string& lang, const std::string& text) {
        standin::write_file((dir.path / "translations" / (lang + ".strings")).string(), text);
    };
    file("en", "\"a\" = \"1\"; \"a\" = \"2\"; \"\" = \"empty\";\n// end\n");
    auto map = templates::load_translations(dir.path, {"en", "fr"});
    ASSERT_EQ(map.size(), 1u) << "no entry for a language without a file";
    EXPECT_EQ(map["en"], (std::map<std::string, std::string>{{"a", "1"}}));

    const std::string path = (dir.path / "translations" / "en.strings").string();
    const std::vector<std::pair<std::string, std::string>> bad{
        {"\"a\" = \"1\"", ": Unexpected EOF"},
        {"// no line feed", ": Unexpected EOF"},
        {"\"a\" = \"1\";\n\"b\" = x;", ": line 2, column 7: Syntax error"},
    };
    for (const auto& [text, error] : bad) {
        file("en", text);
        try {
            templates::load_translations(dir.path, {"en"});
            ADD_FAILURE() << text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot parse file " + path + error);
        }
    }
    // A file that cannot be opened (for root too, as the child gives up
    // root) and one that cannot be read.
    file("en", "");
    fs::permissions(path, fs::no_perms);
    EXPECT_EQ(load_error_without_root(dir.path), EACCES);
    // Only a regular file, never through a link: a directory, a FIFO
    // (which must not block the apply) and a link to a good file are
    // refused.
    fs::remove(path);
    fs::create_directory(path);
    EXPECT_EQ(load_error_without_root(dir.path), EINVAL);
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    EXPECT_EQ(load_error_without_root(dir.path), EINVAL);
    fs::remove(path);
    file("good", "\"a\" = \"1\";\n");
    fs::create_symlink(dir.path / "translations" / "good.strings", path);
    EXPECT_EQ(load_error_without_root(dir.path), ELOOP);
}

TEST(RepackTemplates, ImageFiles)
{
    standin::temp_dir_t dir{"qd-images-" + std::to_string(::getpid()) + "-"};
    fs::create_directories(dir.path / "images" / "sub.png.tpl");
    for (const char* name : {"logo.png.tpl", "logo.tpl", "notes.txt", ".png.tpl"})
        standin::write_file((dir.path / "images" / name).string(), "QUJD");
    fs::create_symlink(dir.path / "images" / "logo.png.tpl", dir.path / "images" / "link.gif.tpl");
    const auto files = templates::list_image_files(dir.path);
    EXPECT_EQ(files.size(), 4u) << "regular files, not the folder, nor the link";
    templates::load_templates(dir.path);
    auto images = filter_t().make_images();
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].filename, "logo.png");
    EXPECT_EQ(images[0].subtype, "png");
    EXPECT_EQ(images[0].content_id, "<logo@report.quild.invalid>");
    EXPECT_EQ(images[0].data, "QUJD");
}

TEST(RepackTemplates, TemplateFilesAreReadOnlyWhenRegular)
{
    standin::temp_dir_t dir{"qd-template-files-" + std::to_string(::getpid()) + "-"};
    fs::create_directories(dir.path / "en");
    standin::write_file((dir.path / "en" / "plain.tpl").string(), "Hello {{NAME}}");
    fs::create_symlink(dir.path / "en" / "plain.tpl", dir.path / "en" / "link.tpl");
    ASSERT_EQ(::mkfifo((dir.path / "en" / "fifo.tpl").c_str(), 0644), 0);
    templates::load_templates(dir.path);
    auto expand = [](const std::string& name) {
        std::string out;
        ctemplate::TemplateDictionary dict("test");
        dict.SetValue("NAME", "you");
        if (!templates::preload_template(name, ctemplate::DO_NOT_STRIP) ||
            !templates::template_cache().ExpandWithData(name, ctemplate::DO_NOT_STRIP, &dict, nullptr, &out))
            return std::string("refused");
        return out;
    };
    EXPECT_EQ(expand("en/plain.tpl"), "Hello you");
    // Read from the daemon's copy: a change on disk is not seen until the
    // directory changes, as before.
    standin::write_file((dir.path / "en" / "plain.tpl").string(), "Changed");
    EXPECT_EQ(expand("en/plain.tpl"), "Hello you");
    EXPECT_EQ(expand("en/link.tpl"), "refused");
    // A FIFO without a writer would block an open that waits for one.
    EXPECT_EQ(expand("en/fifo.tpl"), "refused");
    EXPECT_EQ(expand("en/missing.tpl"), "refused");
}

// Text the template library would read past its end or loop for ever on
// is refused before it parses it; text it cannot parse is refused too.
TEST(RepackTemplates, TemplateTextTheLibraryCannotParseIsRefused)
{
    struct case_t {
        std::string text;
        std::string expanded; // "refused" when the daemon refuses the file
    };
    const std::vector<case_t> cases = {
        {"{{=<< >>=}}Hello <<NAME>>", "Hello you"},
        {"a {{=<% %>=}}<%NAME%>\n<%=[ ]=%>[NAME]", "a you\nyou"},
        {"{{{NAME}}}", "{you}"},
        {"no end {{=CTS}={", "refused"},
        {std::string("\0 r}{{=CTS}={", 13), "refused"},
        {"{{=<< >>=}}<<=[ ]=>", "refused"},
        {"{{= =}}abc", "refused"},
        {"x\n{{=a =}}b", "refused"},
        {"{{= b=}}x", "refused"},
        {"{{=<% %>=}}<%= =%>", "refused"},
        {"{{=a b c=}}x", "refused"},
        {"{{NAME", "refused"},
    };
    for (const int strip : {ctemplate::DO_NOT_STRIP, ctemplate::STRIP_BLANK_LINES, ctemplate::STRIP_WHITESPACE}) {
        int round = 0;
        for (const case_t& c : cases) {
            // A directory per case: the cache keeps what it parsed per name.
            standin::temp_dir_t dir{"qd-template-text-" + std::to_string(::getpid()) + "-"};
            standin::write_file((dir.path / "t.tpl").string(), c.text);
            templates::load_templates(dir.path);
            std::string out;
            ctemplate::TemplateDictionary dict("test");
            dict.SetValue("NAME", "you");
            const bool preloaded = templates::preload_template("t.tpl", strip);
            const bool expanded = preloaded && templates::template_cache().ExpandWithData(
                                                   "t.tpl", ctemplate::Strip(strip), &dict, nullptr, &out);
            const std::string seen = preloaded && expanded ? out : "refused";
            if (c.expanded == "refused" || strip == ctemplate::DO_NOT_STRIP)
                EXPECT_EQ(seen, c.expanded) << "case " << round << " strip " << strip;
            else
                EXPECT_NE(seen, "refused") << "case " << round << " strip " << strip;
            ++round;
        }
    }
}

} // namespace
} // namespace qd::repacker
