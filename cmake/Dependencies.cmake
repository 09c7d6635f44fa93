# Every third-party library, as imported targets, in one place.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(Boost 1.74 REQUIRED)

pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
pkg_check_modules(MD4C REQUIRED IMPORTED_TARGET md4c)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(OPENCC REQUIRED IMPORTED_TARGET opencc)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp)
# Screenshots: Lanczos downscaling and JPEG encoding.
pkg_check_modules(SWSCALE REQUIRED IMPORTED_TARGET libswscale libavutil)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)

# Small libraries go into the program where their archive is installed: every
# shared library loaded at start-up lengthens each symbol lookup of all the
# others, and these five cost about 5 ms of every start. Without the archive
# the shared library is linked as before.
function(plinva_prefer_archive target archive)
  find_library(PLINVA_ARCHIVE_${archive} NAMES lib${archive}.a)
  if(NOT PLINVA_ARCHIVE_${archive})
    return()
  endif()
  get_target_property(libraries ${target} INTERFACE_LINK_LIBRARIES)
  if(NOT libraries)
    set(libraries "")
  endif()
  list(FILTER libraries EXCLUDE REGEX "/lib${archive}\\.so")
  set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${PLINVA_ARCHIVE_${archive}};${libraries};m;Threads::Threads")
  get_target_property(imported ${target} IMPORTED_LOCATION_NONE)
  if(imported)
    # A CMake package's target (yaml-cpp): the archive becomes its location.
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION_NONE "${PLINVA_ARCHIVE_${archive}}" IMPORTED_SONAME_NONE ""
      INTERFACE_LINK_LIBRARIES "m;Threads::Threads")
  endif()
endfunction()
plinva_prefer_archive(yaml-cpp yaml-cpp)
plinva_prefer_archive(PkgConfig::FFTW3F fftw3f)
plinva_prefer_archive(PkgConfig::GUMBO gumbo)
plinva_prefer_archive(PkgConfig::SODIUM sodium)
plinva_prefer_archive(PkgConfig::TURBOJPEG turbojpeg)

if(NOT EXISTS "${ONNXRUNTIME_ROOT}/lib/libonnxruntime.so.1")
  message(FATAL_ERROR "ONNX Runtime not found in ${ONNXRUNTIME_ROOT}; run scripts/setup.sh")
endif()
add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION "${ONNXRUNTIME_ROOT}/lib/libonnxruntime.so.1"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${ONNXRUNTIME_ROOT}/include")
# The library lives outside the system's search path.
set(CMAKE_BUILD_RPATH "${ONNXRUNTIME_ROOT}/lib")
set(CMAKE_INSTALL_RPATH "${ONNXRUNTIME_ROOT}/lib")

if(PLINVA_BUILD_APP)
  pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
  pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
  pkg_check_modules(X11LIBS REQUIRED IMPORTED_TARGET x11 xext xtst xi xrandr xcomposite)
  pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
  pkg_check_modules(ATSPI REQUIRED IMPORTED_TARGET atspi-2)
endif()

if(PLINVA_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  # Debian's interpreter, which has python3-onnx; a user's own Python may not.
  find_program(PLINVA_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(NOT PLINVA_PYTHON)
    find_program(PLINVA_PYTHON NAMES python3 REQUIRED)
  endif()
endif()
if(PLINVA_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
