# The peer connection and data channels over ICE, DTLS and SCTP.
target_sources(quillmere_webrtc PRIVATE
  src/peer/peer_core.cpp
  src/peer/peer_connection.cpp
  src/peer/data_channel.cpp)

qm_add_test(quillmere_webrtc_interop_tests LABEL interop TIMEOUT 120
  SOURCES tests/interop_test.cpp
  LIBS quillmere_webrtc quillmere_test_viewers)
if(TARGET quillmere_webrtc_interop_tests)
  target_include_directories(quillmere_webrtc_interop_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
endif()
