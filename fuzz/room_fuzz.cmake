add_executable(room_fuzz ${CMAKE_CURRENT_LIST_DIR}/room_fuzz.cpp)
target_link_libraries(room_fuzz PRIVATE ovantra_room ovantra_re2)
target_link_options(room_fuzz PRIVATE -fsanitize=fuzzer)
