# H.264 encoding: the encoder interface, the keyframe test and the x264 encoder.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QM_X264 REQUIRED IMPORTED_TARGET x264 libswscale libavutil)

target_sources(quillmere_codec PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/h264.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/linux/x264_encoder.cpp)
target_link_libraries(quillmere_codec PUBLIC quillmere_protocol PRIVATE PkgConfig::QM_X264)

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
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/h264_test.cpp
  LIBS quillmere_codec quillmere_codec_h264_sim)
