# The Windows program's resources: the application manifest, an icon file with the logo at the sizes Explorer and the taskbar
# use (PNGs rendered from frontend/art by rsvg-convert and packed by tools/make_ico.py), and the
# version block. Sets VORNELL_WINDOWS_RC to the resource script to compile into the program.
find_program(VORNELL_RSVG_CONVERT rsvg-convert REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(_win_res ${PROJECT_BINARY_DIR}/windows-resources)
set(_logo ${PROJECT_SOURCE_DIR}/frontend/art/vornell-logo.svg)
set(VORNELL_ICO ${_win_res}/vornell.ico)
set(_pngs "")
foreach(size 16 24 32 48 64 256)
  set(_png ${_win_res}/vornell-${size}.png)
  add_custom_command(OUTPUT ${_png}
    COMMAND ${VORNELL_RSVG_CONVERT} -w ${size} -h ${size} --keep-aspect-ratio -o ${_png} ${_logo}
    DEPENDS ${_logo} VERBATIM)
  list(APPEND _pngs ${_png})
endforeach()
add_custom_command(OUTPUT ${VORNELL_ICO}
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tools/make_ico.py ${VORNELL_ICO} ${_pngs}
  DEPENDS ${_pngs} ${PROJECT_SOURCE_DIR}/tools/make_ico.py VERBATIM)
add_custom_target(vornell_icon DEPENDS ${VORNELL_ICO})
# The application manifest, with the program's version in its identity.
set(VORNELL_MANIFEST ${_win_res}/vornell.manifest)
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/vornell.manifest ${VORNELL_MANIFEST} @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/vornell.rc.in ${_win_res}/vornell.rc @ONLY)
set(VORNELL_WINDOWS_RC ${_win_res}/vornell.rc)
# windres reads the icon while compiling the script: the icon must exist first.
set_source_files_properties(${VORNELL_WINDOWS_RC} PROPERTIES
  OBJECT_DEPENDS "${VORNELL_ICO};${VORNELL_MANIFEST}")
