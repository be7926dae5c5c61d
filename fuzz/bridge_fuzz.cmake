add_executable(bridge_fuzz ${CMAKE_CURRENT_LIST_DIR}/bridge_fuzz.cpp)
target_link_libraries(bridge_fuzz PRIVATE ovantra_shell ovantra_app_internal ovantra_log nlohmann_json::nlohmann_json)
target_link_options(bridge_fuzz PRIVATE -fsanitize=fuzzer)
