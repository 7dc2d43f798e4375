# kestrovin_crate(<name> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
#
# One static library per crate: public headers in include/, sources in src/ (any depth), and a
# GoogleTest binary built from tests/ (any depth) that links the crate and the test support library.
# Tests are labelled with the crate's name, so `scripts/test -L <crate>` runs one crate alone.
option(KESTROVIN_WERROR "Treat warnings as errors on our own targets" ON)

set(KESTROVIN_WARNINGS -Wall -Wextra)
if(KESTROVIN_WERROR)
  list(APPEND KESTROVIN_WARNINGS -Werror)
endif()
# Known misfires of one compiler, kept in one list so each names the compiler it belongs to and goes
# when that compiler does. g++ 12 at -O2 and above reports use-after-free inside libstdc++'s
# <stop_token> (a condition_variable_any wait), restrict overlaps inside std::string concatenation,
# "may be used uninitialized" inside std::expected handed back through a one-shot reply, and at -O3
# out-of-bounds moves inside std::vector growth; each was checked against the code and is fixed in
# g++ 13. They stay visible as warnings; the definite use-after-free check (level 1) stays an error.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND KESTROVIN_WARNINGS -Wuse-after-free=1 -Wno-error=restrict -Wno-error=maybe-uninitialized
    -Wno-error=array-bounds)
endif()

function(kestrovin_crate name)
  cmake_parse_arguments(ARG "NO_TESTS" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/src/*.c")
  add_library(${name} STATIC ${sources})
  target_include_directories(${name}
    PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
    PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${KESTROVIN_WARNINGS}>)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})

  if(NOT ARG_NO_TESTS)
    file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
    if(test_sources)
      kestrovin_test_binary(${name}_tests ${name} SOURCES ${test_sources} DEPS ${ARG_PRIVATE_DEPS} ${ARG_TEST_DEPS})
    endif()
  endif()
endfunction()

# kestrovin_test_binary(<binary> <crate> SOURCES <files...> [DEPS <targets...>])
function(kestrovin_test_binary binary crate)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${binary} ${ARG_SOURCES})
  target_include_directories(${binary} PRIVATE
    "${CMAKE_CURRENT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}/tests")
  target_compile_options(${binary} PRIVATE ${KESTROVIN_WARNINGS})
  # Test code is mostly test-framework templates: optimising it harder costs a third of the build and
  # finds nothing the optimised crate code does not. The crates under test keep their own level.
  target_compile_options(${binary} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1>)
  target_link_libraries(${binary} PRIVATE ${crate} ${ARG_DEPS} platform_test_support GTest::gmock GTest::gtest_main)
  set(sanitizer_environment)
  if(KESTROVIN_TSAN)
    set(sanitizer_environment ENVIRONMENT "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/tsan.supp")
  endif()
  gtest_discover_tests(${binary}
    PROPERTIES LABELS ${crate} ${sanitizer_environment}
    DISCOVERY_TIMEOUT 60)
endfunction()
