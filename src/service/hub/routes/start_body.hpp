// Decoding of the start request's body, a JSON document, into StartParams.
// Pure text handling, no I/O.
#pragma once

#include <string>
#include <string_view>

#include "service/hub/result.hpp"
#include "service/hub/start_params.hpp"

namespace orvane::hub {

// Decodes a whole body: an object with the string members "path" and "arg" in
// any order (other members are skipped but must be well-formed), or an array
// of exactly two strings, path first. Reading stops at the first error, whose
// description is the message followed by " at line L column C", e.g.
// "EOF while parsing a value at line 1 column 0". Lines count from 1; the
// column is the number of bytes of that line read before the error was seen.
Result<StartParams, std::string> decode_start_params(std::string_view body);

}  // namespace orvane::hub
