// Name tables and printers of the debug dump.
#include "dns/dump.h"

#include <iomanip>
#include <map>
#include <tuple>
#include <utility>

namespace qz::dns {

namespace {

// Restores the caller's number base, case and fill on return.
class format_guard_t {
public:
    // Width is not saved, because a stream resets it after each formatted output.
    explicit format_guard_t(std::ostream& os) : os_(os), flags_(os.flags()), fill_(os.fill()) {}
    // Runs on every way out of the scope, exceptions included. The stream must outlive the guard,
    // which holds only a reference.
    ~format_guard_t()
    {
        os_.flags(flags_);
        os_.fill(fill_);
    }

private:
    std::ostream& os_;
    std::ios::fmtflags flags_;
    char fill_;
};

// Names and strings from the wire go into log lines: control bytes, bytes
// above 126 and the backslash are written as \DDD (RFC 1035 master-file
// form) so that a hostile name cannot forge or garble log lines.
struct text_t {
    std::string_view bytes;
};

// The digits are decimal and always three: a newline becomes \010, a backslash \092 and byte 200
// \200. Escaping the backslash keeps a literal "\010" in a name distinct from an escaped newline.
std::ostream& operator<<(std::ostream& os, text_t text)
{
    // Reading as unsigned char keeps bytes above 127 positive, which the comparisons and the digit
    // arithmetic need.
    for (unsigned char c : text.bytes) {
        if (c < 32 || c > 126 || c == '\\') {
            char buf[5] = {'\\', char('0' + c / 100), char('0' + c / 10 % 10), char('0' + c % 10), 0};
            os << buf;
        } else {
            os << static_cast<char>(c);
        }
    }
    return os;
}

using name_table_t = std::map<unsigned, const char*>;

// Values without a name are still shown, as a number in both bases, so gaps in the tables lose no
// information.
std::ostream& print_named(std::ostream& os, const name_table_t& table, unsigned value)
{
    auto it = table.find(value);
    if (it != table.end())
        return os << it->second;
    return print_number(os, value);
}

// Lists the set bits from lowest to highest, separated by commas. A set bit without a name prints
// as its mask, such as "4 (0x4)", and a value of zero prints nothing.
std::ostream& print_bits(std::ostream& os, const name_table_t& table, unsigned value)
{
    bool first = true;
    // Covers the low 16 bits; the loop ends when the mask reaches 0x10000.
    for (unsigned bit = 1; bit && bit <= 0xffff; bit <<= 1) {
        if (!(value & bit))
            continue;
        if (!first)
            os << ", ";
        first = false;
        print_named(os, table, bit);
    }
    return os;
}

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const name_table_t& rtype_names()
{
    static const name_table_t table = {
        {1, "A"},      {2, "NS"},      {3, "MD"},          {4, "MF"},     {5, "CNAME"},     {6, "SOA"},
        {7, "MB"},     {8, "MG"},      {9, "MR"},          {10, "NULL"},  {11, "WKS"},      {12, "PTR"},
        {13, "HINFO"}, {14, "MINFO"},  {15, "MX"},         {16, "TXT"},   {17, "RP"},       {18, "AFSDB"},
        {19, "X25"},   {20, "ISDN"},   {21, "RT"},         {22, "NSAP"},  {23, "NSAP-PTR"}, {24, "SIG"},
        {25, "KEY"},   {26, "PX"},     {27, "GPOS"},       {28, "AAAA"},  {29, "LOC"},      {30, "NXT"},
        {31, "EID"},   {32, "NIMLOC"}, {33, "SRV"},        {34, "ATMA"},  {35, "NAPTR"},    {36, "KX"},
        {37, "CERT"},  {38, "A6"},     {39, "DNAME"},      {40, "SINK"},  {41, "OPT"},      {42, "APL"},
        {43, "DS"},    {44, "SSHFP"},  {45, "IPSECKEY"},   {46, "RRSIG"}, {47, "NSEC"},     {48, "DNSKEY"},
        {49, "DHCID"}, {50, "NSEC3"},  {51, "NSEC3PARAM"}, {52, "TLSA"},  {53, "SMIMEA"},   {55, "HIP"},
        {56, "NINFO"}, {57, "RKEY"},   {58, "TALINK"},     {59, "CDS"},   {60, "CDNSKEY"},  {61, "OPENPGPKEY"},
        {62, "CSYNC"}, {99, "SPF"},    {100, "UINFO"},     {101, "UID"},  {102, "GID"},     {103, "UNSPEC"},
        {104, "NID"},  {105, "L32"},   {106, "L64"},       {107, "LP"},   {108, "EUI48"},   {109, "EUI64"},
        {249, "TKEY"}, {250, "TSIG"},  {251, "IXFR"},      {252, "AXFR"}, {253, "MAILB"},   {254, "MAILA"},
        {255, "*"},    {256, "URI"},   {257, "CAA"},       {258, "AVC"},  {32768, "TA"},    {32769, "DLV"},
    };
    return table;
}

// Gives null both for an empty pointer and for an object of another class. The result is borrowed:
// the shared_ptr keeps the object alive.
template <typename T>
const T* as(const std::shared_ptr<rrdata_t>& data)
{
    return dynamic_cast<const T*>(data.get());
}

// The field-by-field printers of the known IN types.
void print_address(std::ostream& os, const a_rrdata_t& d, const std::string& p)
{
    os << p << d.address.to_string() << '\n';
}

void print_address(std::ostream& os, const aaaa_rrdata_t& d, const std::string& p)
{
    os << p << d.address.to_string() << '\n';
}

// Serves the record types whose data is a single `name` member; NS, CNAME, DNAME and PTR share it
// through the table below.
template <typename T>
void print_name_data(std::ostream& os, const T& d, const std::string& p)
{
    os << p << text_t{d.name} << '\n';
}

// Each string gets its own line. An empty string leaves a line with only the prefix, and a record
// without strings prints nothing.
void print_txt(std::ostream& os, const txt_rrdata_t& d, const std::string& p)
{
    for (const auto& s : d.strings)
        os << p << text_t{s} << '\n';
}

void print_mx(std::ostream& os, const mx_rrdata_t& d, const std::string& p)
{
    os << p << "PREFERENCE: ";
    // print_number takes the stream as an argument and returns it, so the line break can be
    // chained to the call but the call cannot sit inside the chain above.
    print_number(os, d.preference) << '\n';
    os << p << "EXCHANGE:   " << text_t{d.exchange} << '\n';
}

void print_soa(std::ostream& os, const soa_rrdata_t& d, const std::string& p)
{
    os << p << "MNAME:   " << text_t{d.mname} << '\n';
    os << p << "RNAME:   " << text_t{d.rname} << '\n';
    // The padding inside the labels lines up the values, so a new label has to be padded to the
    // same width.
    const std::pair<const char*, uint32_t> fields[] = {{"SERIAL:  ", d.serial},
                                                       {"REFRESH: ", d.refresh},
                                                       {"RETRY:   ", d.retry},
                                                       {"EXPIRE:  ", d.expire},
                                                       {"MINIMUM: ", d.minimum}};
    for (const auto& [label, value] : fields) {
        os << p << label;
        print_number(os, value) << '\n';
    }
}

void print_dnskey(std::ostream& os, const dnssec::dnskey_rrdata_t& d, const std::string& p)
{
    os << p << "FLAGS: ";
    print_dnskey_flags(os, d.flags) << '\n';
    os << p << "KTYPE: ";
    print_algorithm(os, d.algorithm) << '\n';
    os << p << "KEY:" << '\n';
    // The extra tab sets the key's table below its heading; hexdump puts this prefix before every
    // row.
    hexdump(os, d.key, p + "\t");
}

void print_rrsig(std::ostream& os, const dnssec::rrsig_rrdata_t& d, const std::string& p)
{
    os << p << "RTYPE:         ";
    // The covered type is converted to rtype_t so that it prints by name like a record's own type.
    print_rtype(os, rtype_t(d.type_covered)) << '\n';
    os << p << "KTYPE:         ";
    print_algorithm(os, d.algorithm) << '\n';
    // Expiration and inception are printed as plain numbers, not as calendar dates. The common
    // 32-bit type lets fields of different widths share one loop.
    const std::pair<const char*, uint32_t> fields[] = {{"LABELS:        ", d.labels},
                                                       {"ORIGINAL TTL:  ", d.original_ttl},
                                                       {"EXPIRATION:    ", d.expiration},
                                                       {"INCEPTION:     ", d.inception},
                                                       {"KTAG:          ", d.key_tag}};
    for (const auto& [label, value] : fields) {
        os << p << label;
        print_number(os, value) << '\n';
    }
    os << p << "SIGNER:        " << text_t{d.signer} << '\n';
    os << p << "SIGNATURE:" << '\n';
    hexdump(os, d.signature, p + "\t");
}

void print_ds(std::ostream& os, const dnssec::ds_rrdata_t& d, const std::string& p)
{
    os << p << "KTAG:  ";
    print_number(os, d.key_tag) << '\n';
    os << p << "KTYPE: ";
    print_algorithm(os, d.algorithm) << '\n';
    os << p << "DTYPE: ";
    print_digest_type(os, d.digest_type) << '\n';
    // The digest has no heading of its own; its table follows the type line directly, one tab
    // deeper.
    hexdump(os, d.digest, p + "\t");
}

// Prints `data` with `print` when it is of the class `print` takes, else
// returns false (the data is then hexdumped like any other).
using rrd_formatter_t = bool (*)(std::ostream&, const std::shared_ptr<rrdata_t>&, const std::string&);

// Taking the printer as a template argument gives each instance the plain function pointer type
// that the table stores. T also selects the right overload of print_address.
template <typename T, void (*print)(std::ostream&, const T&, const std::string&)>
bool format_as(std::ostream& os, const std::shared_ptr<rrdata_t>& data, const std::string& p)
{
    const T* d = as<T>(data);
    // Returns before anything is written, so the caller can fall back to a hexdump without leaving
    // half a record in the output.
    if (!d)
        return false;
    print(os, *d, p);
    return true;
}

// The key includes the class because record data is interpreted per class. All entries are for IN,
// so an A record of class CH is hexdumped. A new printer takes effect only once it is entered
// here.
const std::map<std::tuple<rclass_t, rtype_t>, rrd_formatter_t>& rrd_formatters()
{
    using namespace dnssec;
    static const std::map<std::tuple<rclass_t, rtype_t>, rrd_formatter_t> table = {
        {{rclass_t::IN, rtype_t::A}, format_as<a_rrdata_t, print_address>},
        {{rclass_t::IN, rtype_t::AAAA}, format_as<aaaa_rrdata_t, print_address>},
        {{rclass_t::IN, rtype_t::NS}, format_as<ns_rrdata_t, print_name_data>},
        {{rclass_t::IN, rtype_t::CNAME}, format_as<cname_rrdata_t, print_name_data>},
        {{rclass_t::IN, rtype_t::DNAME}, format_as<dname_rrdata_t, print_name_data>},
        {{rclass_t::IN, rtype_t::PTR}, format_as<ptr_rrdata_t, print_name_data>},
        {{rclass_t::IN, rtype_t::TXT}, format_as<txt_rrdata_t, print_txt>},
        {{rclass_t::IN, rtype_t::MX}, format_as<mx_rrdata_t, print_mx>},
        {{rclass_t::IN, rtype_t::SOA}, format_as<soa_rrdata_t, print_soa>},
        {{rclass_t::IN, rtype_t::DNSKEY}, format_as<dnskey_rrdata_t, print_dnskey>},
        {{rclass_t::IN, rtype_t::RRSIG}, format_as<rrsig_rrdata_t, print_rrsig>},
        {{rclass_t::IN, rtype_t::DS}, format_as<ds_rrdata_t, print_ds>},
    };
    return table;
}

template <typename Encodable>
std::vector<uint8_t> wire_form(const Encodable& object)
{
    // Starts with as many bytes as a 16-bit length can state, then shrinks to what the encoder
    // used, so the dump shows no padding.
    std::vector<uint8_t> buffer(65535, 0);
    encoder_t encoder(buffer, 0, buffer.size());
    object.encode(encoder, nullptr);
    buffer.resize(encoder.offset());
    return buffer;
}

void hexdump_header(std::ostream& os, const std::string& prefix)
{
    // 92 is the width of a full row: 16 characters up to the first byte, 56 for the hex columns
    // with their gaps, 18 for the text columns and 2 for the closing bar. A change to the row
    // layout in hexdump must be made here too.
    const std::string rule(92, '-');
    os << prefix << rule << '\n'
       << prefix << "|               00 01 02 03 04 05 06 07     08 09 0A 0B 0C 0D 0E 0F     01234567  89ABCDEF |\n"
       << prefix << rule << '\n';
}

} // namespace

// Prints 255 as "255 (0xFF)". The 64-bit parameter also makes byte-sized fields print as numbers,
// where the stream would print them as characters.
std::ostream& print_number(std::ostream& os, uint64_t value)
{
    // Without the guard, the hex base and capitals set below would carry over into whatever the
    // caller prints next.
    format_guard_t guard(os);
    return os << std::dec << value << " (0x" << std::hex << std::uppercase << value << ")";
}

std::ostream& print_rclass(std::ostream& os, rclass_t value)
{
    static const name_table_t table = {{1, "IN"}, {3, "CH"}, {4, "HS"}, {254, "NONE"}, {255, "*"}};
    // rclass_t needs an explicit cast to serve as a table key. A class without an entry, such as
    // 2, prints as "2 (0x2)".
    return print_named(os, table, static_cast<unsigned>(value));
}

std::ostream& print_rtype(std::ostream& os, rtype_t value)
{
    return print_named(os, rtype_names(), static_cast<unsigned>(value));
}

std::ostream& print_opcode(std::ostream& os, unsigned value)
{
    static const name_table_t table = {{0, "QUERY"}, {1, "IQUERY"}, {2, "STATUS"}, {4, "NOTIFY"}, {5, "UPDATE"}};
    return print_named(os, table, value);
}

std::ostream& print_qr(std::ostream& os, unsigned value)
{
    static const name_table_t table = {{0, "request"}, {1, "response"}};
    return print_named(os, table, value);
}

// The masks are the flag bits of the DNS header word shifted right by four, past the response
// code, and `flags` must come in that form. A header word of 0x8180 corresponds to 0x18 here and
// prints "RA, RD". The response bit and the opcode have printers of their own.
std::ostream& print_flags(std::ostream& os, uint16_t flags)
{
    static const name_table_t table = {{1, "CD"}, {2, "AD"}, {8, "RA"}, {16, "RD"}, {32, "TC"}, {64, "AA"}};
    return print_bits(os, table, flags);
}

// Takes the text from the error category, so a response code reads the same in a dump as in an
// error message.
std::ostream& print_rcode(std::ostream& os, rcode_t value)
{
    return os << error_category().message(static_cast<int>(value));
}

std::ostream& print_ocode(std::ostream& os, edns::ocode_t value)
{
    static const name_table_t table = {{1, "LLQ"},           {2, "UL"},
                                       {3, "NSID"},          {5, "DAU"},
                                       {6, "DHU"},           {7, "N3U"},
                                       {8, "CLIENT SUBNET"}, {9, "EXPIRE"},
                                       {10, "COOKIE"},       {11, "TCP KEEPALIVE"},
                                       {12, "PADDING"},      {13, "CHAIN"}};
    return print_named(os, table, value);
}

std::ostream& print_edns_flags(std::ostream& os, uint16_t flags)
{
    // The only named bit is the highest one that print_bits examines; the other bits show up as
    // numbers when set.
    static const name_table_t table = {{0x8000, "DO"}};
    return print_bits(os, table, flags);
}

std::ostream& print_algorithm(std::ostream& os, unsigned value)
{
    // Numbers missing from this list are not rejected; 15, for example, prints as "15 (0xF)".
    static const name_table_t table = {{1, "RSAMD5"},
                                       {2, "DH"},
                                       {3, "DSA"},
                                       {5, "RSASHA1"},
                                       {6, "DSA-NSEC3-SHA1"},
                                       {7, "RSASHA1-NSEC3-SHA1"},
                                       {8, "RSASHA256"},
                                       {10, "RSASHA512"},
                                       {12, "ECC-GOST"},
                                       {13, "ECDSAP256SHA256"},
                                       {14, "ECDSAP384SHA384"},
                                       {253, "PRIVATEDNS"},
                                       {254, "PRIVATEOID"}};
    return print_named(os, table, value);
}

std::ostream& print_digest_type(std::ostream& os, unsigned value)
{
    static const name_table_t table = {{1, "SHA1"}};
    return print_named(os, table, value);
}

std::ostream& print_dnskey_flags(std::ostream& os, uint16_t flags)
{
    // A key with flags 257 prints "SEP, ZONE", since 257 is 1 + 256 and the lower bit comes first.
    static const name_table_t table = {{1, "SEP"}, {128, "REVOKE"}, {256, "ZONE"}};
    return print_bits(os, table, flags);
}

// Prints 16 bytes per row, first in hex and then as text, between header lines. Empty input prints
// a single header and no rows.
std::ostream& hexdump(std::ostream& os, const std::vector<uint8_t>& bytes, const std::string& prefix)
{
    format_guard_t guard(os);
    // Rounds up, so that 17 bytes take two rows.
    const size_t rows = (bytes.size() + 15) / 16;
    hexdump_header(os, prefix);
    for (size_t row = 0; row < rows; ++row) {
        // Repeats the column header every 20 rows to keep long dumps readable; row 0 is left out
        // because the header above already precedes it.
        if (row && row % 20 == 0)
            hexdump_header(os, prefix);
        const size_t base = row * 16;
        // The offset is printed in hex with eight digits, so the second row reads [00000010]. The
        // base, capitals and zero fill set here stay in force for the bytes that follow, until the
        // guard restores them.
        os << prefix << "| [" << std::hex << std::uppercase << std::setfill('0') << std::setw(8) << base << "]    ";
        for (size_t half = 0; half < 2; ++half) {
            for (size_t i = 0; i < 8; ++i) {
                const size_t at = base + half * 8 + i;
                // The cast makes the byte print as a number, and the width has to be set again for
                // each one because the stream drops it after use. Past the end, three blanks stand
                // in for a byte so that the text column stays aligned.
                if (at < bytes.size())
                    os << std::setw(2) << static_cast<unsigned>(bytes[at]) << ' ';
                else
                    os << "   ";
            }
            os << "    ";
        }
        for (size_t half = 0; half < 2; ++half) {
            if (half)
                os << "  ";
            for (size_t i = 0; i < 8; ++i) {
                const size_t at = base + half * 8 + i;
                // A missing byte is a blank while an unprintable one is a dot, so the end of the
                // data can be told from zero bytes.
                if (at >= bytes.size())
                    os << ' ';
                else
                    os << ((bytes[at] >= 32 && bytes[at] <= 127) ? static_cast<char>(bytes[at]) : '.');
            }
        }
        os << " |\n";
    }
    // Closes the table with the header; without rows, the opening one would only be repeated.
    if (rows)
        hexdump_header(os, prefix);
    return os;
}

std::ostream& dump_question(std::ostream& os, const question_t& q, const std::string& p)
{
    os << p << "NAME:  " << text_t{q.name} << '\n';
    os << p << "TYPE:  ";
    print_rtype(os, q.type) << '\n';
    os << p << "CLASS: ";
    return print_rclass(os, q.rclass) << '\n';
}

// Picks the field printer by class and type, and falls back to the encoded bytes when there is
// none or when the object is of another class than the type suggests. Every non-null object
// therefore prints in some form.
std::ostream& dump_rrdata(std::ostream& os, rclass_t rclass, rtype_t type, const std::shared_ptr<rrdata_t>& data,
                          const std::string& p)
{
    if (!data)
        return os << p << "<NULL>" << '\n';
    const auto& table = rrd_formatters();
    auto it = table.find(std::make_tuple(rclass, type));
    // The order matters: the iterator is checked before it is used, and the printer's result
    // decides whether the fallback runs.
    if (it != table.end() && it->second(os, data, p))
        return os;
    return hexdump(os, wire_form(*data), p);
}

std::ostream& dump_rrecord(std::ostream& os, const rrecord_t& r, const std::string& p)
{
    os << p << "NAME:   " << text_t{r.name} << '\n';
    os << p << "TYPE:   ";
    print_rtype(os, r.type) << '\n';
    os << p << "CLASS:  ";
    print_rclass(os, r.rclass) << '\n';
    os << p << "TTL:    ";
    // Narrowed to 32 bits before print_number widens it to 64, so a TTL with its top bit set
    // prints as a value up to 4294967295 and not as a sign-extended one.
    print_number(os, static_cast<uint32_t>(r.ttl)) << '\n';
    os << p << "DATA:" << '\n';
    return dump_rrdata(os, r.rclass, r.type, r.data, p + "\t");
}

std::ostream& dump_section(std::ostream& os, const std::vector<rrecord_t>& records, const std::string& p)
{
    // Ends with a blank line, as each record below does, so the next heading is set apart either
    // way.
    if (records.empty())
        return os << p << "<EMPTY>" << '\n' << '\n';
    for (size_t i = 0; i < records.size(); ++i) {
        // std::to_string keeps the index decimal even if the caller's stream is set to hex.
        // Numbering starts at 1.
        os << p << std::to_string(i + 1) << ")" << '\n';
        dump_rrecord(os, records[i], p + "\t") << '\n';
    }
    return os;
}

// The option code is not used: each option is shown as a hexdump of its encoded form, and its name
// is printed by dump_edns.
std::ostream& dump_option(std::ostream& os, edns::ocode_t, const std::shared_ptr<edns::option_t>& option,
                          const std::string& p)
{
    if (!option)
        return os << p << "<NULL>" << '\n';
    return hexdump(os, wire_form(*option), p);
}

std::ostream& dump_edns(std::ostream& os, const edns::record_t& e, const std::string& p)
{
    os << p << "PAYLOAD SIZE: ";
    print_number(os, e.payload_size) << '\n';
    os << p << "FLAGS:        ";
    print_edns_flags(os, e.flags) << '\n';
    os << p << "OPTIONS:" << '\n';
    const std::string p2 = p + "\t";
    // The early return still ends with the blank line that otherwise follows the last option.
    if (e.options.empty())
        return os << p2 << "<EMPTY>" << '\n' << '\n';
    for (const auto& [code, option] : e.options) {
        os << p2 << "TYPE:   ";
        print_ocode(os, code) << '\n';
        os << p2 << "CONTENT:" << '\n';
        dump_option(os, code, option, p2 + "\t") << '\n';
    }
    return os;
}

// Prints the header fields, then the sections in wire order, each level one tab deeper than its
// heading. Headings of empty sections are kept and marked, so a reader can see that nothing was
// left out.
std::ostream& dump_message(std::ostream& os, const message_t& m, const std::string& p)
{
    const std::string p2 = p + "\t", p3 = p2 + "\t";
    os << p << "UID:    ";
    print_number(os, m.id) << '\n';
    os << p << "TYPE:   ";
    print_qr(os, m.qr) << '\n';
    os << p << "OPCODE: ";
    print_opcode(os, m.opcode) << '\n';
    os << p << "FLAGS:  ";
    print_flags(os, m.flags) << '\n';
    os << p << "RCODE:  ";
    print_rcode(os, m.rcode) << '\n';
    os << p << "QD:" << '\n';
    if (m.questions.empty()) {
        os << p2 << "<EMPTY>" << '\n' << '\n';
    } else {
        // Questions have no TTL or data, so they need this loop in place of dump_section, with the
        // same numbering and spacing.
        for (size_t i = 0; i < m.questions.size(); ++i) {
            os << p2 << std::to_string(i + 1) << ")" << '\n';
            dump_question(os, m.questions[i], p3) << '\n';
        }
    }
    os << p << "AN:" << '\n';
    dump_section(os, m.answers, p2);
    os << p << "NS:" << '\n';
    dump_section(os, m.authority, p2);
    os << p << "AR:" << '\n';
    dump_section(os, m.additional, p2);
    // Unlike the sections, EDNS gets no heading when it is absent, which tells it apart from an
    // EDNS record without options.
    if (m.edns) {
        os << p << "EDNS:" << '\n';
        dump_edns(os, *m.edns, p2);
    }
    return os;
}

// Streaming starts without indentation; code that nests a message in other output calls
// dump_message with its own prefix.
std::ostream& operator<<(std::ostream& os, const message_t& message) { return dump_message(os, message, ""); }
std::ostream& operator<<(std::ostream& os, const rrecord_t& record) { return dump_rrecord(os, record, ""); }

} // namespace qz::dns
