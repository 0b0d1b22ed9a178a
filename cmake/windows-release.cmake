# Windows delivery: the version resource and manifest of the service, the
# stripped release executable with its debug information in a file of its own,
# the MSI, the release archive and their checksums; signed when a code-signing
# key is given, and the same bytes from every checkout of the same commit.
#
#   cmake --build --preset windows --target package
#
# writes to build/windows/package/ (NAME is OrvaneHelperService-<version>[.<revision>][-demo]-win64):
#   NAME.msi      the installer (packaging/windows/OrvaneHelperService.wxs with the service's
#                 fragment, OrvaneHelperServiceFragment.wxs and its table changes, .sql)
#   NAME.zip      stripped executable, README.txt (packaging/windows/README-release.txt),
#                 LICENSE.txt, THIRD-PARTY-NOTICES.txt, BUILDINFO.txt, docs/service-host.md,
#                 EXPECTED_DIGEST.txt, OrvaneHelperServiceFragment.wxs and .sql
#   NAME.debug    the debug information, named by the executable's .gnu_debuglink
#                 (put it beside the executable for gdb)
#   SHA256SUMS    the SHA-256 of those three (sha256sum -c SHA256SUMS)
# (package/stripped/ holds the stripped, and signed, executable that the MSI and the zip contain).
# "-demo": the build pins the demo program (EXPECTED_DIGEST not set), which the
# release does not ship. <revision>: ORVANE_RELEASE_REVISION, when it is not 0.
#
# Every file is made in build/windows/release-work/ and package/ is replaced
# only when all of them, signing included, have been made: a release build
# removes package/ first, so that after a failure it holds nothing to ship.
#
# Read from the environment at every build (cmake/windows-release-step.cmake):
#   SOURCE_DATE_EPOCH          the release time; unset: the last commit's time
#   ORVANE_SIGN_PKCS12         a PKCS#12 (.pfx) file with the code-signing key and certificate,
#   ORVANE_SIGN_PASSWORD_FILE  and the file that holds its password (both absolute paths):
#                              with both, the executable is signed before the MSI packs it, then the MSI
#   ORVANE_SIGN_PKCS11_MODULE  or, for a key in a hardware token: the token's PKCS#11 module,
#   ORVANE_SIGN_PKCS11_KEY     the key's pkcs11: URI, ORVANE_SIGN_CERTS the certificate chain (PEM)
#                              and ORVANE_SIGN_PASSWORD_FILE the file with the token's PIN
#                              (ORVANE_SIGN_PKCS11_ENGINE: the OpenSSL engine, Debian's by default)
#   ORVANE_SIGN_COMMAND        or an external signing command, called as COMMAND IN OUT KIND
#                              (KIND exe or msi) for each file, which writes OUT signed
#   ORVANE_SIGN_TIMESTAMP_URL  RFC 3161 time-stamping servers for the signatures, separated by
#                              blanks, tried in turn until one answers (optional), each given
#   ORVANE_SIGN_TIMESTAMP_TIMEOUT  seconds (default 30) before the next is tried
#   ORVANE_SOURCE_COMMIT       the commit the sources are (unset: git's HEAD and whether the
#                              tree has changes not committed)
#
# Included from CMakeLists.txt after the OrvaneHelperService target, for WIN32 only.

find_program(ORVANE_OBJCOPY NAMES x86_64-w64-mingw32-objcopy REQUIRED)
# Debian packages wixl, msitools, faketime and zip (scripts/setup.sh); osslsigncode
# is needed only to sign.
find_program(ORVANE_WIXL NAMES wixl REQUIRED)
find_program(ORVANE_MSIBUILD NAMES msibuild REQUIRED)
find_program(ORVANE_FAKETIME NAMES faketime REQUIRED)
find_program(ORVANE_ZIP NAMES zip REQUIRED)
find_program(ORVANE_OSSLSIGNCODE NAMES osslsigncode)

# The product's identity (cmake/identity.cmake) as the release steps read it:
# the texts the MSI, its fragment and the version resource show, and the
# component GUIDs. The default identity keeps the GUIDs its components have
# always had; any other derives them from its upgrade code, so that two
# products never share a component.
if(ORVANE_UPGRADE_CODE_VALUE STREQUAL "11608832-3497-4F46-B9B6-F9ECCE1066A8")
  set(_orvane_service_component 2F4B835B-4B6F-483A-AEC5-EC45BB127AD8)
  set(_orvane_notices_component 8D3F6A1E-27C4-4B9E-A5D0-6C1B9E47F203)
