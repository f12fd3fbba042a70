# Settings of the build: service addresses and keys compiled into the program. The `dev` preset points the
# services at the local dev services on loopback. Secrets are never committed: their default is empty.
set(ORV_DEV_SERVICES OFF CACHE BOOL "Point every remote service at the local dev services on loopback")
set(ORV_DEV_SERVICES_PORT 17860 CACHE STRING "First loopback port of the local dev services")

# Update feed: the one signed manifest address the updater plugin reads and the start refuses to run without,
# and the minisign public key (base64 of the two-line key file) that every downloaded update must verify
# against. The shipped values are release settings; the default address is a reserved name that never
# resolves, and the key is empty until a release build sets it.
set(ORV_UPDATER_ENDPOINT "https://drennovar-updates.oss.invalid/orvendale/latest.json"
    CACHE STRING "Address of the signed update manifest (https, ends in /latest.json)")
set(ORV_UPDATER_PUBKEY "" CACHE STRING "Update-signing public key: base64 of the minisign public-key file")
# Where a user gets the web-view runtime (WebKitGTK) that the main window needs.
set(ORV_WEB_RUNTIME_DOWNLOAD_URL "https://webkitgtk.org/" CACHE STRING "Download page of the web-view runtime")
foreach(_orv_setting ORV_UPDATER_ENDPOINT ORV_UPDATER_PUBKEY ORV_WEB_RUNTIME_DOWNLOAD_URL)
  if("${${_orv_setting}}" MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "${_orv_setting} must not contain quotes, backslashes or line breaks")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/update_settings.h.in ${CMAKE_BINARY_DIR}/src/generated/update_settings.h @ONLY)
