# Windows delivery: the version resource of the service, the stripped release
# executable with its debug information in a file of its own, the MSI and the
# release archive.
#
#   cmake --build --preset windows --target package
#
# writes to build/windows/package/:
#   OrvaneHelperService-<version>-win64.msi     the installer (packaging/windows/OrvaneHelperService.wxs)
#   OrvaneHelperService-<version>-win64.zip     stripped executable, README.md, docs/service-host.md,
#                                               EXPECTED_DIGEST.txt
#   OrvaneHelperService-<version>-win64.debug   the debug information, named by the executable's
#                                               .gnu_debuglink (put it beside the executable for gdb)
# (package/stripped/ holds the stripped executable that the MSI and the zip contain).
#
# Included from CMakeLists.txt after the OrvaneHelperService target, for WIN32 only.

find_program(ORVANE_OBJCOPY NAMES x86_64-w64-mingw32-objcopy REQUIRED)
find_program(ORVANE_WIXL NAMES wixl REQUIRED)  # Debian package wixl, from scripts/setup.sh

# The MSI's upgrade code: the same for every version, for ever.
set(ORVANE_UPGRADE_CODE 11608832-3497-4f46-b9b6-f9ecce1066a8)

set(_orvane_gen "${CMAKE_BINARY_DIR}/generated")
set(_orvane_digest_txt "${_orvane_gen}/EXPECTED_DIGEST.txt")
add_custom_command(
  OUTPUT "${_orvane_digest_txt}"
  COMMAND ${CMAKE_COMMAND} -DDIGEST=${EXPECTED_DIGEST} -DFILE=$<TARGET_FILE:orvane_demo>
          -DTEXT=${_orvane_digest_txt} -P "${CMAKE_SOURCE_DIR}/cmake/write-digest.cmake"
  DEPENDS orvane_demo "${CMAKE_SOURCE_DIR}/cmake/write-digest.cmake"
  COMMENT "Writing EXPECTED_DIGEST.txt")

# Compiles a VERSIONINFO resource for VERSION into TARGET. The resource is an
# object library of its own, so that no C++ compile option reaches windres.
function(orvane_version_resource target version)
  set(rc "${_orvane_gen}/${target}-version.rc")
  add_custom_command(
    OUTPUT "${rc}"
    COMMAND ${CMAKE_COMMAND} -DDIGEST_FILE=${_orvane_digest_txt} -DVERSION=${version}
            -DTEMPLATE=${CMAKE_SOURCE_DIR}/packaging/windows/version.rc.in -DOUT=${rc}
            -P "${CMAKE_SOURCE_DIR}/cmake/write-version-resource.cmake"
    DEPENDS "${_orvane_digest_txt}" "${CMAKE_SOURCE_DIR}/packaging/windows/version.rc.in"
            "${CMAKE_SOURCE_DIR}/cmake/write-version-resource.cmake"
    COMMENT "Writing the version resource of ${target} (${version})")
  add_library(${target}_version OBJECT "${rc}")
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:${target}_version>)
endfunction()

