// The control server: the loopback HTTP/1.x and cleartext HTTP/2 interface on
// CONTROL_ENDPOINT (127.0.0.1:47890).
#pragma once

#include <cstdint>
#include <string>

#include "service_identity.hpp"

namespace orvane::hub {

class RouteTable;
class Runtime;

// The listening endpoint, fixed at build time (the port: 47890 unless the
// build sets ORVANE_CONTROL_PORT). The backlog is deep enough that
// a client flooding the port with connections, which the connection cap then
// evicts, does not fill the queue of connections not yet accepted: a full
// queue drops an honest client's SYN, which it sends again only a second or
// more later (the system may cap the figure lower, at its somaxconn).
struct ControlEndpoint {
  std::uint32_t address;  // host byte order
  std::uint16_t port;
  int backlog;
};
inline constexpr ControlEndpoint CONTROL_ENDPOINT{0x7F000001u, identity::kControlPort, 4096};

// The fatal message for a listener that cannot be set up, e.g.
// "error binding to 127.0.0.1:47890: error creating server listener: <cause>".
std::string bind_failure_message(const ControlEndpoint& endpoint, const std::string& cause);

// Binds `endpoint` and serves it on `runtime` with `table`; `table` must
// outlive the server and its connections. Natively each worker accepts from a
// listener of its own and serves those connections on its own context for
// good, and the calling thread only waits; on Windows, whose completion ports
// report no readiness of a listening socket, the calling thread accepts and
// each connection is served on a strand of the workers' one context. A
// failure to set up the listeners is fatal. Never returns: the server accepts
// until the process ends.
void run_control_server(Runtime& runtime, const RouteTable& table,
                        const ControlEndpoint& endpoint = CONTROL_ENDPOINT);

}  // namespace orvane::hub
