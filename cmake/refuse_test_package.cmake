# Run by CPack before it packages a test-automation build: only the install checks
# (scripts/test-install.sh) may do that, and they never hand the package out.
if(NOT "$ENV{TOVARINDLE_PACKAGE_TEST_BUILD}" STREQUAL "1")
  message(FATAL_ERROR "this is a test-automation build (TOVARINDLE_TEST_AUTOMATION=ON) and is not packaged; "
                      "build the package with scripts/package.sh")
endif()