else()
  string(UUID _orvane_service_component NAMESPACE ${ORVANE_UPGRADE_CODE_VALUE} TYPE SHA1 UPPER
         NAME "component OrvaneHelperService")
  string(UUID _orvane_notices_component NAMESPACE ${ORVANE_UPGRADE_CODE_VALUE} TYPE SHA1 UPPER
         NAME "component OrvaneHelperServiceNotices")
endif()
set(_orvane_identity "${CMAKE_BINARY_DIR}/generated/release-identity.cmake")
file(CONFIGURE OUTPUT "${_orvane_identity}" @ONLY CONTENT [==[
set(SERVICE_NAME [=[@ORVANE_SERVICE_NAME@]=])
set(DISPLAY_NAME [=[@ORVANE_DISPLAY_NAME_VALUE@]=])
set(DESCRIPTION [=[@ORVANE_DESCRIPTION_VALUE@]=])
set(MANUFACTURER [=[@ORVANE_MANUFACTURER@]=])
set(INSTALL_FOLDER [=[@ORVANE_INSTALL_FOLDER_VALUE@]=])
set(CONTROL_PORT @ORVANE_CONTROL_PORT@)
set(UPGRADE_CODE @ORVANE_UPGRADE_CODE_VALUE@)
set(SERVICE_COMPONENT_GUID @_orvane_service_component@)
set(NOTICES_COMPONENT_GUID @_orvane_notices_component@)
]==])
set(ORVANE_UPGRADE_CODE "${ORVANE_UPGRADE_CODE_VALUE}")

# The fourth part of the executable's file version: raised by whoever ships a
# new build of the same service version (a new pin, a rebuild), so that Windows
# Installer sees a newer file and the new MSI replaces the installed product.
set(ORVANE_RELEASE_REVISION 0 CACHE STRING
    "Fourth part of the file version (0-65535): raise it for each new build of the same version, e.g. a new pin")
if(NOT ORVANE_RELEASE_REVISION MATCHES "^(0|[1-9][0-9]*)$" OR ORVANE_RELEASE_REVISION GREATER 65535)
  message(FATAL_ERROR "ORVANE_RELEASE_REVISION must be a number from 0 to 65535; got '${ORVANE_RELEASE_REVISION}'")
endif()
set(ORVANE_ABOUT_URL "https://orvane.example/helper-service" CACHE STRING
    "The product's web page, shown in Apps and features (ARPURLINFOABOUT)")
set(ORVANE_HELP_URL "https://orvane.example/helper-service/support" CACHE STRING
    "The product's support page, shown in Apps and features (ARPHELPLINK)")
# A release pinned to the demo program says so in its file names.
if(EXPECTED_DIGEST STREQUAL "")
  set(_orvane_pin_suffix "-demo")
  set(_orvane_pin "demo")
  set(_orvane_pin_name "demo")
else()
  set(_orvane_pin_suffix "")
  set(_orvane_pin "${EXPECTED_DIGEST} ${EXPECTED_SIZE}")
  set(_orvane_pin_name "${EXPECTED_DIGEST}")
endif()

# Reproducible programs: the build's paths become relative ones (src/... for the
# sources, build/... for generated files, boost/... for the system's headers,
# nghttp2-mingw/... for the cached library's) in the code (source locations) and
# in the debug information, and the linker writes no time into the PE header (the
# release executable gets the release time when it is stripped).
target_compile_options(orvane_flags INTERFACE
  "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=" "-ffile-prefix-map=${CMAKE_BINARY_DIR}=build"
  "-ffile-prefix-map=/usr/include/=" "-ffile-prefix-map=${ORVANE_CACHE}/=")
target_link_options(orvane_flags INTERFACE -Wl,--no-insert-timestamp)

if(NOT EXISTS "${_ng}/BUILD-STAMP" OR NOT EXISTS "${_ng}/share/doc/nghttp2/COPYING")
  message(FATAL_ERROR "nghttp2 for mingw-w64 in ${_ng} is an older build: run scripts/setup.sh")
endif()

set(_orvane_gen "${CMAKE_BINARY_DIR}/generated")
set(_orvane_digest_txt "${_orvane_gen}/EXPECTED_DIGEST.txt")
add_custom_command(
  OUTPUT "${_orvane_digest_txt}"
  COMMAND ${CMAKE_COMMAND} -DDIGEST=${EXPECTED_DIGEST} -DFILE=$<TARGET_FILE:orvane_demo>
          -DTEXT=${_orvane_digest_txt} -P "${PROJECT_SOURCE_DIR}/cmake/write-digest.cmake"
  DEPENDS orvane_demo "${PROJECT_SOURCE_DIR}/cmake/write-digest.cmake"
  COMMENT "Writing EXPECTED_DIGEST.txt")

