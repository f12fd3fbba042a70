# Settings of the build: service addresses and keys compiled into the program. The `dev` preset points the
# services at the local dev services on loopback. Secrets are never committed: their default is empty.
set(ORV_DEV_SERVICES OFF CACHE BOOL "Point every remote service at the local dev services on loopback")
set(ORV_DEV_SERVICES_PORT 17860 CACHE STRING "First loopback port of the local dev services")

# Service addresses. Empty means "the default of this build": the local dev services when ORV_DEV_SERVICES is
# on (account service on ORV_DEV_SERVICES_PORT, community service on the next port, model gateway on the one
# after), else no built-in address (the shipped addresses are a release setting).
set(ORV_ACCOUNT_SERVICE_BASE_URL "" CACHE STRING "Account service origin (https, no trailing /); empty: build default")
set(ORV_COMMUNITY_SERVICE_BASE_URL "" CACHE STRING "Community service origin (https, no trailing /); empty: build default")
set(ORV_MODEL_GATEWAY_BASE_URL "" CACHE STRING "Model gateway base URL before a login names one; empty: build default")

if(ORV_DEV_SERVICES)
  math(EXPR _orv_community_port "${ORV_DEV_SERVICES_PORT} + 1")
  math(EXPR _orv_gateway_port "${ORV_DEV_SERVICES_PORT} + 2")
  set(_orv_default_account "http://127.0.0.1:${ORV_DEV_SERVICES_PORT}")
  set(_orv_default_community "http://127.0.0.1:${_orv_community_port}")
  set(_orv_default_gateway "http://127.0.0.1:${_orv_gateway_port}/v1")
  set(ORV_DEV_SERVICES_CXX true)
else()
  set(_orv_default_account "")
  set(_orv_default_community "")
  set(_orv_default_gateway "")
  set(ORV_DEV_SERVICES_CXX false)
endif()

foreach(_orv_setting ACCOUNT_SERVICE COMMUNITY_SERVICE MODEL_GATEWAY)
  set(_orv_value "${ORV_${_orv_setting}_BASE_URL}")
  if(_orv_value STREQUAL "")
    string(TOLOWER "${_orv_setting}" _orv_key)
    string(REGEX REPLACE "_service$" "" _orv_key "${_orv_key}")
    string(REGEX REPLACE "model_gateway" "gateway" _orv_key "${_orv_key}")
    set(_orv_value "${_orv_default_${_orv_key}}")
  endif()
  if(_orv_value MATCHES "[\"\\\\]")
    message(FATAL_ERROR "ORV_${_orv_setting}_BASE_URL must not contain quotes or backslashes")
  endif()
  set(ORV_${_orv_setting}_BASE_URL_VALUE "${_orv_value}")
endforeach()

# Hosts of the DingTalk login besides the account service's own: where the account service may point
# DingTalk's callback (auth host), the maker's router, DingTalk's login host and domain (every subdomain of
# it is trusted), and the web hosts a login may name as its front end. The maker's shipped hosts are release
# settings; the defaults are reserved names that never resolve.
set(ORV_AUTH_HOST "auth.drennovar.invalid" CACHE STRING "The maker's main-domain auth host")
set(ORV_ROUTER_HOST "router.drennovar.invalid" CACHE STRING "The maker's router host")
set(ORV_DINGTALK_LOGIN_HOST "login.dingtalk.com" CACHE STRING "DingTalk's login host")
set(ORV_DINGTALK_DOMAIN "dingtalk.com" CACHE STRING "DingTalk's domain: its subdomains are trusted")
set(ORV_PRODUCT_WEB_HOST "orvendale.drennovar.invalid" CACHE STRING "The product's web domain")
set(ORV_ACCOUNT_BRAND_WEB_HOST "prilvo.drennovar.invalid" CACHE STRING "The account-service brand's web host")
foreach(_orv_setting ORV_AUTH_HOST ORV_ROUTER_HOST ORV_DINGTALK_LOGIN_HOST ORV_DINGTALK_DOMAIN ORV_PRODUCT_WEB_HOST
        ORV_ACCOUNT_BRAND_WEB_HOST)
  if(NOT "${${_orv_setting}}" MATCHES "^[a-z0-9]([a-z0-9.-]*[a-z0-9])?$")
    message(FATAL_ERROR "${_orv_setting} must be a lower-case host name")
  endif()
endforeach()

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

# Model ids of the model gateway deployment: its four tier ids that get the native tools (the first is its
# default chat model) and the model the web search names. Empty means "this build knows no such model": no
# tier id gets the native tools and the web search answers that it is unavailable instead of naming a model
# the gateway does not have. The dev services' gateway answers any id: the dev builds get its ids.
if(ORV_DEV_SERVICES)
  set(_orv_default_tiers "orvendale-auto;orvendale-pro;orvendale-fast;orvendale-max")
  set(_orv_default_search_model "orvendale-auto")
else()
  set(_orv_default_tiers "")
  set(_orv_default_search_model "")
endif()
set(ORV_NATIVE_TIER_MODEL_IDS "${_orv_default_tiers}" CACHE STRING
    "The model gateway's tier ids that get the native tools, separated by ';' (at most 4); empty: none")
set(ORV_WEB_SEARCH_MODEL "${_orv_default_search_model}" CACHE STRING
    "The model id the web search names (the gateway's default tier); empty: web search unavailable")
list(LENGTH ORV_NATIVE_TIER_MODEL_IDS _orv_tier_count)
if(_orv_tier_count GREATER 4)
  message(FATAL_ERROR "ORV_NATIVE_TIER_MODEL_IDS holds at most 4 ids")
endif()
set(ORV_NATIVE_TIER_MODEL_IDS_CXX "")
foreach(_orv_id IN LISTS ORV_NATIVE_TIER_MODEL_IDS)
  if(NOT _orv_id MATCHES "^[A-Za-z0-9._:/-]+$")
    message(FATAL_ERROR "ORV_NATIVE_TIER_MODEL_IDS: '${_orv_id}' is not a model id")
  endif()
  string(APPEND ORV_NATIVE_TIER_MODEL_IDS_CXX "\"${_orv_id}\", ")
endforeach()
if(NOT ORV_WEB_SEARCH_MODEL STREQUAL "" AND NOT ORV_WEB_SEARCH_MODEL MATCHES "^[A-Za-z0-9._:/-]+$")
  message(FATAL_ERROR "ORV_WEB_SEARCH_MODEL: '${ORV_WEB_SEARCH_MODEL}' is not a model id")
endif()

# The folder where a build without an installed Whisper program looks for `binaries/whisper-cli` and
# `whisper-runtime/ggml-base-q5_1.bin`. The dev builds put the stand-in program and its placeholder model
# there (tools/dev-services); release builds have none.
if(ORV_DEV_SERVICES)
  set(_orv_default_whisper_dev_dir "${CMAKE_BINARY_DIR}/whisper-dev")
else()
  set(_orv_default_whisper_dev_dir "")
endif()
set(ORV_WHISPER_DEV_DIR "${_orv_default_whisper_dev_dir}" CACHE PATH "Development folder of the Whisper program and model; empty: none")
if(ORV_WHISPER_DEV_DIR MATCHES "[\"\\\\]")
  message(FATAL_ERROR "ORV_WHISPER_DEV_DIR must not contain quotes or backslashes")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in ${CMAKE_BINARY_DIR}/src/generated/build_settings.h @ONLY)
