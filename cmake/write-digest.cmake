# Build-time step: writes the source file holding EXPECTED_DIGEST and
# EXPECTED_SIZE (OUT) and/or a text file with the digest alone (TEXT). With
# DIGEST empty, the digest and the size are both taken from the built demo
# managed program (FILE), so a rebuild keeps them right and they always name the
# same file. A DIGEST given without SIZE serves for TEXT only. Each output is
# rewritten only when its text changes.
if(DIGEST STREQUAL "")
  file(SHA256 "${FILE}" DIGEST)
  file(SIZE "${FILE}" SIZE)
endif()
if(OUT AND SIZE STREQUAL "")
  message(FATAL_ERROR "write-digest.cmake: a DIGEST given for OUT needs its SIZE too")
endif()
function(write_if_changed path text)
  if(EXISTS "${path}")
    file(READ "${path}" old)
  else()
    set(old "")
  endif()
  if(NOT old STREQUAL text)
    file(WRITE "${path}" "${text}")
  endif()
endfunction()

if(OUT)
  write_if_changed("${OUT}" "// Generated at build time. Do not edit.\n#include \"service/hub/expected_digest.hpp\"\n\nnamespace orvane::hub {\nextern const char EXPECTED_DIGEST[65] = \"${DIGEST}\";\nextern const std::int64_t EXPECTED_SIZE = ${SIZE};\n}\n")
endif()
if(TEXT)
  write_if_changed("${TEXT}" "${DIGEST}\n")
endif()
