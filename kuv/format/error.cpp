/*
 * Gives error_t values their Boost error category, so that make_error_code can pair a value with
 * it and throw_error can send the pair out with a context text.
 */
#include "kuv/format/error.h"

#include <string>

namespace kuv {

namespace {

class kuv_error_category_t : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "kuv::error_t"; }
    std::string message(int value) const override
    {
        switch (value) {
        case 0:
            return "ok";
        case 1:
            return "invalid file format";
        case 2:
            return "invalid file signature";
        case 3:
            return "file corrupted";
        default:
            return "unknown";
        }
    }
};

} // namespace

const boost::system::error_category& kuv_error_category()
{
    // One shared instance, because Boost by default tells categories apart by address.
    static const kuv_error_category_t instance;
    return instance;
}

boost::system::error_code make_error_code(error_t e)
{
    return boost::system::error_code(static_cast<int>(e), kuv_error_category());
}

void throw_error(error_t e, const char* context) { throw boost::system::system_error(make_error_code(e), context); }

} // namespace kuv
