/*
 * Emits the link template's code once, matching the header's extern declaration.
 */
#include "framework/ipc_link.h"

template class cf_basic_ipc_link_t<boost::asio::local::stream_protocol::socket>;