# The release files of TARGET (a service executable of VERSION): in DIR the
# debug file and the MSI, in DIR/stripped the stripped OrvaneHelperService.exe
# that the MSI holds. Sets <OUT_PREFIX>_EXE, _DEBUG and _MSI in the caller.
function(orvane_release_files target version dir out_prefix)
  set(base "OrvaneHelperService-${version}-win64")
  set(exe "${dir}/stripped/OrvaneHelperService.exe")
  set(debug "${dir}/${base}.debug")
  set(msi "${dir}/${base}.msi")
  # The debug file keeps the DWARF sections and the symbol table; the
  # executable loses both and names the debug file, with its CRC, in .gnu_debuglink.
  add_custom_command(
    OUTPUT "${exe}" "${debug}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}/stripped"
    COMMAND "${ORVANE_OBJCOPY}" --only-keep-debug $<TARGET_FILE:${target}> "${debug}"
    COMMAND "${ORVANE_OBJCOPY}" --strip-all --add-gnu-debuglink=${debug} $<TARGET_FILE:${target}> "${exe}"
    DEPENDS ${target}
    COMMENT "Stripping ${target} (${version}); debug information in ${base}.debug")
  # One product code per version, derived from the upgrade code: a second build
  # of the same version is the same product, not a second one beside it.
  string(UUID product NAMESPACE ${ORVANE_UPGRADE_CODE} NAME "OrvaneHelperService ${version}" TYPE SHA1 UPPER)
  # wixl takes file sources relative to its working directory only.
  add_custom_command(
    OUTPUT "${msi}"
    COMMAND "${ORVANE_WIXL}" -a x64 -D Version=${version} -D ProductCode=${product}
            -D UpgradeCode=${ORVANE_UPGRADE_CODE} -D ServiceExe=stripped/OrvaneHelperService.exe
            -o "${msi}" "${CMAKE_SOURCE_DIR}/packaging/windows/OrvaneHelperService.wxs"
    WORKING_DIRECTORY "${dir}"
    DEPENDS "${exe}" "${CMAKE_SOURCE_DIR}/packaging/windows/OrvaneHelperService.wxs"
    COMMENT "Building ${base}.msi")
  set(${out_prefix}_EXE "${exe}" PARENT_SCOPE)
  set(${out_prefix}_DEBUG "${debug}" PARENT_SCOPE)
  set(${out_prefix}_MSI "${msi}" PARENT_SCOPE)
endfunction()

orvane_version_resource(OrvaneHelperService ${PROJECT_VERSION})

# The release: MSI, debug file and the archive beside them.
set(_orvane_package_dir "${CMAKE_BINARY_DIR}/package")
set(_orvane_base "OrvaneHelperService-${PROJECT_VERSION}-win64")
orvane_release_files(OrvaneHelperService ${PROJECT_VERSION} "${_orvane_package_dir}" _orvane_release)
set(_orvane_zip "${_orvane_package_dir}/${_orvane_base}.zip")
set(_orvane_stage "${CMAKE_BINARY_DIR}/package-stage")
add_custom_command(
  OUTPUT "${_orvane_zip}"
  COMMAND ${CMAKE_COMMAND} -E rm -rf "${_orvane_stage}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${_orvane_stage}/${_orvane_base}/docs"
  COMMAND ${CMAKE_COMMAND} -E copy "${_orvane_release_EXE}" "${_orvane_digest_txt}"
          "${CMAKE_SOURCE_DIR}/README.md" "${_orvane_stage}/${_orvane_base}/"
  COMMAND ${CMAKE_COMMAND} -E copy "${CMAKE_SOURCE_DIR}/docs/service-host.md" "${_orvane_stage}/${_orvane_base}/docs/"
  COMMAND ${CMAKE_COMMAND} -E rm -f "${_orvane_zip}"
  COMMAND ${CMAKE_COMMAND} -E chdir "${_orvane_stage}"
          ${CMAKE_COMMAND} -E tar cf "${_orvane_zip}" --format=zip -- "${_orvane_base}"
  DEPENDS "${_orvane_release_EXE}" "${_orvane_digest_txt}" "${CMAKE_SOURCE_DIR}/README.md"
          "${CMAKE_SOURCE_DIR}/docs/service-host.md"
  COMMENT "Building ${_orvane_base}.zip")
add_custom_target(package
  DEPENDS "${_orvane_release_MSI}" "${_orvane_zip}" "${_orvane_release_DEBUG}")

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

  # Builds both packages, then installs, upgrades and removes them under Wine
  # in a Wine prefix of the suite's own.
  add_test(NAME windows_packages_build
    COMMAND ${CMAKE_COMMAND} --build "${CMAKE_BINARY_DIR}" --target package upgrade_package)
  set_tests_properties(windows_packages_build PROPERTIES FIXTURES_SETUP windows_packages)
  add_test(NAME windows_packages
    COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider test_windows_package.py
            --kind=windows --bin-dir=${CMAKE_BINARY_DIR} --package-dir=${_orvane_package_dir}
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}/tests/e2e")
  set_tests_properties(windows_packages PROPERTIES FIXTURES_REQUIRED windows_packages TIMEOUT 900)
endif()
