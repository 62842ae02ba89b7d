// Texts of enumeration values, as the daemon prints them.
//
// A value's text is its `lex` option when the value carries one, else the
// value's name. A number that is not a member of the enumeration has no
// text of its own; `enum_text` then gives the decimal number.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

#include <string>

namespace qz {

// The `lex` option of the value, else its name.
std::string lex_text(const google::protobuf::EnumValueDescriptor& value);

// `lex_text` of the member numbered `number`, or the decimal number when the
// enumeration has no such member.
std::string enum_text(const google::protobuf::EnumDescriptor& type, int number);

// The same for a generated enumeration type: enum_text(qz::EC_OK).
template <typename E>
std::string enum_text(E value)
{
    return enum_text(*google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

} // namespace qz
