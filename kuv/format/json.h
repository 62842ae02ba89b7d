// A JSON reader over json-parser: comments (// and /* */) are accepted; the
// value tree is freed when the last shared pointer to it goes. A text that
// does not parse throws trq::utils::json::exception_t with the parser's text.
#pragma once

#include <json-parser/json.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace trq::utils::json {

class exception_t : public std::exception {
public:
    explicit exception_t(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

std::shared_ptr<json_value> parse(const char* data, size_t length);
inline std::shared_ptr<json_value> parse(const std::string& text) { return parse(text.data(), text.size()); }
inline std::shared_ptr<json_value> parse(const std::vector<unsigned char>& bytes)
{
    return parse(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

} // namespace trq::utils::json
