// libFuzzer target for the readable form of header fields: RFC 2047
// encoded words and RFC 2231 parameters (continuations, charsets,
// percent escapes). The input's lines become the values of the fields that
// carry them (Subject, From, To, Content-Type, Content-Disposition), each
// read as text, by text parts, as names and parameters, then written back
// through set_text and read again. Seeds in mime/fuzz/header_text/.
#include "framework/fuzz_quiet_log.h"
#include "mime/message.h"

#include <boost/system/system_error.hpp>

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qd::fuzz::quiet_log_once();
    if (size > 16 * 1024)
        return 0;
    static const char* const names[] = {"Subject", "From", "To", "Content-Type", "Content-Disposition"};
    std::string head;
    std::size_t field = 0;
    std::string line;
    const auto flush = [&] {
        head += names[field % std::size(names)];
        head += ": ";
        head += line;
        head += "\r\n";
        ++field;
        line.clear();
    };
    for (std::size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\n')
            flush();
        else if (c != '\r')
            line.push_back(c);
    }
    flush();
    head += "\r\nbody\r\n";
    auto message = qd::mime::parse(head.data(), head.size());
    std::size_t sum = 0;
    auto root = message->root();
    sum += root->name().size() + root->filename().size() + root->type().size();
    root->for_each_content_type_param([&](const std::string& n, const std::string& v) {
        sum += n.size() + v.size();
        return true;
    });
    message->for_each_field([&](qd::mime::field_t& f) {
        sum += f.text().size();
        f.for_each_text_part([&](const qd::mime::field_t::text_part_t& part) {
            const std::string text = part.text();
            part.set_text(text + "\xc3\xa9");
            sum += part.text().size();
        });
        sum += f.value().size();
    });
    sum += message->str().size();
    return sum == 0 ? 0 : 0;
}
