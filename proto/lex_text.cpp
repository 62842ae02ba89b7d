/*
 * Finds the text of an enumeration value through its protobuf descriptor.
 */
#include "proto/lex_text.h"

#include "annotation.pb.h"

namespace qz {

std::string lex_text(const google::protobuf::EnumValueDescriptor& value)
{
    const auto& options = value.options();
    // Presence decides, not content: an option set to an empty text is returned as it is.
    if (options.HasExtension(qz::lex))
        return options.GetExtension(qz::lex);
    return value.name();
}

std::string enum_text(const google::protobuf::EnumDescriptor& type, int number)
{
    if (const auto* value = type.FindValueByNumber(number))
        return lex_text(*value);
    return std::to_string(number);
}

} // namespace qz
