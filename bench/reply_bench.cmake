# A comment's way to a playable reply through the whole backend, and a busy room's backlog,
# against the loopback fakes.
if(TARGET ovantra_fake_speech AND TARGET ovantra_fake_live)
  add_executable(reply_bench ${CMAKE_CURRENT_LIST_DIR}/reply_bench.cpp)
  target_include_directories(reply_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(reply_bench PRIVATE ovantra_app ovantra_tts ovantra_fake_live ovantra_fake_speech ovantra_log
                        ovantra_boost nlohmann_json::nlohmann_json benchmark::benchmark)
endif()
