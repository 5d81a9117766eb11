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

add_library(lumitra_deps INTERFACE)
add_library(lumitra::deps ALIAS lumitra_deps)
target_include_directories(lumitra_deps SYSTEM INTERFACE ${OPENCV_INCLUDE_DIR})
target_link_libraries(lumitra_deps INTERFACE
  OpenSSL::Crypto OpenSSL::SSL ZLIB::ZLIB SQLite::SQLite3 CURL::libcurl JPEG::JPEG
  PkgConfig::VIPS PkgConfig::FFTW3F PkgConfig::IDN2 PkgConfig::LIBZIP PkgConfig::FFMPEG ${OPENCV_LIBRARIES}
  Threads::Threads)
