# Settings of the build: the built-in service connection and the keys and addresses compiled into
# the client. All are cache variables, empty where the build has no default service. A local build
# (HUSHWREN_LOCAL_SETTINGS, on by default for Debug) may also take each of them from the environment
# variable of the same name at run time, so that tests and local runs can point at a local service.
include_guard(GLOBAL)

set(HUSHWREN_DEFAULT_SERVER "" CACHE STRING "Default service address (https://host[:port]); empty for none")
set(HUSHWREN_DEFAULT_CODE "" CACHE STRING "Access code of the default service (24 base64url characters); empty for none")
set(HUSHWREN_POLICY_KEY "" CACHE STRING "Policy-signing public key (43 base64url characters)")
set(HUSHWREN_EXAMPLE_SERVER "https://chat.example.org" CACHE STRING "Example service address shown in the address prompt")
set(HUSHWREN_ROUTE_LIST "" CACHE STRING
    "Two addresses raced for the retired default service: the entry address, then the retired default (;-separated)")
set(HUSHWREN_RETIRED_DEFAULTS "" CACHE STRING
    "Addresses whose saved connections move to the default service (;-separated); empty means the route list")
set(HUSHWREN_EXTRA_CA_FILE "" CACHE FILEPATH "PEM file of extra CA certificates trusted for service connections")
set(HUSHWREN_DOWNLOAD_PAGE "https://download.example.org/hushwren/" CACHE STRING
    "HTTPS address of the page that offers new builds (opened and shown by the security check screen)")
set(HUSHWREN_STUN_FALLBACK "stun.cloudflare.com" CACHE STRING
    "Public STUN server (host name or address, port 3478) used when the service's ICE configuration cannot be read; empty for none")

if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(_hushwren_local_settings_default ON)
else()
  set(_hushwren_local_settings_default OFF)
endif()
option(HUSHWREN_LOCAL_SETTINGS "Let environment variables override the build settings at run time"
       ${_hushwren_local_settings_default})

if(NOT HUSHWREN_DEFAULT_CODE STREQUAL "" AND NOT HUSHWREN_DEFAULT_CODE MATCHES "^[A-Za-z0-9_-]+$")
  message(FATAL_ERROR "HUSHWREN_DEFAULT_CODE must be base64url text")
endif()
if(NOT HUSHWREN_STUN_FALLBACK STREQUAL "" AND NOT HUSHWREN_STUN_FALLBACK MATCHES "^[A-Za-z0-9.:-]+$")
  message(FATAL_ERROR "HUSHWREN_STUN_FALLBACK must be a host name or address")
endif()
if(NOT HUSHWREN_POLICY_KEY STREQUAL "" AND NOT HUSHWREN_POLICY_KEY MATCHES "^[A-Za-z0-9_-]+$")
  message(FATAL_ERROR "HUSHWREN_POLICY_KEY must be base64url text")
endif()
if(NOT HUSHWREN_DOWNLOAD_PAGE MATCHES "^https://[A-Za-z0-9._~:/?#@!$&'*+,;=%-]+$")
  message(FATAL_ERROR "HUSHWREN_DOWNLOAD_PAGE must be an https:// address")
endif()
