# Build-time steps of the Windows release, run by cmake/windows-release.cmake as
# `cmake -DSTEP=<step> ... -P windows-release-step.cmake`. Every step makes the
# same bytes from the same inputs: times come from SOURCE_DATE_EPOCH, never from
# the clock or from file times, and nothing records the build's paths.
#
#   settings  EPOCH_FILE, SIGNING_FILE: the release time and the signing settings,
#             read from the environment at every build (rewritten only on change)
#   strip     IN -> EXE (stripped, named in DEBUG's .gnu_debuglink) and DEBUG
#   sign      IN -> OUT: the executable, signed when signing is set up
#   msi       EXE, PRODUCT_WXS, FRAGMENT_WXS -> OUT: the MSI, signed when set up
#   zip       the release archive OUT of BASE/ with the executable and its documents
#   sums      FILES -> OUT: SHA256SUMS, in sha256sum's format

function(fail text)
  message(FATAL_ERROR "${text}")
endfunction()

function(write_if_changed path text)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${text}")
endfunction()

# Runs a command; on failure stops with its output.
function(run)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "WORKING_DIRECTORY" "")
  if(NOT arg_WORKING_DIRECTORY)
    set(arg_WORKING_DIRECTORY ".")
  endif()
  execute_process(COMMAND ${arg_UNPARSED_ARGUMENTS} WORKING_DIRECTORY "${arg_WORKING_DIRECTORY}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    list(GET arg_UNPARSED_ARGUMENTS 0 program)
    fail("${program} failed (${status}):\n${out}")
  endif()
endfunction()

# The release time, as set by the settings step: SOURCE_DATE_EPOCH for the tools
# that honour it (objcopy), and RELEASE_TIME for those that read the clock
# (under faketime).
macro(read_epoch)
  file(STRINGS "${EPOCH_FILE}" epoch LIMIT_COUNT 1)
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  set(ENV{TZ} UTC)
  string(TIMESTAMP RELEASE_TIME "%Y-%m-%d %H:%M:%S" UTC)  # from SOURCE_DATE_EPOCH
endmacro()

# A file's time set to the release time (the MSI's cabinet and the zip keep it).
function(set_release_time)
  run(touch --no-dereference -d "@${epoch}" -- ${ARGN})
endfunction()

# Signs IN into OUT with the settings of SIGNING_FILE, or copies it when signing
# is not set up. The signing time is the release time, so that the same key
# signs the same file to the same bytes; a timestamp, when asked for, comes from
# the server. The password goes to osslsigncode as a file name, never as text.
function(sign_or_copy in out)
  include("${SIGNING_FILE}")
  file(REMOVE "${out}.part")
  if(NOT SIGN_PKCS12)
    file(COPY_FILE "${in}" "${out}.part")
  else()
    if(NOT OSSLSIGNCODE)
      fail("signing needs osslsigncode (Debian package osslsigncode): not found when CMake was configured")
    endif()
    set(timestamp "")
    if(SIGN_TIMESTAMP_URL)
      set(timestamp -ts "${SIGN_TIMESTAMP_URL}")
    endif()
    run("${OSSLSIGNCODE}" sign -pkcs12 "${SIGN_PKCS12}" -readpass "${SIGN_PASSWORD_FILE}" -h sha256
        -n OrvaneHelperService -time "${epoch}" ${timestamp} -in "${in}" -out "${out}.part")
  endif()
  file(RENAME "${out}.part" "${out}")
endfunction()

if(STEP STREQUAL "settings")
  if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    set(epoch "$ENV{SOURCE_DATE_EPOCH}")
  else()
    execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY "${SOURCE_DIR}"
                    RESULT_VARIABLE status OUTPUT_VARIABLE epoch ERROR_VARIABLE error
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
    if(NOT status EQUAL 0)
      fail("SOURCE_DATE_EPOCH is not set and the last commit's time is not available in ${SOURCE_DIR}:\n${error}\n\
Set SOURCE_DATE_EPOCH to the release's time in seconds since 1970.")
    endif()
  endif()
  if(NOT epoch MATCHES "^[0-9]+$")
    fail("SOURCE_DATE_EPOCH must be a number of seconds since 1970; got '${epoch}'")
  endif()
  write_if_changed("${EPOCH_FILE}" "${epoch}\n")

  set(pkcs12 "$ENV{ORVANE_SIGN_PKCS12}")
  set(password "$ENV{ORVANE_SIGN_PASSWORD_FILE}")
  set(url "$ENV{ORVANE_SIGN_TIMESTAMP_URL}")
  if(pkcs12 STREQUAL "" AND password STREQUAL "")
    if(NOT url STREQUAL "")
      fail("ORVANE_SIGN_TIMESTAMP_URL is set, but not ORVANE_SIGN_PKCS12 and ORVANE_SIGN_PASSWORD_FILE: nothing to timestamp")
    endif()
    message(NOTICE "Release files unsigned (ORVANE_SIGN_PKCS12 and ORVANE_SIGN_PASSWORD_FILE not set)")
    write_if_changed("${SIGNING_FILE}" "set(SIGN_PKCS12 \"\")\n")
    return()
  endif()
  foreach(name ORVANE_SIGN_PKCS12 ORVANE_SIGN_PASSWORD_FILE)
    set(path "$ENV{${name}}")
    if(path STREQUAL "")
      fail("signing needs both ORVANE_SIGN_PKCS12 and ORVANE_SIGN_PASSWORD_FILE: ${name} is not set")
    endif()
    if(NOT IS_ABSOLUTE "${path}")
      fail("${name} must be an absolute path; got '${path}'")
    endif()
    if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
      fail("${name}: no such file: ${path}")
    endif()
  endforeach()
  # The key's digest: another key in the same file signs again.
  file(SHA256 "${pkcs12}" key_digest)
  if(url STREQUAL "")
    message(NOTICE "Release files signed with ${pkcs12}, without a timestamp")
  else()
    message(NOTICE "Release files signed with ${pkcs12}, timestamped by ${url}")
  endif()
  write_if_changed("${SIGNING_FILE}"
    "# ${key_digest}\nset(SIGN_PKCS12 [==[${pkcs12}]==])\nset(SIGN_PASSWORD_FILE [==[${password}]==])\nset(SIGN_TIMESTAMP_URL [==[${url}]==])\n")

elseif(STEP STREQUAL "strip")
  read_epoch()
  # The debug file keeps the DWARF sections and the symbol table; the executable
  # loses both and names the debug file, with its CRC, in .gnu_debuglink.
  # objcopy writes the PE timestamp again: SOURCE_DATE_EPOCH's.
  get_filename_component(dir "${EXE}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  run("${OBJCOPY}" --only-keep-debug "${IN}" "${DEBUG}")
  run("${OBJCOPY}" --strip-all "--add-gnu-debuglink=${DEBUG}" "${IN}" "${EXE}")

elseif(STEP STREQUAL "sign")
  read_epoch()
  get_filename_component(dir "${OUT}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  sign_or_copy("${IN}" "${OUT}")

elseif(STEP STREQUAL "msi")
  read_epoch()
  file(REMOVE_RECURSE "${WORK}")
  file(MAKE_DIRECTORY "${WORK}")
  # wixl takes file sources relative to its working directory only, and the
  # cabinet keeps the file's time.
  file(COPY_FILE "${EXE}" "${WORK}/OrvaneHelperService.exe")
  set_release_time("${WORK}/OrvaneHelperService.exe")
  # The package code names this package: it changes with the version, the
  # executable and the installer's source, and with nothing else.
  file(SHA256 "${EXE}" exe_digest)
  file(SHA256 "${PRODUCT_WXS}" product_digest)
  file(SHA256 "${FRAGMENT_WXS}" fragment_digest)
  string(UUID package_code NAMESPACE ${UPGRADE_CODE} TYPE SHA1 UPPER
         NAME "OrvaneHelperService ${VERSION} ${exe_digest} ${product_digest} ${fragment_digest}")
  # wixl and msibuild write the clock's time into the summary information:
  # under faketime it is the release time.
  set(clock "${FAKETIME}" -f "${RELEASE_TIME}")
  run(${clock} "${WIXL}" -a x64 -D Version=${VERSION} -D ProductCode=${PRODUCT_CODE} -D UpgradeCode=${UPGRADE_CODE}
      -D OrvaneHelperServiceExe=OrvaneHelperService.exe -o unsigned.msi "${PRODUCT_WXS}" "${FRAGMENT_WXS}"
      WORKING_DIRECTORY "${WORK}")
  # wixl leaves the File table's version empty, and so the executable
  # unversioned for Windows Installer; a versioned file has no MsiFileHash row.
  # (msibuild takes -s last: it reads all the words after it.)
  run(${clock} "${MSIBUILD}" unsigned.msi
      -q "UPDATE `File` SET `Version` = '${VERSION}.0' WHERE `File` = 'OrvaneHelperServiceExe'"
      -q "DELETE FROM `MsiFileHash` WHERE `File_` = 'OrvaneHelperServiceExe'"
      -s "OrvaneHelperService ${VERSION}" Orvane "x64;1033" "{${package_code}}"
      WORKING_DIRECTORY "${WORK}")
  sign_or_copy("${WORK}/unsigned.msi" "${OUT}")

elseif(STEP STREQUAL "zip")
  read_epoch()
  set(top "${WORK}/${BASE}")
  file(REMOVE_RECURSE "${WORK}")
  file(MAKE_DIRECTORY "${top}/docs")
  file(COPY_FILE "${EXE}" "${top}/OrvaneHelperService.exe")
  file(COPY_FILE "${DIGEST_TXT}" "${top}/EXPECTED_DIGEST.txt")
  file(COPY_FILE "${README}" "${top}/README.md")
  file(COPY_FILE "${SERVICE_HOST_DOC}" "${top}/docs/service-host.md")
  file(COPY_FILE "${FRAGMENT_WXS}" "${top}/OrvaneHelperServiceFragment.wxs")
  file(GLOB_RECURSE entries RELATIVE "${WORK}" "${top}/*")
  list(SORT entries)
  list(TRANSFORM entries PREPEND "${WORK}/" OUTPUT_VARIABLE paths)
  file(CHMOD ${paths} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  set_release_time(${paths})
  # The entries in sorted order and with the release time (in UTC), no
  # directory entries, and no owner or extra time fields (-X).
  file(REMOVE "${OUT}.part")
  run("${ZIP}" -X -D -q -9 "${OUT}.part" -- ${entries} WORKING_DIRECTORY "${WORK}")
  file(RENAME "${OUT}.part" "${OUT}")

elseif(STEP STREQUAL "sums")
  set(text "")
  set(names "")
  foreach(path IN LISTS FILES)
    get_filename_component(name "${path}" NAME)
    list(APPEND names "${name}")
    set(path_of_${name} "${path}")
  endforeach()
  list(SORT names)
  foreach(name IN LISTS names)
    file(SHA256 "${path_of_${name}}" digest)
    string(APPEND text "${digest}  ${name}\n")
  endforeach()
  file(WRITE "${OUT}" "${text}")

else()
  fail("unknown release step '${STEP}'")
endif()
