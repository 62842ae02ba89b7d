// The URL finder against an independent reading: testdata/url_differential.py
// generates one-part messages with links written to hide their host and
// reads each as a browser does (the WHATWG URL and Encoding steps in
// standard-library Python). Every host the reference reaches must be among
// the finder's hosts, and where the reference finds a host too long once
// mapped, the finder must take the scan-limit path. The agreement is
// printed; CI runs a fixed seed and a bounded count, QD_URL_DIFF_SEED and
// QD_URL_DIFF_COUNT run others by hand (at least 10,000 for the figure).
#include "mime/test_corpus.h"
#include "mime/test_util.h"
#include "mime/url_finder.h"

#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

namespace qd::mime {
namespace {

const std::string script = test::data_dir + "url_differential.py";

unsigned env_or(const char* name, unsigned fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : fallback;
}

std::string unhex(const std::string& hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The finder's hosts of the message, or "LIMIT" when it reached the scan
// limit.
std::string finder_reading(const std::string& message, std::set<std::string>& hosts)
{
    try {
        auto parsed = test::parse(message);
        utils::find_urls_in_entity([&](auto&, const std::string& host, auto&, auto&, auto&) { hosts.insert(host); },
                                   *parsed->root());
    } catch (const boost::system::system_error& e) {
        return e.what();
    }
    return {};
}

TEST(UrlDifferential, FinderReachesEveryHostABrowserReaches)
{
    const unsigned seed = env_or("QD_URL_DIFF_SEED", 40), count = env_or("QD_URL_DIFF_COUNT", 3000);
    const std::string cmd = "python3 " + script + " " + std::to_string(seed) + " " + std::to_string(count);
    const std::string out = test::command_output(cmd);
    unsigned cases = 0, agreeing = 0, shown = 0;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("C|", 0) != 0)
            continue;
        const std::size_t bar = line.find('|', 2);
        const std::string message = unhex(line.substr(2, bar - 2));
        const std::string expected = line.substr(bar + 1);
        std::set<std::string> hosts;
        const std::string error = finder_reading(message, hosts);
        bool agrees = false;
        if (expected == "LIMIT") {
            agrees = error == "mime: Scan limit reached";
        } else if (error.empty()) {
            std::istringstream wanted(expected);
            agrees = true;
            for (std::string host; wanted >> host;)
                agrees = agrees && hosts.count(host) == 1;
        }
        ++cases;
        agreeing += agrees;
        if (!agrees && shown++ < 10) {
            std::string found;
            for (const std::string& host : hosts)
                found += host + " ";
            ADD_FAILURE() << "reference: " << expected << "; finder: " << found << error << "\n" << message;
        }
    }
    EXPECT_EQ(cases, count);
    std::printf("URL differential (seed %u): %u of %u cases agree (%.2f %%)\n", seed, agreeing, cases,
                cases ? 100.0 * agreeing / cases : 0.0);
    EXPECT_EQ(agreeing, cases);
}

} // namespace
} // namespace qd::mime
