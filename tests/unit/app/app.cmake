# Tests of App, of the step from room events to speech, and of the JSON form of the page's settings.
ovantra_add_test(app_config_json_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_config_json_test.cpp
                 LIBS ovantra_app_internal)
if(TARGET ovantra_app)
  ovantra_add_test(app_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_test.cpp ${CMAKE_CURRENT_LIST_DIR}/responder_test.cpp
                   ${CMAKE_CURRENT_LIST_DIR}/reply_filter_test.cpp ${CMAKE_CURRENT_LIST_DIR}/page_settings_test.cpp
                   ${CMAKE_CURRENT_LIST_DIR}/site_account_test.cpp
                   LIBS ovantra_app ovantra_log ovantra_test_support)
endif()
if(TARGET ovantra_app)
  ovantra_add_test(settings_store_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_store_test.cpp
                   LIBS ovantra_app ovantra_log)
endif()
