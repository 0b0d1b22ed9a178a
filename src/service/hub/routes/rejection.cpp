#include "service/hub/routes/rejection.hpp"

#include "service/hub/fatal.hpp"

namespace orvane::hub {

RouteRejection::RouteRejection(RejectionKind kind, std::string description)
    : single_(std::make_shared<const Rejection>(Rejection{kind, std::move(description)})) {}

RouteRejection RouteRejection::pair(RouteRejection newer, RouteRejection older) {
  RouteRejection r;
  r.left_ = std::make_shared<const RouteRejection>(std::move(newer));
  r.right_ = std::make_shared<const RouteRejection>(std::move(older));
  return r;
}

RouteRejection combine_rejections(RouteRejection newer, RouteRejection older) {
  if (newer.empty()) return older;
  if (older.empty()) return newer;
  return RouteRejection::pair(std::move(newer), std::move(older));
}

std::uint16_t rejection_status(RejectionKind kind) {
  switch (kind) {
    case RejectionKind::MethodMismatch: return 405;
    case RejectionKind::UnsupportedBodyType: return 415;
    case RejectionKind::BodyReadFailure:
    case RejectionKind::BodyDecodeFailure: return 400;
  }
  return 400;
}

const Rejection& preferred_rejection(const RouteRejection& rejection) {
  if (rejection.empty()) fatal("preferred_rejection of an empty rejection");
  // Pairs nest only as deep as the route table is long, so recursion is bounded.
  if (!rejection.is_pair()) return *rejection.single();
  const Rejection& a = preferred_rejection(rejection.left());
  const Rejection& b = preferred_rejection(rejection.right());
  std::uint16_t sa = rejection_status(a.kind);
  std::uint16_t sb = rejection_status(b.kind);
  if (sb == 405) return a;
  if (sa == 405) return b;
  if (sa < sb) return b;
  return a;
}

Reply rejection_reply(const RouteRejection& gathered) {
  const Rejection& decisive = preferred_rejection(gathered);
  Reply reply;
  reply.status = rejection_status(decisive.kind);
  reply.content_type = kTextUtf8;
  switch (decisive.kind) {
    case RejectionKind::MethodMismatch: reply.body = "HTTP method not allowed"; break;
    case RejectionKind::UnsupportedBodyType: reply.body = "The request's content-type is not supported"; break;
    case RejectionKind::BodyReadFailure: reply.body = "Request body read error: " + decisive.description; break;
    case RejectionKind::BodyDecodeFailure:
      reply.body = "Request body deserialize error: " + decisive.description;
      break;
  }
  return reply;
}

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 405: return "Method Not Allowed";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    default: return "";
  }
}

}  // namespace orvane::hub
