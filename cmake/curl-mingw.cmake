# The Windows build's libcurl: a static library that scripts/build-curl-mingw builds from Debian's
# curl source package into a cache outside the repo. Imported as CURL::libcurl, the name the Linux
# build gets from find_package(CURL), so code links it the same way on both builds.
# scripts/test-windows passes the prefix; by hand:
#   cmake ... -DKORVEL_CURL_MINGW_PREFIX="$(scripts/build-curl-mingw)"
set(KORVEL_CURL_MINGW_PREFIX "" CACHE PATH
  "Prefix of the static mingw-w64 libcurl (the last line of scripts/build-curl-mingw)")
if(NOT KORVEL_CURL_MINGW_PREFIX)
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/build-curl-mingw --prefix
    OUTPUT_VARIABLE korvel_curl_prefix OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE built)
  if(NOT built EQUAL 0)
    message(FATAL_ERROR "No libcurl for the Windows build: run scripts/build-curl-mingw, or set "
      "KORVEL_CURL_MINGW_PREFIX to a prefix with include/curl/curl.h and lib/libcurl.a")
  endif()
  set(KORVEL_CURL_MINGW_PREFIX "${korvel_curl_prefix}" CACHE PATH "" FORCE)
endif()
if(NOT EXISTS "${KORVEL_CURL_MINGW_PREFIX}/lib/libcurl.a"
   OR NOT EXISTS "${KORVEL_CURL_MINGW_PREFIX}/include/curl/curl.h")
  message(FATAL_ERROR "KORVEL_CURL_MINGW_PREFIX=${KORVEL_CURL_MINGW_PREFIX} holds no libcurl.a")
endif()

find_package(ZLIB REQUIRED)  # the static zlib (ZLIB_USE_STATIC_LIBS in the toolchain file)
add_library(CURL::libcurl STATIC IMPORTED GLOBAL)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION "${KORVEL_CURL_MINGW_PREFIX}/lib/libcurl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${KORVEL_CURL_MINGW_PREFIX}/include"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  # What the static library calls, as its configure found (LIBS): sockets (ws2_32), certificates
  # (crypt32), random numbers (bcrypt, advapi32). Schannel's secur32.dll it loads at run time.
  INTERFACE_LINK_LIBRARIES "ZLIB::ZLIB;ws2_32;crypt32;bcrypt;advapi32")
