/*
 * Classifies the sequence at the front of a byte string by its lead byte, then counts the bytes
 * that fit it, stopping at the first that does not.
 */
#include "service/hub/utf8.hpp"

namespace orvane::hub {

Utf8Sequence next_utf8_sequence(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (lead < 0x80) return {1, 1};
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return {0, 1};
  }
  std::size_t well_formed = 1;
  while (well_formed < length && well_formed < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[well_formed]);
    if (c < low || c > high) break;
    // Only the second byte has a narrowed range: E0 80 stops at 1, as 80 is below A0, while E0 A0
    // 80 reaches 3.
    low = 0x80;
    high = 0xBF;
    ++well_formed;
  }
  return {length, well_formed};
}

}  // namespace orvane::hub
