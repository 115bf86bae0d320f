# libFuzzer targets for the parsers of outside input: the answer SDP, candidate
# lines and DCEP. Seeds sit in fuzz/seeds/<target>.
foreach(target fuzz_sdp_answer fuzz_candidate fuzz_dcep)
  qm_add_fuzzer(${target} SOURCES fuzz/${target}.cpp LIBS quillmere_webrtc)
  if(TARGET ${target})
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    file(COPY ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/${target} DESTINATION ${CMAKE_CURRENT_BINARY_DIR}/seeds)
  endif()
endforeach()
