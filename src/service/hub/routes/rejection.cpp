/*
 * Folds the rejections of the routes tried into one and turns that one into a reply. A kind's
 * status both ranks it against other kinds and goes out in the reply, so changing a number in
 * rejection_status can also change which rejection wins.
 */
#include "service/hub/routes/rejection.hpp"

#include "service/hub/fatal.hpp"

namespace orvane::hub {

RouteRejection::RouteRejection(RejectionKind kind, std::string description)
    : decisive_(Rejection{kind, std::move(description)}) {}

std::uint16_t rejection_status(RejectionKind kind) {
  switch (kind) {
    case RejectionKind::MethodMismatch: return 405;
    case RejectionKind::UnsupportedBodyType: return 415;
    case RejectionKind::BodyReadFailure:
    case RejectionKind::BodyDecodeFailure: return 400;
  }
  return 400;
}

RouteRejection combine_rejections(RouteRejection newer, RouteRejection older) {
  // Two empty values give an empty one.
  if (newer.empty()) return older;
  if (older.empty()) return newer;
  std::uint16_t newer_status = rejection_status(newer.decisive().kind);
  std::uint16_t older_status = rejection_status(older.decisive().kind);
  // 405 is tested before the statuses are compared because as a number it would beat 400: a
  // mismatch combined with a BodyDecodeFailure must give 400, not 405. Two mismatches keep the
  // newer.
  if (older_status == 405) return newer;
  if (newer_status == 405) return older;
  if (newer_status < older_status) return older;
  return newer;
}

const Rejection& preferred_rejection(const RouteRejection& rejection) {
  // decisive() dereferences its optional unchecked, so emptiness is ruled out first.
  if (rejection.empty()) fatal("preferred_rejection of an empty rejection");
  return rejection.decisive();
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

}  // namespace orvane::hub
