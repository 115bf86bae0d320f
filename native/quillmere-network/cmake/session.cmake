# The viewer's end of the control connection (modules session and client).
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED)
find_package(fmt REQUIRED)
qm_add_part(session
  SOURCES src/session/client.cpp src/session/pointer.cpp
  PUBLIC_LIBS quillmere_base quillmere_protocol
  PRIVATE_LIBS Boost::headers quillmere_boost_url fmt::fmt)

qm_add_test(quillmere_network_session_tests LABEL unit
  SOURCES tests/session/session_test.cpp
  LIBS quillmere_network_session)