# The release time, read at every build (the version resource's copyright year
# comes from it); the file changes only when the time does.
set(_orvane_release_work "${CMAKE_BINARY_DIR}/release-work")
set(_orvane_epoch "${_orvane_release_work}/source-date-epoch.txt")
set(_orvane_step "${PROJECT_SOURCE_DIR}/cmake/windows-release-step.cmake")
# A target that runs the release step with the -D options ARGN at every build
# and leaves BYPRODUCT, rewritten only when its text changes.
function(orvane_release_setting target byproduct)
  add_custom_target(${target}
    COMMAND ${CMAKE_COMMAND} -E make_directory "${_orvane_release_work}"
    COMMAND ${CMAKE_COMMAND} ${ARGN} -P "${_orvane_step}"
    BYPRODUCTS "${byproduct}"
    VERBATIM)
endfunction()
orvane_release_setting(orvane_release_epoch "${_orvane_epoch}"
  -DSTEP=epoch -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DEPOCH_FILE=${_orvane_epoch})
# The commit, likewise (BUILDINFO.txt and the version resources).
set(_orvane_commit "${_orvane_release_work}/source-commit.txt")
orvane_release_setting(orvane_release_commit "${_orvane_commit}"
  -DSTEP=commit -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DCOMMIT_FILE=${_orvane_commit})

# Compiles the VERSIONINFO resource for VERSION and the application manifest
# into TARGET. The resource is an object library of its own, so that no C++
# compile option reaches windres.
# PROGRAM, DESCRIPTION and MANIFEST name another program of the release than
# the service (its file name without .exe, what it does, its manifest).
function(orvane_version_resource target version)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "PROGRAM;DESCRIPTION;MANIFEST" "")
  set(rc "${_orvane_gen}/${target}-version.rc")
  set(manifest "${PROJECT_SOURCE_DIR}/packaging/windows/OrvaneHelperService.manifest")
  if(arg_MANIFEST)
    set(manifest "${arg_MANIFEST}")
  endif()
  add_custom_command(
    OUTPUT "${rc}"
    COMMAND ${CMAKE_COMMAND} -DDIGEST_FILE=${_orvane_digest_txt} -DEPOCH_FILE=${_orvane_epoch}
            -DCOMMIT_FILE=${_orvane_commit} -DIDENTITY_FILE=${_orvane_identity}
            -DPROGRAM=${arg_PROGRAM} "-DDESCRIPTION=${arg_DESCRIPTION}"
            -DVERSION=${version} -DREVISION=${ORVANE_RELEASE_REVISION}
            -DTEMPLATE=${PROJECT_SOURCE_DIR}/packaging/windows/version.rc.in -DMANIFEST_IN=${manifest} -DOUT=${rc}
            -P "${PROJECT_SOURCE_DIR}/cmake/write-version-resource.cmake"
    DEPENDS "${_orvane_digest_txt}" "${_orvane_epoch}" "${_orvane_commit}" "${_orvane_identity}"
            "${PROJECT_SOURCE_DIR}/packaging/windows/version.rc.in"
            "${manifest}" "${PROJECT_SOURCE_DIR}/cmake/write-version-resource.cmake"
    COMMENT "Writing the version resource of ${target} (${version}.${ORVANE_RELEASE_REVISION})")
  add_library(${target}_version OBJECT "${rc}")
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:${target}_version>)
endfunction()

# The signing settings, read from the environment at every build of a release;
# the file changes only when the settings do, and only what depends on a changed
# one is made again. The same step removes PACKAGE_DIR (package/), which the
# release makes anew at its end.
set(_orvane_signing "${_orvane_release_work}/signing.cmake")
set(_orvane_wxs "${PROJECT_SOURCE_DIR}/packaging/windows/OrvaneHelperService.wxs")
set(_orvane_fragment "${PROJECT_SOURCE_DIR}/packaging/windows/OrvaneHelperServiceFragment.wxs")
set(_orvane_fragment_sql "${PROJECT_SOURCE_DIR}/packaging/windows/OrvaneHelperServiceFragment.sql")
set(_orvane_license "${PROJECT_SOURCE_DIR}/LICENSE")
set(_orvane_notices "${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES.txt")
set(_orvane_package_dir "${CMAKE_BINARY_DIR}/package")
orvane_release_setting(orvane_release_settings "${_orvane_signing}"
  -DSTEP=settings -DSIGNING_FILE=${_orvane_signing} -DPACKAGE_DIR=${_orvane_package_dir} -DPIN=${_orvane_pin})

