# The capture-encode pipeline: stream resizer, encode loop and capture supervision.
find_package(PkgConfig REQUIRED)
target_sources(quillmere_capture PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/pipeline.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/encode_loop.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/supervision.cpp)

qm_add_test(quillmere_capture_pipeline_tests LABEL unit SEES_SRC
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/pipeline_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/supervision_test.cpp
  LIBS quillmere_capture quillmere_capture_screen_sim quillmere_capture_audio_sim quillmere_codec_h264_sim)

pkg_check_modules(QM_PIPELINE_XCB REQUIRED IMPORTED_TARGET xcb)
qm_add_test(quillmere_capture_pipeline_x11_tests LABEL integration TIMEOUT 240
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/pipeline_x11_test.cpp
  LIBS quillmere_capture quillmere_codec_h264_sim quillmere_test_support PkgConfig::QM_PIPELINE_XCB)

# Capture→encoded latency and CPU per frame under Xvfb, and the encoder
# against plain x264 on the same frames.
pkg_check_modules(QM_PIPELINE_BENCH REQUIRED IMPORTED_TARGET xcb x264)
qm_add_bench(bench_capture_pipeline
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench/pipeline_bench.cpp
  LIBS quillmere_capture quillmere_test_support PkgConfig::QM_PIPELINE_BENCH qm_libyuv)
