# ICE servers and transport policy of the next peer connection; the relay bitrate cap.
target_sources(quillmere_network PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/rtc_config/rtc_config.cpp)

qm_add_test(quillmere_network_rtc_config_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/rtc_config/rtc_config_test.cpp
  LIBS quillmere_network)
