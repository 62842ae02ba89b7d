#include "kuv/format/zlib.h"

#include <zlib.h>

#include <cerrno>
#include <memory>

namespace trq::utils::zlib {

struct decoder_impl_t {
    z_stream stream{};
    ~decoder_impl_t() { inflateEnd(&stream); }
};

struct encoder_impl_t {
    z_stream stream{};
    ~encoder_impl_t() { deflateEnd(&stream); }
};

void check_status(int status, const char* message)
{
    if (status == Z_OK)
        return;
    if (status == Z_ERRNO)
        throw exception_t(status, errno, message);
    throw exception_t(status, message);
}

namespace {

// Runs the stream over the input until the input is used up and the last
// call left room in its output step, so that nothing the library holds back
// is lost. A call that can make no progress (status -5 with the input used
// up) only means that everything has been delivered.
template <typename Step>
void run(z_stream& s, const void* data, size_t size, std::vector<unsigned char>& output, Step step, const char* message,
         size_t max_output, const char* limit_message)
{
    output.clear();
    if (size == 0)
        return;
    s.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    // zlib counts in 32 bits; feed larger inputs in parts.
    size_t left = size;
    auto feed = [&] {
        const size_t part = left > 0x40000000u ? 0x40000000u : left;
        s.avail_in += uInt(part);
        left -= part;
    };
    s.avail_in = 0;
    feed();
    do {
        if (s.avail_in == 0 && left > 0)
            feed();
        const size_t used = output.size();
        // The step never offers more than one byte past the limit, so a single
        // byte too many is seen at once and the output never exceeds the limit
        // (used <= max_output holds here, so the room cannot wrap).
        const size_t room = max_output - used;
        const size_t offer = room < output_step ? room + 1 : output_step;
        output.resize(used + offer);
        s.next_out = output.data() + used;
        s.avail_out = uInt(offer);
        const int status = step(s);
        const bool progress = s.avail_out != offer;
        output.resize(used + (offer - s.avail_out));
        if (output.size() > max_output) {
            output.resize(max_output);
            throw exception_t(Z_BUF_ERROR, limit_message);
        }
        if (status == Z_BUF_ERROR && s.avail_in == 0 && !progress)
            break;
        check_status(status, message);
    } while (s.avail_in != 0 || left > 0 || s.avail_out == 0);
}

} // namespace

decoder_t::decoder_t()
{
    // The impl's destructor ends the stream; ending one whose start failed is
    // harmless, so the unique pointer frees it on every failure path.
    auto impl = std::make_unique<decoder_impl_t>();
    check_status(inflateInit2(&impl->stream, -15), "trq::utils::zlib::decoder_impl_t: deflateInit2 failed");
    impl_ = std::shared_ptr<decoder_impl_t>(std::move(impl));
}

const std::vector<unsigned char>& decoder_t::decode(const void* data, size_t size)
{
    run(
        impl_->stream, data, size, output_, [](z_stream& s) { return inflate(&s, Z_NO_FLUSH); },
        "trq::utils::zlib::decoder_impl_t::decode: deflate failed", max_output_,
        "trq::utils::zlib::decoder_impl_t::decode: output limit exceeded");
    return output_;
}

encoder_t::encoder_t()
{
    // The impl's destructor ends the stream; ending one whose start failed is
    // harmless, so the unique pointer frees it on every failure path.
    auto impl = std::make_unique<encoder_impl_t>();
    check_status(deflateInit2(&impl->stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY),
                 "trq::utils::zlib::encoder_impl_t: deflateInit2 failed");
    impl_ = std::shared_ptr<encoder_impl_t>(std::move(impl));
}

const std::vector<unsigned char>& encoder_t::encode(const void* data, size_t size)
{
    run(
        impl_->stream, data, size, output_, [](z_stream& s) { return deflate(&s, Z_SYNC_FLUSH); },
        "trq::utils::zlib::encoder_impl_t::encode: deflate failed", size_t(-1), "");
    return output_;
}

} // namespace trq::utils::zlib