# The release files of TARGET (a service executable of VERSION): in DIR the
# debug file and the MSI, in DIR/stripped the stripped (and signed)
# OrvaneHelperService.exe that the MSI holds. Sets <OUT_PREFIX>_BASE (the
# files' name without extension), _EXE, _DEBUG and _MSI in the caller.
function(orvane_release_files target version dir out_prefix)
  set(label "${version}")
  set(file_version "${version}.${ORVANE_RELEASE_REVISION}")
  if(NOT ORVANE_RELEASE_REVISION EQUAL 0)
    set(label "${file_version}")
  endif()
  set(base "OrvaneHelperService-${label}${_orvane_pin_suffix}-win64")
  set(work "${_orvane_release_work}/${target}")
  set(unsigned "${work}/OrvaneHelperService.exe")
  set(exe "${dir}/stripped/OrvaneHelperService.exe")
  set(debug "${dir}/${base}.debug")
  set(msi "${dir}/${base}.msi")
  set(step ${CMAKE_COMMAND} -DEPOCH_FILE=${_orvane_epoch} -DSIGNING_FILE=${_orvane_signing}
           -DOSSLSIGNCODE=${ORVANE_OSSLSIGNCODE} -DIDENTITY_FILE=${_orvane_identity})
  add_custom_command(
    OUTPUT "${unsigned}" "${debug}"
    COMMAND ${step} -DSTEP=strip -DOBJCOPY=${ORVANE_OBJCOPY} -DIN=$<TARGET_FILE:${target}>
            -DEXE=${unsigned} -DDEBUG=${debug} -P "${_orvane_step}"
    DEPENDS ${target} "${_orvane_epoch}" "${_orvane_step}"
    COMMENT "Stripping ${target} (${file_version}); debug information in ${base}.debug"
    VERBATIM)
  # Signed before the MSI packs it, so that the installed file is the signed one.
  add_custom_command(
    OUTPUT "${exe}"
    COMMAND ${step} -DSTEP=sign -DIN=${unsigned} -DOUT=${exe} -P "${_orvane_step}"
    DEPENDS "${unsigned}" "${_orvane_epoch}" "${_orvane_signing}" "${_orvane_step}"
    COMMENT "The release executable of ${target} (${file_version})"
    VERBATIM)
  # One product code per version, revision and pin, derived from the upgrade
  # code: a second build of the same ones is the same product, not a second one
  # beside it, and a build of another pin or revision is another product that
  # replaces it.
  string(UUID product NAMESPACE ${ORVANE_UPGRADE_CODE} TYPE SHA1 UPPER
         NAME "OrvaneHelperService ${file_version} ${_orvane_pin}")
  # The fragment as this build configured it goes beside the MSI, for the zip.
  add_custom_command(
    OUTPUT "${msi}" "${dir}/fragment/OrvaneHelperServiceFragment.wxs" "${dir}/fragment/OrvaneHelperServiceFragment.sql"
    COMMAND ${step} -DSTEP=msi -DFRAGMENT_OUT=${dir}/fragment -DWIXL=${ORVANE_WIXL} -DMSIBUILD=${ORVANE_MSIBUILD} -DFAKETIME=${ORVANE_FAKETIME}
            -DVERSION=${label} -DSERVICE_VERSION=${version} -DFILE_VERSION=${file_version}
            -DREVISION=${ORVANE_RELEASE_REVISION} -DPIN=${_orvane_pin_name} -DPRODUCT_CODE=${product}
            -DUPGRADE_CODE=${ORVANE_UPGRADE_CODE} -DABOUT_URL=${ORVANE_ABOUT_URL} -DHELP_URL=${ORVANE_HELP_URL}
            -DEXE=${exe} -DSTOP_CHILD=${_orvane_stop_child} -DLICENSE=${_orvane_license} -DNOTICES=${_orvane_notices}
            -DPRODUCT_WXS=${_orvane_wxs} -DFRAGMENT_WXS=${_orvane_fragment} -DFRAGMENT_SQL=${_orvane_fragment_sql}
            -DWORK=${work}/msi -DOUT=${msi} -P "${_orvane_step}"
    DEPENDS "${exe}" "${_orvane_stop_child}" "${_orvane_identity}" "${_orvane_wxs}" "${_orvane_fragment}"
            "${_orvane_fragment_sql}" "${_orvane_license}"
            "${_orvane_notices}" "${_orvane_epoch}" "${_orvane_signing}" "${_orvane_step}"
    COMMENT "Building ${base}.msi"
    VERBATIM)
  set(${out_prefix}_BASE "${base}" PARENT_SCOPE)
  set(${out_prefix}_EXE "${exe}" PARENT_SCOPE)
  set(${out_prefix}_DEBUG "${debug}" PARENT_SCOPE)
  set(${out_prefix}_MSI "${msi}" PARENT_SCOPE)
