# The host video engine: the pipeline's frame forwarder, stream fitting, the
# media sessions' hooks and the process-wide engine slot; the display-power
# forwarders for the host engine.
find_package(fmt REQUIRED)
qm_add_part(host_video COROUTINES
  SOURCES src/host_video/stream_fit.cpp src/host_video/engine.cpp src/host_video/power.cpp
          src/host_video/thread_group.cpp src/host_video/frame_bell.cpp
  PUBLIC_LIBS quillmere_base quillmere_capture quillmere_codec quillmere_protocol quillmere_network_rate_control
              quillmere_network_port_map quillmere_network_host
  PRIVATE_LIBS quillmere_network_rtc_config quillmere_input fmt::fmt)

qm_add_test(quillmere_network_host_video_tests LABEL unit COROUTINES
  SOURCES tests/host_video/stream_fit_test.cpp tests/host_video/engine_test.cpp tests/host_video/thread_group_test.cpp
          tests/host_video/frame_bell_test.cpp
  LIBS quillmere_network_host_video quillmere_capture_screen_sim quillmere_codec_h264_sim quillmere_test_support)

qm_add_test(quillmere_network_host_video_x11_tests LABEL integration TIMEOUT 240
  SOURCES tests/host_video/engine_x11_test.cpp
  LIBS quillmere_network_host_video quillmere_codec_h264_sim quillmere_test_support)
