# The media session (signalling handle, trickle, admission, channels, serving
# and streaming) and the engine's media threads that spawn it.
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED)
find_package(fmt REQUIRED)
qm_add_part(media COROUTINES
  SOURCES src/media/pieces.cpp src/media/signaling_handle.cpp src/media/trickle.cpp src/media/channels.cpp
          src/media/session.cpp src/media/spawn.cpp
  PUBLIC_LIBS quillmere_base quillmere_webrtc quillmere_network_host_video quillmere_network_host
              quillmere_network_signaling quillmere_network_cloud_signaling quillmere_network_lan_auth
              quillmere_network_port_map quillmere_network_rate_control Boost::headers
  PRIVATE_LIBS quillmere_coordlink quillmere_network_wire quillmere_network_rtc_config quillmere_input fmt::fmt)

qm_add_test(quillmere_network_media_tests LABEL unit COROUTINES
  SOURCES tests/media/pieces_test.cpp tests/media/blocking_call_test.cpp
  LIBS quillmere_network_media)

# A LAN session's set-up against a signalling peer of the test's own on 127.0.0.1.
qm_add_test(quillmere_network_media_session_tests LABEL integration COROUTINES
  SOURCES tests/media/session_test.cpp
  LIBS quillmere_network_media quillmere_fake_coordinator quillmere_test_support)

# The whole send path at 1920×1080 and 60 fps under Xvfb, to a real viewer.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QM_MEDIA_BENCH IMPORTED_TARGET xcb)
if(QM_MEDIA_BENCH_FOUND)
  qm_add_bench(bench_media_send SOURCES bench/media_send_bench.cpp
    LIBS quillmere_network_media quillmere_media_session_viewer quillmere_test_support PkgConfig::QM_MEDIA_BENCH)
endif()

# What hosting costs: the host as a process of its own (the subject), its CPU
# and the X server's read from /proc, with no viewer and with one, on a static
# and a busy screen, against another build's subject in the same run.
if(QM_MEDIA_BENCH_FOUND AND QM_BENCH)
  add_executable(bench_host_cost_subject bench/host_cost/subject.cpp)
  target_link_libraries(bench_host_cost_subject PRIVATE quillmere_network_media)
  set_target_properties(bench_host_cost_subject PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  qm_warnings(bench_host_cost_subject)
  qm_add_bench(bench_host_cost SOURCES bench/host_cost/host_cost_bench.cpp
    LIBS quillmere_network_media quillmere_media_session_viewer quillmere_test_support PkgConfig::QM_MEDIA_BENCH)
  target_compile_definitions(bench_host_cost PRIVATE
    QM_HOST_COST_SUBJECT="$<TARGET_FILE:bench_host_cost_subject>"
    QM_HOST_COST_VIEWER="${CMAKE_CURRENT_SOURCE_DIR}/bench/host_cost/viewer.py")
  add_dependencies(bench_host_cost bench_host_cost_subject)
endif()

# The session while the viewer works: gaps between frames at a real viewer
# (idle, an input burst, a changing host clipboard) and input latency.
pkg_check_modules(QM_SESSION_BENCH IMPORTED_TARGET xcb x11)
if(QM_SESSION_BENCH_FOUND)
  qm_add_bench(bench_session_latency SOURCES bench/session_latency_bench.cpp
    LIBS quillmere_network_media quillmere_media_session_viewer quillmere_test_support quillmere_input
         PkgConfig::QM_SESSION_BENCH)
endif()
