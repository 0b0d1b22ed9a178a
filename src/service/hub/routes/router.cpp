#include "service/hub/routes/router.hpp"

#include "service/hub/ascii.hpp"
#include "service/hub/expected_digest.hpp"
#include "service/hub/routes/media_type.hpp"
#include "service/hub/fatal.hpp"
#include "service/hub/routes/start_body.hpp"

namespace orvane::hub {

namespace {

// An absolute-form target ("http://host:port/path?query") split into its
// authority and the rest from the path on; nullopt for any other form.
struct AbsoluteTarget {
  std::string_view authority;
  std::string_view rest;
};
std::optional<AbsoluteTarget> split_absolute_target(std::string_view target) {
  if (target.empty() || target[0] == '/') return std::nullopt;
  std::size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view after = target.substr(scheme_end + 3);
  std::size_t rest_start = after.find_first_of("/?");
  if (rest_start == std::string_view::npos) return AbsoluteTarget{after, {}};
  return AbsoluteTarget{after.substr(0, rest_start), after.substr(rest_start)};
}

// The path part of a request target: up to "?", after the authority of an
// absolute-form target.
std::string_view target_path(std::string_view target) {
  if (auto absolute = split_absolute_target(target)) target = absolute->rest;
  return target.substr(0, target.find('?'));
}

bool is_loopback_host(std::string_view host) {
  if (host.empty()) return true;  // no authority named
  std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view port = host.substr(colon + 1);
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
    host = host.substr(0, colon);
  }
  return host == "127.0.0.1" || equals_ignoring_ascii_case(host, "localhost");
}

// True when the request comes from a web page or names a foreign host: it
// carries an Origin header, or one of its Host values (or :authority), or the
// authority of an absolute-form target, is neither 127.0.0.1 nor localhost (any
// port, ASCII case ignored).
bool is_foreign_request(const RequestHead& head) {
  if (head.has_origin) return true;
  for (const std::string& host : head.hosts) {
    if (!is_loopback_host(host)) return true;
  }
  // An absolute-form target names its own authority.
  if (auto absolute = split_absolute_target(head.target)) {
    std::string_view authority = absolute->authority;
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority = authority.substr(at + 1);
    if (!is_loopback_host(authority)) return true;
  }
  return false;
}

Reply foreign_request_reply() { return Reply{403, kTextUtf8, "Request origin not allowed", {}}; }

}  // namespace

// What one route attempt came to.
struct RouteOutcome {
  enum Kind { Accepted, Rejected, NeedBody } kind;
  std::string text;          // Accepted: the handler's text
  RouteRejection rejection;  // Rejected
  std::shared_ptr<const std::string> shared_text = nullptr;  // Accepted: a text shared with other replies, instead of `text`
};

// Per-request routing state: the head, its path and how far the routes have
// matched it, and the body the route runs with.
class RouteContext {
 public:
  RouteContext(const RequestHead& head, RouteBody body, const os::ConnectionOwner& requester)
      : head_(head), path_(target_path(head.target)), body_(std::move(body)), requester_(requester) {
    start_cursor_ = !path_.empty() && path_[0] == '/' ? 1 : 0;
    path_cursor = start_cursor_;
  }

  const RequestHead& head() const { return head_; }
  std::string_view path() const { return path_; }  // without the query string
  RouteBody& body() { return body_; }
  const os::ConnectionOwner& requester() const { return requester_; }

  // Byte offset in path() at which the next unmatched segment begins.
  std::size_t path_cursor = 0;
  // Where path_cursor stood when the request arrived: every route attempt
  // starts from here.
  std::size_t start_cursor() const { return start_cursor_; }

 private:
  const RequestHead& head_;
  std::string_view path_;
  std::size_t start_cursor_ = 0;
  RouteBody body_;
  const os::ConnectionOwner& requester_;
};

