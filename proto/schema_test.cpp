// Facts about the compiled schemas that the daemon and its peers rely on:
// enumeration texts and value sets, required fields, defaults, field order
// on the wire, oneof behaviour, and the wire form checked by protoc itself.
#include "proto/lex_text.h"

#include "annotation.pb.h"
#include "antispam_client_ipc.pb.h"
#include "application.pb.h"
#include "error.pb.h"
#include "korad_quild_ipc.pb.h"
#include "milter.pb.h"
#include "ostk_client_ipc.pb.h"
#include "quild_config.pb.h"
#include "rspamd.pb.h"
#include "scan_report.pb.h"
#include "socket.pb.h"
#include "spamd.pb.h"
#include "url_category.pb.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <unistd.h>

namespace {

using google::protobuf::EnumDescriptor;

// One row of the table below; the label is printed on failure to tell which row it was.
struct text_case {
    const char* label;
    const EnumDescriptor* type;
    int number;
    const char* text;
};

// The table mixes values that have a text of their own, one that falls back to its name, and
// numbers outside the enumeration, a negative one among them, which come back as decimals.
TEST(EnumText, LexTextElseNameElseNumber)
{
    const text_case cases[] = {
        {"error ok", qz::ErrorCode_descriptor(), 0, "Success"},
        {"error text not derived from name", qz::ErrorCode_descriptor(), 37, "Mounting points are different"},
        {"error kuv bases", qz::ErrorCode_descriptor(), 112, "No web resource databases"},
        {"error terminated", qz::ErrorCode_descriptor(), 107, "Process terminated by signal"},
        {"error unexpected", qz::ErrorCode_descriptor(), 125, "Unexpected error"},
        {"error non-member", qz::ErrorCode_descriptor(), 14, "14"},
        {"error negative non-member", qz::ErrorCode_descriptor(), -3, "-3"},
        {"url category adult", qz::UrlCategory_descriptor(), 3, "Adult content"},
        {"url category black list", qz::UrlCategory_descriptor(), 20, "Black list"},
        {"url category non-member", qz::UrlCategory_descriptor(), 14, "14"},
        {"scan error", qz::ScanError_descriptor(), 2, "File not found"},
        {"scan timeout", qz::ScanError_descriptor(), 40, "Scan timeout expired"},
        {"rspamd command ping", qd::rspamd::Command_descriptor(), 3, "PING"},
        {"rspamd reply process", qd::rspamd::ReplyType_descriptor(), 5, "PROCESS"},
        {"rspamd action", qd::rspamd::ActionType_descriptor(), 5, "soft reject"},
        {"spamd command", qd::spamd::Command_descriptor(), 4, "REPORT_IFSPAM"},
        {"spamd reply headers", qd::spamd::ReplyType_descriptor(), 6, "HEADERS"},
        {"milter optneg reply", qd::milter::ResponseCode_descriptor(), 79, "Option negotiation"},
        {"no lex: the name", qz::LexHint_descriptor(), 10, "ABSPATH"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qz::enum_text(*c.type, c.number), c.text) << c.label;

    // The overload for generated types, which finds the descriptor from the type of its argument.
    EXPECT_EQ(qz::enum_text(qz::EC_BAD_CONFIG), "Invalid configuration");
}

// The numbers a validity test accepts, over a range wider than any member.
std::set<int> valid_numbers(bool (*is_valid)(int), int last)
{
    std::set<int> out;
    // Starts below zero so that a negative member would show up. `last` is included, and a member
    // above it would go unnoticed, so callers choose it well above the highest one they expect.
    for (int n = -2; n <= last; ++n)
        if (is_valid(n))
            out.insert(n);
    return out;
}

TEST(EnumValues, ErrorCodeNumbersAreExactlyTheDeclaredOnes)
{
    std::set<int> expected;
    // Both ends are included, so add(89, 89) adds a single number.
    auto add = [&](int from, int to) {
        for (int n = from; n <= to; ++n)
            expected.insert(n);
    };
    add(0, 13);
    add(20, 38);
    add(40, 45);
    add(47, 49);
    add(60, 71);
    add(80, 82);
    add(89, 89);
    add(92, 94);
    add(97, 98);
    add(102, 102);
    add(104, 110);
    add(112, 113);
    add(125, 125);
    // Equality checks the gaps as well: a new member at 14, for example, fails here, and it would
    // also break the non-member row for 14 in the text table.
    EXPECT_EQ(valid_numbers(qz::ErrorCode_IsValid, 300), expected);
}

TEST(EnumValues, LexHintAndMilterCommands)
{
    EXPECT_EQ(valid_numbers(qz::LexHint_IsValid, 40), (std::set<int>{0, 1, 2, 3, 10, 11, 12, 13}));
    std::set<int> commands;
    // The commands are numbered by their character codes, 'A' being 65. The set makes the order of
    // the letters irrelevant.
    for (char c : std::string("ABCDEHLMNORTQK"))
        commands.insert(c);
    EXPECT_EQ(valid_numbers(qd::milter::CommandCode_IsValid, 300), commands);
    // These are characters too: '4' stands for the number 52, not 4.
    EXPECT_EQ(valid_numbers(qd::milter::ProtocolFamily_IsValid, 300), (std::set<int>{'U', 'L', '4', '6'}));
}

TEST(Schemas, EveryFileIsRegistered)
{
    // The generated code is a shared library so that files no code refers to
    // still register their descriptors.
    const char* files[] = {
        "annotation.proto",
        "error.proto",
        "socket.proto",
        "network.proto",
        "pair.proto",
        "protocol.proto",
        "connection_match.proto",
        "url_category.proto",
        "dnsxl.proto",
        "kuv.proto",
        "application.proto",
        "scan_report.proto",
        "list.proto",
        "rules.proto",
        "log.proto",
        "local_user.proto",
        "password.proto",
        "quild_config.proto",
        "mime_scan_report.proto",
        "incident.proto",
        "quild_appinfo.proto",
        "quild_appstat.proto",
        "korad_quild_ipc.proto",
        "ostk_client_ipc.proto",
        "melvid_client_ipc.proto",
        "antispam_client_ipc.proto",
        "quild_client_ipc.proto",
        "milter.proto",
        "rspamd.proto",
        "spamd.proto",
    };
    // The pool holds the schemas compiled into the program and its libraries, so a file is found
    // only under the exact name it was registered with.
    const auto* pool = google::protobuf::DescriptorPool::generated_pool();
    for (const char* name : files) {
        const auto* file = pool->FindFileByName(name);
        // An ASSERT, because the lines below use the pointer.
        ASSERT_NE(file, nullptr) << name;
        // The wire tests below rely on proto2 rules, such as required fields and declared
        // defaults.
        EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2) << name;
        EXPECT_EQ(file->service_count(), 0) << name;
    }
    // Index 0 is the first import, so this depends on the order of the import lines in
    // incident.proto.
    EXPECT_EQ(pool->FindFileByName("incident.proto")->dependency(0)->name(), "annotation.proto");
}

TEST(Schemas, ConfigOptionsAreCarried)
{
    // Custom options are extensions of the message's options and are kept in the compiled
    // descriptor, so they can be read without an instance of the message.
    const auto& options = qz::QuilDConfig::descriptor()->options();
    EXPECT_EQ(options.GetExtension(qz::app), 42);
    EXPECT_EQ(options.GetExtension(qz::ini_section), "QuilD");
}

TEST(Wire, RequiredFieldsFailTheParse)
{
    qz::Error error;
    // No bytes at all are a well-formed message with no field set, so it is the missing required
    // field alone that fails the parse.
    EXPECT_FALSE(error.ParseFromString(""));

    // "what" alone: code is still missing.
    qz::Error what_only;
    what_only.set_what("x");
    // The partial form skips the check for required fields, which the normal one makes, and so can
    // produce the incomplete bytes needed here.
    std::string bytes = what_only.SerializePartialAsString();
    EXPECT_FALSE(error.ParseFromString(bytes));

    // A code number the enumeration does not declare does not fill the field.
    const std::string unknown_code = {0x08, 0x0e}; // field 1 = 14
    // The byte 0x08 is the tag of field 1 as a varint (1 << 3 | 0). proto2 puts an undeclared
    // enumeration number among the unknown fields, so the field itself stays unset.
    EXPECT_FALSE(error.ParseFromString(unknown_code));
    const std::string known_code = {0x08, 0x07};
    // Parsing clears the message first, so nothing of the failed attempts above remains.
    ASSERT_TRUE(error.ParseFromString(known_code));
    EXPECT_EQ(error.code(), qz::EC_BAD_MESSAGE_SIZE);

    // A reply whose nested error lacks its code fails as a whole.
    qz::Korad2QuilDMessage reply;
    reply.set_tag(qz::Korad2QuilDMessage::GET_CONFIG_RESPONSE);
    reply.mutable_error()->set_what("broken");
    // The check goes down into nested messages that are set, so touching `error` without giving it
    // a code is enough to make the reply incomplete.
    EXPECT_FALSE(reply.IsInitialized());
    qz::Korad2QuilDMessage parsed;
    EXPECT_FALSE(parsed.ParseFromString(reply.SerializePartialAsString()));
}

TEST(Wire, ScanOptionsDefaults)
{
    const ot::ScanOptions options;
    // One hour, in milliseconds.
    EXPECT_EQ(options.scan_timeout_ms(), 3600000u);
    EXPECT_FALSE(options.cure());
    EXPECT_TRUE(options.heuristic_analysis());
    EXPECT_EQ(options.packer_max_level(), 8u);
    EXPECT_EQ(options.archive_max_level(), 8u);
    EXPECT_EQ(options.mail_max_level(), 8u);
    EXPECT_EQ(options.container_max_level(), 8u);
    EXPECT_EQ(options.max_compression_ratio(), 500u);
    // The getters above return the declared defaults although no field is set. As they are not
    // sent, the reader fills in its own, and changing one in the schema changes what an empty
    // message means.
    EXPECT_EQ(options.ByteSizeLong(), 0u) << "defaults are not written";
}

TEST(Wire, ExtensionIsWrittenBeforeFieldThousand)
{
    qz::AppConfig envelope;
    envelope.set_app(qz::APP_QUILD);
    // Set after `app`, yet expected first in the bytes: the order on the wire does not follow the
    // order of the calls.
    envelope.MutableExtension(qz::quild_config)->set_log_level(qz::LOG_LEVEL_INFO);
    std::string bytes;
    ASSERT_TRUE(envelope.SerializeToString(&bytes));
    // Field 42, length-delimited: tag 42 << 3 | 2 = 338 = varint d2 02.
    ASSERT_GE(bytes.size(), 2u);
    // 338 is 2 * 128 + 82. The low seven bits go first with the continuation bit set, 82 + 128 =
    // 0xd2, and then the 2. The cast is needed because a signed char would compare as a negative
    // number.
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0xd2);
    EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0x02);
    qz::AppConfig back;
    ASSERT_TRUE(back.ParseFromString(bytes));
    EXPECT_EQ(back.GetExtension(qz::quild_config).log_level(), qz::LOG_LEVEL_INFO);
}

