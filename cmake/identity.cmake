# The product's identity, set when it is built: what a vendor changes to ship
# the service as a product of its own, beside another vendor's on one machine
# (docs/release.md has the table of where each one shows). Left unset, every
# value is the one the service has always had.
#
# The service name and the control port reach the code through the generated
# header service_identity.hpp (both platforms); the rest only the Windows
# release (version resource, MSI).

set(ORVANE_SERVICE_NAME "OrvaneHelperService" CACHE STRING
    "Name the service is registered under (letters, digits, '-' and '_', at most 80)")
set(ORVANE_CONTROL_PORT 47890 CACHE STRING "TCP port of the control interface on 127.0.0.1 (1024-65535)")
set(ORVANE_DISPLAY_NAME "" CACHE STRING "The service's display name; empty: the service name")
set(ORVANE_DESCRIPTION "" CACHE STRING "The service's description; empty: the default text naming the port")
set(ORVANE_MANUFACTURER "Orvane" CACHE STRING "Manufacturer of the MSI and CompanyName of the version resources")
set(ORVANE_INSTALL_FOLDER "" CACHE STRING "Folder under Program Files the MSI installs to; empty: the service name")
set(ORVANE_UPGRADE_CODE "11608832-3497-4F46-B9B6-F9ECCE1066A8" CACHE STRING
    "The MSI's UpgradeCode (a GUID, never changed between versions); the component GUIDs derive from it")

if(NOT ORVANE_SERVICE_NAME MATCHES "^[A-Za-z0-9_-]+$")
  message(FATAL_ERROR "ORVANE_SERVICE_NAME may hold letters, digits, '-' and '_' only; got '${ORVANE_SERVICE_NAME}'")
endif()
string(LENGTH "${ORVANE_SERVICE_NAME}" _orvane_length)
if(_orvane_length GREATER 80)
  message(FATAL_ERROR "ORVANE_SERVICE_NAME is ${_orvane_length} characters long; at most 80")
endif()
if(NOT ORVANE_CONTROL_PORT MATCHES "^[1-9][0-9]*$" OR ORVANE_CONTROL_PORT LESS 1024
   OR ORVANE_CONTROL_PORT GREATER 65535)
  message(FATAL_ERROR "ORVANE_CONTROL_PORT must be a port number from 1024 to 65535; got '${ORVANE_CONTROL_PORT}'")
endif()
# The value of setting NAME in NAME_VALUE: the setting, or the default when it is empty.
macro(orvane_identity_value name default)
  if(${name} STREQUAL "")
    set(${name}_VALUE "${default}")
  else()
    set(${name}_VALUE "${${name}}")
  endif()
endmacro()
orvane_identity_value(ORVANE_DISPLAY_NAME "${ORVANE_SERVICE_NAME}")
orvane_identity_value(ORVANE_DESCRIPTION
  "Launches one hash-pinned program for local clients; control interface on 127.0.0.1:${ORVANE_CONTROL_PORT}.")
orvane_identity_value(ORVANE_INSTALL_FOLDER "${ORVANE_SERVICE_NAME}")
# The texts go into XML, the MSI's SQL and formatted columns, and the resource
# script: none of their quotes may appear, the install folder is a folder name
# too, and each fits a Windows Installer text column (255).
foreach(_orvane_name ORVANE_DISPLAY_NAME_VALUE ORVANE_DESCRIPTION_VALUE ORVANE_MANUFACTURER ORVANE_INSTALL_FOLDER_VALUE)
  set(_orvane_forbidden "[]\"'<>&[{}\\$%]")
  set(_orvane_forbidden_text "\" ' < > & [ ] { } \\ $ %")
  if(_orvane_name STREQUAL "ORVANE_INSTALL_FOLDER_VALUE")
    set(_orvane_forbidden "[]\"'<>&[{}\\$%/:*?|]")
    string(APPEND _orvane_forbidden_text " / : * ? |")
  endif()
  if("${${_orvane_name}}" STREQUAL "" OR "${${_orvane_name}}" MATCHES "${_orvane_forbidden}")
    message(FATAL_ERROR "${_orvane_name}: empty, or holds one of ${_orvane_forbidden_text}: '${${_orvane_name}}'")
  endif()
  string(LENGTH "${${_orvane_name}}" _orvane_length)
  if(_orvane_length GREATER 255)
    message(FATAL_ERROR "${_orvane_name} is ${_orvane_length} characters long; at most 255")
  endif()
endforeach()
string(TOUPPER "${ORVANE_UPGRADE_CODE}" ORVANE_UPGRADE_CODE_VALUE)
string(REGEX REPLACE "[0-9A-F]" "h" _orvane_shape "${ORVANE_UPGRADE_CODE_VALUE}")
if(NOT _orvane_shape STREQUAL "hhhhhhhh-hhhh-hhhh-hhhh-hhhhhhhhhhhh")
  message(FATAL_ERROR "ORVANE_UPGRADE_CODE must be a GUID (8-4-4-4-12 hexadecimal digits, no braces); got '${ORVANE_UPGRADE_CODE}'")
endif()

configure_file("${PROJECT_SOURCE_DIR}/cmake/service_identity.hpp.in"
               "${CMAKE_BINARY_DIR}/generated/service_identity.hpp" @ONLY)
