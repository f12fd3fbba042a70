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
set(ORV_IMAGE_GATEWAY_BASE_URL "" CACHE STRING "Image gateway base URL (https origin and \"/v1\"); empty: build default")

if(ORV_DEV_SERVICES)
  math(EXPR _orv_community_port "${ORV_DEV_SERVICES_PORT} + 1")
  math(EXPR _orv_gateway_port "${ORV_DEV_SERVICES_PORT} + 2")
  set(_orv_default_account "http://127.0.0.1:${ORV_DEV_SERVICES_PORT}")
  set(_orv_default_community "http://127.0.0.1:${_orv_community_port}")
  set(_orv_default_gateway "http://127.0.0.1:${_orv_gateway_port}/v1")
  # The dev model gateway serves the image route as well.
  set(_orv_default_image_gateway "http://127.0.0.1:${_orv_gateway_port}/v1")
  set(ORV_DEV_SERVICES_CXX true)
else()
  set(_orv_default_account "")
  set(_orv_default_community "")
  set(_orv_default_gateway "")
  set(_orv_default_image_gateway "")
  set(ORV_DEV_SERVICES_CXX false)
endif()

foreach(_orv_setting ACCOUNT_SERVICE COMMUNITY_SERVICE MODEL_GATEWAY IMAGE_GATEWAY)
  set(_orv_value "${ORV_${_orv_setting}_BASE_URL}")
  if(_orv_value STREQUAL "")
    string(TOLOWER "${_orv_setting}" _orv_key)
    string(REGEX REPLACE "_service$" "" _orv_key "${_orv_key}")
    string(REGEX REPLACE "^model_gateway" "gateway" _orv_key "${_orv_key}")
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

# The connectors: the public source repositories their catalogue entries name, and the GitHub REST API user
# endpoint that checks a token (https; the dev builds use the dev services' stand-in on loopback, the port
# after the model gateway).
set(ORV_DWS_REPOSITORY_URL "https://github.com/DingTalk-Real-AI/dingtalk-workspace-cli"
    CACHE STRING "Public source repository of the DingTalk Workspace command-line tool")
set(ORV_GITHUB_MCP_REPOSITORY_URL "https://github.com/github/github-mcp-server"
    CACHE STRING "Public source repository of GitHub's official MCP server")
set(ORV_GITHUB_USER_ENDPOINT "" CACHE STRING "GitHub REST API user endpoint; empty: build default")
if(ORV_GITHUB_USER_ENDPOINT STREQUAL "")
  if(ORV_DEV_SERVICES)
    math(EXPR _orv_github_port "${ORV_DEV_SERVICES_PORT} + 3")
    set(ORV_GITHUB_USER_ENDPOINT_VALUE "http://127.0.0.1:${_orv_github_port}/user")
  else()
    set(ORV_GITHUB_USER_ENDPOINT_VALUE "https://api.github.com/user")
  endif()
else()
  set(ORV_GITHUB_USER_ENDPOINT_VALUE "${ORV_GITHUB_USER_ENDPOINT}")
endif()
foreach(_orv_setting ORV_DWS_REPOSITORY_URL ORV_GITHUB_MCP_REPOSITORY_URL ORV_GITHUB_USER_ENDPOINT_VALUE)
  if("${${_orv_setting}}" MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "${_orv_setting} must not contain quotes, backslashes or line breaks")
  endif()
endforeach()

