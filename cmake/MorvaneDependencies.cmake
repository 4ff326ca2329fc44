# Third-party pieces, each from a Debian package (see scripts/setup-deps.sh).

find_package(Threads REQUIRED)

# Standalone Asio is header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp PATHS ${MORVANE_ASIO_ROOT} REQUIRED)
add_library(morvane_asio INTERFACE)
target_include_directories(morvane_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# A larger per-thread cache of coroutine frames saves allocations on every request.
target_compile_definitions(morvane_asio INTERFACE ASIO_NO_DEPRECATED ASIO_NO_TYPEID ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=8)
target_link_libraries(morvane_asio INTERFACE Threads::Threads)
if(WIN32)
  target_compile_definitions(morvane_asio INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
  target_link_libraries(morvane_asio INTERFACE ws2_32 mswsock)
endif()

# llhttp ships as C sources; compile them into a static library of our own.
set(MORVANE_LLHTTP_SOURCE_DIR /usr/share/llhttp CACHE PATH "llhttp C sources")
set(MORVANE_LLHTTP_INCLUDE_DIR /usr/share/include/llhttp CACHE PATH "llhttp header")
add_library(morvane_llhttp STATIC
  ${MORVANE_LLHTTP_SOURCE_DIR}/api.c
  ${MORVANE_LLHTTP_SOURCE_DIR}/http.c
  ${MORVANE_LLHTTP_SOURCE_DIR}/llhttp.c)
target_include_directories(morvane_llhttp SYSTEM PUBLIC ${MORVANE_LLHTTP_INCLUDE_DIR})
# Strict framing (header tokens, target bytes, chunk terminators); the header reads the define too.
target_compile_definitions(morvane_llhttp PUBLIC LLHTTP_STRICT_MODE=1)
set_target_properties(morvane_llhttp PROPERTIES POSITION_INDEPENDENT_CODE ON)

# nghttp2: pkg-config on POSIX; a static library cross-built into a prefix for Windows.
if(WIN32)
  find_path(NGHTTP2_INCLUDE_DIR nghttp2/nghttp2.h REQUIRED)
  find_library(NGHTTP2_LIBRARY NAMES nghttp2 REQUIRED)
  add_library(morvane_nghttp2 INTERFACE)
  target_include_directories(morvane_nghttp2 SYSTEM INTERFACE ${NGHTTP2_INCLUDE_DIR})
  target_link_libraries(morvane_nghttp2 INTERFACE ${NGHTTP2_LIBRARY})
  target_compile_definitions(morvane_nghttp2 INTERFACE NGHTTP2_STATICLIB)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
  add_library(morvane_nghttp2 INTERFACE)
  target_link_libraries(morvane_nghttp2 INTERFACE PkgConfig::NGHTTP2)
endif()

# SHA-256 comes from the platform: libcrypto on POSIX, CNG on Windows.
if(WIN32)
  add_library(morvane_sha256 INTERFACE)
  target_link_libraries(morvane_sha256 INTERFACE bcrypt)
else()
  # Only the headers at build time: the library is loaded at the first digest (dlopen).
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  add_library(morvane_sha256 INTERFACE)
  target_include_directories(morvane_sha256 INTERFACE ${OPENSSL_INCLUDE_DIR})
  target_link_libraries(morvane_sha256 INTERFACE ${CMAKE_DL_LIBS})
endif()
