# Build-time step: writes the VERSIONINFO resource script of the service (OUT)
# from TEMPLATE, with VERSION (MAJOR.MINOR.PATCH) and the pinned digest read
# from DIGEST_FILE. The output is rewritten only when its text changes.
file(STRINGS "${DIGEST_FILE}" DIGEST LIMIT_COUNT 1)
string(REPLACE "." ";" _parts "${VERSION}")
list(GET _parts 0 VERSION_MAJOR)
list(GET _parts 1 VERSION_MINOR)
list(GET _parts 2 VERSION_PATCH)
configure_file("${TEMPLATE}" "${OUT}" @ONLY)