# The design studio's Volcengine Ark API: its base (https, ".../api/v3", no trailing "/"), the endpoint id of
# each image model ("seedream-5-0-pro", "seedream-5-0-260128") and each video model ("doubao-seedance-2-5-260628",
# "doubao-seedance-2-0-260128", "doubao-seedance-2-0-fast-260128", "doubao-seedance-2-0-mini-260615"), in that
# order, ';'-separated; an entry left empty leaves its model unsupported. The fallback service credentials are
# NAME=value lines (the object store's keys, possibly the Ark key) and are secret: empty by default, never
# committed; the dev builds get dummy values that only the dev services accept. The default gateway model is
# the storyboard's fallback when the cached catalogue names none.
if(ORV_DEV_SERVICES)
  math(EXPR _orv_ark_port "${ORV_DEV_SERVICES_PORT} + 4")
  set(_orv_default_ark "http://127.0.0.1:${_orv_ark_port}/api/v3")
  set(_orv_default_ark_images "ep-20260101000000-img01;ep-20260101000000-img02")
  set(_orv_default_ark_videos "ep-20260101000000-vid01;ep-20260101000000-vid02;ep-20260101000000-vid03;ep-20260101000000-vid04")
  set(_orv_default_credentials "ARK_API_KEY=ark-dev-key-0001\nTOS_ACCESS_KEY_ID=AKLTdevaccesskey0000000000000000000000000000000\nTOS_SECRET_ACCESS_KEY=ZGV2LXNlY3JldC1rZXktZm9yLXRoZS1sb2NhbC1vYmplY3Qtc3RvcmUtMDA=")
  set(_orv_default_gateway_model "orvendale-auto")
else()
  set(_orv_default_ark "")
  set(_orv_default_ark_images "")
  set(_orv_default_ark_videos "")
  set(_orv_default_credentials "")
  set(_orv_default_gateway_model "")
endif()
set(ORV_ARK_BASE_URL "" CACHE STRING "Ark API base (https, ends in /api/v3); empty: build default")
set(ORV_ARK_IMAGE_ENDPOINTS "" CACHE STRING "Ark endpoint ids of the 2 image models, ';'-separated; empty: build default")
set(ORV_ARK_VIDEO_ENDPOINTS "" CACHE STRING "Ark endpoint ids of the 4 video models, ';'-separated; empty: build default")
set(ORV_SERVICE_CREDENTIALS "" CACHE STRING "Fallback service credentials: NAME=value lines (\\n between lines); secret")
set(ORV_DEFAULT_GATEWAY_MODEL_ID "" CACHE STRING "Model gateway's default model id; empty: build default")
foreach(_orv_pair "ORV_ARK_BASE_URL;ark" "ORV_ARK_IMAGE_ENDPOINTS;ark_images" "ORV_ARK_VIDEO_ENDPOINTS;ark_videos"
        "ORV_SERVICE_CREDENTIALS;credentials" "ORV_DEFAULT_GATEWAY_MODEL_ID;gateway_model")
  list(GET _orv_pair 0 _orv_setting)
  list(GET _orv_pair 1 _orv_key)
  set(${_orv_setting}_VALUE "${${_orv_setting}}")
  if("${${_orv_setting}}" STREQUAL "")
    set(${_orv_setting}_VALUE "${_orv_default_${_orv_key}}")
  endif()
endforeach()
if(NOT ORV_ARK_BASE_URL_VALUE STREQUAL "" AND NOT ORV_ARK_BASE_URL_VALUE MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?/(.+/)?api/v3$"
   AND NOT (ORV_DEV_SERVICES AND ORV_ARK_BASE_URL_VALUE MATCHES "^http://127\\.0\\.0\\.1:[0-9]+/api/v3$"))
  message(FATAL_ERROR "ORV_ARK_BASE_URL must be an https address ending in /api/v3 without a trailing /")
endif()
if(NOT ORV_DEFAULT_GATEWAY_MODEL_ID_VALUE STREQUAL "" AND NOT ORV_DEFAULT_GATEWAY_MODEL_ID_VALUE MATCHES "^[A-Za-z0-9._:/-]+$")
  message(FATAL_ERROR "ORV_DEFAULT_GATEWAY_MODEL_ID: '${ORV_DEFAULT_GATEWAY_MODEL_ID_VALUE}' is not a model id")