TEST(Wire, OneofMembersReplaceEachOther)
{
    qz::AnySocket socket;
    socket.set_local("/run/quild.sock");
    EXPECT_EQ(socket.type_case(), qz::AnySocket::kLocal);
    // Choosing `ip` drops the local path. The second mutable_ip call returns the same nested
    // message, so the address stays when the port is set.
    socket.mutable_ip()->set_address("127.0.0.1");
    socket.mutable_ip()->set_port(25);
    EXPECT_EQ(socket.type_case(), qz::AnySocket::kIp);
    EXPECT_FALSE(socket.has_local());
    // Reading a member that is not the active one is allowed and gives its default.
    EXPECT_EQ(socket.local(), "");

    qz::AnySocket copy;
    copy.set_local("/x");
    // Merging takes over the member active in the source, so the path set in `copy` is replaced
    // and not kept beside it.
    copy.MergeFrom(socket);
    EXPECT_EQ(copy.type_case(), qz::AnySocket::kIp);
    // Copying a message onto itself must leave it as it was, and not clear it first; the port
    // checked next shows that.
    copy.CopyFrom(copy);
    EXPECT_EQ(copy.ip().port(), 25u);
}

// Runs protoc --decode over a serialised frame, so the schema is checked
// against the compiler's own reading and not only the generated code.
std::string protoc_decode(const std::string& type, const std::string& proto, const std::string& bytes)
{
    // An array and not a pointer to a literal, because mkstemp writes the chosen name over the
    // X's.
    char path[] = "/tmp/quild-schema-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return "mkstemp failed";
    // Failures are returned as text, so the caller's comparison fails and shows the reason.
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        close(fd);
        return "write failed";
    }
    close(fd);
    // The frame reaches protoc through a file, so bytes such as zero pass unchanged. Its error
    // output is merged into the result, so that a complaint about the schema appears in the failed
    // comparison.
    const std::string cmd = std::string(QD_PROTOC) +
                            " -I" QD_SOURCE_DIR "/proto -I" QD_SOURCE_DIR "/qd/proto --decode=" + type + " " + proto +
                            " < " + path + " 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        // Reads until the end of the output; a short read appends only the bytes that came.
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    // Only after pclose, which waits for protoc to finish reading the file.
    unlink(path);
    return out;
}

