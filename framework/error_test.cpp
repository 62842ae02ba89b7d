/*
 * Checks the mappings between exceptions, boost error codes, `qz::ErrorCode` and scan errors, and
 * the texts made from them. Larger sets of cases are tables of inputs and expected results, walked
 * by a loop that prints the row's label or input on a mismatch. Exceptions are built in place,
 * mostly from errno numbers and enum members, and handed over by pointer, by reference or as an
 * exception_ptr, since each way in has its own code path.
 */
#include "framework/error.h"
#include "framework/exception_text.h"
#include "framework/scan_error.h"

#include <boost/filesystem/exception.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <new>

namespace {

using boost::system::error_code;

TEST(ErrorCategory, NameAndMessages)
{
    EXPECT_STREQ(qz::proto_error_category().name(), "qz.Error");
    EXPECT_EQ(qz::make_error_code(qz::EC_APP_TERMINATED).message(), "Process terminated by signal");
    // Neither 999 nor -3 has a member, so the category answers with its name and the signed
    // number, while `error_code_text` below gives the bare number.
    EXPECT_EQ(error_code(999, qz::proto_error_category()).message(), "qz.Error 999");
    EXPECT_EQ(error_code(-3, qz::proto_error_category()).message(), "qz.Error -3");
    EXPECT_EQ(error_code_text(999), "999");
    EXPECT_EQ(error_code_text(qz::EC_BAD_CONFIG), "Invalid configuration");
    // Compares addresses: code comparison relies on there being a single category object.
    EXPECT_EQ(&qz::make_error_code(qz::EC_OK).category(), &qz::proto_error_category());
    EXPECT_EQ(lex_text(*qz::ErrorCode_descriptor()->FindValueByNumber(qz::EC_OK)), "Success");
    // Comparisons with a bare value go through the category.
    EXPECT_EQ(qz::make_error_code(qz::EC_BAD_CONFIG), qz::EC_BAD_CONFIG);
}

TEST(ErrorToCode, Table)
{
    // The same errno numbers can arrive in either category, and both must reach the same rows of
    // the mapping.
    const auto sys = [](int e) { return error_code(e, boost::system::system_category()); };
    const auto gen = [](int e) { return error_code(e, boost::system::generic_category()); };
    // Takes an int rather than the enum, so that rows can hold numbers without a member, such as
    // 1000.
    const auto qz_code = [](int v) { return error_code(v, qz::proto_error_category()); };
    struct row_t {
        const char* label;
        error_code code;
        qz::ErrorCode expected;
    } rows[] = {
        {"success", error_code(), qz::EC_OK},
        {"EACCES", sys(EACCES), qz::EC_PERMISSION_DENIED},
        {"EPERM generic", gen(EPERM), qz::EC_PERMISSION_DENIED},
        {"ENOENT", sys(ENOENT), qz::EC_NO_SUCH_ENTRY},
        {"ENOTDIR", sys(ENOTDIR), qz::EC_NOT_A_DIRECTORY},
        {"EROFS", sys(EROFS), qz::EC_READ_ONLY_FS},
        {"EINVAL", gen(EINVAL), qz::EC_INVALID_ARGUMENT},
        {"EEXIST", sys(EEXIST), qz::EC_FILE_EXISTS},
        {"EADDRINUSE", sys(EADDRINUSE), qz::EC_NAME_ALREADY_IN_USE},
        {"EXDEV", sys(EXDEV), qz::EC_CROSS_DEVICE_LINK},
        {"EBADF unmapped", sys(EBADF), qz::EC_UNEXPECTED_ERROR},
        {"qz member", qz_code(qz::EC_INVALID_STATE), qz::EC_INVALID_STATE},
        {"qz non-member", qz_code(1000), qz::EC_UNEXPECTED_ERROR},
        // A qz.Error code with a value that happens to be an errno number is
        // still a qz.Error code.
        {"qz 24", qz_code(24), qz::EC_PERMISSION_DENIED},
    };
    // EXPECT, not ASSERT, so that one wrong row does not hide the rows after it.
    for (const auto& row : rows)
        EXPECT_EQ(error_to_code(row.code), row.expected) << row.label;
}

// Handlers and casts for std::bad_alloc accept this type, but its typeid differs. That separates
// the code mapping, which takes it as out of memory, from `exception_text`, which compares the
// exact type and so keeps this `what`.
struct derived_bad_alloc_t : std::bad_alloc {
    const char* what() const noexcept override { return "derived"; }
};

TEST(ExceptionToCode, EachKind)
{
    const boost::system::system_error sys(error_code(EACCES, boost::system::system_category()), "open");
    const cf_proto_exception_t proto(qz::EC_BAD_CONFIG, "bad");
    const cf_exception_t cf(qz::make_error_code(qz::EC_SCAN_LIMIT_REACHED), "mime");
    const std::bad_alloc no_memory;
    const std::runtime_error other("x");
    // The two null cases differ on purpose: a null std::exception pointer maps to an unexpected
    // error, a null exception_ptr to EC_OK.
    EXPECT_EQ(exception_to_code(nullptr), qz::EC_UNEXPECTED_ERROR);
    EXPECT_EQ(exception_to_code(&sys), qz::EC_PERMISSION_DENIED);
    EXPECT_EQ(exception_to_code(&proto), qz::EC_BAD_CONFIG);
    EXPECT_EQ(exception_to_code(&cf), qz::EC_SCAN_LIMIT_REACHED);
    EXPECT_EQ(exception_to_code(&no_memory), qz::EC_NO_MEMORY);
    EXPECT_EQ(exception_to_code(&other), qz::EC_UNEXPECTED_ERROR);

    EXPECT_EQ(exception_ptr_to_code(nullptr), qz::EC_OK);
    EXPECT_EQ(exception_ptr_to_code(std::make_exception_ptr(sys)), qz::EC_PERMISSION_DENIED);
    EXPECT_EQ(exception_ptr_to_code(std::make_exception_ptr(proto)), qz::EC_BAD_CONFIG);
    EXPECT_EQ(exception_ptr_to_code(std::make_exception_ptr(cf)), qz::EC_SCAN_LIMIT_REACHED);
    EXPECT_EQ(exception_ptr_to_code(std::make_exception_ptr(derived_bad_alloc_t())), qz::EC_NO_MEMORY);
    // An int is not a std::exception, so only the catch-all handler can take it.
    EXPECT_EQ(exception_ptr_to_code(std::make_exception_ptr(42)), qz::EC_UNEXPECTED_ERROR);
}

// The cut takes "boost::" and each word directly followed by "::". So "boost::x:y" loses only
// "boost::", as the single colon ends the prefix, and "boost::a::b::" loses everything. A text
// that does not begin with "boost::", even by one space, stays whole.
TEST(ExceptionText, Rewrites)
{
    struct row_t {
        const char* what;
        const char* expected;
    } rows[] = {
        {"boost::filesystem::directory_iterator::construct: No such file or directory: \"/x\"",
         "opendir: No such file or directory: \"/x\""},
        {"boost::filesystem::rename: Permission denied", "rename: Permission denied"},
        {"boost::", ""},
        {"boost::a::b::", ""},
        {"boost::x:y", "x:y"},
        {"the boost:: library", "the boost:: library"},
        {" boost::filesystem::rename", " boost::filesystem::rename"},
        {"plain text", "plain text"},
        // Only the directory iterator's "construct:" is rewritten.
        {"boost::filesystem::construct: x", "construct: x"},
    };
    // The result may point into the exception's own text. The temporary lives to the end of the
    // full expression, so the pointer is still valid when it is compared.
    for (const auto& row : rows)
        EXPECT_STREQ(exception_text(std::runtime_error(row.what)), row.expected) << row.what;

    EXPECT_STREQ(exception_text(std::bad_alloc()), "Not enough memory");
    EXPECT_STREQ(exception_text(derived_bad_alloc_t()), "derived");
}

TEST(DescribeException, Kinds)
{
    // A bare `qz::ErrorCode` has no `what`, so its text is looked up and marked with "ErrorCode:
    // ".
    EXPECT_EQ(describe_exception(std::make_exception_ptr(qz::EC_BAD_CONFIG)), "ErrorCode: Invalid configuration");
    EXPECT_EQ(describe_exception(std::make_exception_ptr(std::runtime_error("boost::asio::x: y"))), "x: y");
    EXPECT_EQ(describe_exception(std::make_exception_ptr(3.5)), "Unexpected exception");
}

// A context is kept only if it looks like a component's name: 1 to 32 letters, digits,
// underscores, hyphens or spaces. "mime" passes; the slashes of a path and the dots of an address
// do not, and then the code's text stands alone.
TEST(ReplyErrorText, NamesTheKindNeverTheDetails)
{
    using boost::system::system_error;
    struct case_t {
        const char* name;
        std::exception_ptr error;
        std::string expected;
    };
    const case_t cases[] = {
        {"component context",
         std::make_exception_ptr(system_error(qz::make_error_code(qz::EC_SCAN_LIMIT_REACHED), "mime")),
         "mime: Scan limit reached"},
        {"path in the context",
         std::make_exception_ptr(system_error(error_code(ECONNREFUSED, boost::system::system_category()),
                                              "connect /run/tavri/ostrel.sock")),
         "Connection refused"},
        {"address in the context",
         std::make_exception_ptr(
             system_error(error_code(ETIMEDOUT, boost::system::system_category()), "MelviD 10.1.2.3:389")),
         "Connection timed out"},
        {"compiler text",
         std::make_exception_ptr(cf_exception_t(qz::make_error_code(qz::EC_INVALID_ARGUMENT),
                                                "Cannot process regex '(': Unmatched ( at 0")),
         qz::make_error_code(qz::EC_INVALID_ARGUMENT).message()},
        {"peer text", std::make_exception_ptr(cf_proto_exception_t(qz::EC_BAD_CONFIG, "/etc/secret: bad line 3")),
         "Invalid configuration"},
        {"component of a peer's error",
         std::make_exception_ptr(cf_proto_exception_t(qz::EC_PROTOCOL_VIOLATION, "MelviD: frame 3 at /run/x")),
         "MelviD: " + error_code_text(qz::EC_PROTOCOL_VIOLATION)},
        {"component of an own error",
         std::make_exception_ptr(cf_exception_t(boost::system::error_code(ETIMEDOUT, boost::system::system_category()),
                                                "DNSXL: 10.0.0.1 did not answer")),
         "DNSXL: Connection timed out"},
        {"plain exception", std::make_exception_ptr(std::runtime_error("regex: Unmatched [ in /x/y")),
         "Unexpected error"},
        {"no memory", std::make_exception_ptr(std::bad_alloc()), "Not enough memory"},
        {"error code", std::make_exception_ptr(qz::EC_BAD_CONFIG), "Invalid configuration"},
        {"none", std::exception_ptr(), ""},
    };
    for (const case_t& c : cases)
        EXPECT_EQ(reply_error_text(c.error), c.expected) << c.name;
}

TEST(ErrorPointers, SystemErrorAndMessages)
{
    // A default error_code means success, and success has no exception.
    EXPECT_FALSE(make_system_error_ptr(error_code()));
    const auto ptr = make_system_error_ptr(qz::make_error_code(qz::EC_BAD_MESSAGE_SIZE));
    ASSERT_TRUE(ptr);
    // The exception was made without a context, so the text is the code's message with nothing
    // before it.
    EXPECT_EQ(describe_exception(ptr), "Invalid IPC message size");

    qz::Error error;
    error.set_code(qz::EC_INVALID_STATE);
    // `what` is not set yet, so the text comes from the code; once set, it wins.
    EXPECT_EQ(error_message_text(error), "Invalid state");
    error.set_what("custom");
    EXPECT_EQ(error_message_text(error), "custom");
    const auto proto = make_error_ptr(error);
    ASSERT_TRUE(proto);
    EXPECT_EQ(exception_ptr_to_code(proto), qz::EC_INVALID_STATE);
    // The message still holds "custom", which shows that a text alone does not make an error.
    error.set_code(qz::EC_OK);
    EXPECT_FALSE(make_error_ptr(error));

    qz::Error filled;
    set_error(filled, std::make_exception_ptr(
                          boost::system::system_error(error_code(ENOENT, boost::system::system_category()), "stat")));
    EXPECT_EQ(filled.code(), qz::EC_NO_SUCH_ENTRY);
    // "stat" qualifies as a component's name, so the reply keeps it in front of the system's
    // message.
    EXPECT_EQ(filled.what(), "stat: No such file or directory");
}

TEST(FindEnumValueByLex, IgnoresCase)
{
    const auto* type = qz::ErrorCode_descriptor();
    const auto* found = find_enum_value_by_lex(*type, "invalid CONFIGURATION");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->number(), qz::EC_BAD_CONFIG);
    // The added full stop makes the text one char longer than the member's, so it must not match:
    // whole texts are compared, not prefixes.
    EXPECT_EQ(find_enum_value_by_lex(*type, "Invalid configuration."), nullptr);
}

