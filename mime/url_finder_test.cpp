/*
 * Drives the URL finder with literal texts and compares the URLs it reports, in order, with those
 * a browser would reach. The plain-text tests go through `find_urls` and flatten each callback
 * into one string, the HTML ones call `find_urls_in_body`, and the charset ones parse a small
 * message and search its root entity. Host rules are thus tested end to end, from raw bytes
 * through the end of the host, percent-decoding, IDNA and IPv4 reading. Further tests bound the
 * work on hostile input, where the finder must either stay with one URL or throw the scan-limit
 * error. The last two cover the UTF-8 and exception helpers. Each test keeps its own data, so
 * their order does not matter.
 */
#include "mime/url_finder.h"
#include "framework/error.h"
#include "mime/message.h"
#include "mime/url_host.h"
#include <gtest/gtest.h>

#include <algorithm>

namespace qd::utils {
namespace {

std::vector<std::string> urls(const std::string& text)
{
    std::vector<std::string> out;
    find_urls([&](const std::string& s, const std::string& h, const std::string& p, const std::string& path,
                  const std::string& q) { out.push_back(s + "|" + h + "|" + p + "|" + path + "|" + q); },
              text.data(), text.size());
    return out;
}

TEST(MimeUrlFinder, Table)
{
    struct {
        std::string text;
        // Expected URLs in text order. An empty list means the candidate must be dropped without
        // an error.
        std::vector<std::string> found;
    } cases[] = {
        {"see http://www.example.com/a/b?x=1 now", {"http|www.example.com||a/b|x=1"}},
        {"HTTPS://my-host.example.org:8080/seg.", {"https|my-host.example.org|8080|seg.|"}},
        {"http://host.example?q", {"http|host.example|||"}},
        {"http://host.example/?q=1", {"http|host.example|||q=1"}},
        {"http://host.example/~user", {"http|host.example|||"}},
        {"http://host.example:1234567/", {"http|host.example|12345||"}},
        {"http://a", {"http|a|||"}},
        {"http://a1", {"http|a1|||"}},
        {"http://1a.b", {"http|1a.b|||"}},
        {"http://1.2.3.4/x", {"http|1.2.3.4||x|"}},
        // numbers as browsers read them: a part above 255 is no address,
        // fewer parts fill the last one
        {"http://999.2.3.4", {}},
        {"http://1", {"http|0.0.0.1|||"}},
        {"http://1a", {}},
        {"http://a.1b", {}},
        {"http://1.2.3", {"http|1.2.0.3|||"}},
        {"http://1.2.3.4.5", {}},
        {"hhttp://x.example", {"http|x.example|||"}},
        {"http:http://x.example", {"http|http|||", "http|x.example|||"}},
        {"http:x then http://ok.example", {"http|x|||", "http|ok.example|||"}},
        {"http://a.example//double", {"http|a.example||/double|"}},
        {"http://a.example/p%2Fq%2f", {"http|a.example||p%2Fq%2f|"}},
        {"<http://a.example/x>", {"http|a.example||x|"}},
        {"\"http://a.example/x\"", {"http|a.example||x|"}},
        {"http://a.example/x?y/z", {"http|a.example||x|y"}},
        {"http://a.example/x#frag", {"http|a.example||x|"}},
        {"two http://a.example and https://b.example/", {"http|a.example|||", "https|b.example|||"}},
        // malformed candidates are skipped, later URLs still found
        {"http://a./ then http://good.example/", {"http|a|||", "http|good.example|||"}},
        {"http://a..b http://c.example", {"http|c.example|||"}},
        // browsers take hyphens anywhere in a label
        {"http://a-.b http://c.example", {"http|a-.b|||", "http|c.example|||"}},
        {"http://a.example:x http://c.example", {"http|a.example|||", "http|c.example|||"}},
        {"http://a.example/%zz http://c.example", {"http|a.example|||", "http|c.example|||"}},
        {"http:/a http://c.example", {"http|a|||", "http|c.example|||"}},
        {"http://", {}},
        {"http://a.example:", {"http|a.example|||"}},
        // a malformed tail does not hide the host
        {"visit http://evil.example.", {"http|evil.example|||"}},
        {"visit http://evil.example.\r\n", {"http|evil.example|||"}},
        {"http://evil.example./x", {"http|evil.example||x|"}},
        {"http://evil.example:/x", {"http|evil.example||x|"}},
        {"http://evil.example/a%2/b", {"http|evil.example||a|"}},
        {"http://evil.example/a?b=%g1", {"http|evil.example||a|b="}},
        {"http://.evil.example", {}},
        // user information: the host is the one after "@"
        {"http://good@bad.example/x", {"http|bad.example||x|"}},
        {"http://user:pw@host.example:81/", {"http|host.example|81||"}},
    };
    // The input is printed on failure, as the table rows have no names.
    for (const auto& c : cases)
        EXPECT_EQ(urls(c.text), c.found) << c.text;
}

// Hosts a reader's browser reaches, however they are written.
TEST(MimeUrlFinder, HostsAsBrowsersResolveThem)
{
    // 3325256711 is 198<<24 | 51<<16 | 100<<8 | 7, and 0306.063.0144.07 is the same address in
    // octal. When every IDNA mode refuses a whole name, labels are converted from the right:
    // "test", then "listed", and the refused label ends the walk, leaving listed.test. Literals
    // are split after "\xbc" because the "c" of "cher" is a hex digit and would be read into the
    // escape.
    struct {
        std::string text;
        std::vector<std::string> found;
    } cases[] = {
        {"http://\xc3\xa4.listed.test/", {"http|xn--4ca.listed.test|||"}},
        {"http://b\xc3\xbc"
         "cher.test/x",
         {"http|xn--bcher-kva.test||x|"}},
        {"http://B\xc3\x9c"
         "CHER.test",
         {"http|xn--bcher-kva.test|||"}},
        {"http://x_y.listed.test/", {"http|x_y.listed.test|||"}},
        {"http://listed%2etest/", {"http|listed.test|||"}},
        {"http://%6C%69sted.test", {"http|listed.test|||"}},
        {"http://%C3%A4.listed.test", {"http|xn--4ca.listed.test|||"}},
        {"http://listed.test../x", {"http|listed.test||x|"}},
        {"http://LISTED.Test/", {"http|listed.test|||"}},
        {"http:\\\\listed.test\\x", {"http|listed.test|||"}},
        {"http://\xef\xbd\x8c\xef\xbd\x89sted\xef\xbc\x8etest/", {"http|listed.test|||"}},
        {"http://listed\xe3\x80\x82test", {"http|listed.test|||"}},
        {"http://0x7f.1/", {"http|127.0.0.1|||"}},
        {"http://3325256711/", {"http|198.51.100.7|||"}},
        {"http://0306.063.0144.07/", {"http|198.51.100.7|||"}},
        {"http://user%40x@listed.test/", {"http|listed.test|||"}},
        // what follows a host in running text is no part of it
        {"\xe2\x80\x9chttp://listed.test\xe2\x80\x9d", {"http|listed.test|||"}},
        {"http://listed.test\xc2\xa0next", {"http|listed.test|||"}},
        {"http://listed.test\xe2\x80\xa6", {"http|listed.test|||"}},
        {"http://listed.test\xe9t\xe9", {"http|listed.test|||"}},
        // labels IDNA refuses but browsers take: the parent domain
        {"http://-\xc3\xa4-.listed.test/", {"http|xn-----via.listed.test|||"}},
        {"http://\xf0\x9f\x92\xa9.listed.test/", {"http|xn--ls8h.listed.test|||"}},
        {"http://-\xf0\x9f\x92\xa9-.listed.test/", {"http|listed.test|||"}},
        // no browser reaches these
        {"http://listed%2ftest/ http://ok.test", {"http|ok.test|||"}},
        {"http://listed%zz.test http://ok.test", {"http|ok.test|||"}},
        {"http://listed%00.test http://ok.test", {"http|ok.test|||"}},
        {"http://1.2.3.256 http://0x100000000 http://08.1.1.1 http://ok.test", {"http|ok.test|||"}},
        // an ASCII name is what it is, however long (the lookups know it is none)
        {"http://" + std::string(1100, 'a') + ".test http://ok.test",
         {"http|" + std::string(1100, 'a') + ".test|||", "http|ok.test|||"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(urls(c.text), c.found) << c.text;
}

// Covers the two readings of an HTML body: its text with references decoded, and its attribute
// values as a URL parser takes them.
TEST(MimeUrlFinder, HtmlBodiesAreSearchedAsTheirLinksPoint)
{
    std::vector<std::string> found;
    auto collect = [&](auto&, auto& h, auto&, auto& p, auto& q) { found.push_back(h + "|" + p + "|" + q); };
    // The first link spells "h", ":" and both slashes as references, so it holds no literal "http"
    // and is found only when they are decoded. The second has a plain scheme but a reference
    // inside its host.
    const std::string body = "<a href=\"&#104;ttp&#58;&#x2F;&sol;listed.test/a?b=1&amp;c=2\">x</a>"
                             " <a href=\"http://b&uuml;cher.test/\">y</a>";
    find_urls_in_body(collect, body, true);
    // "&amp;" has become "&" before the query is read, giving b=1&c=2. Each link is expected once,
    // although attribute values are searched in both readings.
    EXPECT_EQ(found, (std::vector<std::string>{"listed.test|a|b=1&c=2", "xn--bcher-kva.test||"}));
    // A browser's URL parser drops tabs and line breaks, also written as
    // references; quotes inside a value are references, not its end.
    found.clear();
    // The third value has no closing quote, so it must be read up to the end of the body.
    find_urls_in_body(collect,
                      "<a href=\"http://list\r\ned.test/\">x</a> <a\nhref = 'http://b.te&#10;st/&quot;'>y</a>"
                      " a=\"unclosed http://c.te\tst",
                      true);
    // The order matters: the text reading comes first and stops each host at its tab or line break
    // ("list", "b.te", "c.te"), then the attribute reading joins the pieces. Dropping the short
    // hosts would change what conditions see, so both sets are expected.
    EXPECT_EQ(found, (std::vector<std::string>{"list||", "b.te||", "c.te||", "listed.test||", "b.test||", "c.test||"}));
    // `collect` appends to the captured vector, so the earlier hits must go before the next
    // comparison.
    found.clear();
    // With `html` false the first link gives nothing. The second gives "b", where the ordinary
    // host characters end at "&", and then the longer host, since a browser keeps "&" and ";" in
    // one.
    find_urls_in_body(collect, body, false);
    // plain text keeps the references, which a browser reads into the host
    EXPECT_EQ(found, (std::vector<std::string>{"b||", "b&uuml;cher.test||"}));
}

// A body is read in its charset, as its reader reads it.
TEST(MimeUrlFinder, EntityBodiesInTheirCharset)
{
    // The length is given because the literal holds zero bytes: 14 UTF-16 units, 28 bytes. The
    // closing space ends the host before the "\r\n" the loop appends, whose two bytes, if kept in
    // the body, would read as the single unit U+0A0D.
    const std::string utf16 = std::string("h\0t\0t\0p\0:\0/\0/\0\xe4\0.\0t\0e\0s\0t\0 \0", 28);
    // Each text starts in the header fields and carries its own blank line. The one that opens
    // with "\r\n" ends the header at once, which makes an entity without Content-Type.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"Content-Type: text/plain; charset=ISO-8859-1\r\n\r\nhttp://b\xfc"
         "cher.test/",
         {"xn--bcher-kva.test"}},
        {"Content-Type: text/plain; charset=utf-16le\r\n\r\n" + utf16, {"xn--4ca.test"}},
        {"Content-Type: text/plain; charset=x-nosuch\r\n\r\nhttp://listed.test\xfc", {"listed.test"}},
        {"Content-Type: text/html; charset=windows-1252\r\n\r\n<a href=\"http://b&uuml;cher.test/\">",
         {"xn--bcher-kva.test"}},
        {"\r\nhttp://listed.test/", {"listed.test"}},
        {"Content-Type: application/pdf\r\n\r\nhttp://listed.test/", {}},
        {"Content-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; mx\r\n\r\n"
         "Diagnostic-Code: smtp; 550 see http://listed.test/",
         {"listed.test"}},
    };
    for (const auto& [text, hosts] : cases) {
        // The Subject field gives every message a header, also where the case adds no field of its
        // own.
        const std::string message = "Subject: x\r\n" + text + "\r\n";
        auto parsed = mime::parse(message.data(), message.size());
        std::vector<std::string> found;
        // Only hosts are compared, as the charset decides how their bytes are read.
        find_urls_in_entity([&](auto&, auto& h, auto&, auto&, auto&) { found.push_back(h); }, *parsed->root());
        EXPECT_EQ(found, hosts) << text;
    }
}

TEST(MimeUrlFinder, HostileInput)
{
    std::string junk;
    for (int i = 0; i < 20000; ++i)
        junk += "http://a@";
    junk += std::string(1 << 16, '.') + "http://x.example";
    // read as a browser does: user "a", host "http", an empty port, and
    // the rest is the path
    auto found = urls(junk);
    // An assertion rather than an expectation, because the next line reads `found[0]`.
    ASSERT_EQ(found.size(), 1u);
    // "http|http||" is 11 characters; what follows is a path of over 240,000 bytes, too long to
    // spell out.
    EXPECT_EQ(found[0].substr(0, 11), "http|http||");
    EXPECT_EQ(urls(std::string(1 << 16, '.') + "http://x.example"), std::vector<std::string>{"http|x.example|||"});
    // The array keeps the zero byte that would end a C string. The bytes 0x80 and 0xff are not
    // valid UTF-8, so the first host is empty and skipped, and the search must go on past the
    // zero.
    const char bytes[] = "http://\x80\xff\x00http://y.example";
    std::vector<std::string> out;
    // `sizeof(bytes) - 1` leaves out only the terminator the literal adds.
    find_urls([&](auto&, auto& h, auto&, auto&, auto&) { out.push_back(h); }, bytes, sizeof(bytes) - 1);
    EXPECT_EQ(out, std::vector<std::string>{"y.example"});
    // a malformed candidate is not scanned again from every later scheme
    std::string many;
    // ":" and "/" may stand in a path, so the first URL takes the other 49,999 copies as its path
    // and "%zz" ends it. Resuming right after the first host would report them one by one.
    for (int i = 0; i < 50000; ++i)
        many += "http://a.example/";
    EXPECT_TRUE(urls(many + "%zz").size() <= 1u);
}

TEST(MimeUrlFinder, InternationalisedHostsWithinABudget)
{
    // One host repeated costs one conversion.
    std::string same;
    // `url_hosts_t` keeps results by the host as written, so only the first of these spends from
    // the budget; without that cache the text would pass the limit.
    for (std::size_t i = 0; i < 3 * max_idna_conversions; ++i)
        same += "http://b\xc3\xbc"
                "cher.test/ ";
    // The budget counts conversions, not URLs: every repetition is still reported.
    EXPECT_EQ(urls(same).size(), 3 * max_idna_conversions);
    // Distinct ones past the budget: the text is not checked.
    std::string distinct;
    // "<=" makes one host more than the budget. The number makes each host distinct, so none comes
    // from the cache, and the last conversion throws.
    for (std::size_t i = 0; i <= max_idna_conversions; ++i)
        distinct += "http://\xc3\xa4" + std::to_string(i) + ".test/ ";
    // The error has to leave `find_urls` as an exception. `FAIL` returns from the test when none
    // comes, so an unlimited scan cannot pass unnoticed.
    try {
        urls(distinct);
        FAIL() << "no limit";
    } catch (const boost::system::system_error& e) {
        // `reaches_scan_limit` compares the same wording, so a changed message must be changed in
        // both places.
        EXPECT_STREQ(e.what(), "mime: Scan limit reached");
    }
}

// Zero times gives an empty string.
std::string repeated(const std::string& piece, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// True only for the scan-limit error. A text that scans normally, or fails with another system
// error, gives false, so a skipped URL is not mistaken for a refused text.
bool reaches_scan_limit(const std::string& text)
{
    try {
        urls(text);
    } catch (const boost::system::system_error& e) {
        return std::string(e.what()) == "mime: Scan limit reached";
    }
    return false;
}

// Lengths count once the host is mapped: characters UTS #46 drops or
// folds do not hide a name, and what is still too long is not checked.
TEST(MimeUrlFinder, HostsWrittenLongMapShort)
{
    // U+00AD, the soft hyphen, which UTS #46 maps to nothing.
    const std::string shy = "\xc2\xad";
    // 58 is chosen for the 63-character label limit: "list", 58 hyphens and "ed" make 64
    // characters as written but 6 once mapped. A length check before mapping would lose the name.
    // The row with 400 escapes writes a host of 2411 bytes, which must still be within
    // `max_written_host`.
    const std::pair<std::string, std::string> cases[] = {
        {"http://list" + repeated(shy, 58) + "ed.test/", "http|listed.test|||"},
        {"http://list" + repeated("%C2%AD", 58) + "ed.test/", "http|listed.test|||"},
        {"http://list" + repeated("%c2%ad", 400) + "ed.test/", "http|listed.test|||"},
        {"http://\xef\xbd\x8c\xef\xbd\x89\xef\xbd\x93\xef\xbd\x94" + repeated(shy, 70) + "ed.test",
         "http|listed.test|||"},
    };
    for (const auto& [text, found] : cases)
        EXPECT_EQ(urls(text), std::vector<std::string>{found}) << text;
    std::vector<std::string> found;
    // The same 64-character label, with the hyphens as references that are decoded before the host
    // is read.
    find_urls_in_body([&](auto&, auto& h, auto&, auto&, auto&) { found.push_back(h); },
                      "<a href=\"http://list" + repeated("&shy;", 58) + "ed.test/\">x</a>", true);
    EXPECT_EQ(found, std::vector<std::string>{"listed.test"});
    // still too long once mapped, or written past any name's length
    EXPECT_TRUE(reaches_scan_limit("http://" + repeated("\xc3\xa4", 64) + ".test/"));
    // The fullwidth letters fold to 64 plain ones, so the label stays over 63 even after its ten
    // soft hyphens drop out.
    EXPECT_TRUE(reaches_scan_limit("http://" + repeated("\xef\xbd\x8c", 64) + repeated(shy, 10) + ".test/"));
    // Here no single label need be too long. Each becomes "xn--", 40 letters, "-" and at least one
    // more character, 46 or more; seven with their dots come to at least 329, past the 253 of a
    // whole name.
    EXPECT_TRUE(reaches_scan_limit("http://" + repeated("\xc3\xa4" + std::string(40, 'a') + ".", 7) + "test/"));
    // This would map to listed.test, but its 18,011 written bytes exceed `max_written_host`, which
    // is tested before any decoding.
    EXPECT_TRUE(reaches_scan_limit("http://list" + repeated("%C2%AD", 3000) + "ed.test/"));
}

// hrefs as a browser's URL parser reads them against an https: page.
TEST(MimeUrlFinder, HrefsAsBrowsersReadThem)
{
    // The uncommon slash forms lose their "/x" because only the host is reported for them, while
    // "https:\\" counts as the ordinary two slashes and keeps it. "x!y.listed.test" gives two
    // hosts: "x", where ordinary host characters end, and the longer browser reading. For
    // "listed.test)." the longer reading is cut back over "." and ")", equals the first and is not
    // reported twice.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"http:listed.test/x", {"http|listed.test|||"}},
        {"http:/listed.test/x", {"http|listed.test|||"}},
        {"http:///listed.test/x", {"http|listed.test|||"}},
        {"http:\\listed.test/x", {"http|listed.test|||"}},
        {"http:/\\/listed.test/x", {"http|listed.test|||"}},
        {"HTTPS:\\\\listed.test/x", {"https|listed.test||x|"}},
        {"https:///listed.test/x", {"https|listed.test|||"}},
        // a path on the page's own host
        {"https:listed.test/x", {}},
        {"https:/listed.test/x", {}},
        // the ASCII a browser keeps in a host
        {"http://x!y.listed.test/", {"http|x|||", "http|x!y.listed.test|||"}},
        {"http://a$b&c.listed.test/p", {"http|a|||", "http|a$b&c.listed.test|||"}},
        {"(see http://listed.test).", {"http|listed.test|||"}},
        {"http://listed.test, next", {"http|listed.test|||"}},
    };
    for (const auto& [text, found] : cases)
        EXPECT_EQ(urls(text), found) << text;

    std::vector<std::string> hosts;
    auto collect = [&](auto&, auto& h, auto&, auto&, auto&) { hosts.push_back(h); };
    // These links leave out the scheme, break the host or scheme with a tab or line break, or put
    // blanks in the user information. In the last one the authority ends at "/", so the "@" in
    // "/x@y" must not be taken for the end of user information.
    for (const std::string html :
         {"<a href=//listed.test/x>x</a>", "<a href='\\\\listed.test/'>x</a>",
          "<base href=\"//listed.test/\"><a href=\"x\">x</a>", "<a href=http://list&#9;ed.test/>x</a>",
          "<a href=http://list&#x0A;ed.test/>x</a>", "<a href = \" &#10;//listed.test\">x</a>",
          "<a href=ht&Tab;tp://listed.test>x</a>", "<a href=\"http://a b@listed.test/\">x</a>",
          "<a href='//x y<z@listed.test/'>x</a>", "<a href=\"https:\\\\u s@listed.test:81/x@y\">x</a>"}) {
        // Without this a hit from an earlier link would satisfy the check for a later one.
        hosts.clear();
        find_urls_in_body(collect, html, true);
        // Membership is enough, because the text reading may add hosts of its own, such as "list"
        // for a name broken by a tab.
        EXPECT_NE(std::find(hosts.begin(), hosts.end(), "listed.test"), hosts.end()) << html;
    }
}

// Hosts found in the root entity of a message built from the given header fields, blank line and
// body. The caller must supply the blank line, or the body would be read as header.
std::vector<std::string> entity_hosts(const std::string& fields_and_body)
{
    const std::string message = "Subject: x\r\n" + fields_and_body + "\r\n";
    auto parsed = mime::parse(message.data(), message.size());
    std::vector<std::string> found;
    find_urls_in_entity([&](auto&, auto& h, auto&, auto&, auto&) { found.push_back(h); }, *parsed->root());
    return found;
}

// Every type a reader shows as HTML has its references decoded.
TEST(MimeUrlFinder, EveryHtmlType)
{
    for (const char* type : {"text/html", "text/x-amp-html", "application/xhtml+xml", "TEXT/XHTML"}) {
        // "h" and ":" are written as references, so the host appears only if the type is treated
        // as HTML; read as plain text this body holds no "http".
        const std::string text =
            std::string("Content-Type: ") + type + "\r\n\r\n<a href=\"&#104;ttp&#58;//listed.test/\">x</a>";
        EXPECT_EQ(entity_hosts(text), std::vector<std::string>{"listed.test"}) << type;
    }
    // The URL is in plain sight here, so the empty result comes from the media type alone.
    EXPECT_EQ(entity_hosts("Content-Type: application/xml\r\n\r\nhttp://listed.test/"), std::vector<std::string>{});
}

// Puts a zero high byte after each character, which is right only for ASCII input; UTF-8 sequences
// would come out as separate characters.
std::string utf16le(const std::string& ascii)
{
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// An HTML part is read in the encoding a browser takes: the WHATWG label,
// and a byte-order mark before the label.
TEST(MimeUrlFinder, HtmlCharsetsAsBrowsersReadThem)
{
    const std::string link = "<a href=\"http://listed.test/\">x</a>";
    // Big-endian text made by moving the zeros one place: a zero goes in front and the last one is
    // cut off, so "a\0b\0" becomes "\0a\0b" and the length stays 2 * link.size().
    const std::string utf16be = std::string(1, '\0') + utf16le(link).substr(0, 2 * link.size() - 1);
    // In the rows with a byte-order mark the label is deliberately a different encoding, so the
    // link is found only if the mark wins. The UTF-8 one carries \xc2\xad in its host: a soft
    // hyphen that drops out in UTF-8, but in windows-1252 \xc2 is a letter and the host would
    // differ.
    const std::pair<std::string, std::string> cases[] = {
        {"text/html; charset=iso-10646-ucs-2", utf16le(link)},
        {"text/html; charset=unicodefeff", utf16le(link)},
        {"text/html; charset=\" UCS-2 \"", utf16le(link)},
        {"text/html; charset=iso-8859-1", "\xff\xfe" + utf16le(link)},
        {"text/html; charset=utf-8", "\xfe\xff" + utf16be},
        {"text/html; charset=windows-1252", "\xef\xbb\xbf<a href=\"http://list\xc2\xad"
                                            "ed.test/\">"},
        {"text/html; charset=latin1", "<a href=\"http://listed.test/\">"},
    };
    for (const auto& [type, body] : cases)
        EXPECT_EQ(entity_hosts("Content-Type: " + type + "\r\n\r\n" + body), std::vector<std::string>{"listed.test"})
            << type;
    // read as one replacement character: nothing to click
    EXPECT_EQ(entity_hosts("Content-Type: text/html; charset=iso-2022-kr\r\n\r\n" + link), std::vector<std::string>{});
}

TEST(MimeUtf8, ValidityAndSanitizing)
{
    EXPECT_TRUE(is_valid_utf8("plain"));
    EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9"));
    EXPECT_FALSE(is_valid_utf8("caf\xe9"));
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));
    EXPECT_EQ(sanitize_utf8("caf\xc3\xa9"), "caf\xc3\xa9");
    EXPECT_EQ(sanitize_utf8("\xc3\xa4 caf\xe9"), "?? caf?");
}

TEST(MimeUtf8, MakeExceptionPtr)
{
    // No error gives a null pointer, which a caller must test for, since rethrowing a null
    // `exception_ptr` is undefined.
    EXPECT_EQ(make_exception_ptr(boost::system::error_code(), "x"), nullptr);
    auto ec = qz::make_error_code(qz::EC_INVALID_STATE);
    // The first element names the pair type, from which the type of the list is deduced; the
    // second can then be bare braces. It checks that an empty context leaves no stray ": ".
    for (auto [context, text] :
         {std::pair<std::string, std::string>{"KUV", "KUV: Invalid state"}, {"", "Invalid state"}}) {
        try {
            // Rethrowing is the way to look inside an `exception_ptr`; the handler also pins the
            // concrete type, with the code kept beside the text.
            std::rethrow_exception(make_exception_ptr(ec, context));
        } catch (const cf_exception_t& e) {
            EXPECT_EQ(e.code(), ec);
            EXPECT_EQ(std::string(e.what()), text);
        }
    }
}

} // namespace
} // namespace qd::utils
