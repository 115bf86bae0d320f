# SCTP over DTLS with usrsctp (AF_CONN, no threads of its own) and DCEP.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QM_USRSCTP REQUIRED IMPORTED_TARGET usrsctp)
target_sources(quillmere_webrtc PRIVATE
  src/sctp/dcep.cpp
  src/sctp/sctp_transport.cpp)
target_link_libraries(quillmere_webrtc PRIVATE PkgConfig::QM_USRSCTP)
