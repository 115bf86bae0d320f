# Helpers shared by every module's CMakeLists.

# qm_sanitizer_defaults(address|thread)
# Every executable of a sanitized build carries the run-time defaults of
# cmake/sanitizers/ (reports fatal, leak checks on, third-party suppressions), so
# ctest, gtest's test discovery and the helper programs tests start all run the
# same way without an environment; ASAN_OPTIONS and friends still override.
function(qm_sanitizer_defaults kind)
  set(dir ${PROJECT_SOURCE_DIR}/cmake/sanitizers)
  add_library(quillmere_sanitizer_defaults OBJECT ${dir}/defaults.c)
  target_compile_definitions(quillmere_sanitizer_defaults PRIVATE
    QM_SANITIZE_${kind} QM_SANITIZER_DIR="${dir}")
  # The sanitizer runtime calls these before it is ready for instrumented code.
  target_compile_options(quillmere_sanitizer_defaults PRIVATE -fno-sanitize=all)
  link_libraries("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:quillmere_sanitizer_defaults>")
endfunction()

# qm_uninstrumented(<target>)
# In the ASan+UBSan build, a target of test infrastructure that stands in for
# the service's other side (the fake coordinator) compiles without
# instrumentation: it is Beast over plain and TLS streams, and instrumented it
# took a sixth of the whole build's compile time. The product code it talks to
# stays instrumented, and the runtime still checks every allocation it makes.
# Under ThreadSanitizer it stays instrumented: synchronisation TSan cannot see
# would show up as false races.
function(qm_uninstrumented target)
  if(QM_SANITIZE AND NOT QM_SANITIZE STREQUAL "thread")
    target_compile_options(${target} PRIVATE -fno-sanitize=all)
  endif()
endfunction()

# Warnings as errors for our own code only; third-party headers come in as SYSTEM.
# GCC 12 at -O3 (the Release build of benchmarks) reports appending to a
# std::string as an overlapping copy (-Wrestrict, a known false positive of
# its string inlining); there that one warning is not an error.
function(qm_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
    -Wno-missing-field-initializers
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<CONFIG:Release>>:-Wno-error=restrict>)
endfunction()

# GCC 12 misreads the coroutine frame allocation of Asio's awaitable as a
# mismatched new/delete pair; code that defines Asio coroutines turns that one
# warning off (COROUTINES in the helpers below).
function(qm_coroutine_warnings target)
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
endfunction()

# qm_add_library(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [COROUTINES])
# A static module library with include/ as its public include directory.
function(qm_add_library name)
  cmake_parse_arguments(ARG "COROUTINES" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  qm_warnings(${name})
  if(ARG_COROUTINES)
    qm_coroutine_warnings(${name})
  endif()
endfunction()

# qm_add_test(<name> LABEL unit|integration|interop SOURCES ... LIBS ... [TIMEOUT s] [SEES_SRC]
#             [COROUTINES] [RESOURCE_LOCK browser])
# One gtest binary; every test case in it is registered with ctest under the label.
# SEES_SRC: the test also includes the module's private headers under src/.
# RESOURCE_LOCK browser: its cases start a browser or another software viewer
# (Chromium, aiortc); ctest runs no two such cases at once, so a parallel run on
# a small machine does not starve their decoders.
function(qm_add_test name)
  if(NOT QM_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "SEES_SRC;COROUTINES" "LABEL;TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  qm_warnings(${name})
  if(ARG_SEES_SRC)
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  endif()
  if(ARG_COROUTINES)
    qm_coroutine_warnings(${name})
  endif()
  set(lock "")
  if(ARG_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT} ${lock}
    DISCOVERY_TIMEOUT 60)
endfunction()

# qm_add_fuzzer(<name> LIBS ... [SEES_SRC] [SOURCES ...] [HEADERS_OF <targets>])
# The libFuzzer target fuzz_<module>_<name> (module: the folder's name without
# "quillmere-", e.g. fuzz_network_wire) from the module's fuzz/<name>.cpp, built
# only in the clang fuzz configuration. SEES_SRC: it includes the module's src/.
# SOURCES: module sources compiled into the fuzzer itself (it sees the module's
# include/), for a fuzzer that needs a few of them and not the module's library
# with everything that library links. HEADERS_OF: libraries whose public headers
# it includes for types only, without building or linking them.
# Seeds checked in under fuzz/seeds/<name>/ are copied beside the binary
# (seeds/<target>/), where scripts/test reads them; it runs every target listed
# in fuzzers.txt of the build directory.
function(qm_add_fuzzer name)
  if(NOT QM_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "SEES_SRC" "" "LIBS;SOURCES;HEADERS_OF" ${ARGN})
  get_filename_component(module ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  string(REPLACE "quillmere-" "" module ${module})
  set(target fuzz_${module}_${name})
  add_executable(${target} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}.cpp ${ARG_SOURCES})
  if(ARG_SOURCES)
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  foreach(library ${ARG_HEADERS_OF})
    target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:${library},INTERFACE_INCLUDE_DIRECTORIES>)
  endforeach()
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  if(ARG_SEES_SRC)
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  endif()
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/${name})
    file(COPY ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/${name}/ DESTINATION ${CMAKE_CURRENT_BINARY_DIR}/seeds/${target})
  endif()
  set_property(GLOBAL APPEND PROPERTY QM_FUZZERS ${target})
endfunction()

# qm_add_bench(<name> SOURCES ... LIBS ...)
function(qm_add_bench name)
  if(NOT QM_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# qm_add_part_library(<name> PUBLIC_LIBS ...)
# A module library assembled from parts: every cmake/<part>.cmake beside the
# module's CMakeLists adds its own sources (target_sources), libraries, tests,
# fuzzers and benchmarks, so submodules grow without touching a shared file.
macro(qm_add_part_library name)
  cmake_parse_arguments(QMP "" "" "PUBLIC_LIBS" ${ARGN})
  file(GLOB qm_parts CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/*.cmake)
  if(qm_parts)
    add_library(${name} STATIC)
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${QMP_PUBLIC_LIBS})
    qm_warnings(${name})
    foreach(part IN LISTS qm_parts)
      include(${part})
    endforeach()
  endif()
endmacro()

# qm_add_module_parts(<module>)
# A module built as one library per part: every cmake/<part>.cmake beside the
# module's CMakeLists declares its part with qm_add_part, then the part's tests,
# fuzzers and benchmarks, which link only the parts they use. <module> itself is
# the aggregate that links every part.
macro(qm_add_module_parts module)
  add_library(${module} INTERFACE)
  set(QM_MODULE ${module})
  file(GLOB qm_parts CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/*.cmake)
  foreach(part IN LISTS qm_parts)
    include(${part})
  endforeach()
endmacro()

# qm_add_part(<part> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# Inside a cmake/<part>.cmake: the static library <module>_<part> (for example
# quillmere_network_wire) with the module's include/ public and src/ private;
# sources are relative to the module's folder. Another part it needs is just a
# library: PUBLIC_LIBS quillmere_network_signaling.
function(qm_add_part part)
  qm_add_library(${QM_MODULE}_${part} ${ARGN})
  target_link_libraries(${QM_MODULE} INTERFACE ${QM_MODULE}_${part})
endfunction()
