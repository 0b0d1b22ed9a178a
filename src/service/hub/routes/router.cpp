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

RouteOutcome accepted(std::string text) { return {RouteOutcome::Accepted, std::move(text), {}}; }

RouteOutcome ping_action(RouteContext&, const RouteHandlers&) { return accepted(std::string(expected_digest())); }

RouteOutcome start_action(RouteContext& context, const RouteHandlers& handlers) {
  StartParams params;
  RouteOutcome outcome = read_start_params(context, params);
  if (outcome.kind != RouteOutcome::Accepted) return outcome;
  return accepted(handlers.start(std::move(params)));
}

RouteOutcome stop_action(RouteContext&, const RouteHandlers& handlers) { return accepted(handlers.stop()); }

RouteOutcome logs_action(RouteContext&, const RouteHandlers& handlers) { return accepted(handlers.logs()); }

Route make_route(std::string_view method, std::string_view segment, std::string_view content_type, bool reads_body,
                 RouteOutcome (*action)(RouteContext&, const RouteHandlers&)) {
  if (segment.empty() || segment.find('/') != std::string_view::npos)
    fatal("route segment must be non-empty and hold no '/'");
  return Route{method, segment, content_type, reads_body, action};
}

// The body's media type check, the first step of reading the start body: a
// Content-Type header, when present, must name JSON.
std::optional<RouteRejection> body_type_rejection(const RequestHead& head) {
  if (head.content_type && !is_json_content_type(*head.content_type))
    return RouteRejection(RejectionKind::UnsupportedBodyType);
  return std::nullopt;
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

RouteContext::RouteContext(const RequestHead& head) : head_(head), path_(target_path(head.target)) {
  start_cursor_ = !path_.empty() && path_[0] == '/' ? 1 : 0;
  path_cursor = start_cursor_;
}

RouteTable::RouteTable(RouteHandlers handlers)
    : handlers_(handlers),
      routes_{make_route("GET", "ping", kTextUtf8, false, ping_action),
              make_route("POST", "start", kTextUtf8, true, start_action),
              make_route("POST", "stop", kTextUtf8, false, stop_action),
              make_route("GET", "logs", kTextPlain, false, logs_action)} {}

RouteOutcome read_start_params(RouteContext& context, StartParams& params) {
  if (auto rejection = body_type_rejection(context.head())) return {RouteOutcome::Rejected, {}, std::move(*rejection)};
  switch (context.body_state()) {
    case BodyState::NotRead: return {RouteOutcome::NeedBody, {}, {}};
    case BodyState::Failed:
      return {RouteOutcome::Rejected, {}, RouteRejection(RejectionKind::BodyReadFailure, context.body_error())};
    case BodyState::Complete: break;
  }
  std::string body = context.take_body();
  auto decoded = decode_start_params(body);
  if (!decoded) return {RouteOutcome::Rejected, {}, RouteRejection(RejectionKind::BodyDecodeFailure, decoded.error())};
  params = std::move(*decoded);
  return {RouteOutcome::Accepted, {}, {}};
}

std::optional<Reply> route_request(const RouteTable& table, RouteContext& context) {
  if (is_foreign_request(context.head())) return foreign_request_reply();
  const Route* taken = nullptr;
  RouteOutcome outcome =
      try_routes(table, context, taken, [&](const Route& route) { return route.action(context, table.handlers()); });
  switch (outcome.kind) {
    case RouteOutcome::NeedBody: return std::nullopt;
    case RouteOutcome::Accepted: return Reply{200, taken->content_type, std::move(outcome.text)};
    case RouteOutcome::Rejected: break;
  }
  return rejection_reply(outcome.rejection);
}

HeadRouting route_head(const RouteTable& table, const RequestHead& head) {
  if (is_foreign_request(head)) return {foreign_request_reply(), false};
  RouteContext context(head);
  const Route* taken = nullptr;
  RouteOutcome outcome = try_routes(table, context, taken, [&](const Route& route) -> RouteOutcome {
    if (!route.reads_body) return {RouteOutcome::Accepted, {}, {}};
    if (auto rejection = body_type_rejection(head)) return {RouteOutcome::Rejected, {}, std::move(*rejection)};
    return {RouteOutcome::NeedBody, {}, {}};
  });
  if (outcome.kind == RouteOutcome::Rejected) return {rejection_reply(outcome.rejection), false};
  return {std::nullopt, outcome.kind == RouteOutcome::NeedBody, taken, context.path_cursor};
}

Reply run_head_route(const RouteTable& table, const HeadRouting& routing, RouteContext& context) {
  context.path_cursor = routing.path_cursor;
  RouteOutcome outcome = routing.route->action(context, table.handlers());
  if (outcome.kind == RouteOutcome::Accepted) return Reply{200, routing.route->content_type, std::move(outcome.text)};
  // Routes that read no body always accept; anything else is routed in full.
  return route_with_body(table, context, {});
}

Reply route_with_body(const RouteTable& table, RouteContext& context, std::string body) {
  if (std::optional<Reply> reply = route_request(table, context)) return std::move(*reply);
  context.set_body(std::move(body));
  // With the body in, every route yields a reply or a rejection.
  return std::move(*route_request(table, context));
}

Reply route_with_body(const RouteTable& table, const RequestHead& head, std::string body) {
  RouteContext context(head);
  return route_with_body(table, context, std::move(body));
}

bool route_may_block(const RequestHead& head) { return head.method == "POST"; }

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

Reply foreign_request_reply() { return Reply{403, kTextUtf8, "Request origin not allowed"}; }

}  // namespace orvane::hub