// Several scan errors share one code, so the mapping cannot be undone: KE_COMPRESSION_LIMIT and
// KE_SCAN_TIMEOUT both give EC_SCAN_LIMIT_REACHED. Errors without a counterpart give
// EC_UNEXPECTED_ERROR.
TEST(ScanError, ToCode)
{
    struct row_t {
        // A plain int, so that rows can hold bare numbers such as 0 and 51 beside the named
        // values.
        int scan_error;
        qz::ErrorCode expected;
    } rows[] = {
        {0, qz::EC_UNEXPECTED_ERROR},
        {qz::KE_PATH_NOT_ABSOLUTE, qz::EC_NOT_ABSOLUTE_PATH},
        {qz::KE_FILE_NOT_FOUND, qz::EC_NO_SUCH_ENTRY},
        {qz::KE_FILE_NOT_REGULAR, qz::EC_NOT_A_REGULAR_FILE},
        {qz::KE_FILE_NOT_BLOCK_DEVICE, qz::EC_NOT_A_DRIVE},
        {qz::KE_NAME_TOO_LONG, qz::EC_UNEXPECTED_ERROR},
        {qz::KE_NO_ACCESS, qz::EC_PERMISSION_DENIED},
        {qz::KE_WRITE_ERROR, qz::EC_IO_ERROR},
        {qz::KE_ARCH_NO_MEMORY, qz::EC_UNEXPECTED_ERROR},
        {qz::KE_ARCH_INCOMPLETE, qz::EC_UNPACKING_ERROR},
        {qz::KE_CAN_NOT_BE_CURED, qz::EC_CAN_NOT_BE_CURED},
        {qz::KE_COMPRESSION_LIMIT, qz::EC_SCAN_LIMIT_REACHED},
        {qz::KE_REPORT_SIZE_LIMIT, qz::EC_UNEXPECTED_ERROR},
        {qz::KE_SCAN_TIMEOUT, qz::EC_SCAN_LIMIT_REACHED},
        {qz::KE_ENGINE_ERROR, qz::EC_UNEXPECTED_ERROR},
        {qz::KE_NON_SUPPORTED_DISK, qz::EC_NOT_A_DRIVE},
        {51, qz::EC_UNEXPECTED_ERROR},
        {qz::KE_UNEXPECTED_ERROR, qz::EC_UNEXPECTED_ERROR},
    };
    for (const auto& row : rows)
        EXPECT_EQ(scan_error_to_code(row.scan_error), row.expected) << row.scan_error;
}

