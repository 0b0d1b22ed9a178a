// The route table and request routing. Pure policy: no I/O. The HTTP/1 and
// HTTP/2 layers both hand every request to route_request and send its reply.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

enum class BodyState { NotRead, Complete, Failed };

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

// Per-request routing state. The HTTP layer fills in the body when the start
// route asks for it (route_request returns no reply until then).
class RouteContext {
 public:
  explicit RouteContext(const RequestHead& head);

  const RequestHead& head() const { return head_; }
  std::string_view path() const { return path_; }  // without the query string

  // Byte offset in path() at which the next unmatched segment begins.
  std::size_t path_cursor = 0;
  // Where path_cursor stood when the request arrived: every route attempt, and
  // every new routing pass once the body is in, starts from here.
  std::size_t start_cursor() const { return start_cursor_; }

  BodyState body_state() const { return body_state_; }
  void set_body(std::string body) {
    body_ = std::move(body);
    body_state_ = BodyState::Complete;
  }
  // `description`: the HTTP layer's description of the read failure.
  void set_body_failure(std::string description) {
    body_error_ = std::move(description);
    body_state_ = BodyState::Failed;
  }
  std::string take_body() { return std::move(body_); }
  const std::string& body_error() const { return body_error_; }

 private:
  const RequestHead& head_;
  std::string_view path_;
  std::size_t start_cursor_ = 0;
  BodyState body_state_ = BodyState::NotRead;
  std::string body_;
  std::string body_error_;
};

// The operations the routes call. Injected so that tests and fuzzers can route
// without launching processes.
struct RouteHandlers {
  std::string (*start)(StartParams params);
  std::string (*stop)();
  std::string (*logs)();
};

// The handlers of the running service: start_process, stop_process, collect_logs.
RouteHandlers service_handlers();

// What one route attempt came to.
struct RouteOutcome {
  enum Kind { Accepted, Rejected, NeedBody } kind;
  std::string text;          // Accepted: the handler's text
  RouteRejection rejection;  // Rejected
};

struct Route {
  std::string_view method;        // compared exactly
  std::string_view segment;       // first path segment, compared byte for byte
  std::string_view content_type;  // of the reply
  bool reads_body;                // the action reads the request body
  // Runs once method and segment matched: extracts what the route needs and
  // calls its handler.
  RouteOutcome (*action)(RouteContext& context, const RouteHandlers& handlers);
};

// The ordered route table, built once and shared read-only by all connections.
class RouteTable {
 public:
  explicit RouteTable(RouteHandlers handlers);
  const std::array<Route, 4>& routes() const { return routes_; }
  const RouteHandlers& handlers() const { return handlers_; }

 private:
  RouteHandlers handlers_;
  std::array<Route, 4> routes_;
};

// Routes one request and yields its reply. Returns no reply when the route that
// matched needs the request body and the context has none yet: the HTTP layer
// then reads the body (sending 100 Continue first when asked), stores it in the
// context and calls route_request again.
std::optional<Reply> route_request(const RouteTable& table, RouteContext& context);

// Routes a request whose whole body has already been received: routes it, and
// when the route asks for the body, hands `body` over and routes it again.
Reply route_with_body(const RouteTable& table, RouteContext& context, std::string body);
Reply route_with_body(const RouteTable& table, const RequestHead& head, std::string body);

// What routing can tell from a request head alone, without running a handler.
struct HeadRouting {
  // Set when no route takes the request whatever its body: the rejection reply
  // (or the reply to a foreign request).
  std::optional<Reply> reply;
  // A route takes the head and reads the body (the start route, once its
  // content type was accepted); it decides only once the body is in.
  bool reads_body = false;
  // With no reply: the route that takes the head, and where its action starts
  // reading the path.
  const Route* route = nullptr;
  std::size_t path_cursor = 0;
};
HeadRouting route_head(const RouteTable& table, const RequestHead& head);

// Runs the route that took a request's head, for a route that reads no body
// (`routing` from route_head, with no reply and reads_body false): the reply
// route_request gives the same request, without routing it a second time.
Reply run_head_route(const RouteTable& table, const HeadRouting& routing, RouteContext& context);

// The start route's body extractor: Content-Type check, the body, then decoding.
// Yields NeedBody while the context holds no body yet.
RouteOutcome read_start_params(RouteContext& context, StartParams& params);

// True when the handler this request may reach can block its thread for long
// (file reads, launches, waiting for a child): the POST routes.
bool route_may_block(const RequestHead& head);

// True when the request comes from a web page or names a foreign host: it
// carries an Origin header, or one of its Host values (or :authority) is neither
// 127.0.0.1 nor localhost (any port, ASCII case ignored).
bool is_foreign_request(const RequestHead& head);

// The reply to a foreign request: 403 "Request origin not allowed".
Reply foreign_request_reply();

}  // namespace orvane::hub
