# The application's compiled configuration (module tv_config): the settings of
# config/settings.env as compile definitions, and the embedded front end.

set(_settings_file "${PROJECT_SOURCE_DIR}/config/settings.env")
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_settings_file}")
file(STRINGS "${_settings_file}" _settings REGEX "^[A-Z_]+=")
foreach(_line IN LISTS _settings)
  if(NOT _line MATCHES "^([A-Z_]+)=\"([^\"\\\\]*)\"$")
    message(FATAL_ERROR "config/settings.env: cannot read the line: ${_line}")
  endif()
  set(${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
endforeach()

foreach(_key IDENTIFIER UPDATE_ENDPOINT UPDATE_PUBKEY CHARACTER_SERVICE_URL SUPPORT_URL PRIVACY_URL PACKAGE_MAINTAINER)
  if("${TOVARINDLE_${_key}}" STREQUAL "")
    message(FATAL_ERROR "config/settings.env: TOVARINDLE_${_key} is not set")
  endif()
endforeach()
# Every address the application reaches is HTTPS.
if(NOT TOVARINDLE_IDENTIFIER MATCHES "^[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+$")
  message(FATAL_ERROR "config/settings.env: TOVARINDLE_IDENTIFIER must be a reverse-domain name")
endif()
if(NOT TOVARINDLE_UPDATE_ENDPOINT MATCHES "^https://[^/]+/updates/[^/]+/latest\\.json$")
  message(FATAL_ERROR "config/settings.env: TOVARINDLE_UPDATE_ENDPOINT must be https://<host>/updates/<channel>/latest.json")
endif()
if(NOT TOVARINDLE_CHARACTER_SERVICE_URL MATCHES "^https://[^/]+$")
  message(FATAL_ERROR "config/settings.env: TOVARINDLE_CHARACTER_SERVICE_URL must be an HTTPS origin without a path")
endif()
foreach(_key SUPPORT_URL PRIVACY_URL)
  if(NOT TOVARINDLE_${_key} MATCHES "^https://[^/]+/[^*?#]*$")
    message(FATAL_ERROR "config/settings.env: TOVARINDLE_${_key} must be an HTTPS address without query, fragment or wildcard")
  endif()
endforeach()
if(NOT TOVARINDLE_PACKAGE_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
  message(FATAL_ERROR "config/settings.env: TOVARINDLE_PACKAGE_MAINTAINER must be \"Name <address>\"")
endif()
string(LENGTH "${TOVARINDLE_UPDATE_PUBKEY}" _pubkey_length)
if(NOT _pubkey_length EQUAL 152)
  message(FATAL_ERROR "config/settings.env: TOVARINDLE_UPDATE_PUBKEY must be 152 Base64 characters")
endif()

target_compile_definitions(tv_config PRIVATE
  TOVARINDLE_CFG_IDENTIFIER="${TOVARINDLE_IDENTIFIER}"
  TOVARINDLE_CFG_UPDATE_ENDPOINT="${TOVARINDLE_UPDATE_ENDPOINT}"
  TOVARINDLE_CFG_UPDATE_PUBKEY="${TOVARINDLE_UPDATE_PUBKEY}"
  TOVARINDLE_CFG_CHARACTER_SERVICE_URL="${TOVARINDLE_CHARACTER_SERVICE_URL}"
  TOVARINDLE_CFG_SUPPORT_URL="${TOVARINDLE_SUPPORT_URL}"
  TOVARINDLE_CFG_PRIVACY_URL="${TOVARINDLE_PRIVACY_URL}")

# The window icon: the art generator's 32 x 32 PNG, the same picture as the installed theme icons.
set(_window_icon "${PROJECT_SOURCE_DIR}/web/icons/icon-32.png")
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_window_icon}")
file(READ "${_window_icon}" _icon_hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," TOVARINDLE_WINDOW_ICON_BYTES "${_icon_hex}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/window_icon.cpp.in" "${CMAKE_BINARY_DIR}/generated/window_icon.cpp" @ONLY)
target_sources(tv_config PRIVATE "${CMAKE_BINARY_DIR}/generated/window_icon.cpp")
target_link_libraries(tv_config PRIVATE PkgConfig::SPNG)

include("${CMAKE_CURRENT_LIST_DIR}/assets.cmake")
