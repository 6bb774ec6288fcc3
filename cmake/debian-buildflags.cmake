# Builds with the flags Debian builds its own packages with, its hardening among them, as
# dpkg-buildflags gives them: CPPFLAGS and CFLAGS or CXXFLAGS for the compilers, LDFLAGS for links.
find_program(QM_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)

# The flags dpkg-buildflags gives for name (CFLAGS, LDFLAGS, ...), into the variable out; paths
# under the source folder are recorded relative to it.
function(qm_debian_flags out name)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                          ${QM_DPKG_BUILDFLAGS} --get ${name}
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE flags
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(${out} "${flags}" PARENT_SCOPE)
endfunction()

qm_debian_flags(cppflags CPPFLAGS)
qm_debian_flags(cflags CFLAGS)
qm_debian_flags(cxxflags CXXFLAGS)
qm_debian_flags(ldflags LDFLAGS)
string(APPEND CMAKE_C_FLAGS " ${cppflags} ${cflags}")
string(APPEND CMAKE_CXX_FLAGS " ${cppflags} ${cxxflags}")
string(APPEND CMAKE_EXE_LINKER_FLAGS " ${ldflags}")
string(APPEND CMAKE_SHARED_LINKER_FLAGS " ${ldflags}")
