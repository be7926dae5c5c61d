add_executable(config_fuzz ${CMAKE_CURRENT_LIST_DIR}/config_fuzz.cpp)
target_link_libraries(config_fuzz PRIVATE ovantra_app_internal)
target_link_options(config_fuzz PRIVATE -fsanitize=fuzzer)
