# libFuzzer targets for the parsers of outside input: the answer SDP, candidate
# lines and DCEP. Seeds sit in fuzz/seeds/<name>.
foreach(name sdp_answer candidate dcep)
  qm_add_fuzzer(${name} SEES_SRC LIBS quillmere_webrtc)
endforeach()
