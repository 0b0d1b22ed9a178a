// The control server: the listening sockets, and the accept loops that hand
// each connection to a session of its own (listener.cpp, session.cpp).
#include "service/hub/http/control_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "service/hub/fatal.hpp"
#include "service/hub/http/listener.hpp"
#include "service/hub/http/runtime.hpp"
#include "service/hub/os/os.hpp"

namespace orvane::hub {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

std::string bind_failure_message(const ControlEndpoint& endpoint, const std::string& cause) {
  std::string address = std::to_string(endpoint.address >> 24) + "." + std::to_string((endpoint.address >> 16) & 255) +
                        "." + std::to_string((endpoint.address >> 8) & 255) + "." +
                        std::to_string(endpoint.address & 255);
  return "error binding to " + address + ":" + std::to_string(endpoint.port) +
         ": error creating server listener: " + cause;
}

void run_control_server(Runtime& runtime, const RouteTable& table, const ControlEndpoint& endpoint) {
  // Natively a listener for each worker, on its context; on Windows one, whose
  // loop runs on this thread.
  const bool per_worker = os::runtime_waits_for_listener();
  const unsigned count = per_worker ? runtime.worker_count() : 1;
  auto natives = os::open_listener_group(endpoint.address, endpoint.port, endpoint.backlog, count);
  if (!natives) fatal(bind_failure_message(endpoint, os::describe(natives.error())));

  auto registry = std::make_shared<ConnectionRegistry>(connection_cap(os::raise_descriptor_limit()));
  std::vector<std::shared_ptr<Listener>> listeners;
  for (unsigned i = 0; i < count; ++i) {
    tcp::acceptor acceptor(runtime.context(i));
    error_code ec;
    acceptor.assign(tcp::v4(), static_cast<tcp::acceptor::native_handle_type>((*natives)[i]), ec);
    if (!ec) acceptor.local_endpoint(ec);
    if (ec) {
      for (unsigned j = i; j < count; ++j) os::close_socket((*natives)[j]);
      fatal(bind_failure_message(endpoint, os::describe(OsError{ec.value()})));
    }
    listeners.push_back(std::make_shared<Listener>(std::move(acceptor), (*natives)[i], table, runtime, registry,
                                                   per_worker ? std::optional<unsigned>(i) : std::nullopt));
  }
  start_registry_ticks(registry, runtime.context(0));
  if (!per_worker) return listeners.front()->run();
  for (auto& listener : listeners) listener->start();
  // The workers accept and serve from here on; the calling thread has nothing
  // more to do until the process ends.
  std::promise<void> never;
  never.get_future().wait();
}

}  // namespace orvane::hub