TEST(Wire, ProtocDecodesOurFrames)
{
    qz::QuilD2KoradMessage message;
    message.set_tag(qz::QuilD2KoradMessage::GET_OSTK_REQUEST);
    message.set_config_revision(7);
    auto* info = message.mutable_info();
    info->set_scan_state(qz::EC_OK);
    info->set_kuv_state(qz::EC_NOT_INSTALLED);
    info->set_antispam_state(qz::EC_UNKNOWN_STATE);
    info->set_dnsxl_state(qz::EC_BAD_CONFIG);

    // ByteSizeLong also stores the sizes of the nested messages, which the next call relies on.
    // The message must not change between the two, and the buffer must have exactly this size, as
    // the writer is given no length to check against.
    std::string bytes(message.ByteSizeLong(), '\0');
    message.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(bytes.data()));
    // DebugString writes the same text format as protoc, so equal text means that both read the
    // same fields and values from the schema.
    EXPECT_EQ(protoc_decode("qz.QuilD2KoradMessage", "korad_quild_ipc.proto", bytes), message.DebugString());

    ulm::ClientMessage request;
    request.set_tag(ulm::ClientMessage::GET_SPAM_REPORT_REQUEST);
    request.set_serial(3);
    request.set_message("Subject: x\r\n\r\nbody\r\n");
    EXPECT_EQ(protoc_decode("ulm.ClientMessage", "antispam_client_ipc.proto", request.SerializeAsString()),
              request.DebugString());
}

} // namespace
