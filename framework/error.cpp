/*
 * Reduces failures of several shapes to one `qz::ErrorCode`, and turns codes back into exceptions.
 * An exception or exception pointer first becomes a boost error_code, which `error_to_code` then
 * maps: members of the qz.Error category pass through, other codes are matched by condition
 * against a small table. In the other direction, codes and `qz::Error` messages become exception
 * pointers or are thrown. Texts of codes come from the enum's descriptor.
 */
#include "framework/error.h"

#include "framework/exception_text.h"
#include "proto/lex_text.h"

#include <google/protobuf/descriptor.h>

#include <cerrno>
#include <locale>
#include <new>

namespace qz {

const char* cf_proto_error_impl_t::name() const noexcept { return "qz.Error"; }

std::string cf_proto_error_impl_t::message(int value) const
{
    // A code can hold any int, so a number without a member needs a text of its own: 999 gives
    // "qz.Error 999".
    if (const auto* member = ErrorCode_descriptor()->FindValueByNumber(value))
        return qz::lex_text(*member);
    return "qz.Error " + std::to_string(value);
}

const boost::system::error_category& proto_error_category() noexcept
{
    // A category without an id compares by address, so all codes must refer to this one object. As
    // a function-local static it is also ready for callers that run during static initialization.
    static const cf_proto_error_impl_t instance;
    return instance;
}

boost::system::error_code make_error_code(ErrorCode value) noexcept
{
    return {static_cast<int>(value), proto_error_category()};
}

} // namespace qz

cf_exception_t::cf_exception_t(const boost::system::error_code& code, const std::string& what)
    : std::runtime_error(what), code_(code)
{
}

cf_proto_exception_t::cf_proto_exception_t(qz::ErrorCode code, const std::string& what)
    : std::runtime_error(what), code_(code)
{
}

cf_proto_exception_t::cf_proto_exception_t(const qz::Error& error)
    : std::runtime_error(error_message_text(error)), code_(error.code())
{
}

std::string error_code_text(int code) { return qz::enum_text(*qz::ErrorCode_descriptor(), code); }

const google::protobuf::EnumValueDescriptor* find_enum_value_by_lex(const google::protobuf::EnumDescriptor& type,
                                                                    const std::string& text)
{
    // A copy of the global locale, taken once so that the whole search folds case by the same
    // rules.
    const std::locale locale;
    const auto fold = [&](char c) { return std::tolower(c, locale); };
    for (int i = 0; i < type.value_count(); ++i) {
        const auto* value = type.value(i);
        std::string candidate = qz::lex_text(*value);
        if (candidate.empty())
            candidate = value->name();
        // Folding goes char by char and keeps the length, so texts of different sizes cannot
        // match.
        if (candidate.size() != text.size())
            continue;
        bool same = true;
        for (std::size_t k = 0; same && k < text.size(); ++k)
            same = fold(candidate[k]) == fold(text[k]);
        if (same)
            return value;
    }
    return nullptr;
}

qz::ErrorCode error_to_code(const boost::system::error_code& code) noexcept
{
    // Comes before the table because a number has a meaning only within its category. A qz.Error
    // value without a member equals none of the generic conditions below and ends as
    // EC_UNEXPECTED_ERROR.
    if (code.category() == qz::proto_error_category() && qz::ErrorCode_IsValid(code.value()))
        return static_cast<qz::ErrorCode>(code.value());

    using boost::system::errc::errc_t;
    namespace errc = boost::system::errc;
    struct row_t {
        errc_t condition;
        qz::ErrorCode result;
    };
    static constexpr row_t table[] = {
        {errc::success, qz::EC_OK},
        {errc::permission_denied, qz::EC_PERMISSION_DENIED},
        {errc::operation_not_permitted, qz::EC_PERMISSION_DENIED},
        {errc::no_such_file_or_directory, qz::EC_NO_SUCH_ENTRY},
        {errc::not_a_directory, qz::EC_NOT_A_DIRECTORY},
        {errc::read_only_file_system, qz::EC_READ_ONLY_FS},
        {errc::invalid_argument, qz::EC_INVALID_ARGUMENT},
        {errc::file_exists, qz::EC_FILE_EXISTS},
        {errc::address_in_use, qz::EC_NAME_ALREADY_IN_USE},
        {errc::cross_device_link, qz::EC_CROSS_DEVICE_LINK},
    };
    for (const auto& row : table) {
        // Comparing with a condition lets the code's category translate its number, so EACCES
        // matches permission_denied from the system and the generic category alike.
        if (code == errc::make_error_condition(row.condition))
            return row.result;
    }
    return qz::EC_UNEXPECTED_ERROR;
}

