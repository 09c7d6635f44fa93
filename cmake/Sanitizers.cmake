# The sanitizer build (scripts/sanitizer-tests.sh builds it in build-asan/):
# every target, the test programs and the program the desktop tests start
# included, compiled and linked with AddressSanitizer (with its leak checks)
# and UndefinedBehaviorSanitizer. Any finding ends the program with an error,
# so it fails the test that met it.
option(PLINVA_SANITIZE "Build everything with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
set(PLINVA_TEST_TIME_SCALE 1)
if(NOT PLINVA_SANITIZE)
  return()
endif()
if(PLINVA_BUILD_FUZZ)
  message(FATAL_ERROR "PLINVA_SANITIZE and PLINVA_BUILD_FUZZ are separate builds (fuzz/run.sh instruments its own)")
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  message(FATAL_ERROR "PLINVA_SANITIZE expects g++ (clang 14 cannot compile the sources with libstdc++ 12)")
endif()
# Line tables only: reports name files and lines without the size of full
# debug information.
add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g1)
add_link_options(-fsanitize=address,undefined)
# The instrumented code runs two to three times slower: the tests' limits,
# which only catch hangs, grow with it.
set(PLINVA_TEST_TIME_SCALE 3)

# Every program carries the options and the suppressions of tools/sanitizers/,
# so that a child started with an environment of its own (the desktop tests'
# program, the fake Codex agent) reports the same way.
add_library(plinva_sanitizer_defaults OBJECT "${PROJECT_SOURCE_DIR}/tools/sanitizers/defaults.cpp")
target_compile_definitions(plinva_sanitizer_defaults PRIVATE
  PLINVA_SANITIZER_SUPPRESSIONS_DIR="${PROJECT_SOURCE_DIR}/tools/sanitizers")
link_libraries(plinva_sanitizer_defaults)
