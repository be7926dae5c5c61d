# App: the page-facing operations, the JSON form of the page's settings, and the step from a
# room's events to speech and page events.
add_library(ovantra_config_json ${CMAKE_CURRENT_LIST_DIR}/config_json.cpp)
target_link_libraries(ovantra_config_json PUBLIC ovantra_base nlohmann_json::nlohmann_json)

add_library(ovantra_app ${CMAKE_CURRENT_LIST_DIR}/app.cpp ${CMAKE_CURRENT_LIST_DIR}/responder.cpp
                        ${CMAKE_CURRENT_LIST_DIR}/clip_publisher.cpp ${CMAKE_CURRENT_LIST_DIR}/room_session.cpp
                        ${CMAKE_CURRENT_LIST_DIR}/settings_store.cpp ${CMAKE_CURRENT_LIST_DIR}/reply_filter.cpp
                        ${CMAKE_CURRENT_LIST_DIR}/page_settings.cpp ${CMAKE_CURRENT_LIST_DIR}/site_account.cpp)
target_link_libraries(ovantra_app PUBLIC ovantra_config_json ovantra_room ovantra_replies ovantra_speech ovantra_log
                                         ovantra_tts ovantra_tmpl nlohmann_json::nlohmann_json)
