# Every library comes from Debian 12's packages (scripts/install-deps).
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
# libjpeg (libjpeg-turbo) directly, for the check of entropy-coded data before a JPEG is decoded.
find_package(JPEG REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips-cpp>=8.14)
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
# Evidence bundles are ZIP files.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# Videos are opened and decoded with FFmpeg's own libraries (demuxers restricted there).
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswscale libavutil)

# OpenCV: only the component libraries (the meta package would pull VTK, MPI and Java).
find_path(OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
set(OPENCV_LIBRARIES)
foreach(_m core imgproc imgcodecs videoio)
  find_library(OPENCV_${_m}_LIBRARY opencv_${_m} REQUIRED)
  list(APPEND OPENCV_LIBRARIES ${OPENCV_${_m}_LIBRARY})
endforeach()

# What each layer of the core links, so that a layer cannot use a library it has no business
# with: the core below the cloud client builds without libcurl.
function(lumitra_deps_group name)
  add_library(lumitra_deps_${name} INTERFACE)
  target_link_libraries(lumitra_deps_${name} INTERFACE ${ARGN})
endfunction()
lumitra_deps_group(foundation OpenSSL::Crypto ZLIB::ZLIB SQLite::SQLite3 Threads::Threads)
lumitra_deps_group(media JPEG::JPEG PkgConfig::VIPS PkgConfig::FFMPEG ${OPENCV_LIBRARIES})
target_include_directories(lumitra_deps_media SYSTEM INTERFACE ${OPENCV_INCLUDE_DIR})
lumitra_deps_group(watermark PkgConfig::FFTW3F)
lumitra_deps_group(verification PkgConfig::LIBZIP)
lumitra_deps_group(network OpenSSL::SSL CURL::libcurl PkgConfig::IDN2)

# Everything, for the programs, tests and benchmarks.
add_library(lumitra_deps INTERFACE)
add_library(lumitra::deps ALIAS lumitra_deps)
target_link_libraries(lumitra_deps INTERFACE lumitra_deps_foundation lumitra_deps_media
  lumitra_deps_watermark lumitra_deps_verification lumitra_deps_network)