endfunction()

orvane_version_resource(OrvaneHelperService ${PROJECT_VERSION})

# The installer's stop tool (src/installer/stop_child.cpp), run from the MSI's
# Binary table before the service is stopped for an upgrade or a removal:
# stripped, and signed like the service.
add_executable(OrvaneStopChild src/installer/stop_child.cpp)
target_link_libraries(OrvaneStopChild PRIVATE orvane_flags ws2_32 advapi32)
target_link_options(OrvaneStopChild PRIVATE -s)
set(_orvane_stop_child "${_orvane_release_work}/stop-child/OrvaneStopChild.exe")
add_custom_command(
  OUTPUT "${_orvane_stop_child}"
  COMMAND ${CMAKE_COMMAND} -DSTEP=sign -DEPOCH_FILE=${_orvane_epoch} -DSIGNING_FILE=${_orvane_signing}
          -DOSSLSIGNCODE=${ORVANE_OSSLSIGNCODE} -DIDENTITY_FILE=${_orvane_identity}
          -DIN=$<TARGET_FILE:OrvaneStopChild> -DOUT=${_orvane_stop_child}
          -P "${_orvane_step}"
  DEPENDS OrvaneStopChild "${_orvane_epoch}" "${_orvane_signing}" "${_orvane_step}"
  COMMENT "The release's OrvaneStopChild.exe"
  VERBATIM)

# The release, made in release-work/release/ and then published to package/:
# MSI, debug file, the archive and the checksums beside them.
set(_orvane_stage "${_orvane_release_work}/release")
orvane_release_files(OrvaneHelperService ${PROJECT_VERSION} "${_orvane_stage}" _orvane_release)
set(_orvane_base "${_orvane_release_BASE}")
set(_orvane_zip "${_orvane_stage}/${_orvane_base}.zip")
# The archive's files besides the executable: SOURCE=NAME, NAME relative to its top folder.
set(_orvane_zip_files
  "${_orvane_digest_txt}=EXPECTED_DIGEST.txt"
  "${PROJECT_SOURCE_DIR}/packaging/windows/README-release.txt=README.txt"
  "${_orvane_license}=LICENSE.txt"
  "${_orvane_notices}=THIRD-PARTY-NOTICES.txt"
  "${PROJECT_SOURCE_DIR}/docs/service-host.md=docs/service-host.md"
  "${_orvane_stage}/fragment/OrvaneHelperServiceFragment.wxs=OrvaneHelperServiceFragment.wxs"
  "${_orvane_stage}/fragment/OrvaneHelperServiceFragment.sql=OrvaneHelperServiceFragment.sql"
  "${_orvane_stop_child}=OrvaneStopChild.exe")
set(_orvane_zip_sources "")
foreach(entry IN LISTS _orvane_zip_files)
  string(REGEX REPLACE "=[^=]*$" "" source "${entry}")
  list(APPEND _orvane_zip_sources "${source}")
endforeach()
add_custom_command(
  OUTPUT "${_orvane_zip}"
  COMMAND ${CMAKE_COMMAND} -DSTEP=zip -DEPOCH_FILE=${_orvane_epoch} -DSIGNING_FILE=${_orvane_signing}
          -DCOMMIT_FILE=${_orvane_commit}
          -DZIP=${ORVANE_ZIP} -DBASE=${_orvane_base} -DEXE=${_orvane_release_EXE} "-DFILES=${_orvane_zip_files}"
          -DNGHTTP2=${_ng} -DCXX=${CMAKE_CXX_COMPILER} -DOBJCOPY=${ORVANE_OBJCOPY} -DWIXL=${ORVANE_WIXL}
          -DMSIBUILD=${ORVANE_MSIBUILD} -DFAKETIME=${ORVANE_FAKETIME} -DOSSLSIGNCODE=${ORVANE_OSSLSIGNCODE}
          -DPIN=${_orvane_pin} -DREVISION=${ORVANE_RELEASE_REVISION}
          -DWORK=${_orvane_release_work}/zip -DOUT=${_orvane_zip} -P "${_orvane_step}"
  DEPENDS "${_orvane_release_EXE}" "${_orvane_release_MSI}" ${_orvane_zip_sources} "${_ng}/BUILD-STAMP" "${_orvane_epoch}"
          "${_orvane_commit}"
          "${_orvane_signing}" "${_orvane_step}"
  COMMENT "Building ${_orvane_base}.zip"
  VERBATIM)
