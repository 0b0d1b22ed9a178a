# Build-time step: writes the source file holding EXPECTED_DIGEST. With DIGEST
# empty, the digest is computed from the built demo managed program (FILE), so a
# rebuild keeps it right. The output is rewritten only when its text changes.
if(DIGEST STREQUAL "")
  file(SHA256 "${FILE}" DIGEST)
endif()
set(text "// Generated at build time. Do not edit.\n#include \"service/hub/expected_digest.hpp\"\n\nnamespace orvane::hub {\nextern const char EXPECTED_DIGEST[65] = \"${DIGEST}\";\n}\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
