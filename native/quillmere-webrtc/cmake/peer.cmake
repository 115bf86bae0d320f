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

qm_add_test(quillmere_webrtc_tests LABEL unit
  SOURCES tests/parsers_test.cpp tests/link_state_test.cpp tests/peer_connection_test.cpp
  LIBS quillmere_webrtc)
if(TARGET quillmere_webrtc_tests)
  target_include_directories(quillmere_webrtc_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(quillmere_webrtc_tests PRIVATE PkgConfig::QM_NICE PkgConfig::QM_USRSCTP OpenSSL::SSL)
endif()

qm_add_bench(quillmere_webrtc_bench SOURCES bench/datachannel_bench.cpp LIBS quillmere_webrtc quillmere_test_viewers)
