#include "mime/errors.h"
#include "framework/error.h"
#include <boost/system/system_error.hpp>

namespace qd::mime {

void throw_scan_limit_reached()
{
    throw boost::system::system_error(qz::make_error_code(qz::EC_SCAN_LIMIT_REACHED), "mime");
}

} // namespace qd::mime
