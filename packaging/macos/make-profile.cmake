# Fills in the profile for MDM deployments (com.morrowfen.watchdog.mobileconfig.in) with
# the maker's Apple team identifier:
#   cmake -D TEAM_ID=ABCDE12345 -D OUTPUT=FILE -P packaging/macos/make-profile.cmake
# The build includes it with the same two variables set when WATCHDOG_TEAM_ID is given.
# A team identifier is ten upper-case letters and digits; nothing else may reach the
# profile's XML.
if(NOT TEAM_ID MATCHES "^[A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9]$")
  message(FATAL_ERROR "the Apple team identifier must be ten upper-case letters and digits, not \"${TEAM_ID}\"")
endif()
if(NOT OUTPUT)
  message(FATAL_ERROR "OUTPUT, the profile to write, is not set")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/com.morrowfen.watchdog.mobileconfig.in ${OUTPUT} @ONLY)
