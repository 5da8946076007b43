# Read by cpack for each generator it runs (CPACK_PROJECT_CONFIG_FILE).
# CMake 3.25's RPM generator asks `${RPM_EXECUTABLE} --suggests` whether rpmbuild takes weak
# dependencies, without ever setting RPM_EXECUTABLE, and so drops the Suggests tag; found
# here, the package suggests python3-jsonschema as the Debian package does.
if(CPACK_GENERATOR STREQUAL "RPM" AND NOT RPM_EXECUTABLE)
  find_program(RPM_EXECUTABLE rpm)
endif()
