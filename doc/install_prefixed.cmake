# Run by `cmake --install`: installs QD_FILES into QD_DESTINATION (relative
# to the install prefix) with the paths they name as Debian lays the
# package out (/usr/share/tavri-quild, /usr/share/doc/tavri-quild) turned
# into those of the prefix installed to, so that the sample configuration
# and the man pages of a /usr/local (or any other) install name the files
# that are really there. The prefix is known only now, not at configure
# time: `cmake --install --prefix` may name another one.
foreach(source IN LISTS QD_FILES)
  get_filename_component(name "${source}" NAME)
  set(staged "${QD_STAGING_DIR}/${name}")
  file(READ "${source}" text)
  string(REPLACE "/usr/share/doc/tavri-quild" "${CMAKE_INSTALL_PREFIX}/${QD_DOCDIR}" text "${text}")
  string(REPLACE "/usr/share/tavri-quild" "${CMAKE_INSTALL_PREFIX}/${QD_DATADIR}/tavri-quild" text "${text}")
  file(WRITE "${staged}" "${text}")
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${QD_DESTINATION}" TYPE FILE FILES "${staged}")
endforeach()
