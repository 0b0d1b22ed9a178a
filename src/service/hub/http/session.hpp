// One connection's session: it reads, feeds the protocol engine that the first
// bytes choose (HTTP/1 or HTTP/2) and writes what the engine produced, all on
// the connection's strand. The engines do the protocol work; the session does
// only the I/O. Routing that may block (the POST routes) runs on the blocking
// pools, starts on one and the rest on the other, and its reply comes back to
// the strand, so the I/O workers never wait for a handler and a stop never
// waits behind starts.
#pragma once

#include "service/hub/http/asio_detail.hpp"

namespace orvane::hub {

class BlockingPool;
class RouteTable;

// Serves an accepted connection, whose socket is bound to a strand of its own,
// until it closes. The session keeps itself alive through its pending
// operations; `table`, `blocking` and `starts` must outlive it.
void start_session(ConnectionSocket&& socket, const RouteTable& table, BlockingPool& blocking, BlockingPool& starts);

}  // namespace orvane::hub
