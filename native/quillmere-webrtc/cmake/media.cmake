# RTP media: H.264 packetisation, SRTP, RTP/RTCP, the interceptor chain (NACK,
# pacer, reports, transport-wide feedback) and the video sender.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QM_SRTP2 REQUIRED IMPORTED_TARGET libsrtp2)

target_sources(quillmere_webrtc PRIVATE
  src/media/h264_packetizer.cpp
  src/media/interceptor.cpp
  src/media/nack.cpp
  src/media/pacer.cpp
  src/media/reports.cpp
  src/media/rtcp.cpp
  src/media/rtp.cpp
  src/media/rtp_session.cpp
  src/media/srtp.cpp
  src/media/transport_cc.cpp)
target_link_libraries(quillmere_webrtc PRIVATE PkgConfig::QM_SRTP2)

qm_add_fuzzer(rtp LIBS quillmere_webrtc)
qm_add_fuzzer(rtcp LIBS quillmere_webrtc)

qm_add_test(quillmere_webrtc_media_tests LABEL unit SEES_SRC
  SOURCES tests/media/packet_test.cpp tests/media/pacer_test.cpp tests/media/chain_test.cpp
  LIBS quillmere_webrtc quillmere_base)

# Frames come from the product's own encoder (quillmere_codec).
qm_add_test(quillmere_webrtc_video_interop_tests LABEL interop TIMEOUT 400 RESOURCE_LOCK browser
  SOURCES tests/media/video_interop_test.cpp
  LIBS quillmere_webrtc quillmere_codec quillmere_test_viewers)

qm_add_bench(quillmere_webrtc_media_bench SOURCES bench/media_bench.cpp LIBS quillmere_webrtc)
if(TARGET quillmere_webrtc_media_bench)
  target_include_directories(quillmere_webrtc_media_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
endif()
