// quild-url-bench: the cost of the URL search over one text, per megabyte:
// ordinary text with ASCII and internationalised links, an HTML body full
// of character references, and the hostile shapes the search bounds
// (distinct internationalised hosts until the IDNA budget ends the text,
// runs of "&" and of quoted attribute values).
//
//   quild-url-bench [MEGABYTES]      (default 8)
//
// Each row is the median of five runs, in milliseconds and MB/s.
#include "framework/log.h"
#include "mime/url_finder.h"
#include "testing/standin_main.h"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

std::string repeated(const std::function<std::string(std::size_t)>& unit, std::size_t size)
{
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i)
        text += unit(i);
    return text;
}

void row(const char* name, const std::string& text, bool html)
{
    std::vector<double> ms;
    std::size_t found = 0;
    bool limited = false;
    for (int run = 0; run < 5; ++run) {
        found = 0;
        const auto start = std::chrono::steady_clock::now();
        try {
            qd::utils::find_urls_in_body([&](auto&, auto&, auto&, auto&, auto&) { ++found; }, text, html);
        } catch (const boost::system::system_error&) {
            limited = true;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    const double mb = double(text.size()) / (1 << 20);
    std::printf("%-44s %8.1f MB %9.2f ms %8.1f MB/s %8zu urls%s\n", name, mb, ms[2], mb / (ms[2] / 1000), found,
                limited ? "  (scan limit)" : "");
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t mb = 8;
    if (const auto status = qd::standin::read_switches(
            argc, argv, {qd::standin::number_switch("MB", mb, "size of each text, in MiB (8)")},
            "usage: quild-url-bench [MB]\n"))
        return *status;
    const std::size_t size = mb << 20;
    cf_log_t::level_ = cf_log_t::Error; // the budget's Warning once per run is not measured
    row("prose, no links", repeated([](std::size_t) { return std::string("the quick brown fox jumps. "); }, size),
        false);
    row("prose with ASCII links",
        repeated(
            [](std::size_t i) {
                return "see http://www" + std::to_string(i % 500) + ".example.com/a/b?x=1 and more words here. ";
            },
            size),
        false);
    row("prose with internationalised links",
        repeated(
            [](std::size_t i) {
                return "see http://b\xc3\xbc"
                       "cher" +
                       std::to_string(i % 500) + ".example/ and more words here. ";
            },
            size),
        false);
    row("HTML with references",
        repeated(
            [](std::size_t i) {
                return "<a href=\"&#104;ttp&#58;//x" + std::to_string(i % 500) +
                       ".example/?a=1&amp;b=2\">&nbsp;x</a>\n";
            },
            size),
        true);
    row("hostile: distinct IDN hosts (budget)",
        repeated([](std::size_t i) { return "http://-\xf0\x9f\x92\xa9-" + std::to_string(i) + ".listed.test "; }, size),
        false);
    row("hostile: runs of &", std::string(size, '&'), true);
    row("hostile: quoted values with line breaks", repeated([](std::size_t) { return std::string("=\"\n"); }, size),
        true);
    return 0;
}
