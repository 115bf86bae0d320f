# The peer connection and data channels over ICE, DTLS and SCTP.
target_sources(quillmere_webrtc PRIVATE
  src/peer/peer_core.cpp
  src/peer/peer_connection.cpp
  src/peer/data_channel.cpp)

qm_add_test(quillmere_webrtc_interop_tests LABEL interop TIMEOUT 240 RESOURCE_LOCK browser SEES_SRC
  SOURCES tests/interop_test.cpp
  LIBS quillmere_webrtc quillmere_test_viewers)

qm_add_test(quillmere_webrtc_tests LABEL unit SEES_SRC
  SOURCES tests/parsers_test.cpp tests/link_state_test.cpp tests/peer_connection_test.cpp tests/ice_servers_test.cpp
  LIBS quillmere_webrtc quillmere_test_support)
if(TARGET quillmere_webrtc_tests)
  target_link_libraries(quillmere_webrtc_tests PRIVATE PkgConfig::QM_NICE PkgConfig::QM_USRSCTP OpenSSL::SSL)
endif()

qm_add_bench(quillmere_webrtc_bench SOURCES bench/datachannel_bench.cpp LIBS quillmere_webrtc quillmere_test_viewers)