# The host self-check joins the zip (not the MSI): all of it in its own file,
# which sets _orvane_hostcheck, the signed program in the release's stripped/.
include(cmake/windows-release-selfcheck.cmake)
set(_orvane_sums "${_orvane_stage}/SHA256SUMS")
set(_orvane_released "${_orvane_release_MSI}" "${_orvane_zip}" "${_orvane_release_DEBUG}")
add_custom_command(
  OUTPUT "${_orvane_sums}"
  COMMAND ${CMAKE_COMMAND} -DSTEP=sums "-DFILES=${_orvane_released}" -DOUT=${_orvane_sums} -P "${_orvane_step}"
  DEPENDS ${_orvane_released} "${_orvane_step}"
  COMMENT "Writing SHA256SUMS"
  VERBATIM)
# Runs at every build of the target: the settings step has removed package/.
add_custom_target(package
  COMMAND ${CMAKE_COMMAND} -DSTEP=publish -DSTAGE=${_orvane_stage}
          "-DFILES=${_orvane_released};${_orvane_sums};${_orvane_release_EXE};${_orvane_hostcheck}"
          -DOUT=${_orvane_package_dir} -P "${_orvane_step}"
  DEPENDS ${_orvane_released} "${_orvane_sums}" "${_orvane_release_EXE}" "${_orvane_hostcheck}"
  COMMENT "Publishing the release in ${_orvane_package_dir}"
  VERBATIM)

# For the upgrade test: the same service as version PATCH + 1, with its own MSI
# (build/windows/upgrade-package/), built by the test's set-up only.
if(BUILD_TESTING)
  math(EXPR _orvane_next_patch "${PROJECT_VERSION_PATCH} + 1")
  set(_orvane_next "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${_orvane_next_patch}")
  add_executable(orvane_next_service EXCLUDE_FROM_ALL src/main.cpp)
  target_link_libraries(orvane_next_service PRIVATE orvane_host)
  set_target_properties(orvane_next_service PROPERTIES
    OUTPUT_NAME OrvaneHelperService RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/upgrade-build")
  orvane_version_resource(orvane_next_service ${_orvane_next})
  set(_orvane_next_stage "${_orvane_release_work}/upgrade")
  orvane_release_files(orvane_next_service ${_orvane_next} "${_orvane_next_stage}" _orvane_next)
  add_custom_target(upgrade_package
    COMMAND ${CMAKE_COMMAND} -DSTEP=publish -DSTAGE=${_orvane_next_stage}
            "-DFILES=${_orvane_next_MSI};${_orvane_next_EXE}" -DOUT=${CMAKE_BINARY_DIR}/upgrade-package
            -P "${_orvane_step}"
    DEPENDS "${_orvane_next_MSI}" "${_orvane_next_EXE}"
    VERBATIM)

  # Builds both packages, then checks the release files, signs the release with
  # a throwaway key, builds it again from a second checkout (kept in
  # second-checkout/, so that later runs rebuild only what changed; the first
  # run builds it whole), and installs, upgrades and removes the MSIs under Wine
  # in a Wine prefix of the suite's own.
  add_test(NAME windows_packages_build
    COMMAND ${CMAKE_COMMAND} --build "${CMAKE_BINARY_DIR}" --target package upgrade_package)
  set_tests_properties(windows_packages_build PROPERTIES FIXTURES_SETUP windows_packages)
  add_test(NAME e2e_windows_packages
    COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider test_windows_package.py
            --kind=windows --bin-dir=${CMAKE_BINARY_DIR} --package-dir=${_orvane_package_dir}
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}/tests/e2e")
  set_tests_properties(e2e_windows_packages PROPERTIES FIXTURES_REQUIRED windows_packages TIMEOUT 1800)
endif()
