# Windows delivery: the version resource of the service, the stripped release
# executable with its debug information in a file of its own, the MSI, the
# release archive and their checksums; signed when a code-signing key is given,
# and the same bytes from every checkout of the same commit.
#
#   cmake --build --preset windows --target package
#
# writes to build/windows/package/:
#   OrvaneHelperService-<version>-win64.msi     the installer (packaging/windows/OrvaneHelperService.wxs
#                                               with the service's fragment, OrvaneHelperServiceFragment.wxs)
#   OrvaneHelperService-<version>-win64.zip     stripped executable, README.md, docs/service-host.md,
#                                               EXPECTED_DIGEST.txt, OrvaneHelperServiceFragment.wxs
#   OrvaneHelperService-<version>-win64.debug   the debug information, named by the executable's
#                                               .gnu_debuglink (put it beside the executable for gdb)
#   SHA256SUMS                                  the SHA-256 of those three (sha256sum -c SHA256SUMS)
# (package/stripped/ holds the stripped, and signed, executable that the MSI and the zip contain).
#
# Read from the environment at every build (cmake/windows-release-step.cmake):
#   SOURCE_DATE_EPOCH          the release time; unset: the last commit's time
#   ORVANE_SIGN_PKCS12         a PKCS#12 (.pfx) file with the code-signing key and certificate,
#   ORVANE_SIGN_PASSWORD_FILE  and the file that holds its password (both absolute paths):
#                              with both, the executable is signed before the MSI packs it, then the MSI
#   ORVANE_SIGN_TIMESTAMP_URL  an RFC 3161 time-stamping server for the signatures (optional)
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

# The MSI's upgrade code: the same for every version, for ever.
set(ORVANE_UPGRADE_CODE 11608832-3497-4f46-b9b6-f9ecce1066a8)

# Reproducible programs: the build's paths become relative ones (src/... for the
# sources, build/... for generated files) in the code (source locations) and in
# the debug information, and the linker writes no time into the PE header (the
# release executable gets the release time when it is stripped).
target_compile_options(orvane_flags INTERFACE
  "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=" "-ffile-prefix-map=${CMAKE_BINARY_DIR}=build")
target_link_options(orvane_flags INTERFACE -Wl,--no-insert-timestamp)

set(_orvane_gen "${CMAKE_BINARY_DIR}/generated")
set(_orvane_digest_txt "${_orvane_gen}/EXPECTED_DIGEST.txt")
add_custom_command(
  OUTPUT "${_orvane_digest_txt}"
  COMMAND ${CMAKE_COMMAND} -DDIGEST=${EXPECTED_DIGEST} -DFILE=$<TARGET_FILE:orvane_demo>
          -DTEXT=${_orvane_digest_txt} -P "${PROJECT_SOURCE_DIR}/cmake/write-digest.cmake"
  DEPENDS orvane_demo "${PROJECT_SOURCE_DIR}/cmake/write-digest.cmake"
  COMMENT "Writing EXPECTED_DIGEST.txt")

# Compiles a VERSIONINFO resource for VERSION into TARGET. The resource is an
# object library of its own, so that no C++ compile option reaches windres.
function(orvane_version_resource target version)
  set(rc "${_orvane_gen}/${target}-version.rc")
  add_custom_command(
    OUTPUT "${rc}"
    COMMAND ${CMAKE_COMMAND} -DDIGEST_FILE=${_orvane_digest_txt} -DVERSION=${version}
            -DTEMPLATE=${PROJECT_SOURCE_DIR}/packaging/windows/version.rc.in -DOUT=${rc}
            -P "${PROJECT_SOURCE_DIR}/cmake/write-version-resource.cmake"
    DEPENDS "${_orvane_digest_txt}" "${PROJECT_SOURCE_DIR}/packaging/windows/version.rc.in"
            "${PROJECT_SOURCE_DIR}/cmake/write-version-resource.cmake"
    COMMENT "Writing the version resource of ${target} (${version})")
  add_library(${target}_version OBJECT "${rc}")
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:${target}_version>)
endfunction()

