/*
 * Checks the dump printers by comparing the text they write with literal expectations, down to
 * padding and blank lines. Each printer runs through print(), which hands it a fresh string
 * stream, except in the stream settings test, which needs one stream shared across calls. The
 * cases go from single values through hexdump layout to whole messages and record data, including
 * null data, data of an unexpected class and a string too long to encode. Messages and records are
 * built in memory, so no decoder runs here.
 */
#include "dns/dump.h"

#include <gtest/gtest.h>

#include <sstream>

namespace qz::dns {
namespace {

// The stream is new on each call, so flags left behind by one printer cannot change the text of
// the next case.
template <typename F>
std::string print(F f)
{
    std::ostringstream os;
    f(os);
    return os.str();
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST(DnsDump, NamesAndNumbers)
{
    struct case_t {
        std::string got, expect;
    };
    // Flag names come out from the lowest bit up: RD | RA is 0x18, and RA (0x08) precedes RD
    // (0x10). 257 is 0x101, so bit 0 gives SEP and bit 8 gives ZONE. FLAG_Z has no name and falls
    // back to the number form, while no flags at all print nothing.
    const case_t cases[] = {
        {print([](auto& os) { print_number(os, 15); }), "15 (0xF)"},
        {print([](auto& os) { print_rtype(os, rtype_t(1)); }), "A"},
        {print([](auto& os) { print_rtype(os, rtype_t(99)); }), "SPF"},
        {print([](auto& os) { print_rtype(os, rtype_t(54)); }), "54 (0x36)"},
        {print([](auto& os) { print_rtype(os, rtype_t(255)); }), "*"},
        {print([](auto& os) { print_rtype(os, rtype_t(32769)); }), "DLV"},
        {print([](auto& os) { print_rclass(os, rclass_t(1)); }), "IN"},
        {print([](auto& os) { print_rclass(os, rclass_t(2)); }), "2 (0x2)"},
        {print([](auto& os) { print_flags(os, FLAG_RD | FLAG_RA); }), "RA, RD"},
        {print([](auto& os) { print_flags(os, FLAG_Z); }), "4 (0x4)"},
        {print([](auto& os) { print_flags(os, 0); }), ""},
        {print([](auto& os) { print_dnskey_flags(os, 257); }), "SEP, ZONE"},
        {print([](auto& os) { print_ocode(os, 8); }), "CLIENT SUBNET"},
        {print([](auto& os) { print_rcode(os, ERR_NOT_EXIST); }), "Non-Existent Domain (ERR_NOT_EXIST, NXDomain)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.expect);
}

TEST(DnsDump, HexdumpRows)
{
    // Seventeen bytes make one full row and a second row holding a single byte. They run from 0x70
    // to 0x80, with the first replaced by the control byte 0x1F; that one and 0x80 both show as a
    // dot in the text column.
    std::vector<uint8_t> bytes(17);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(0x70 + i);
    bytes[0] = 0x1f;
    const std::string rule = std::string(92, '-');
    const std::string head =
        ">" + rule +
        "\n>|               00 01 02 03 04 05 06 07     08 09 0A 0B 0C 0D 0E 0F     01234567  89ABCDEF |\n>" + rule +
        "\n";
    // The short row is padded to full width: 21 spaces for the seven absent cells of the left
    // half, a gap of 4, 24 for the right half and another 4, then the dot and 17 spaces for the
    // rest of the text column.
    const std::string expect =
        head + ">| [00000000]    1F 71 72 73 74 75 76 77     78 79 7A 7B 7C 7D 7E 7F     .qrstuvw  xyz{|}~\x7f |\n" +
        ">| [00000010]    80 " + std::string(21 + 4 + 24 + 4, ' ') + "." + std::string(7 + 2 + 8, ' ') + " |\n" + head;
    EXPECT_EQ(print([&](auto& os) { hexdump(os, bytes, ">"); }), expect);
    // Without bytes the header appears once; with data it also closes the dump.
    EXPECT_EQ(print([&](auto& os) { hexdump(os, {}, ">"); }), head);
    // Rows keep their width, and the header repeats every 20 rows.
    const std::string many = print([](auto& os) { hexdump(os, std::vector<uint8_t>(21 * 16, 0x41), ""); });
    EXPECT_EQ(count(many, "| ["), 21u);
    // Twenty-one rows show three headers: the opening one, one after row 20 and the closing one.
    EXPECT_EQ(count(many, "|               00 01"), 3u);
    std::istringstream lines(many);
    for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(line.size(), 92u);
}

TEST(DnsDump, StreamSettingsAreRestored)
{
    // The stream starts in hexadecimal, yet print_number needs decimal for its first half and
    // capitals for its second. A final lowercase "ff" shows that both the base and the case came
    // back.
    std::ostringstream os;
    os << std::hex;
    print_number(os, 10);
    hexdump(os, {1}, "");
    os << 255;
    EXPECT_EQ(os.str().substr(os.str().size() - 2), "ff");
}

TEST(DnsDump, Message)
{
    message_t m;
    m.id = 15;
    m.qr = 1;
    m.flags = FLAG_RD | FLAG_RA;
    m.rcode = ERR_NOT_EXIST;
    m.questions.push_back({"x.test.", rtype_t::A, rclass_t::IN});
    auto a = std::make_shared<a_rrdata_t>();
    a->address = boost::asio::ip::make_address_v4("127.0.0.2");
    m.answers.push_back({"x.test.", rtype_t::A, rclass_t::IN, 300, a});
    // Values line up within a block, so the label padding differs between questions and records.
    // Every section ends with a blank line, even an empty one.
    const std::string expect = "UID:    15 (0xF)\n"
                               "TYPE:   response\n"
                               "OPCODE: QUERY\n"
                               "FLAGS:  RA, RD\n"
                               "RCODE:  Non-Existent Domain (ERR_NOT_EXIST, NXDomain)\n"
                               "QD:\n"
                               "\t1)\n"
                               "\t\tNAME:  x.test.\n"
                               "\t\tTYPE:  A\n"
                               "\t\tCLASS: IN\n"
                               "\n"
                               "AN:\n"
                               "\t1)\n"
                               "\t\tNAME:   x.test.\n"
                               "\t\tTYPE:   A\n"
                               "\t\tCLASS:  IN\n"
                               "\t\tTTL:    300 (0x12C)\n"
                               "\t\tDATA:\n"
                               "\t\t\t127.0.0.2\n"
                               "\n"
                               "NS:\n"
                               "\t<EMPTY>\n"
                               "\n"
                               "AR:\n"
                               "\t<EMPTY>\n"
                               "\n";
    EXPECT_EQ(print([&](auto& os) { os << m; }), expect);

    // A default EDNS record has no flags, so its FLAGS line ends in the padding spaces. A message
    // with no EDNS record leaves out the whole block instead of printing <EMPTY>.
    message_t empty;
    empty.edns = std::make_shared<edns::record_t>();
    const std::string e = print([&](auto& os) { os << empty; });
    EXPECT_NE(e.find("QD:\n\t<EMPTY>\n\n"), std::string::npos);
    EXPECT_NE(e.find("EDNS:\n\tPAYLOAD SIZE: 4096 (0x1000)\n\tFLAGS:        \n\tOPTIONS:\n\t\t<EMPTY>\n"),
              std::string::npos);
    message_t plain;
    EXPECT_EQ(print([&](auto& os) { os << plain; }).find("EDNS:"), std::string::npos);
}

TEST(DnsDump, RecordDataForms)
{
    auto srv = std::make_shared<srv_rrdata_t>();
    srv->port = 53;
    srv->target = "t.";
    const std::string s = print([&](auto& os) { dump_rrdata(os, rclass_t::IN, rtype_t::SRV, srv, "D"); });
    // SRV data appears in wire form: four zero bytes for priority and weight, 00 35 for port 53,
    // then the name "t." as length 1, 0x74 and the closing zero.
    EXPECT_NE(s.find("D| [00000000]    00 00 00 00 00 35 01 74     00 "), std::string::npos);
    EXPECT_EQ(print([&](auto& os) { dump_rrdata(os, rclass_t::IN, rtype_t::A, nullptr, "D"); }), "D<NULL>\n");
    auto mx = std::make_shared<mx_rrdata_t>();
    mx->preference = 10;
    mx->exchange = "mx.test.";
    EXPECT_EQ(print([&](auto& os) { dump_rrdata(os, rclass_t::IN, rtype_t::MX, mx, "D"); }),
              "DPREFERENCE: 10 (0xA)\nDEXCHANGE:   mx.test.\n");
    auto txt = std::make_shared<txt_rrdata_t>();
    txt->strings = {"one", "two"};
    // The prefix is joined on without a separator, so "Done" is the prefix D followed by the
    // string "one".
    EXPECT_EQ(print([&](auto& os) { dump_rrdata(os, rclass_t::IN, rtype_t::TXT, txt, "D"); }), "Done\nDtwo\n");
    // Data of the wrong class for its type is dumped as bytes, not misread.
    EXPECT_NE(print([&](auto& os) { dump_rrdata(os, rclass_t::IN, rtype_t::A, txt, "D"); }).find("| [00000000]"),
              std::string::npos);
    // Bytes that could garble a log line are escaped.
    txt->strings = {std::string("a\nb\\c\xff", 6)};
    // Escapes use three decimal digits: newline is 010, the backslash 092 and 0xFF 255.
    EXPECT_EQ(print([&](auto& os) { dump_rrdata(os, rclass_t::IN, rtype_t::TXT, txt, "D"); }), "Da\\010b\\092c\\255\n");
    // Owner names are escaped as well, here through the record's stream operator.
    rrecord_t odd{std::string("x\r.test."), rtype_t::TXT, rclass_t::IN, 0, txt};
    EXPECT_NE(print([&](auto& os) { os << odd; }).find("NAME:   x\\013.test.\n"), std::string::npos);
    // A TXT string has a one-byte length, so 256 characters cannot be encoded. Class CH matters
    // here: it forces the hexdump path, which encodes, whereas IN prints the strings directly.
    txt->strings = {std::string(256, 'x')};
    EXPECT_THROW(print([&](auto& os) { dump_rrdata(os, rclass_t::CH, rtype_t::TXT, txt, ""); }),
                 boost::system::system_error);
}

} // namespace
} // namespace qz::dns
