# DTLS 1.2 over the ICE component with OpenSSL 3; DTLS-SRTP keying export.
find_package(OpenSSL 3 REQUIRED)
target_sources(quillmere_webrtc PRIVATE
  src/dtls/certificate.cpp
  src/dtls/dtls_transport.cpp)
target_link_libraries(quillmere_webrtc PRIVATE OpenSSL::SSL OpenSSL::Crypto)
