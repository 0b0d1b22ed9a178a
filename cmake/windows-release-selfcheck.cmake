# The host self-check, OrvaneHostCheck.exe (src/selfcheck): a vendor runs it as an
# administrator on a Windows machine where the service is installed, before
# shipping (docs/service-host.md). It goes into the release zip as
# <base>/tools/OrvaneHostCheck.exe, signed like the service when signing is set
# up, and not into the MSI.
#
# Included by cmake/windows-release.cmake once the zip has its command; also run as a script
# (cmake -DSTEP=zip-add ... -P) to add the program to the finished zip.

if(CMAKE_SCRIPT_MODE_FILE)
  # STEP zip-add: EPOCH_FILE, ZIP, WORK (the zip step's), BASE, EXE -> OUT (the zip, changed in place).
  # The entry sorts after every other one (tools/ after docs/), so the archive
  # stays in sorted order; it gets the release time and mode of the others.
  file(STRINGS "${EPOCH_FILE}" epoch LIMIT_COUNT 1)
  set(entry "${BASE}/tools/OrvaneHostCheck.exe")
  file(MAKE_DIRECTORY "${WORK}/${BASE}/tools")
  file(COPY_FILE "${EXE}" "${WORK}/${entry}")
  file(CHMOD "${WORK}/${entry}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  execute_process(COMMAND touch --no-dereference -d "@${epoch}" -- "${WORK}/${entry}" RESULT_VARIABLE status)
  if(status EQUAL 0)
    set(ENV{TZ} UTC)
    execute_process(COMMAND "${ZIP}" -X -D -q -9 "${OUT}" -- "${entry}" WORKING_DIRECTORY "${WORK}"
                    RESULT_VARIABLE status)
  endif()
  if(NOT status EQUAL 0)
    file(REMOVE "${OUT}")
    message(FATAL_ERROR "adding ${entry} to ${OUT} failed (${status})")
  endif()
  return()
endif()

add_executable(OrvaneHostCheck src/selfcheck/host_check.cpp)
target_link_libraries(OrvaneHostCheck PRIVATE orvane_flags ws2_32 bcrypt advapi32)
target_link_options(OrvaneHostCheck PRIVATE -municode -s)
orvane_version_resource(OrvaneHostCheck ${PROJECT_VERSION} PROGRAM OrvaneHostCheck
  DESCRIPTION "Checks the launch guarantees of the installed service on this host"
  MANIFEST "${PROJECT_SOURCE_DIR}/packaging/windows/OrvaneHostCheck.manifest")

set(_orvane_hostcheck "${_orvane_stage}/stripped/OrvaneHostCheck.exe")
add_custom_command(
  OUTPUT "${_orvane_hostcheck}"
  COMMAND ${CMAKE_COMMAND} -DSTEP=sign -DEPOCH_FILE=${_orvane_epoch} -DSIGNING_FILE=${_orvane_signing}
          -DOSSLSIGNCODE=${ORVANE_OSSLSIGNCODE} -DIN=$<TARGET_FILE:OrvaneHostCheck> -DOUT=${_orvane_hostcheck}
          -P "${_orvane_step}"
  DEPENDS OrvaneHostCheck "${_orvane_epoch}" "${_orvane_signing}" "${_orvane_step}"
  COMMENT "The release's OrvaneHostCheck.exe"
  VERBATIM)
add_custom_command(
  OUTPUT "${_orvane_zip}" APPEND
  COMMAND ${CMAKE_COMMAND} -DSTEP=zip-add -DEPOCH_FILE=${_orvane_epoch} -DZIP=${ORVANE_ZIP} -DBASE=${_orvane_base}
          -DWORK=${_orvane_release_work}/zip -DEXE=${_orvane_hostcheck} -DOUT=${_orvane_zip}
          -P "${PROJECT_SOURCE_DIR}/cmake/windows-release-selfcheck.cmake"
  DEPENDS "${_orvane_hostcheck}" "${PROJECT_SOURCE_DIR}/cmake/windows-release-selfcheck.cmake")
