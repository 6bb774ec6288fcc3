# The Windows build's tests: resources read from the exe, then the program run under Wine
# with a private prefix and display, one server at a time (panetool finds the one window).
add_executable(panetool wine/panetool.c)
target_link_libraries(panetool PRIVATE qm_warnings)
target_link_options(panetool PRIVATE -static-libgcc)

set(QM_WINE_DIR ${CMAKE_BINARY_DIR}/wine)
# The set-up starts in a namespace of its own; the tests under Wine run in that one.
set(QM_IN_WINE_NAMESPACE ${CMAKE_CURRENT_SOURCE_DIR}/wine/wine-env.sh run ${QM_WINE_DIR})
add_test(NAME wine_start COMMAND ${QM_ISOLATED} --network-only ${CMAKE_CURRENT_SOURCE_DIR}/wine/wine-env.sh start ${QM_WINE_DIR})
add_test(NAME wine_stop COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/wine/wine-env.sh stop ${QM_WINE_DIR})
set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)
set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine)

add_test(NAME resources COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/wine/test_resources.py
         $<TARGET_FILE:quillmoot> ${PROJECT_SOURCE_DIR}/res/quillmoot.manifest)

foreach(module relay pane window)
  add_test(NAME wine_${module} COMMAND ${QM_IN_WINE_NAMESPACE} ${Python3_EXECUTABLE} -m unittest -v test_${module}
           WORKING_DIRECTORY ${QM_E2E})
  set_tests_properties(wine_${module} PROPERTIES
    FIXTURES_REQUIRED wine RESOURCE_LOCK wine_display TIMEOUT 600
    ENVIRONMENT "QM_SERVER=wine;QM_EXE=$<TARGET_FILE:quillmoot>;QM_PANETOOL=$<TARGET_FILE:panetool>;QM_WINE_DIR=${QM_WINE_DIR}")
endforeach()

# quillmoot-chat.exe under Wine, against quillmoot.exe under Wine.
add_test(NAME wine_chat COMMAND ${QM_IN_WINE_NAMESPACE} ${Python3_EXECUTABLE} -m unittest -v test_chat WORKING_DIRECTORY ${QM_E2E})
set_tests_properties(wine_chat PROPERTIES FIXTURES_REQUIRED wine RESOURCE_LOCK wine_display TIMEOUT 900
  ENVIRONMENT "QM_SERVER=wine;QM_EXE=$<TARGET_FILE:quillmoot>;QM_PANETOOL=$<TARGET_FILE:panetool>;QM_WINE_DIR=${QM_WINE_DIR};QM_CHAT=$<TARGET_FILE:quillmoot-chat>;QM_CHAT_WINE=1;QM_CHAT_VERSION=${PROJECT_VERSION}")

# quillmoot-web.exe under Wine between headless Chromium pages and quillmoot.exe: the main path.
add_test(NAME wine_web COMMAND ${QM_IN_WINE_NAMESPACE} ${Python3_EXECUTABLE} -m unittest -v test_web WORKING_DIRECTORY ${QM_E2E})
set_tests_properties(wine_web PROPERTIES FIXTURES_REQUIRED wine RESOURCE_LOCK wine_display TIMEOUT 900
  ENVIRONMENT "QM_SERVER=wine;QM_EXE=$<TARGET_FILE:quillmoot>;QM_PANETOOL=$<TARGET_FILE:panetool>;QM_WINE_DIR=${QM_WINE_DIR};QM_WEB=$<TARGET_FILE:quillmoot-web>;QM_WEB_WINE=1;QM_WEB_MAIN_PATH=1;QM_WEB_VERSION=${PROJECT_VERSION}")
