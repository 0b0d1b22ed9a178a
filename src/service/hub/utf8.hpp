// UTF-8 well-formedness, written once for every reader of untrusted bytes: the
// start body's JSON reader and the capture of a child's standard error.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvane::hub {

// The sequence that begins `bytes` (which must not be empty).
struct Utf8Sequence {
  std::size_t length;      // bytes the lead byte announces; 0 for a byte that cannot lead
  std::size_t well_formed; // bytes from the start that are well-formed so far, at least 1:
                           // the maximal ill-formed subpart when the sequence is not valid
  bool valid() const { return length != 0 && well_formed == length; }
};

// Reads one sequence: ASCII, or a lead byte and its continuation bytes. The
// second byte's range rules out overlong forms, surrogates and code points
// past U+10FFFF. A sequence cut short by the end of `bytes` is not valid, its
// well_formed the bytes present.
Utf8Sequence next_utf8_sequence(std::string_view bytes);

}  // namespace orvane::hub
