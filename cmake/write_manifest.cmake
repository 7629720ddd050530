# Install step run last: writes the files installed (paths relative to the
# prefix, one a line) into PREFIX/share/korvandel/install_manifest.txt, so that
# `make uninstall PREFIX=...` removes exactly them, wherever the build is.
set(_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(_dir "${_root}/${KORVANDEL_MANIFEST_DIR}")
set(_manifest "${_dir}/install_manifest.txt")
set(_lines "")
foreach(_f IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  file(RELATIVE_PATH _rel "${_root}" "${_f}")
  string(APPEND _lines "${_rel}\n")
endforeach()
string(APPEND _lines "${KORVANDEL_MANIFEST_DIR}/install_manifest.txt\n")
file(MAKE_DIRECTORY "${_dir}")
file(WRITE "${_manifest}" "${_lines}")
message(STATUS "Manifest: ${_manifest}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_manifest}")
