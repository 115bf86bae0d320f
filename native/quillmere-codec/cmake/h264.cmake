# H.264 encoding: the encoder interface, the keyframe test and the x264 encoder.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QM_X264 REQUIRED IMPORTED_TARGET x264)

# libyuv converts and scales the captured BGRA pictures. Debian's libyuv-dev
# ships no pkg-config file.
find_path(QM_LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(QM_LIBYUV_LIBRARY yuv REQUIRED)
add_library(qm_libyuv UNKNOWN IMPORTED GLOBAL)
set_target_properties(qm_libyuv PROPERTIES IMPORTED_LOCATION ${QM_LIBYUV_LIBRARY}
                                           INTERFACE_INCLUDE_DIRECTORIES ${QM_LIBYUV_INCLUDE_DIR})

target_sources(quillmere_codec PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/band_workers.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/h264.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/linux/i420_converter.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/linux/x264_encoder.cpp)
target_link_libraries(quillmere_codec PUBLIC quillmere_protocol PRIVATE PkgConfig::QM_X264 qm_libyuv)

# Test support for other modules too: the scriptable encoder that drives the
# encode loop, and a libavcodec decoder that checks what the encoder wrote.
pkg_check_modules(QM_AVCODEC REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale)
add_library(quillmere_codec_h264_sim STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/sim/src/fake_encoder.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sim/src/h264_decoder.cpp)
target_include_directories(quillmere_codec_h264_sim PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/sim/include)
target_link_libraries(quillmere_codec_h264_sim PUBLIC quillmere_codec PRIVATE PkgConfig::QM_AVCODEC)
qm_warnings(quillmere_codec_h264_sim)

qm_add_test(quillmere_codec_h264_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/h264_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests/i420_converter_test.cpp
  LIBS quillmere_codec quillmere_codec_h264_sim qm_libyuv SEES_SRC)
