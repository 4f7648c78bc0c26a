# The Debian package (`make package`, CPack's DEB generator): the program in /usr/bin, its FFmpeg in
# /usr/lib/vornell, a desktop entry, the icons in the hicolor theme, AppStream metadata, a manual
# page, copyright and changelog.
#
# Build-time settings (CMake cache variables):
#   VORNELL_APP_ID   the reverse-DNS id of the desktop entry, the icons and the AppStream component;
#                    by default the maker's site domain (VORNELL_SITE_DOMAIN) reversed plus ".Vornell".
#
# Only the program and these files are installed; `install` does not build the tests first
# (CMAKE_SKIP_INSTALL_ALL_DEPENDENCY), so `make package` builds the two targets it needs.

string(REPLACE "." ";" _vornell_domain_parts "${VORNELL_SITE_DOMAIN}")
list(REVERSE _vornell_domain_parts)
list(JOIN _vornell_domain_parts "." _vornell_reversed_domain)
set(VORNELL_APP_ID "${_vornell_reversed_domain}.Vornell" CACHE STRING
    "Reverse-DNS id of the desktop entry, icons and AppStream component")
if(NOT VORNELL_APP_ID MATCHES "^[A-Za-z][A-Za-z0-9_]*(\\.[A-Za-z][A-Za-z0-9_]*)+$")
  message(FATAL_ERROR "VORNELL_APP_ID must be a reverse-DNS name of letters, digits and '_': "
                      "'${VORNELL_APP_ID}'")
endif()
# The class GTK gives our windows (WM_CLASS): the program name set before GTK starts
# (desktop_gtk.cpp), with its first letter in capitals.
set(VORNELL_WM_CLASS "Vornell")
set(VORNELL_MAINTAINER "vornell maintainers <maintainers@${VORNELL_SITE_DOMAIN}>")

set(_pkg_src ${PROJECT_SOURCE_DIR}/packaging/linux)
set(_pkg_out ${PROJECT_BINARY_DIR}/packaging)
configure_file(${_pkg_src}/vornell.desktop.in ${_pkg_out}/${VORNELL_APP_ID}.desktop @ONLY)
configure_file(${_pkg_src}/metainfo.xml.in ${_pkg_out}/${VORNELL_APP_ID}.metainfo.xml @ONLY)
configure_file(${_pkg_src}/vornell.1.in ${_pkg_out}/vornell.1 @ONLY)
configure_file(${_pkg_src}/copyright.in ${_pkg_out}/copyright @ONLY)
configure_file(${_pkg_src}/changelog.in ${_pkg_out}/changelog @ONLY)

# PNG icons rendered from the logo's SVG (rsvg-convert, Debian package librsvg2-bin); the manual page
# and the changelog compressed the way Debian wants them (gzip -9n: no name, no time stamp).
find_program(VORNELL_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(VORNELL_GZIP gzip REQUIRED)
set(VORNELL_ICON_SIZES 16 22 24 32 48 64 128 256 512)
set(_logo ${PROJECT_SOURCE_DIR}/frontend/art/vornell-logo.svg)
set(_generated ${_pkg_out}/vornell.1.gz ${_pkg_out}/changelog.gz)
foreach(size ${VORNELL_ICON_SIZES})
  set(_png ${_pkg_out}/icons/${size}x${size}/${VORNELL_APP_ID}.png)
  add_custom_command(
    OUTPUT ${_png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_pkg_out}/icons/${size}x${size}
    COMMAND ${VORNELL_RSVG_CONVERT} -w ${size} -h ${size} -o ${_png} ${_logo}
    DEPENDS ${_logo}
    COMMENT "Rendering the ${size}x${size} icon")
  list(APPEND _generated ${_png})
  install(FILES ${_png} DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()
foreach(name vornell.1 changelog)
  add_custom_command(
    OUTPUT ${_pkg_out}/${name}.gz
    COMMAND ${VORNELL_GZIP} -9nf -k ${_pkg_out}/${name}
    DEPENDS ${_pkg_out}/${name})
endforeach()
add_custom_target(package_files ALL DEPENDS ${_generated})

set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(TARGETS vornell RUNTIME DESTINATION bin)
install(FILES ${_pkg_out}/${VORNELL_APP_ID}.desktop DESTINATION share/applications)
install(FILES ${_logo} DESTINATION share/icons/hicolor/scalable/apps RENAME ${VORNELL_APP_ID}.svg)
install(FILES ${_pkg_out}/${VORNELL_APP_ID}.metainfo.xml DESTINATION share/metainfo)
install(FILES ${_pkg_out}/vornell.1.gz DESTINATION share/man/man1)
install(FILES ${_pkg_out}/copyright ${_pkg_out}/changelog.gz DESTINATION share/doc/vornell)
# vornell's own FFmpeg 7.1 (tools/build_linux_ffmpeg.sh; `make package` builds it first): Debian 12's
# 5.1 cannot take the HEVC and AV1 that OBS sends, and this one carries only what vornell runs, where
# Debian's brings every codec library into each listener and pusher (31 MB each, against a few).
set(VORNELL_BUNDLED_FFMPEG_DIR ${PROJECT_BINARY_DIR}/deps/ffmpeg-7.1 CACHE PATH
    "The FFmpeg build the Debian package ships (ffmpeg, LICENSE and SOURCE.txt)")
install(PROGRAMS ${VORNELL_BUNDLED_FFMPEG_DIR}/ffmpeg DESTINATION lib/vornell)
install(FILES ${VORNELL_BUNDLED_FFMPEG_DIR}/LICENSE ${VORNELL_BUNDLED_FFMPEG_DIR}/SOURCE.txt
        DESTINATION share/doc/vornell/ffmpeg)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vornell)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "RTMP delay proxy for live streamers")
set(CPACK_PACKAGE_DESCRIPTION "vornell sits between an encoder (OBS) and the streaming platforms and holds
the stream back by a delay of up to 5 minutes, changed live or skipped with
one key. It sends the stream to every enabled platform (Twitch, YouTube, Kick
or any RTMP address) at once, each with its own stream key kept in the
system's keyring.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VORNELL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VORNELL_SERVICE_BASE}/")
# Depends: what dpkg-shlibdeps finds the program and its FFmpeg linked with.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The keyring keeps the stream keys; pkexec lets an update ask for the administrator's password.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring, pkexec")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
include(CPack)

# Its test (label "package"): after the settings above, which it needs.
if(BUILD_TESTING)
  add_subdirectory(tests/package)
endif()
