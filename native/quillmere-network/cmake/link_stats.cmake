# The viewer side's link record and H.264 receiver (no caller in the host).
find_package(fmt REQUIRED)
qm_add_part(link_stats
  SOURCES src/link_stats/link_stats.cpp src/link_stats/h264_receiver.cpp
  PUBLIC_LIBS quillmere_base
  PRIVATE_LIBS fmt::fmt)

qm_add_test(quillmere_network_link_stats_tests LABEL unit
  SOURCES tests/link_stats/link_stats_test.cpp
  LIBS quillmere_network_link_stats)
