// The control server: the listening socket, and the accept loop that hands
// each connection to a session of its own (listener.cpp, session.cpp).
#include "service/hub/http/control_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <future>
#include <memory>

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
  net::io_context& context = runtime.context();

  auto native = os::open_listener(endpoint.address, endpoint.port, endpoint.backlog);
  if (!native) os::fatal(bind_failure_message(endpoint, os::describe(native.error())));
  tcp::acceptor acceptor(context);
  error_code ec;
  acceptor.assign(tcp::v4(), static_cast<tcp::acceptor::native_handle_type>(*native), ec);
  if (!ec) acceptor.local_endpoint(ec);
  if (ec) {
    os::close_socket(*native);
    os::fatal(bind_failure_message(endpoint, os::describe(OsError{ec.value()})));
  }

  auto listener = std::make_shared<Listener>(std::move(acceptor), *native, table, runtime);
  if (!os::runtime_waits_for_listener()) return listener->run();
  // The calling thread waits while the workers accept and serve.
  std::promise<void> ended;
  std::future<void> accepting = ended.get_future();
  listener->start(std::move(ended));
  accepting.wait();
}

}  // namespace orvane::hub
