# The viewer's end of the control connection (modules session and client).
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED)
find_package(fmt REQUIRED)
qm_add_part(session COROUTINES
  SOURCES src/session/client.cpp src/session/pointer.cpp src/session/control_session.cpp
          src/session/websocket_transport.cpp src/session/websocket_transport_tls.cpp
  PUBLIC_LIBS quillmere_base quillmere_protocol Boost::headers
  PRIVATE_LIBS quillmere_boost_url quillmere_coordlink quillmere_network_wire quillmere_network_link_stats fmt::fmt)

qm_add_test(quillmere_network_session_tests LABEL unit COROUTINES
  SOURCES tests/session/session_test.cpp tests/session/control_session_test.cpp
  LIBS quillmere_network_session quillmere_network_wire quillmere_network_link_stats)