# The release time and the signing settings, read from the environment at every
# build of a release; the files change only when the settings do, and only what
# depends on a changed one is made again.
set(_orvane_release_work "${CMAKE_BINARY_DIR}/release-work")
set(_orvane_epoch "${_orvane_release_work}/source-date-epoch.txt")
set(_orvane_signing "${_orvane_release_work}/signing.cmake")
set(_orvane_step "${PROJECT_SOURCE_DIR}/cmake/windows-release-step.cmake")
set(_orvane_wxs "${PROJECT_SOURCE_DIR}/packaging/windows/OrvaneHelperService.wxs")
set(_orvane_fragment "${PROJECT_SOURCE_DIR}/packaging/windows/OrvaneHelperServiceFragment.wxs")
add_custom_target(orvane_release_settings
  COMMAND ${CMAKE_COMMAND} -E make_directory "${_orvane_release_work}"
  COMMAND ${CMAKE_COMMAND} -DSTEP=settings -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DEPOCH_FILE=${_orvane_epoch}
          -DSIGNING_FILE=${_orvane_signing} -P "${_orvane_step}"
  BYPRODUCTS "${_orvane_epoch}" "${_orvane_signing}"
  COMMENT "Reading the release settings"
  VERBATIM)

# The release files of TARGET (a service executable of VERSION): in DIR the
# debug file and the MSI, in DIR/stripped the stripped (and signed)
# OrvaneHelperService.exe that the MSI holds. Sets <OUT_PREFIX>_EXE, _DEBUG and
# _MSI in the caller.
function(orvane_release_files target version dir out_prefix)
  set(base "OrvaneHelperService-${version}-win64")
  set(work "${_orvane_release_work}/${target}")
  set(unsigned "${work}/OrvaneHelperService.exe")
  set(exe "${dir}/stripped/OrvaneHelperService.exe")
  set(debug "${dir}/${base}.debug")
  set(msi "${dir}/${base}.msi")
  set(step ${CMAKE_COMMAND} -DEPOCH_FILE=${_orvane_epoch} -DSIGNING_FILE=${_orvane_signing}
           -DOSSLSIGNCODE=${ORVANE_OSSLSIGNCODE})
  add_custom_command(
    OUTPUT "${unsigned}" "${debug}"
    COMMAND ${step} -DSTEP=strip -DOBJCOPY=${ORVANE_OBJCOPY} -DIN=$<TARGET_FILE:${target}>
            -DEXE=${unsigned} -DDEBUG=${debug} -P "${_orvane_step}"
    DEPENDS ${target} "${_orvane_epoch}" "${_orvane_step}"
    COMMENT "Stripping ${target} (${version}); debug information in ${base}.debug"
    VERBATIM)
  # Signed before the MSI packs it, so that the installed file is the signed one.
  add_custom_command(
    OUTPUT "${exe}"
    COMMAND ${step} -DSTEP=sign -DIN=${unsigned} -DOUT=${exe} -P "${_orvane_step}"
    DEPENDS "${unsigned}" "${_orvane_epoch}" "${_orvane_signing}" "${_orvane_step}"
    COMMENT "The release executable of ${target} (${version})"
    VERBATIM)
  # One product code per version, derived from the upgrade code: a second build
  # of the same version is the same product, not a second one beside it.
  string(UUID product NAMESPACE ${ORVANE_UPGRADE_CODE} NAME "OrvaneHelperService ${version}" TYPE SHA1 UPPER)
  add_custom_command(
    OUTPUT "${msi}"
    COMMAND ${step} -DSTEP=msi -DWIXL=${ORVANE_WIXL} -DMSIBUILD=${ORVANE_MSIBUILD} -DFAKETIME=${ORVANE_FAKETIME}
            -DVERSION=${version} -DPRODUCT_CODE=${product} -DUPGRADE_CODE=${ORVANE_UPGRADE_CODE}
            -DEXE=${exe} -DPRODUCT_WXS=${_orvane_wxs} -DFRAGMENT_WXS=${_orvane_fragment}
            -DWORK=${work}/msi -DOUT=${msi} -P "${_orvane_step}"
    DEPENDS "${exe}" "${_orvane_wxs}" "${_orvane_fragment}" "${_orvane_epoch}" "${_orvane_signing}" "${_orvane_step}"
    COMMENT "Building ${base}.msi"
    VERBATIM)
  set(${out_prefix}_EXE "${exe}" PARENT_SCOPE)
  set(${out_prefix}_DEBUG "${debug}" PARENT_SCOPE)
  set(${out_prefix}_MSI "${msi}" PARENT_SCOPE)
