# ICE over libnice on the network thread (GLib main context), candidate lines.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QM_NICE REQUIRED IMPORTED_TARGET nice glib-2.0)
target_sources(quillmere_webrtc PRIVATE
  src/net_thread.cpp
  src/ice/candidate.cpp
  src/ice/ice_agent.cpp
  src/ice/servers.cpp
  src/ice/tls_tunnel.cpp)
target_link_libraries(quillmere_webrtc PRIVATE PkgConfig::QM_NICE)
