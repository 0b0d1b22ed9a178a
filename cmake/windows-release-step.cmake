# Build-time steps of the Windows release, run by cmake/windows-release.cmake as
# `cmake -DSTEP=<step> ... -P windows-release-step.cmake`. Every step makes the
# same bytes from the same inputs: times come from SOURCE_DATE_EPOCH, never from
# the clock or from file times, and nothing records the build's paths.
#
#   epoch     EPOCH_FILE: the release time, read from the environment at every
#             build (rewritten only on change)
#   commit    COMMIT_FILE: the commit the sources are, and whether the tree had
#             changes not committed, likewise
#   settings  SIGNING_FILE: the signing settings, likewise; removes PACKAGE_DIR
#   strip     IN -> EXE (stripped, named in DEBUG's .gnu_debuglink) and DEBUG
#   sign      IN -> OUT: the executable, signed when signing is set up
#   msi       EXE, STOP_CHILD, LICENSE, NOTICES, PRODUCT_WXS, FRAGMENT_WXS, FRAGMENT_SQL
#             -> OUT: the MSI, signed when set up, and in FRAGMENT_OUT the fragment
#             as configured for it (identity, version, revision, pin)
#   zip       the release archive OUT of BASE/ with the executable, FILES and BUILDINFO.txt
#   sums      FILES -> OUT: SHA256SUMS, in sha256sum's format
#   publish   FILES (below STAGE) -> OUT: a new OUT with copies of them, in place
#             of the old one only once every copy is made

