# SDP: the offer writer and the answer parser.
target_sources(quillmere_webrtc PRIVATE src/sdp/sdp.cpp)
