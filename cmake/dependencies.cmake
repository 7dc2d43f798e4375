# Every dependency comes from Debian's packages or from the npm tarballs that scripts/setup unpacks
# into .deps/. A missing one is a setup problem, so the message says to run scripts/setup.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3 CONFIG REQUIRED)
find_package(CURL REQUIRED)
find_package(Boost 1.81.0 CONFIG REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(spdlog CONFIG REQUIRED)
find_package(date CONFIG REQUIRED)
find_package(GTest CONFIG REQUIRED)
find_package(benchmark CONFIG REQUIRED)
find_package(Olm CONFIG REQUIRED)
find_package(ZLIB REQUIRED)

pkg_check_modules(httplib REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(libsecret REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(re2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(libnotify REQUIRED IMPORTED_TARGET libnotify)
pkg_check_modules(libsodium REQUIRED IMPORTED_TARGET libsodium)

# SQLite's C library is wrapped by libs/platform; the rest of the tree never includes sqlite3.h.
if(NOT TARGET SQLite::SQLite3)
  message(FATAL_ERROR "SQLite3 not found: run scripts/setup")
endif()
