# The native build's tests: the same end-to-end cases as the Windows build, and unit tests
# of the platform layer and the pane through it.
foreach(module relay pane window)
  add_test(NAME native_${module} COMMAND ${QM_PYTHON} -m unittest -v test_${module}
           WORKING_DIRECTORY ${QM_E2E})
  set_tests_properties(native_${module} PROPERTIES RESOURCE_LOCK port7777 TIMEOUT 600
    ENVIRONMENT "QM_SERVER=native;QM_EXE=$<TARGET_FILE:quillmoot>")
endforeach()

find_package(GTest REQUIRED)
include(GoogleTest)
add_executable(unit_tests unit/pane_test.cpp unit/platform_test.cpp unit/host_client.cpp)
target_link_libraries(unit_tests PRIVATE quillmoot_core qm_platform GTest::gtest_main)
gtest_discover_tests(unit_tests PROPERTIES TIMEOUT 60 DISCOVERY_TIMEOUT 30)
