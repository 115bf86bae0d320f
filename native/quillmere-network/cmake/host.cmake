# The host input pipeline behind the "ctrl" channel (modules host and queue).
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED)
qm_add_part(host
  SOURCES src/host/host.cpp src/host/queue.cpp
  PUBLIC_LIBS quillmere_base quillmere_protocol quillmere_input Boost::headers)

qm_add_test(quillmere_network_host_tests LABEL unit
  SOURCES tests/host/host_test.cpp
  LIBS quillmere_network_host quillmere_input_sim)