TEST(ScanError, FromCode)
{
    const auto sys = [](int e) { return error_code(e, boost::system::system_category()); };
    // `error_to_code` has no row for ENAMETOOLONG and would give EC_UNEXPECTED_ERROR, so this
    // result cannot come from the `qz::ErrorCode` alone.
    EXPECT_EQ(error_to_scan_error(sys(ENAMETOOLONG)), qz::KE_NAME_TOO_LONG);
    // ENOTDIR joins the missing files here, although `error_to_code` keeps it apart as
    // EC_NOT_A_DIRECTORY.
    EXPECT_EQ(error_to_scan_error(sys(ENOTDIR)), qz::KE_FILE_NOT_FOUND);
    EXPECT_EQ(error_to_scan_error(sys(EPERM)), qz::KE_NO_ACCESS);
    EXPECT_EQ(error_to_scan_error(qz::make_error_code(qz::EC_NOT_A_DRIVE)), qz::KE_FILE_NOT_BLOCK_DEVICE);
    EXPECT_EQ(error_to_scan_error(qz::make_error_code(qz::EC_NOT_A_REGULAR_FILE)), qz::KE_FILE_NOT_REGULAR);
    EXPECT_EQ(error_to_scan_error(sys(EBADF)), qz::KE_UNEXPECTED_ERROR);
    // Made without a context: the scan error follows from the code the exception carries.
    const boost::system::system_error e(qz::make_error_code(qz::EC_PERMISSION_DENIED));
    EXPECT_EQ(exception_to_scan_error(&e), qz::KE_NO_ACCESS);
}

} // namespace
