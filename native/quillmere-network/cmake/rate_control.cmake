# Rate and resolution control, and the reader of the viewer's RTCP about the
# video track. It links neither the transport nor any platform library: the
# RTCP types, the NTP time and the pacer's rate setter come from the WebRTC
# headers alone, so its tests replay traces without X11, x264, libnice or
# PulseAudio.
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED)
find_package(fmt REQUIRED)
qm_add_part(rate_control
  SOURCES src/rate_control/rate_control.cpp src/rate_control/video_feedback.cpp
  PUBLIC_LIBS quillmere_base Boost::headers
  PRIVATE_LIBS fmt::fmt)
target_include_directories(quillmere_network_rate_control PUBLIC ${PROJECT_SOURCE_DIR}/native/quillmere-webrtc/include)

qm_add_test(quillmere_network_rate_control_tests LABEL unit
  SOURCES tests/rate_control/rate_control_test.cpp tests/rate_control/video_feedback_test.cpp
  LIBS quillmere_network_rate_control)
