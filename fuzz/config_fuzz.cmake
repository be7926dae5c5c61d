add_executable(config_fuzz ${CMAKE_CURRENT_LIST_DIR}/config_fuzz.cpp)
target_link_libraries(config_fuzz PRIVATE ovantra_config_json)
target_link_options(config_fuzz PRIVATE -fsanitize=fuzzer)
