// The route table and request routing. Pure policy: no I/O. The HTTP/1 and
// HTTP/2 layers route every request in two calls: route_head as soon as its
// head is in, which answers it at once or names the route that takes it, and
// run_route, which runs that route (once its body is in, for a route that reads
// one) and yields the reply.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/hub/os/os.hpp"
#include "service/hub/routes/rejection.hpp"
#include "service/hub/routes/reply.hpp"
#include "service/hub/start_params.hpp"

namespace orvane::hub {

// The parts of a request head that routing looks at, as views into the HTTP
// layer's buffers.
struct RequestHead {
  std::string_view method;
  std::string_view target;                    // request target as received (path and query)
  std::optional<std::string_view> content_type;  // the first Content-Type header
  std::span<const std::string> hosts;            // every Host value (and :authority), in order
  bool has_origin = false;                    // an Origin header is present
};

// A request head that owns its texts: what an HTTP engine keeps of a request
// while it parses it, and what a request handed off to a blocking pool carries.
struct OwnedRequestHead {
  std::string method;
  std::string target;                       // path and query (HTTP/2: :path)
  std::optional<std::string> content_type;  // the first Content-Type field
  std::vector<std::string> hosts;           // every Host value (and :authority), in order
  bool has_origin = false;

  // The head as routing reads it, valid while this record is unchanged.
  RequestHead view() const {
    return {method, target, content_type ? std::optional<std::string_view>(*content_type) : std::nullopt, hosts,
            has_origin};
  }
  // Records a Content-Type field: only the first one counts.
  void add_content_type(std::string_view value) {
    if (!content_type) content_type.emplace(value);
  }
  // Makes the record that of a new request, keeping the storage of its texts.
  void clear() {
    method.clear();
    target.clear();
    content_type.reset();
    hosts.clear();
    has_origin = false;
  }
};

// The most bytes of a start body that the HTTP layer reads: 64 KiB. A start
// body holds one path and one argument; Windows runs nothing whose command line
// (the quoted path, a space and the argument) is over 32,767 UTF-16 units, so a
// body of twice that is room for any such start in single-byte text, with its
// JSON syntax and a good many escapes. A larger body is refused unread, as a
// body read failure, rather than held in memory: without a bound, one client
// could make the service allocate until it fails.
inline constexpr std::size_t kStartBodyLimit = 65536;

// The HTTP layer's description of a body that outgrew kStartBodyLimit (the
// BodyReadFailure it becomes reads "Request body read error: " and this).
inline constexpr std::string_view kBodyLimitFailure = "error reading a body from connection: body limit exceeded";

// The operations the routes call, made by the composition root over the
// service's supervision (tests and fuzzers make their own, which launch
// nothing). The handlers that act for a client are told who asked: the
// requester, the one unknown owner when the connection's owner is not known.
// Every method may run on several threads at once.
class RouteHandlers {
 public:
  virtual ~RouteHandlers() = default;
  virtual std::string start(StartParams params, const os::ConnectionOwner& requester) = 0;
  virtual std::string stop(const os::ConnectionOwner& requester) = 0;
  // The logs text, shared by every reply that carries it.
  virtual std::shared_ptr<const std::string> logs() = 0;
};

// The owner of every connection whose owner nobody has looked up.
const os::ConnectionOwner& unknown_owner();

class RouteContext;
struct RouteOutcome;

// Where a route's action runs. Inline: on the connection's own thread, inside
// the engine's parsing; it never blocks (ping, logs). Control: on the blocking
// pool, whose threads may wait on files and children (stop). Start: on the
// starts' pool, sized to the hashing slots, so that starts queue there and
// never take the threads a stop needs.
enum class Lane : std::uint8_t { Inline, Control, Start };

struct Route {
  std::string_view method;        // compared exactly
  std::string_view segment;       // first path segment, compared byte for byte
  std::string_view content_type;  // of the reply
  // The action reads the request body: the HTTP layer collects it before the
  // route runs.
  bool reads_body;
  // Where the action runs: an HTTP engine that hands requests off runs every
  // lane but Inline off the I/O threads.
  Lane lane;
  // Runs once method and segment matched: extracts what the route needs and
  // calls its handler. Given no body yet, an action that reads one calls no
  // handler: it rejects what the head alone shows, or asks for the body.
  RouteOutcome (*action)(RouteContext& context, RouteHandlers& handlers);
};

// The ordered route table, built once and shared read-only by all connections.
// No two rows have the same method and segment, so a request's method and
// first segment pick at most one route. The handlers are the caller's, and
// must outlive the table.
class RouteTable {
 public:
  explicit RouteTable(RouteHandlers& handlers);
  const std::array<Route, 4>& routes() const { return routes_; }
  RouteHandlers& handlers() const { return handlers_; }

 private:
  RouteHandlers& handlers_;
  std::array<Route, 4> routes_;
};

// The route that took a request head, and where in the path its action starts
// reading. It points into the table, and stays valid as long as the table.
struct RouteMatch {
  const Route* route = nullptr;
  std::size_t path_cursor = 0;

  bool reads_body() const { return route->reads_body; }
  Lane lane() const { return route->lane; }
};

// What routing tells from a request head alone, without running a handler.
struct HeadRouting {
  // Set when the request is answered at once, whatever its body: the reply to
  // a foreign request, or the rejection of a head that no route takes.
  std::optional<Reply> reply;
  // Without a reply: the route that takes the request, for run_route.
  RouteMatch match;
};

// Routes a request head: a foreign request is refused before anything else,
// then the routes are tried in table order.
HeadRouting route_head(const RouteTable& table, const RequestHead& head);

// The body a route runs with. A route that reads the body runs only once the
// HTTP layer has all of it, or has failed to read it; the others ignore it.
struct RouteBody {
  enum State : std::uint8_t { None, Received, Failed };
  State state = None;
  std::string text;  // Received: the body; Failed: the HTTP layer's description of the failure

  static RouteBody received(std::string bytes) { return {Received, std::move(bytes)}; }
  static RouteBody failed(std::string description) { return {Failed, std::move(description)}; }
};

// Runs the route that took `head` (`match`, from route_head's routing of that
// head) and yields the request's reply: the handler's text, or the rejection of
// a start body that could not be read or decoded. A route that reads the body
// needs `body`; given a failed read, it replies without reaching its handler.
// A handler that acts for a client is told `requester`.
Reply run_route(const RouteTable& table, const RouteMatch& match, const RequestHead& head, RouteBody body = {},
                const os::ConnectionOwner& requester = unknown_owner());

}  // namespace orvane::hub
