# The loopback live site (room pages + push endpoint): library ovantra_fake_live and program
# fake-live.
add_library(ovantra_fake_live STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_live.cpp)
target_include_directories(ovantra_fake_live PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(ovantra_fake_live PUBLIC ovantra_test_support ovantra_protobuf_internal ovantra_boost
                      PRIVATE nlohmann_json::nlohmann_json)

# The program is started by the Linux tests that run the real program or a browser; the Windows
# tests use the library in-process.
if(NOT WIN32)
  add_executable(fake-live ${CMAKE_CURRENT_LIST_DIR}/fake_live_main.cpp)
  target_link_libraries(fake-live PRIVATE ovantra_fake_live)
endif()
