# The maker's web service as this build sees it, and the two small platform libraries that reach it.
#
# Build-time settings (CMake cache variables; a release sets the real values, e.g.
#   cmake -DVORNELL_SERVICE_BASE=https://service.example.org -DVORNELL_UPDATE_PUBKEY=RWRU... ):
#
#   VORNELL_SERVICE_BASE     HTTPS origin of the web service, no trailing slash: chat-bot publishing and
#                            public addresses, the Stream Deck plug-in download, the update manifest.
#   VORNELL_SITE_DOMAIN      host name of the maker's own site, for the outside-link allow-list.
#   VORNELL_UPDATE_ENDPOINT  address of the update manifest.
#   VORNELL_UPDATE_PUBKEY    minisign public key that signs release packages: the base64 text of the
#                            whole two-line .pub file (152 characters). Empty: updates cannot be
#                            installed, and the update check says so.
#
# The defaults use a reserved example domain, so a build that was never given the real service talks
# to nothing that exists.
#
# Everything lands in the generated header "web_services_config.h" (target vornell_web_config); code
# takes the values as constructor arguments, so tests point it at a stand-in on 127.0.0.1.

set(VORNELL_SERVICE_BASE "https://vornell.example" CACHE STRING
    "HTTPS origin of the maker's web service, without a trailing slash")
set(VORNELL_SITE_DOMAIN "vornell.example" CACHE STRING
    "Host name of the maker's own site (outside-link allow-list)")
# Each OS has a manifest of its own.
if(WIN32)
  set(_vornell_update_os windows)
else()
  set(_vornell_update_os linux)
endif()
set(VORNELL_UPDATE_ENDPOINT "${VORNELL_SERVICE_BASE}/dl/${_vornell_update_os}-update.json" CACHE STRING
    "Address of the update manifest")
set(VORNELL_UPDATE_PUBKEY "" CACHE STRING
    "minisign public key of the release packages: base64 of the whole .pub file (152 characters)")

if(NOT VORNELL_SERVICE_BASE MATCHES "^https://[^/]+$")
  message(FATAL_ERROR
    "VORNELL_SERVICE_BASE must be an https:// origin without a path or trailing slash: "
    "'${VORNELL_SERVICE_BASE}'")
endif()
if(NOT VORNELL_UPDATE_ENDPOINT MATCHES "^https://")
  message(FATAL_ERROR "VORNELL_UPDATE_ENDPOINT must be an https:// address: '${VORNELL_UPDATE_ENDPOINT}'")
endif()
if(VORNELL_SITE_DOMAIN MATCHES "[/:@ ]" OR VORNELL_SITE_DOMAIN STREQUAL "")
  message(FATAL_ERROR "VORNELL_SITE_DOMAIN must be a bare host name: '${VORNELL_SITE_DOMAIN}'")
endif()
string(LENGTH "${VORNELL_UPDATE_PUBKEY}" _vornell_pubkey_length)
if(NOT _vornell_pubkey_length EQUAL 0 AND NOT _vornell_pubkey_length EQUAL 152)
  message(FATAL_ERROR "VORNELL_UPDATE_PUBKEY must be the 152-character base64 text of a minisign .pub "
                      "file (got ${_vornell_pubkey_length} characters)")
endif()

# The manifest names one package per target; ours is the OS and the processor of this build.
string(TOLOWER "${_vornell_update_os}-${CMAKE_SYSTEM_PROCESSOR}" VORNELL_UPDATE_TARGET)
# An installed package (/usr/bin/vornell from the .deb) is updated with a package of its kind.
set(VORNELL_UPDATE_PACKAGE_TARGET "${VORNELL_UPDATE_TARGET}-deb")

configure_file(${CMAKE_CURRENT_LIST_DIR}/web_services_config.h.in
               ${PROJECT_BINARY_DIR}/generated/web_services_config.h @ONLY)
add_library(vornell_web_config INTERFACE)
target_include_directories(vornell_web_config INTERFACE ${PROJECT_BINARY_DIR}/generated)

