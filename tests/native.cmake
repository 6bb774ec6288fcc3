# The native build's tests: the same end-to-end cases as the Windows build, and unit tests
# of the platform layer and the pane through it.
foreach(module relay pane window terminal log_stream)
  add_test(NAME native_${module} COMMAND ${QM_PYTHON} -m unittest -v test_${module}
           WORKING_DIRECTORY ${QM_E2E})
  set_tests_properties(native_${module} PROPERTIES RESOURCE_LOCK port7777 TIMEOUT 600
    ENVIRONMENT "QM_SERVER=native;QM_EXE=$<TARGET_FILE:quillmoot>")
endforeach()

# Failed allocations, through a preloaded allocator; the sanitizers bring allocators of their own.
if(NOT CMAKE_CXX_FLAGS MATCHES "sanitize")
  add_library(failing_alloc SHARED e2e/failing_alloc.c)
  add_test(NAME native_memory COMMAND ${QM_PYTHON} -m unittest -v test_memory WORKING_DIRECTORY ${QM_E2E})
  set_tests_properties(native_memory PROPERTIES RESOURCE_LOCK port7777 TIMEOUT 120
    ENVIRONMENT "QM_SERVER=native;QM_EXE=$<TARGET_FILE:quillmoot>;QM_FAILING_ALLOC=$<TARGET_FILE:failing_alloc>")
endif()

# The server needs only the C library: each further library mapped into it (libstdc++ and the
# libm and libgcc_s it brings) costs resident memory for nothing. The sanitizers bring their own.
if(NOT CMAKE_CXX_FLAGS MATCHES "sanitize")
  add_test(NAME server_needs_only_libc COMMAND sh -c
    "needed=$(readelf -d \"$0\" | sed -n 's/.*(NEEDED).*\\[\\(.*\\)\\]/\\1/p'); echo $needed; [ \"$needed\" = libc.so.6 ]"
    $<TARGET_FILE:quillmoot>)
endif()

find_package(GTest REQUIRED)
include(GoogleTest)
add_executable(unit_tests unit/pane_test.cpp unit/platform_test.cpp unit/host_client.cpp)
target_link_libraries(unit_tests PRIVATE quillmoot_core qm_platform GTest::gtest_main)
gtest_discover_tests(unit_tests PROPERTIES TIMEOUT 60 DISCOVERY_TIMEOUT 30)

# The fuzzer (the fuzz preset, with clang): a bounded run here; see the README to run it longer.
option(QM_FUZZ "Build the libFuzzer target" OFF)
if(QM_FUZZ)
  add_executable(relay_fuzz fuzz/relay_fuzz.cpp fuzz/fuzz_host.cpp)
  target_link_libraries(relay_fuzz PRIVATE quillmoot_core qm_platform)
  target_link_options(relay_fuzz PRIVATE -fsanitize=fuzzer)
  set(QM_FUZZ_SECONDS 60 CACHE STRING "How long the fuzz test runs")
  add_test(NAME relay_fuzz COMMAND relay_fuzz -max_total_time=${QM_FUZZ_SECONDS} -timeout=60 -rss_limit_mb=4096
                                   -max_len=300 -print_final_stats=1)
  set_tests_properties(relay_fuzz PROPERTIES RESOURCE_LOCK port7777 TIMEOUT 600)
endif()

# quillmoot-chat against the native server, and its display rules alone.
add_test(NAME native_chat COMMAND ${QM_PYTHON} -m unittest -v test_chat WORKING_DIRECTORY ${QM_E2E})
set_tests_properties(native_chat PROPERTIES RESOURCE_LOCK port7777 TIMEOUT 600
  ENVIRONMENT "QM_SERVER=native;QM_EXE=$<TARGET_FILE:quillmoot>;QM_CHAT=$<TARGET_FILE:quillmoot-chat>;QM_CHAT_VERSION=${PROJECT_VERSION}")
add_executable(chat_unit_tests unit/display_form_test.cpp unit/line_queue_test.cpp)
target_link_libraries(chat_unit_tests PRIVATE quillmoot_common GTest::gtest_main)
gtest_discover_tests(chat_unit_tests PROPERTIES TIMEOUT 60 DISCOVERY_TIMEOUT 30)
# quillmoot-chat's manual page: no complaint from either formatter.
find_program(QM_MANDOC mandoc)
find_program(QM_GROFF groff)
if(QM_MANDOC AND QM_GROFF)
  add_test(NAME chat_man_page COMMAND sh -c "out=$(${QM_MANDOC} -T lint \"$0\" 2>&1; ${QM_GROFF} -man -ww -z \"$0\" 2>&1); [ -z \"$out\" ] || { printf '%s\\n' \"$out\"; exit 1; }"
           ${PROJECT_SOURCE_DIR}/man/quillmoot-chat.1)
endif()
# The README's chatting commands as written there. scripts/run-chat.sh builds build/native,
# so they run in the native preset's own build only.
if(CMAKE_BINARY_DIR STREQUAL "${PROJECT_SOURCE_DIR}/build/native")
  add_test(NAME native_chat_readme COMMAND ${QM_PYTHON} -m unittest -v test_chat_readme WORKING_DIRECTORY ${QM_E2E})
  set_tests_properties(native_chat_readme PROPERTIES RESOURCE_LOCK port7777 TIMEOUT 600
    ENVIRONMENT "QM_SERVER=native;QM_EXE=$<TARGET_FILE:quillmoot>;QM_CHAT=$<TARGET_FILE:quillmoot-chat>;QM_SOURCE=${PROJECT_SOURCE_DIR}")
endif()
