# Build-time step: writes the resource script of the service (OUT) from TEMPLATE:
# the VERSIONINFO with VERSION (MAJOR.MINOR.PATCH) and REVISION as the file
# version, the pinned digest read from DIGEST_FILE and the copyright year of the
# release time read from EPOCH_FILE, the identity of IDENTITY_FILE and the commit
# of COMMIT_FILE; and the application manifest (MANIFEST_IN,
# written beside OUT) that the script embeds. The outputs are rewritten only when
# their text changes.
file(STRINGS "${DIGEST_FILE}" DIGEST LIMIT_COUNT 1)
file(STRINGS "${EPOCH_FILE}" _epoch LIMIT_COUNT 1)
file(STRINGS "${COMMIT_FILE}" COMMIT LIMIT_COUNT 1)
include("${IDENTITY_FILE}")
# PROGRAM: another program of the release (the host check), described by DESCRIPTION.
if(PROGRAM)
  set(INTERNAL_NAME "${PROGRAM}")
  set(FILE_DESCRIPTION "${DESCRIPTION}")
else()
  set(INTERNAL_NAME "${SERVICE_NAME}")
  set(FILE_DESCRIPTION "${DISPLAY_NAME}: launches one hash-pinned program for local clients")
endif()
set(ENV{SOURCE_DATE_EPOCH} "${_epoch}")
string(TIMESTAMP YEAR "%Y" UTC)
string(REPLACE "." ";" _parts "${VERSION}")
list(GET _parts 0 VERSION_MAJOR)
list(GET _parts 1 VERSION_MINOR)
list(GET _parts 2 VERSION_PATCH)
set(FILE_VERSION "${VERSION}.${REVISION}")
string(REGEX REPLACE "\\.rc$" ".manifest" MANIFEST "${OUT}")
configure_file("${MANIFEST_IN}" "${MANIFEST}" @ONLY)
configure_file("${TEMPLATE}" "${OUT}" @ONLY)
