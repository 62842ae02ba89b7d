// Raw-deflate streams (no zlib header or checksum, 32 KiB window) for the
// extra data of the category files. Each encode call ends with a sync flush
// and no final block; the decoder accepts exactly such data and fails on a
// stream that ends (status 1). Failures throw trq::utils::zlib::exception_t
// with the library status; output grows in steps of 8192 bytes and is
// collected until the library has delivered all it holds.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace trq::utils::zlib {

class exception_t : public std::exception {
public:
    exception_t(int status, std::string message) : status_(status), message_(std::move(message)) {}
    exception_t(int status, int error, std::string message)
        : status_(status), error_(error), message_(std::move(message))
    {
    }
    const char* what() const noexcept override { return message_.c_str(); }
    int status() const { return status_; }
    int error() const { return error_; }
    const std::string& message() const { return message_; }

private:
    int status_;
    int error_ = 0;
    std::string message_;
};

constexpr size_t output_step = 8192;
// Default bound of what one decode call may produce, so that a small hostile
// blob cannot inflate into all of memory.
constexpr size_t default_max_output = size_t(64) << 20;

struct decoder_impl_t;
struct encoder_impl_t;

class decoder_t {
public:
    decoder_t();
    // Output beyond the limit fails the decode with status -5 (Z_BUF_ERROR)
    // and "trq::utils::zlib::decoder_impl_t::decode: output limit exceeded".
    void set_max_output(size_t limit) { max_output_ = limit; }
    const std::vector<unsigned char>& decode(const void* data, size_t size);
    const std::vector<unsigned char>& decode(const std::vector<unsigned char>& data)
    {
        return decode(data.data(), data.size());
    }
    const std::vector<unsigned char>& decode(const std::string& data) { return decode(data.data(), data.size()); }

private:
    std::shared_ptr<decoder_impl_t> impl_;
    std::vector<unsigned char> output_;
    size_t max_output_ = default_max_output;
};

class encoder_t {
public:
    encoder_t();
    const std::vector<unsigned char>& encode(const void* data, size_t size);
    const std::vector<unsigned char>& encode(const std::vector<unsigned char>& data)
    {
        return encode(data.data(), data.size());
    }
    const std::vector<unsigned char>& encode(const std::string& data) { return encode(data.data(), data.size()); }

private:
    std::shared_ptr<encoder_impl_t> impl_;
    std::vector<unsigned char> output_;
};

// Status 0 passes; -1 throws with errno; anything else (stream end too) throws.
void check_status(int status, const char* message);

} // namespace trq::utils::zlib
