# What the Windows build takes from the host: header-only libraries (nlohmann-json, Boost.Asio and
# Beast) and GoogleTest's sources, all from Debian's packages. The host's /usr/include cannot be put
# on the MinGW include path whole (its C library headers would shadow MinGW's), so each library gets
# a folder of its own that holds only a link to it. libsodium comes from VORNELL_WIN_DEPS
# (tools/build_mingw_libsodium.sh, through pkg-config).

set(_host_headers ${PROJECT_BINARY_DIR}/host-headers)
foreach(name nlohmann boost)
  if(NOT EXISTS /usr/include/${name})
    message(FATAL_ERROR "/usr/include/${name} is missing: install the build packages (make windows-deps)")
  endif()
  file(MAKE_DIRECTORY ${_host_headers}/${name})
  file(CREATE_LINK /usr/include/${name} ${_host_headers}/${name}/${name} SYMBOLIC)
endforeach()

# On Linux these headers are in /usr/include, which every target sees; so they are here.
# Asio needs Winsock in whatever includes it.
include_directories(SYSTEM ${_host_headers}/nlohmann ${_host_headers}/boost)
link_libraries(ws2_32 mswsock)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${_host_headers}/nlohmann
  INTERFACE_INCLUDE_DIRECTORIES ${_host_headers}/nlohmann)

# Asio on Windows: Winsock and the extension functions of mswsock; _WIN32_WINNT 0x0A00 (Windows 10)
# for the facilities below that need it.
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${_host_headers}/boost
  INTERFACE_INCLUDE_DIRECTORIES ${_host_headers}/boost
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
# The layers' find_package(Boost) calls find the same headers (FindBoost reads their version).
set(Boost_NO_BOOST_CMAKE ON CACHE BOOL "" FORCE)
set(Boost_INCLUDE_DIR ${_host_headers}/boost CACHE PATH "Boost headers (Debian: libboost1.81-dev)" FORCE)
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE
                        SODIUM_STATIC)

# The whole program and its tests carry the C++ runtime inside: no MinGW DLL to ship beside them.
add_link_options(-static -static-libgcc -static-libstdc++)

set(VORNELL_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian: googletest)")
if(NOT EXISTS ${VORNELL_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "no GoogleTest sources in ${VORNELL_GOOGLETEST_SOURCE}: install googletest")
endif()
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(${VORNELL_GOOGLETEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
# GoogleTest's own build names its targets GTest::gtest, GTest::gtest_main and GTest::gmock as well.
foreach(name gtest gtest_main gmock)
  if(NOT TARGET GTest::${name})
    add_library(GTest::${name} ALIAS ${name})
  endif()
endforeach()