cmake_policy(VERSION 3.25)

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
# signs the same file to the same bytes. The key is a PKCS#12 file's or a
# PKCS#11 token's (osslsigncode's PKCS#11 engine), or an external command signs
# (ORVANE_SIGN_COMMAND, called as COMMAND IN OUT KIND). A timestamp, when asked
# for, comes from the first of the servers that answers within
# SIGN_TIMESTAMP_TIMEOUT seconds: each is tried in a signing run of its own,
# which is ended when it takes longer (osslsigncode has no time limit of its
# own, and a server that accepts and never answers would hold the build for
# ever). An MSI (KIND msi) is signed with its MsiDigitalSignatureEx too, which
# covers the package's metadata as well. The password or PIN goes to
# osslsigncode as a file name, never as text.
function(sign_or_copy in out kind)
  include("${SIGNING_FILE}")
  file(REMOVE "${out}.part")
  if(NOT SIGN_KIND)
    file(COPY_FILE "${in}" "${out}.part")
    file(RENAME "${out}.part" "${out}")
    return()
  endif()
  if(SIGN_KIND STREQUAL "command")
    separate_arguments(command UNIX_COMMAND "${SIGN_COMMAND}")
    run(${command} "${in}" "${out}.part" ${kind})
    if(NOT EXISTS "${out}.part")
      fail("ORVANE_SIGN_COMMAND exited 0 but wrote no ${out}.part")
    endif()
    file(RENAME "${out}.part" "${out}")
    return()
  endif()
  if(NOT OSSLSIGNCODE)
    fail("signing needs osslsigncode (Debian package osslsigncode): not found when CMake was configured")
  endif()
  set(description OrvaneHelperService)
  if(IDENTITY_FILE)
    include("${IDENTITY_FILE}")
    set(description "${DISPLAY_NAME}")
  endif()
  # The key's flag and value are passed as two words of their own: a pkcs11: URI
  # holds semicolons, which a CMake list would split.
  if(SIGN_KIND STREQUAL "pkcs11")
    set(key -pkcs11engine "${SIGN_PKCS11_ENGINE}" -pkcs11module "${SIGN_PKCS11_MODULE}" -certs "${SIGN_CERTS}")
    set(key_flag -key)
    set(key_value "${SIGN_PKCS11_KEY}")
  else()
    set(key "")
    set(key_flag -pkcs12)
    set(key_value "${SIGN_PKCS12}")
  endif()
  set(options -readpass "${SIGN_PASSWORD_FILE}" -h sha256 -n "${description}" -time "${epoch}")
  if(kind STREQUAL "msi")
    list(APPEND options -add-msi-dse)
  endif()
  if(NOT SIGN_TIMESTAMP_URLS)
    set(SIGN_TIMESTAMP_URLS "-")  # one run, without a server
  endif()
  set(tried "")
  foreach(url IN LISTS SIGN_TIMESTAMP_URLS)
    set(timestamp -ts "${url}")
    set(limit TIMEOUT ${SIGN_TIMESTAMP_TIMEOUT})
    if(url STREQUAL "-")
      set(timestamp "")
      set(limit "")
    endif()
    file(REMOVE "${out}.part")
    execute_process(COMMAND "${OSSLSIGNCODE}" sign ${key} "${key_flag}" "${key_value}" ${options} ${timestamp}
                            -in "${in}" -out "${out}.part"
                    ${limit} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(status EQUAL 0)
      file(RENAME "${out}.part" "${out}")
      return()
    endif()
    if(url STREQUAL "-")
      file(REMOVE "${out}.part")
      fail("osslsigncode failed (${status}):\n${output}")
    endif()
    if(NOT status MATCHES "^[0-9]+$")
      set(status "no answer within ${SIGN_TIMESTAMP_TIMEOUT} s")
    endif()
    message(NOTICE "Time-stamping with ${url} failed (${status}); trying the next server")
    string(APPEND tried "\n${url}: ${status}\n${output}")
  endforeach()
  file(REMOVE "${out}.part")
  fail("osslsigncode failed with every time-stamping server:${tried}")
endfunction()

# The first line a command prints, or "not found".
function(first_line out)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE text)
  if(NOT status EQUAL 0 OR text STREQUAL "")
    set(${out} "not found" PARENT_SCOPE)
    return()
  endif()
  string(REGEX REPLACE "\n.*" "" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The installed version of a Debian package.
function(package_version out name)
  execute_process(COMMAND dpkg-query -W "-f=${name} \${Version}" "${name}" RESULT_VARIABLE status
                  OUTPUT_VARIABLE text ERROR_QUIET)
  if(NOT status EQUAL 0)
    set(text "${name} not installed")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The installed version of a Debian package, and its source package (for a
# lookup in Debian's security tracker).
function(package_fields name version_out source_out)
  execute_process(COMMAND dpkg-query -W "-f=\${Version}\n\${source:Package}" "${name}" RESULT_VARIABLE status
                  OUTPUT_VARIABLE text ERROR_QUIET)
  if(NOT status EQUAL 0)
    fail("the Debian package ${name}, which the release names, is not installed")
  endif()
  string(REPLACE "\n" ";" text "${text}")
  list(GET text 0 version)
  list(GET text 1 source)
  set(${version_out} "${version}" PARENT_SCOPE)
  set(${source_out} "${source}" PARENT_SCOPE)
endfunction()

# SBOM.spdx.json (SPDX 2.3): the executable and every component compiled into
# it, each by its upstream version and the Debian package, version and source
# package it was built from (a package URL each), so that a CVE feed can be
# matched; the time is the release time, the namespace names the commit.
function(write_sbom path)
  file(STRINGS "${NGHTTP2}/BUILD-STAMP" stamp LIMIT_COUNT 1)
  string(REGEX MATCH "^nghttp2 ([0-9.]+)-([^ ]+)" matched "${stamp}")
  set(nghttp2_version "${CMAKE_MATCH_1}")
  set(nghttp2_debian "${CMAKE_MATCH_1}-${CMAKE_MATCH_2}")
  package_fields(libboost1.74-dev boost_debian boost_source)
  package_fields(g++-mingw-w64-x86-64-posix gcc_debian gcc_source)
  package_fields(mingw-w64-x86-64-dev mingw_debian mingw_source)
  string(REGEX MATCH "^[0-9.]+" gcc_version "${gcc_debian}")
  string(REGEX MATCH "^[0-9.]+" mingw_version "${mingw_debian}")
  string(REGEX MATCH "^[0-9.]+" boost_version "${boost_debian}")
  string(REGEX MATCH "^[0-9a-f]+" commit_id "${commit}")
  # SPDXID | name | upstream version | licence | Debian source package | its version | what of it
  set(components
    "nghttp2|nghttp2|${nghttp2_version}|MIT|nghttp2|${nghttp2_debian}|libnghttp2, cross-built from the Debian source by scripts/build-nghttp2-mingw.sh"
    "boost|Boost (Asio, Beast, System and the header-only libraries they use)|${boost_version}|BSL-1.0|${boost_source}|${boost_debian}|headers of libboost1.74-dev, Beast compiled whole"
    "beast-zlib|zlib-derived deflate and inflate of Boost.Beast|1.2.8|Zlib|${boost_source}|${boost_debian}|boost/beast/zlib, linked, unused"
    "libstdcxx|GCC runtime: libstdc++ and libgcc|${gcc_version}|GPL-3.0-or-later WITH GCC-exception-3.1|${gcc_source}|${gcc_debian}|static, from g++-mingw-w64-x86-64-posix"
    "ryu|Ryu (in libstdc++'s floating-point conversions)|${gcc_version}|Apache-2.0 OR BSL-1.0|${gcc_source}|${gcc_debian}|part of libstdc++"
    "winpthreads|winpthreads (mingw-w64)|${mingw_version}|MIT AND BSD-3-Clause|${mingw_source}|${mingw_debian}|static, from mingw-w64-x86-64-dev"
    "mingw-crt|mingw-w64 runtime (CRT and headers)|${mingw_version}|ZPL-2.1|${mingw_source}|${mingw_debian}|from mingw-w64-x86-64-dev")
  string(TIMESTAMP created "%Y-%m-%dT%H:%M:%SZ" UTC)
  set(packages "")
  set(relations "    {\"spdxElementId\": \"SPDXRef-DOCUMENT\", \"relationshipType\": \"DESCRIBES\", \"relatedSpdxElement\": \"SPDXRef-Package-service\"}")
  foreach(row IN LISTS components)
    string(REPLACE "|" ";" fields "${row}")
    list(GET fields 0 id)
    list(GET fields 1 name)
    list(GET fields 2 version)
    list(GET fields 3 licence)
    list(GET fields 4 source)
    list(GET fields 5 debian)
    list(GET fields 6 comment)
    string(REPLACE "+" "%2B" purl_version "${debian}")
    string(APPEND packages ",
    {
      \"SPDXID\": \"SPDXRef-Package-${id}\",
      \"name\": \"${name}\",
      \"versionInfo\": \"${version}\",
      \"supplier\": \"Organization: Debian\",
      \"downloadLocation\": \"NOASSERTION\",
      \"filesAnalyzed\": false,
      \"licenseConcluded\": \"${licence}\",
      \"licenseDeclared\": \"${licence}\",
      \"copyrightText\": \"NOASSERTION\",
      \"comment\": \"Debian source package ${source} ${debian}: ${comment}\",
      \"externalRefs\": [{\"referenceCategory\": \"PACKAGE-MANAGER\", \"referenceType\": \"purl\",
                        \"referenceLocator\": \"pkg:deb/debian/${source}@${purl_version}?distro=debian-12\"}]
    }")
    string(APPEND relations ",
    {\"spdxElementId\": \"SPDXRef-Package-service\", \"relationshipType\": \"CONTAINS\", \"relatedSpdxElement\": \"SPDXRef-Package-${id}\"}")
  endforeach()
  file(WRITE "${path}" "{
  \"spdxVersion\": \"SPDX-2.3\",
  \"dataLicense\": \"CC0-1.0\",
  \"SPDXID\": \"SPDXRef-DOCUMENT\",
  \"name\": \"${BASE}\",
  \"documentNamespace\": \"https://spdx.invalid/${BASE}/${commit_id}\",
  \"creationInfo\": {\"created\": \"${created}\", \"creators\": [\"Tool: cmake/windows-release-step.cmake\"]},
  \"packages\": [
    {
      \"SPDXID\": \"SPDXRef-Package-service\",
      \"name\": \"OrvaneHelperService.exe\",
      \"versionInfo\": \"${BASE}\",
      \"downloadLocation\": \"NOASSERTION\",
      \"filesAnalyzed\": false,
      \"licenseConcluded\": \"NOASSERTION\",
      \"licenseDeclared\": \"NOASSERTION\",
      \"copyrightText\": \"NOASSERTION\",
      \"comment\": \"Built from commit ${commit}\"
    }${packages}
  ],
  \"relationships\": [
${relations}
  ]
}
")
endfunction()

if(STEP STREQUAL "epoch")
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

elseif(STEP STREQUAL "commit")
  # ORVANE_SOURCE_COMMIT names the commit when the build cannot ask git (a
  # source archive) or builds a commit of its own (the package suite's).
  set(commit "$ENV{ORVANE_SOURCE_COMMIT}")
  if(NOT commit STREQUAL "")
    string(LENGTH "${commit}" length)
    if(NOT commit MATCHES "^[0-9a-f]+$" OR NOT length EQUAL 40)
      fail("ORVANE_SOURCE_COMMIT must be a commit id of 40 lowercase hexadecimal digits; got '${commit}'")
    endif()
    set(text "${commit} (named by ORVANE_SOURCE_COMMIT)")
  else()
    execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY "${SOURCE_DIR}" RESULT_VARIABLE status
                    OUTPUT_VARIABLE commit ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND git status --porcelain WORKING_DIRECTORY "${SOURCE_DIR}" RESULT_VARIABLE status2
                    OUTPUT_VARIABLE changes ERROR_QUIET)
    string(LENGTH "${commit}" length)
    if(NOT status EQUAL 0 OR NOT status2 EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$" OR NOT length EQUAL 40)
      set(text "unknown (not a git checkout: set ORVANE_SOURCE_COMMIT)")
    elseif(changes STREQUAL "")
      set(text "${commit} (clean)")
    else()
      set(text "${commit} (with changes not committed)")
    endif()
  endif()
  write_if_changed("${COMMIT_FILE}" "${text}\n")

elseif(STEP STREQUAL "settings")
  # Nothing of an earlier release stays for this build to fail under.
  file(REMOVE_RECURSE "${PACKAGE_DIR}")
  if(PIN STREQUAL "demo")
    message(NOTICE "Release pinned to the demo program (EXPECTED_DIGEST not set): "
                   "the file names carry -demo; pin your own program for a release to ship")
  endif()
  set(pkcs12 "$ENV{ORVANE_SIGN_PKCS12}")
  set(password "$ENV{ORVANE_SIGN_PASSWORD_FILE}")
  set(module "$ENV{ORVANE_SIGN_PKCS11_MODULE}")
  set(command "$ENV{ORVANE_SIGN_COMMAND}")
  set(url "$ENV{ORVANE_SIGN_TIMESTAMP_URL}")
  set(timeout "$ENV{ORVANE_SIGN_TIMESTAMP_TIMEOUT}")
  if(timeout STREQUAL "")
    set(timeout 30)
  elseif(NOT timeout MATCHES "^[1-9][0-9]?[0-9]?$")
    fail("ORVANE_SIGN_TIMESTAMP_TIMEOUT must be a number of seconds from 1 to 999; got '${timeout}'")
  endif()
  string(STRIP "${url}" url)
  string(REGEX REPLACE "[ \t]+" ";" urls "${url}")
  list(JOIN urls " " url)
  # An external signing command (a cloud signing service's tool): it signs, and
  # time-stamps as it is set up to.
  if(NOT command STREQUAL "")
    if(NOT pkcs12 STREQUAL "" OR NOT module STREQUAL "" OR NOT url STREQUAL "")
      fail("ORVANE_SIGN_COMMAND signs on its own: set neither ORVANE_SIGN_PKCS12, ORVANE_SIGN_PKCS11_MODULE nor ORVANE_SIGN_TIMESTAMP_URL with it")
    endif()
    message(NOTICE "Release files signed by ORVANE_SIGN_COMMAND: ${command}")
    write_if_changed("${SIGNING_FILE}" "set(SIGN_KIND command)\nset(SIGN_COMMAND [==[${command}]==])\n")
    return()
  endif()
  if(NOT module STREQUAL "")
    # A key in a PKCS#11 token: the module, the key's pkcs11: URI, the
    # certificate chain (PEM) and the file with the token's PIN.
    if(NOT pkcs12 STREQUAL "")
      fail("set ORVANE_SIGN_PKCS12 or ORVANE_SIGN_PKCS11_MODULE, not both")
    endif()
    set(engine "$ENV{ORVANE_SIGN_PKCS11_ENGINE}")
    if(engine STREQUAL "")
      set(engine /usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so)  # Debian's libengine-pkcs11-openssl
    endif()
    set(key "$ENV{ORVANE_SIGN_PKCS11_KEY}")
    if(NOT key MATCHES "^pkcs11:")
      fail("ORVANE_SIGN_PKCS11_KEY must be the key's pkcs11: URI; got '${key}'")
    endif()
    foreach(name ORVANE_SIGN_PKCS11_MODULE ORVANE_SIGN_CERTS ORVANE_SIGN_PASSWORD_FILE)
      set(path "$ENV{${name}}")
      if(path STREQUAL "" OR NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
        fail("signing with a PKCS#11 token needs ${name}, the absolute path of a file; got '${path}'")
      endif()
    endforeach()
    if(NOT EXISTS "${engine}")
      fail("the PKCS#11 engine ${engine} is missing (Debian package libengine-pkcs11-openssl, or set ORVANE_SIGN_PKCS11_ENGINE)")
    endif()
    file(SHA256 "$ENV{ORVANE_SIGN_CERTS}" key_digest)
    message(NOTICE "Release files signed with the PKCS#11 key ${key}")
    write_if_changed("${SIGNING_FILE}" "# ${key_digest}
set(SIGN_KIND pkcs11)
set(SIGN_PKCS11_ENGINE [==[${engine}]==])
set(SIGN_PKCS11_MODULE [==[${module}]==])
set(SIGN_PKCS11_KEY [==[${key}]==])
set(SIGN_CERTS [==[$ENV{ORVANE_SIGN_CERTS}]==])
set(SIGN_PASSWORD_FILE [==[${password}]==])
set(SIGN_TIMESTAMP_URLS [==[${urls}]==])
set(SIGN_TIMESTAMP_TIMEOUT ${timeout})
")
    return()
  endif()
  if(pkcs12 STREQUAL "" AND password STREQUAL "")
    if(NOT url STREQUAL "")
      fail("ORVANE_SIGN_TIMESTAMP_URL is set, but not ORVANE_SIGN_PKCS12 and ORVANE_SIGN_PASSWORD_FILE: nothing to timestamp")
    endif()
    message(NOTICE "Release files unsigned (ORVANE_SIGN_PKCS12 and ORVANE_SIGN_PASSWORD_FILE not set)")
    write_if_changed("${SIGNING_FILE}" "set(SIGN_KIND \"\")\n")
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
    "# ${key_digest}\nset(SIGN_KIND pkcs12)\nset(SIGN_PKCS12 [==[${pkcs12}]==])\nset(SIGN_PASSWORD_FILE [==[${password}]==])\nset(SIGN_TIMESTAMP_URLS [==[${urls}]==])\nset(SIGN_TIMESTAMP_TIMEOUT ${timeout})\n")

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
  sign_or_copy("${IN}" "${OUT}" exe)

elseif(STEP STREQUAL "msi")
  read_epoch()
  include("${IDENTITY_FILE}")
  file(REMOVE_RECURSE "${WORK}" "${FRAGMENT_OUT}")
  file(MAKE_DIRECTORY "${WORK}" "${FRAGMENT_OUT}")
  # The installer's sources with this build's identity, version, revision and
  # pin in place of their @NAME@ words (texts checked by cmake/identity.cmake).
  foreach(source IN ITEMS PRODUCT_WXS FRAGMENT_WXS FRAGMENT_SQL)
    get_filename_component(name "${${source}}" NAME)
    file(READ "${${source}}" text)
    string(CONFIGURE "${text}" text @ONLY)
    file(WRITE "${WORK}/${name}" "${text}")
    set(${source} "${WORK}/${name}")
  endforeach()
  file(COPY_FILE "${FRAGMENT_WXS}" "${FRAGMENT_OUT}/OrvaneHelperServiceFragment.wxs")
  file(COPY_FILE "${FRAGMENT_SQL}" "${FRAGMENT_OUT}/OrvaneHelperServiceFragment.sql")
  # wixl takes file sources relative to its working directory only, and the
  # cabinet keeps the files' times.
  file(COPY_FILE "${STOP_CHILD}" "${WORK}/OrvaneStopChild.exe")
  file(COPY_FILE "${EXE}" "${WORK}/OrvaneHelperService.exe")
  file(COPY_FILE "${LICENSE}" "${WORK}/LICENSE.txt")
  file(COPY_FILE "${NOTICES}" "${WORK}/THIRD-PARTY-NOTICES.txt")
  set(installed "${WORK}/OrvaneHelperService.exe" "${WORK}/LICENSE.txt" "${WORK}/THIRD-PARTY-NOTICES.txt")
  set_release_time(${installed})
  # What Apps and features shows as the size (ARPSIZE), in KiB.
  set(bytes 0)
  foreach(path IN LISTS installed)
    file(SIZE "${path}" size)
    math(EXPR bytes "${bytes} + ${size}")
  endforeach()
  math(EXPR kib "(${bytes} + 1023) / 1024")
  # The package code names this package: it changes with the version, the
  # installed files and the installer's source, and with nothing else.
  set(parts "OrvaneHelperService ${FILE_VERSION} ${PRODUCT_CODE}")
  foreach(path IN LISTS installed ITEMS "${WORK}/OrvaneStopChild.exe" "${PRODUCT_WXS}" "${FRAGMENT_WXS}" "${FRAGMENT_SQL}")
    file(SHA256 "${path}" digest)
    string(APPEND parts " ${digest}")
  endforeach()
  string(UUID package_code NAMESPACE ${UPGRADE_CODE} TYPE SHA1 UPPER NAME "${parts}")
  # wixl and msibuild write the clock's time into the summary information:
  # under faketime it is the release time.
  set(clock "${FAKETIME}" -f "${RELEASE_TIME}")
  run(${clock} "${WIXL}" -a x64 -D Version=${VERSION} -D ProductCode=${PRODUCT_CODE} -D UpgradeCode=${UPGRADE_CODE}
      -D AboutUrl=${ABOUT_URL} -D HelpUrl=${HELP_URL} -D SizeKiB=${kib}
      -D OrvaneHelperServiceExe=OrvaneHelperService.exe -D OrvaneStopChildExe=OrvaneStopChild.exe
      -o unsigned.msi "${PRODUCT_WXS}" "${FRAGMENT_WXS}"
      WORKING_DIRECTORY "${WORK}")
  # What wixl has no elements for: the fragment's table changes (one query a
  # line), then the product's own. The upgrade search takes in the installed
  # product of the same version (VersionMaxInclusive, a key column: the row is
  # made again): another pin or revision of it is replaced, not installed beside
  # it. ARPINSTALLLOCATION is set from the install folder once costing has
  # resolved it (wixl would schedule such an action after InstallFinalize, too
  # late for the product's registration).
  file(STRINGS "${FRAGMENT_SQL}" lines)
  set(queries "")
  foreach(line IN LISTS lines)
    string(REPLACE "%FILE_VERSION%" "${FILE_VERSION}" line "${line}")
    list(APPEND queries -q "${line}")
  endforeach()
  string(TOUPPER "${UPGRADE_CODE}" upgrade_code)
  # (msibuild takes -s last: it reads all the words after it.)
  run(${clock} "${MSIBUILD}" unsigned.msi ${queries}
      -q "DELETE FROM `Upgrade` WHERE `ActionProperty` = 'WIX_UPGRADE_DETECTED'"
      -q "INSERT INTO `Upgrade` (`UpgradeCode`, `VersionMax`, `Attributes`, `ActionProperty`) VALUES ('{${upgrade_code}}', '${VERSION}', 513, 'WIX_UPGRADE_DETECTED')"
      -q "INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) VALUES ('SetARPINSTALLLOCATION', 51, 'ARPINSTALLLOCATION', '[ORVANEHELPERSERVICEDIR]')"
      -q "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('SetARPINSTALLLOCATION', 1001)"
      -s "${DISPLAY_NAME} ${VERSION}" "${MANUFACTURER}" "x64;1033" "{${package_code}}"
      WORKING_DIRECTORY "${WORK}")
  sign_or_copy("${WORK}/unsigned.msi" "${OUT}" msi)

elseif(STEP STREQUAL "zip")
  read_epoch()
  include("${SIGNING_FILE}")
  set(top "${WORK}/${BASE}")
  file(REMOVE_RECURSE "${WORK}")
  file(MAKE_DIRECTORY "${top}")
  file(COPY_FILE "${EXE}" "${top}/OrvaneHelperService.exe")
  foreach(entry IN LISTS FILES)
    string(REGEX MATCH "^(.*)=([^=]*)$" matched "${entry}")
    get_filename_component(dir "${top}/${CMAKE_MATCH_2}" DIRECTORY)
    file(MAKE_DIRECTORY "${dir}")
    file(COPY_FILE "${CMAKE_MATCH_1}" "${top}/${CMAKE_MATCH_2}")
  endforeach()

  # BUILDINFO.txt: what made this release, so that a rebuild elsewhere can be
  # compared. Versions only, never paths of this machine.
  file(STRINGS "${COMMIT_FILE}" commit LIMIT_COUNT 1)
  first_line(cxx "${CXX}" --version)
  first_line(binutils "${OBJCOPY}" --version)
  first_line(cmake "${CMAKE_COMMAND}" --version)
  first_line(ninja ninja --version)
  first_line(wixl "${WIXL}" --version)
  file(STRINGS "${NGHTTP2}/BUILD-STAMP" nghttp2_stamp)
  list(JOIN nghttp2_stamp ", " nghttp2_stamp)
  file(STRINGS /usr/include/boost/version.hpp boost REGEX "^#define BOOST_LIB_VERSION ")
  string(REGEX REPLACE "^.*\"(.*)\".*$" "\\1" boost "${boost}")
  set(packages g++-mingw-w64-x86-64-posix gcc-mingw-w64-base mingw-w64-x86-64-dev binutils-mingw-w64-x86-64
      libboost1.74-dev cmake ninja-build wixl msitools faketime zip)
  if(SIGN_KIND STREQUAL "command")
    set(signer "ORVANE_SIGN_COMMAND")
  elseif(SIGN_KIND)
    first_line(signer "${OSSLSIGNCODE}" --version)
    list(APPEND packages osslsigncode)
    if(SIGN_KIND STREQUAL "pkcs11")
      list(APPEND packages libengine-pkcs11-openssl)
    endif()
  else()
    set(signer "not signed")
  endif()
  set(debian "")
  foreach(name IN LISTS packages)
    package_version(v ${name})
    string(APPEND debian "  ${v}\n")
  endforeach()
  file(WRITE "${top}/BUILDINFO.txt" "OrvaneHelperService ${BASE}

Source commit      ${commit}
SOURCE_DATE_EPOCH  ${epoch} (${RELEASE_TIME} UTC)
Pinned program     ${PIN}
Release revision   ${REVISION}

Compiler           ${cxx} (static libstdc++, libgcc, winpthreads)
Binutils           ${binutils}
mingw-w64 runtime  see mingw-w64-x86-64-dev below
nghttp2            ${nghttp2_stamp}, cross-built by scripts/build-nghttp2-mingw.sh
Boost              ${boost} (headers)
CMake              ${cmake}
Ninja              ${ninja}
wixl               ${wixl}
Signing            ${signer}

Debian packages:
${debian}
Build paths are recorded relative to the checkout (src/...), the build tree
(build/...), the system's include folder and nghttp2's source (nghttp2-<version>/...).
")
  write_sbom("${top}/SBOM.spdx.json")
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

elseif(STEP STREQUAL "publish")
  set(fresh "${OUT}.new")
  file(REMOVE_RECURSE "${fresh}")
  foreach(path IN LISTS FILES)
    file(RELATIVE_PATH name "${STAGE}" "${path}")
    get_filename_component(dir "${fresh}/${name}" DIRECTORY)
    file(MAKE_DIRECTORY "${dir}")
    file(COPY_FILE "${path}" "${fresh}/${name}")
  endforeach()
  file(REMOVE_RECURSE "${OUT}")
  file(RENAME "${fresh}" "${OUT}")

else()
  fail("unknown release step '${STEP}'")
endif()
