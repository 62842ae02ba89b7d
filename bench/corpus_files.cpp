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
#include "testing/standin_main.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

namespace {

const char usage[] = "usage: quild-corpus-files DIR [--count N] [--seed N]\n";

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
    using qd::standin::number_switch;
    std::string dir;
    unsigned count = 64;
    qd::bench::corpus_options_t options;
    if (const auto status = qd::standin::read_switches(
            argc, argv,
            {qd::standin::text_switch("DIR", dir), number_switch("--count", count, "messages, at most 10000"),
             number_switch("--seed", options.seed, "seed of the generated corpus")},
            usage))
        return *status;
    if (dir.empty() || count > 10000)
        return qd::standin::usage_error(usage);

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