boost::system::error_code exception_to_error_code(const std::exception* e) noexcept
{
    // Null counts as a failure here, unlike the null exception_ptr further down, which means that
    // nothing went wrong.
    if (e == nullptr)
        return qz::make_error_code(qz::EC_UNEXPECTED_ERROR);
    if (const auto* se = dynamic_cast<const boost::system::system_error*>(e))
        return se->code();
    if (const auto* pe = dynamic_cast<const cf_proto_exception_t*>(e))
        return qz::make_error_code(pe->code());
    if (const auto* ce = dynamic_cast<const cf_exception_t*>(e))
        return ce->code();
    if (dynamic_cast<const std::bad_alloc*>(e) != nullptr)
        return qz::make_error_code(qz::EC_NO_MEMORY);
    return qz::make_error_code(qz::EC_UNEXPECTED_ERROR);
}

qz::ErrorCode exception_to_code(const std::exception* e) noexcept { return error_to_code(exception_to_error_code(e)); }

boost::system::error_code exception_ptr_to_error_code(const std::exception_ptr& e) noexcept
{
    if (!e)
        return qz::make_error_code(qz::EC_OK);
    try {
        std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
        return qz::make_error_code(qz::EC_NO_MEMORY);
    } catch (const boost::system::system_error& se) {
        return se.code();
    } catch (const cf_exception_t& ce) {
        return ce.code();
    } catch (const cf_proto_exception_t& pe) {
        return qz::make_error_code(pe.code());
    } catch (...) {
        return qz::make_error_code(qz::EC_UNEXPECTED_ERROR);
    }
}

qz::ErrorCode exception_ptr_to_code(const std::exception_ptr& e) noexcept
{
    return error_to_code(exception_ptr_to_error_code(e));
}

std::exception_ptr make_system_error_ptr(const boost::system::error_code& code)
{
    // No failure gives a null pointer, which `exception_ptr_to_code` reads back as EC_OK.
    if (!code)
        return {};
    return std::make_exception_ptr(boost::system::system_error(code));
}

std::exception_ptr make_error_ptr(const qz::Error& error)
{
    // The code alone decides: a message with a `what` but no code, or with EC_OK, gives a null
    // pointer.
    if (error.has_code() && error.code() != qz::EC_OK)
        return std::make_exception_ptr(cf_proto_exception_t(error));
    return {};
}

std::string error_message_text(const qz::Error& error)
{
    if (error.has_what())
        return error.what();
    return error_code_text(error.code());
}

void set_error(qz::Error& error, const std::exception_ptr& e)
{
    // A null `e` stores EC_OK and an empty text.
    error.set_code(exception_ptr_to_code(e));
    error.set_what(reply_error_text(e));
}

void cf_throw_error(qz::ErrorCode code, const char* context)
{
    throw boost::system::system_error(qz::make_error_code(code), context);
}

// errno is read here, before building the exception can change it; call this straight after the
// failing operation.
void cf_throw_errno(const char* context) { cf_throw_errno(errno, context); }

void cf_throw_errno(int err, const char* context)
{
    throw boost::system::system_error(err, boost::system::system_category(), context);
}
