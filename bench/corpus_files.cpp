// quild-corpus-files: writes the load generators' generated corpus (3 KB to
// 100 KB, some multipart with a base64 attachment, some carrying the
// benchmark rules' markers) as message files, for SMTP load generators
// that read a prepared message (Postfix's smtp-source -F).
//
//   quild-corpus-files DIR [--count N] [--seed N]
//
// Writes DIR/0000.eml … one header and body per file, with LF line ends
// (smtp-source ends every line with CR LF itself). The same seed gives the
// same messages as quild-milter-bench and quild-spamd-bench with that seed.
// Exit status: 0, 1 when a file cannot be written, 2 for bad usage.
#include "bench/mail_corpus.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

namespace {

int usage()
{
    std::cerr << "usage: quild-corpus-files DIR [--count N] [--seed N]\n";
    return 2;
}

bool number(const char* text, unsigned long limit, unsigned long& out)
{
    char* end = nullptr;
    out = std::strtoul(text, &end, 10);
    return end != text && *end == '\0' && out <= limit;
}

std::string without_cr(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\r')
            out.push_back(c);
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    const std::string dir = argv[1];
    unsigned long count = 64;
    unsigned long seed = 1;
    for (int i = 2; i < argc; i += 2) {
        if (i + 1 >= argc)
            return usage();
        if (std::strcmp(argv[i], "--count") == 0) {
            if (!number(argv[i + 1], 10000, count))
                return usage();
        } else if (std::strcmp(argv[i], "--seed") == 0) {
            if (!number(argv[i + 1], 0xffffffffUL, seed))
                return usage();
        } else {
            return usage();
        }
    }

    qd::bench::corpus_options_t options;
    options.seed = std::uint32_t(seed);
    const auto corpus = qd::bench::make_corpus(count, options);
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%04zu.eml", i);
        const std::string path = dir + "/" + name;
        std::ofstream out(path, std::ios::binary);
        for (const auto& [field, value] : corpus[i].headers)
            out << field << ": " << without_cr(value) << '\n';
        out << '\n' << without_cr(corpus[i].body);
        out.close();
        if (!out) {
            std::cerr << "quild-corpus-files: cannot write " << path << '\n';
            return 1;
        }
    }
    return 0;
}
