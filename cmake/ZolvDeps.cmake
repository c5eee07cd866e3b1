# Every external library, as imported targets. All come from Debian packages (scripts/setup).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)

pkg_check_modules(sodium REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(zstd REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(argon2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(sqlcipher REQUIRED IMPORTED_TARGET sqlcipher>=3.46)  # pkg-config reports the SQLite version
pkg_check_modules(gnutls REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(ngtcp2 REQUIRED IMPORTED_TARGET libngtcp2>=1.11 libngtcp2_crypto_gnutls>=1.11)
pkg_check_modules(protobuf_lite REQUIRED IMPORTED_TARGET protobuf-lite)
pkg_check_modules(curl REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(libsecret REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(dnssd REQUIRED IMPORTED_TARGET avahi-compat-libdns_sd)

# Standalone Asio is header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(zolv_asio INTERFACE)
target_include_directories(zolv_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(zolv_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(zolv_asio INTERFACE Threads::Threads)
add_library(zolv::asio ALIAS zolv_asio)

# BLAKE3 reference C code as shipped by Debian, built here with its x86-64 assembly.
file(GLOB ZOLV_BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT ZOLV_BLAKE3_DIRS)
list(POP_BACK ZOLV_BLAKE3_DIRS ZOLV_BLAKE3_DIR)
if(NOT ZOLV_BLAKE3_DIR OR NOT EXISTS ${ZOLV_BLAKE3_DIR}/blake3.h)
  message(FATAL_ERROR "BLAKE3 C sources not found: install librust-blake3-dev (scripts/setup)")
endif()
set(_b3 ${ZOLV_BLAKE3_DIR})
add_library(zolv_blake3 STATIC
  ${_b3}/blake3.c ${_b3}/blake3_dispatch.c ${_b3}/blake3_portable.c
  ${_b3}/blake3_sse2_x86-64_unix.S ${_b3}/blake3_sse41_x86-64_unix.S
  ${_b3}/blake3_avx2_x86-64_unix.S ${_b3}/blake3_avx512_x86-64_unix.S)
target_include_directories(zolv_blake3 SYSTEM PUBLIC ${_b3})
set_target_properties(zolv_blake3 PROPERTIES C_STANDARD 99)
target_compile_options(zolv_blake3 PRIVATE -w)
add_library(zolv::blake3 ALIAS zolv_blake3)