namespace {

RouteOutcome accepted(std::string text) { return {RouteOutcome::Accepted, std::move(text), {}}; }
RouteOutcome rejected(RejectionKind kind, std::string description = {}) {
  return {RouteOutcome::Rejected, {}, RouteRejection(kind, std::move(description))};
}

RouteOutcome ping_action(RouteContext&, RouteHandlers&) { return accepted(std::string(expected_digest())); }

// The start route reads its body: the Content-Type check first, which the head
// alone decides, then the body, then its decoding.
RouteOutcome start_action(RouteContext& context, RouteHandlers& handlers) {
  // A Content-Type header, when present, must name JSON.
  const std::optional<std::string_view>& content_type = context.head().content_type;
  if (content_type && !is_json_content_type(*content_type)) return rejected(RejectionKind::UnsupportedBodyType);
  RouteBody& body = context.body();
  switch (body.state) {
    case RouteBody::None: return {RouteOutcome::NeedBody, {}, {}};
    case RouteBody::Failed: return rejected(RejectionKind::BodyReadFailure, std::move(body.text));
    case RouteBody::Received: break;
  }
  auto decoded = decode_start_params(body.text);
  if (!decoded) return rejected(RejectionKind::BodyDecodeFailure, decoded.error());
  return accepted(handlers.start(std::move(*decoded), context.requester()));
}

RouteOutcome stop_action(RouteContext& context, RouteHandlers& handlers) {
  return accepted(handlers.stop(context.requester()));
}

RouteOutcome logs_action(RouteContext&, RouteHandlers& handlers) {
  return {RouteOutcome::Accepted, {}, {}, handlers.logs()};
}

Route make_route(std::string_view method, std::string_view segment, std::string_view content_type, bool reads_body,
                 Lane lane, RouteOutcome (*action)(RouteContext&, RouteHandlers&)) {
  if (segment.empty() || segment.find('/') != std::string_view::npos)
    fatal("route segment must be non-empty and hold no '/'");
  return Route{method, segment, content_type, reads_body, lane, action};
}

// Tries the routes in table order, each from the same path cursor, and runs
// `attempt` on a route whose method and segment match. Yields the first outcome
// that is not a rejection (with `taken` set to its route), or the gathered
// rejection of all routes.
template <class Attempt>
RouteOutcome try_routes(const RouteTable& table, RouteContext& context, const Route*& taken, Attempt attempt) {
  const std::size_t start_cursor = context.start_cursor();
  const std::string_view path = context.path();
  RouteRejection gathered;
  for (const Route& route : table.routes()) {
    context.path_cursor = start_cursor;
    RouteRejection rejection;
    if (context.head().method != route.method) {
      rejection = RouteRejection(RejectionKind::MethodMismatch);
    } else {
      std::size_t end = path.find('/', context.path_cursor);
      if (end == std::string_view::npos) end = path.size();
      if (path.substr(context.path_cursor, end - context.path_cursor) == route.segment) {
        context.path_cursor = end < path.size() ? end + 1 : end;
        RouteOutcome outcome = attempt(route);
        if (outcome.kind != RouteOutcome::Rejected) {
          taken = &route;
          return outcome;
        }
        rejection = std::move(outcome.rejection);
      }
      // else: the segment differs, the empty rejection
    }
    gathered = combine_rejections(std::move(rejection), std::move(gathered));
  }
  return {RouteOutcome::Rejected, {}, std::move(gathered)};
}

}  // namespace

const os::ConnectionOwner& unknown_owner() {
  static const os::ConnectionOwner unknown;
  return unknown;
}

RouteTable::RouteTable(RouteHandlers& handlers)
    : handlers_(handlers),
      routes_{make_route("GET", "ping", kTextUtf8, false, Lane::Inline, ping_action),
              make_route("POST", "start", kTextUtf8, true, Lane::Start, start_action),
              make_route("POST", "stop", kTextUtf8, false, Lane::Control, stop_action),
              make_route("GET", "logs", kTextPlain, false, Lane::Inline, logs_action)} {
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (routes_[i].method == routes_[j].method && routes_[i].segment == routes_[j].segment)
        fatal("two routes with the same method and segment");
    }
  }
}

HeadRouting route_head(const RouteTable& table, const RequestHead& head) {
  if (is_foreign_request(head)) return {foreign_request_reply(), {}};
  RouteContext context(head, {}, unknown_owner());
  const Route* taken = nullptr;
  // A route that reads no body takes the head once method and segment match;
  // one that reads the body runs its action without one, which rejects what
  // the head alone shows or asks for the body. No handler runs.
  RouteOutcome outcome = try_routes(table, context, taken, [&](const Route& route) -> RouteOutcome {
    if (!route.reads_body) return {RouteOutcome::Accepted, {}, {}};
    RouteOutcome decided = route.action(context, table.handlers());
    if (decided.kind == RouteOutcome::Accepted) fatal("a route that reads the body accepted a request without one");
    return decided;
  });
  if (outcome.kind == RouteOutcome::Rejected) return {rejection_reply(outcome.rejection), {}};
  return {std::nullopt, RouteMatch{taken, context.path_cursor}};
}

Reply run_route(const RouteTable& table, const RouteMatch& match, const RequestHead& head, RouteBody body,
                const os::ConnectionOwner& requester) {
  const Route& route = *match.route;
  RouteContext context(head, route.reads_body ? std::move(body) : RouteBody{}, requester);
  context.path_cursor = match.path_cursor;
  RouteOutcome outcome = route.action(context, table.handlers());
  switch (outcome.kind) {
    case RouteOutcome::Accepted:
      return Reply{200, route.content_type, std::move(outcome.text), std::move(outcome.shared_text)};
    // The route that took the head is the only one the request's method and
    // segment pick: every other route's rejection is a method mismatch, which
    // gives way to this one, so this one is the request's.
    case RouteOutcome::Rejected: return rejection_reply(outcome.rejection);
    case RouteOutcome::NeedBody: break;
  }
  fatal("a route that reads the body ran without one");
}

}  // namespace orvane::hub