endif()
foreach(_orv_table IMAGE VIDEO)
  set(_orv_ids "${ORV_ARK_${_orv_table}_ENDPOINTS_VALUE}")
  list(LENGTH _orv_ids _orv_count)
  if((_orv_table STREQUAL "IMAGE" AND _orv_count GREATER 2) OR _orv_count GREATER 4)
    message(FATAL_ERROR "ORV_ARK_${_orv_table}_ENDPOINTS has more ids than its table has models")
  endif()
  set(ORV_ARK_${_orv_table}_ENDPOINTS_CXX "")
  foreach(_orv_id IN LISTS _orv_ids)
    if(NOT _orv_id STREQUAL "" AND NOT _orv_id MATCHES "^ep-[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]-[a-z0-9][a-z0-9][a-z0-9][a-z0-9][a-z0-9]$")
      message(FATAL_ERROR "ORV_ARK_${_orv_table}_ENDPOINTS: '${_orv_id}' is not an endpoint id (ep-, 14 digits, -, 5 of [a-z0-9])")
    endif()
    string(APPEND ORV_ARK_${_orv_table}_ENDPOINTS_CXX "\"${_orv_id}\", ")
  endforeach()
endforeach()
# The credentials go into a C++ string literal: quotes and backslashes escaped, line ends kept as "\n" (a
# literal "\n" in the setting also counts as one).
set(_orv_credentials "${ORV_SERVICE_CREDENTIALS_VALUE}")
string(REPLACE "\\n" "\n" _orv_credentials "${_orv_credentials}")
string(REPLACE "\\" "\\\\" _orv_credentials "${_orv_credentials}")
string(REPLACE "\"" "\\\"" _orv_credentials "${_orv_credentials}")
string(REPLACE "\r" "\\r" _orv_credentials "${_orv_credentials}")
string(REPLACE "\n" "\\n" _orv_credentials "${_orv_credentials}")
set(ORV_SERVICE_CREDENTIALS_CXX "${_orv_credentials}")

# The object store of the design studio's reference uploads: the bucket's bare host name (region
# cn-shanghai). Dev builds reach the dev services' HTTPS stand-in under a reserved bucket name through libcurl's
# CONNECT_TO, trusting the throw-away CA the dev services write to ORV_DEV_CA_FILE; both are empty in release.
if(ORV_DEV_SERVICES)
  math(EXPR _orv_store_port "${ORV_DEV_SERVICES_PORT} + 5")
  set(_orv_default_bucket "orvendale-dev-bucket.tos.invalid")
  set(_orv_default_connect_to "orvendale-dev-bucket.tos.invalid:443:127.0.0.1:${_orv_store_port}")
  set(_orv_default_ca_file "${CMAKE_BINARY_DIR}/dev-services-ca.pem")
else()
  set(_orv_default_bucket "")
  set(_orv_default_connect_to "")
  set(_orv_default_ca_file "")
endif()
set(ORV_OBJECT_STORE_BUCKET "" CACHE STRING "Object store bucket host name (no scheme, port or path); empty: build default")
set(ORV_OBJECT_STORE_CONNECT_TO "" CACHE STRING "Dev and tests only: host:port:address:port to reach the bucket at")
set(ORV_DEV_CA_FILE "" CACHE STRING "Dev and tests only: a CA file trusted besides the system's")
foreach(_orv_pair "ORV_OBJECT_STORE_BUCKET;bucket" "ORV_OBJECT_STORE_CONNECT_TO;connect_to" "ORV_DEV_CA_FILE;ca_file")
  list(GET _orv_pair 0 _orv_setting)
  list(GET _orv_pair 1 _orv_key)
  set(${_orv_setting}_VALUE "${${_orv_setting}}")
  if("${${_orv_setting}}" STREQUAL "")
    set(${_orv_setting}_VALUE "${_orv_default_${_orv_key}}")
  endif()
  if("${${_orv_setting}_VALUE}" MATCHES "[\"\\\n]")
    message(FATAL_ERROR "${_orv_setting} must not contain quotes, backslashes or line breaks")
  endif()
endforeach()
if(NOT ORV_OBJECT_STORE_BUCKET_VALUE STREQUAL "" AND NOT ORV_OBJECT_STORE_BUCKET_VALUE MATCHES "^[a-z0-9]([a-z0-9.-]*[a-z0-9])?$")
  message(FATAL_ERROR "ORV_OBJECT_STORE_BUCKET must be a bare lower-case host name")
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
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings_paths.cpp.in
               ${CMAKE_BINARY_DIR}/src/generated/build_settings_paths.cpp @ONLY)
