# The native build's tests: the same end-to-end cases as the Windows build, and unit tests
# of the platform layer and the pane through it.
foreach(module relay pane window terminal log_stream startup)
  add_test(NAME native_${module} COMMAND ${QM_ISOLATED} ${Python3_EXECUTABLE} -m unittest -v test_${module}
           WORKING_DIRECTORY ${QM_E2E})
  set_tests_properties(native_${module} PROPERTIES TIMEOUT 600
    ENVIRONMENT "QM_SERVER=native;QM_EXE=$<TARGET_FILE:quillmoot>;QM_VERSION=${PROJECT_VERSION}")
endforeach()

# Failed allocations, through a preloaded allocator; the sanitizers bring allocators of their own.
if(NOT QM_SANITIZER)
  add_library(failing_alloc SHARED e2e/failing_alloc.c)
  target_link_libraries(failing_alloc PRIVATE qm_warnings)
  add_test(NAME native_memory COMMAND ${QM_ISOLATED} ${Python3_EXECUTABLE} -m unittest -v test_memory WORKING_DIRECTORY ${QM_E2E})
  set_tests_properties(native_memory PROPERTIES TIMEOUT 120
    ENVIRONMENT "QM_SERVER=native;QM_EXE=$<TARGET_FILE:quillmoot>;QM_FAILING_ALLOC=$<TARGET_FILE:failing_alloc>")
  # A wall clock set back, a signal early in start-up: through a preloaded shim, as above.
  add_library(system_faults SHARED e2e/system_faults.c)
  target_link_libraries(system_faults PRIVATE dl qm_warnings)
  add_test(NAME native_system_faults COMMAND ${QM_ISOLATED} ${Python3_EXECUTABLE} -m unittest -v test_system_faults
           WORKING_DIRECTORY ${QM_E2E})
  set_tests_properties(native_system_faults PROPERTIES TIMEOUT 120
    ENVIRONMENT "QM_SERVER=native;QM_EXE=$<TARGET_FILE:quillmoot>;QM_SYSTEM_FAULTS=$<TARGET_FILE:system_faults>")
endif()

# The server needs only the C library: each further library mapped into it (libstdc++ and the
# libm and libgcc_s it brings) costs resident memory for nothing. The sanitizers bring their own.
if(NOT QM_SANITIZER)
  add_test(NAME server_needs_only_libc COMMAND sh -c
    "needed=$(readelf -d \"$0\" | sed -n 's/.*(NEEDED).*\\[\\(.*\\)\\]/\\1/p'); echo $needed; [ \"$needed\" = libc.so.6 ]"
    $<TARGET_FILE:quillmoot>)
endif()

find_package(GTest REQUIRED)
include(GoogleTest)
add_executable(unit_tests unit/pane_test.cpp unit/platform_test.cpp unit/relay_test.cpp unit/host_descriptors.cpp)
target_link_libraries(unit_tests PRIVATE quillmoot_core qm_platform qm_loopback GTest::gtest_main qm_warnings)
# Each discovered test runs through the emulator: in a namespace of its own.
set_target_properties(unit_tests PROPERTIES CROSSCOMPILING_EMULATOR ${QM_ISOLATED})
gtest_discover_tests(unit_tests PROPERTIES TIMEOUT 60 DISCOVERY_TIMEOUT 30)

# The fuzzer (the fuzz preset, with clang): a bounded run here; see the README to run it longer.
option(QM_FUZZ "Build the libFuzzer target" OFF)
if(QM_FUZZ)
  add_executable(relay_fuzz fuzz/relay_fuzz.cpp fuzz/fuzz_host.cpp)
  target_link_libraries(relay_fuzz PRIVATE quillmoot_core qm_platform qm_loopback qm_warnings)
  target_link_options(relay_fuzz PRIVATE -fsanitize=fuzzer)
  set(QM_FUZZ_SECONDS 60 CACHE STRING "How long the fuzz test runs")
  add_test(NAME relay_fuzz COMMAND ${QM_ISOLATED} $<TARGET_FILE:relay_fuzz> -max_total_time=${QM_FUZZ_SECONDS}
           -timeout=60 -rss_limit_mb=4096 -max_len=300 -print_final_stats=1)
  set_tests_properties(relay_fuzz PROPERTIES TIMEOUT 600)
endif()

# quillmoot-chat against the native server, and its display rules alone.
add_test(NAME native_chat COMMAND ${QM_ISOLATED} ${Python3_EXECUTABLE} -m unittest -v test_chat WORKING_DIRECTORY ${QM_E2E})
set_tests_properties(native_chat PROPERTIES TIMEOUT 600
  ENVIRONMENT "QM_SERVER=native;QM_EXE=$<TARGET_FILE:quillmoot>;QM_CHAT=$<TARGET_FILE:quillmoot-chat>;QM_CHAT_VERSION=${PROJECT_VERSION}")