endfunction()

orvane_version_resource(OrvaneHelperService ${PROJECT_VERSION})

# The release: MSI, debug file, the archive and the checksums beside them.
set(_orvane_package_dir "${CMAKE_BINARY_DIR}/package")
set(_orvane_base "OrvaneHelperService-${PROJECT_VERSION}-win64")
orvane_release_files(OrvaneHelperService ${PROJECT_VERSION} "${_orvane_package_dir}" _orvane_release)
set(_orvane_zip "${_orvane_package_dir}/${_orvane_base}.zip")
add_custom_command(
  OUTPUT "${_orvane_zip}"
  COMMAND ${CMAKE_COMMAND} -DSTEP=zip -DEPOCH_FILE=${_orvane_epoch} -DZIP=${ORVANE_ZIP} -DBASE=${_orvane_base}
          -DEXE=${_orvane_release_EXE} -DDIGEST_TXT=${_orvane_digest_txt} -DREADME=${PROJECT_SOURCE_DIR}/README.md
          -DSERVICE_HOST_DOC=${PROJECT_SOURCE_DIR}/docs/service-host.md -DFRAGMENT_WXS=${_orvane_fragment}
          -DWORK=${_orvane_release_work}/zip -DOUT=${_orvane_zip} -P "${_orvane_step}"
  DEPENDS "${_orvane_release_EXE}" "${_orvane_digest_txt}" "${PROJECT_SOURCE_DIR}/README.md"
          "${PROJECT_SOURCE_DIR}/docs/service-host.md" "${_orvane_fragment}" "${_orvane_epoch}" "${_orvane_step}"
  COMMENT "Building ${_orvane_base}.zip"
  VERBATIM)
set(_orvane_sums "${_orvane_package_dir}/SHA256SUMS")
set(_orvane_released "${_orvane_release_MSI}" "${_orvane_zip}" "${_orvane_release_DEBUG}")
add_custom_command(
  OUTPUT "${_orvane_sums}"
  COMMAND ${CMAKE_COMMAND} -DSTEP=sums "-DFILES=${_orvane_released}" -DOUT=${_orvane_sums} -P "${_orvane_step}"
  DEPENDS ${_orvane_released} "${_orvane_step}"
  COMMENT "Writing SHA256SUMS"
  VERBATIM)
add_custom_target(package DEPENDS ${_orvane_released} "${_orvane_sums}")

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
  orvane_release_files(orvane_next_service ${_orvane_next} "${CMAKE_BINARY_DIR}/upgrade-package" _orvane_next)
  add_custom_target(upgrade_package DEPENDS "${_orvane_next_MSI}")

  # Builds both packages, then checks the release files, signs the release with
  # a throwaway key, builds it again from a second checkout (kept in
  # second-checkout/, so that later runs rebuild only what changed; the first
  # run builds it whole), and installs, upgrades and removes the MSIs under Wine
  # in a Wine prefix of the suite's own.
  add_test(NAME windows_packages_build
    COMMAND ${CMAKE_COMMAND} --build "${CMAKE_BINARY_DIR}" --target package upgrade_package)
  set_tests_properties(windows_packages_build PROPERTIES FIXTURES_SETUP windows_packages)
  add_test(NAME windows_packages
    COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider test_windows_package.py
            --kind=windows --bin-dir=${CMAKE_BINARY_DIR} --package-dir=${_orvane_package_dir}
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}/tests/e2e")
  set_tests_properties(windows_packages PROPERTIES FIXTURES_REQUIRED windows_packages TIMEOUT 1800)
endif()

# ---- The host self-check, in the zip (not in the MSI): all of it in its own file. ----
include(cmake/windows-release-selfcheck.cmake)
