# What `cmake --install` puts in place, and the Debian package CPack builds from it
# (scripts/package.sh): the executable, the launcher, the theme icons and the AppStream
# metadata. Included from the top-level CMakeLists.txt after cmake/config.cmake.

include(GNUInstallDirs)

set(TOVARINDLE_DISPLAY_NAME "Tovarindle")
set(TOVARINDLE_EXECUTABLE_NAME "tovarindle")
# The launcher's file name is the desktop-file ID: the identifier, ending in ".desktop".
string(REGEX REPLACE "\\.desktop$" "" TOVARINDLE_ICON_NAME "${TOVARINDLE_IDENTIFIER}")
set(TOVARINDLE_LAUNCHER "${TOVARINDLE_ICON_NAME}.desktop")
string(REGEX MATCH "^https://[^/]+" _maker_origin "${TOVARINDLE_SUPPORT_URL}")
set(TOVARINDLE_HOMEPAGE "${_maker_origin}/")

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The launcher names the executable where it is installed, which only the install knows.
# Kept to characters an Exec line carries unquoted, so the path cannot change what it
# starts; checked before anything is written.
install(CODE "
  set(TOVARINDLE_INSTALLED_EXECUTABLE \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${TOVARINDLE_EXECUTABLE_NAME}\")
  if(NOT TOVARINDLE_INSTALLED_EXECUTABLE MATCHES \"^/[A-Za-z0-9/._+-]+$\")
    message(FATAL_ERROR \"the launcher cannot name \${TOVARINDLE_INSTALLED_EXECUTABLE}: install into an absolute prefix of letters, digits and / . _ + - only\")
  endif()")

install(PROGRAMS "$<TARGET_FILE:tovarindle_desktop>" DESTINATION "${CMAKE_INSTALL_BINDIR}"
        RENAME "${TOVARINDLE_EXECUTABLE_NAME}")
# `cmake --install --strip` and the package strip it (the rename keeps CMake from doing so).
install(CODE "
  set(_exe \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${TOVARINDLE_EXECUTABLE_NAME}\")
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded \"\${_exe}\" RESULT_VARIABLE _stripped)
    if(NOT _stripped EQUAL 0)
      message(FATAL_ERROR \"cannot strip \${_exe}\")
    endif()
  endif()")

install(CODE "
  set(TOVARINDLE_DISPLAY_NAME \"${TOVARINDLE_DISPLAY_NAME}\")
  set(TOVARINDLE_ICON_NAME \"${TOVARINDLE_ICON_NAME}\")
  set(TOVARINDLE_EXECUTABLE_NAME \"${TOVARINDLE_EXECUTABLE_NAME}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/config/linux/launcher.desktop.in\"
                 \"${CMAKE_BINARY_DIR}/install/${TOVARINDLE_LAUNCHER}\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\" TYPE FILE
       FILES \"${CMAKE_BINARY_DIR}/install/${TOVARINDLE_LAUNCHER}\")")

configure_file("${PROJECT_SOURCE_DIR}/config/linux/metainfo.xml.in"
               "${CMAKE_BINARY_DIR}/install/${TOVARINDLE_IDENTIFIER}.metainfo.xml" @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/install/${TOVARINDLE_IDENTIFIER}.metainfo.xml"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")

# The icon theme's usual sizes, drawn by web/scripts/make-art.mjs; 32 is the window icon.
foreach(_size 16 24 32 48 64 128 256 512)
  set(_icon "${PROJECT_SOURCE_DIR}/web/icons/app-${_size}.png")
  if(_size EQUAL 32)
    set(_icon "${PROJECT_SOURCE_DIR}/web/icons/icon-32.png")
  endif()
  install(FILES "${_icon}" DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}x${_size}/apps"
          RENAME "${TOVARINDLE_ICON_NAME}.png")
endforeach()

# The Debian package: tovarindle_<version>_<arch>.deb, its library dependencies found by
# dpkg-shlibdeps.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "${TOVARINDLE_EXECUTABLE_NAME}")
set(CPACK_PACKAGE_VENDOR "${TOVARINDLE_DISPLAY_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${TOVARINDLE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "status-bar reminder to stand up and do ten squats")
set(CPACK_PACKAGE_DESCRIPTION [[
Tovarindle reminds you, on a weekly schedule you set, to stand up and do
ten squats. When a reminder is due, an animated character walks into a
small panel in the bottom-right corner of the screen without taking the
keyboard focus; you log the set or dismiss it, and Tovarindle keeps the
history.]])
# The zone rules are read from the system's time-zone database; the libraries are found
# by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "tzdata")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${TOVARINDLE_HOMEPAGE}")
set(CPACK_DEBIAN_COMPRESSION_TYPE "xz")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(TOVARINDLE_TEST_AUTOMATION)
  # A test build lets WebDriver drive its pages: it is never packaged for users.
  set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/refuse_test_package.cmake")
endif()
include(CPack)