add_executable(chat_unit_tests unit/display_form_test.cpp unit/line_queue_test.cpp unit/chat_typing_test.cpp)
target_link_libraries(chat_unit_tests PRIVATE quillmoot_common quillmoot_chat_core GTest::gtest_main qm_warnings)
gtest_discover_tests(chat_unit_tests PROPERTIES TIMEOUT 60 DISCOVERY_TIMEOUT 30)
# The clients' manual pages (chat_man_page, web_man_page): no complaint from either formatter.
find_program(QM_MANDOC mandoc)
find_program(QM_GROFF groff)
if(QM_MANDOC AND QM_GROFF)
  foreach(program chat web)
    add_test(NAME ${program}_man_page COMMAND sh -c "out=$(${QM_MANDOC} -T lint \"$0\" 2>&1; ${QM_GROFF} -man -ww -z \"$0\" 2>&1); [ -z \"$out\" ] || { printf '%s\\n' \"$out\"; exit 1; }"
             ${PROJECT_SOURCE_DIR}/man/quillmoot-${program}.1)
  endforeach()
endif()
# The README's chatting commands as written there. scripts/run-chat.sh builds build/native,
# so they run in the native preset's own build only, which turns them on.
option(QM_SCRIPT_TESTS "Run the README's commands that build the native preset's folder (the native preset)" OFF)
if(QM_SCRIPT_TESTS)
  add_test(NAME native_chat_readme COMMAND ${QM_ISOLATED} ${Python3_EXECUTABLE} -m unittest -v test_chat_readme WORKING_DIRECTORY ${QM_E2E})
  set_tests_properties(native_chat_readme PROPERTIES TIMEOUT 600
    ENVIRONMENT "QM_SERVER=native;QM_EXE=$<TARGET_FILE:quillmoot>;QM_CHAT=$<TARGET_FILE:quillmoot-chat>;QM_SOURCE=${PROJECT_SOURCE_DIR}")
endif()
# quillmoot-bridge: three sites, each a network namespace with the real server, its bridge and raw
# clients, through a real Mosquitto (root only; skipped otherwise). The namespaces keep port 7777
# off the host, so this needs no lock on it.
add_test(NAME native_bridge COMMAND ${Python3_EXECUTABLE} -m unittest -v test_bridge WORKING_DIRECTORY ${QM_E2E})
set_tests_properties(native_bridge PROPERTIES TIMEOUT 600
  ENVIRONMENT "QM_EXE=$<TARGET_FILE:quillmoot>;QM_BRIDGE=$<TARGET_FILE:quillmoot-bridge>;QM_BRIDGE_VERSION=${PROJECT_VERSION}")
# ... and when the relay's thread cannot be made, through the failing-allocation preload.
if(TARGET failing_alloc)
  set_property(TEST native_bridge APPEND PROPERTY ENVIRONMENT "QM_FAILING_ALLOC=$<TARGET_FILE:failing_alloc>")
endif()
# The room on a three-node NATS cluster (nodes and sites each in a network namespace): every node
# killed in turn under load, a bridge restarted; and the MQTT failover to a broker's next node.
add_test(NAME native_cluster COMMAND ${Python3_EXECUTABLE} -m unittest -v test_cluster WORKING_DIRECTORY ${QM_E2E})
set_tests_properties(native_cluster PROPERTIES TIMEOUT 600
  ENVIRONMENT "QM_EXE=$<TARGET_FILE:quillmoot>;QM_BRIDGE=$<TARGET_FILE:quillmoot-bridge>")
add_executable(bridge_unit_tests unit/bridge_test.cpp)
target_link_libraries(bridge_unit_tests PRIVATE quillmoot_bridge_core GTest::gtest_main qm_warnings)
gtest_discover_tests(bridge_unit_tests PROPERTIES TIMEOUT 60 DISCOVERY_TIMEOUT 30)

# quillmoot-web: its rules alone, then the gateway between headless Chromium pages and the server.
add_executable(web_unit_tests unit/web_rules_test.cpp)
target_link_libraries(web_unit_tests PRIVATE quillmoot_web_rules GTest::gtest_main qm_warnings)
gtest_discover_tests(web_unit_tests PROPERTIES TIMEOUT 60 DISCOVERY_TIMEOUT 30)
add_test(NAME native_web COMMAND ${QM_ISOLATED} ${Python3_EXECUTABLE} -m unittest -v test_web WORKING_DIRECTORY ${QM_E2E})
set_tests_properties(native_web PROPERTIES TIMEOUT 600
  ENVIRONMENT "QM_SERVER=native;QM_EXE=$<TARGET_FILE:quillmoot>;QM_WEB=$<TARGET_FILE:quillmoot-web>;QM_WEB_VERSION=${PROJECT_VERSION}")
# ... and when a thread cannot be made, through the failing-allocation preload (not under the sanitizers).
if(TARGET failing_alloc)
  set_property(TEST native_web APPEND PROPERTY ENVIRONMENT "QM_FAILING_ALLOC=$<TARGET_FILE:failing_alloc>")
endif()

# The three programs' command lines, read the one shared way, through each program's own parser.
add_executable(command_line_unit_tests unit/command_line_test.cpp)
target_link_libraries(command_line_unit_tests PRIVATE quillmoot_chat_core quillmoot_web_rules quillmoot_bridge_core
                      GTest::gtest_main qm_warnings)
gtest_discover_tests(command_line_unit_tests PROPERTIES TIMEOUT 60 DISCOVERY_TIMEOUT 30)
