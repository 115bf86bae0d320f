# ICE servers and transport policy of the next peer connection; the relay bitrate cap.
qm_add_part(rtc_config
  SOURCES src/rtc_config/rtc_config.cpp
  PUBLIC_LIBS quillmere_base)

qm_add_test(quillmere_network_rtc_config_tests LABEL unit
  SOURCES tests/rtc_config/rtc_config_test.cpp
  LIBS quillmere_network_rtc_config)
