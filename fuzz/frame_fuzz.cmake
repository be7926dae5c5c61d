add_executable(frame_fuzz ${CMAKE_CURRENT_LIST_DIR}/frame_fuzz.cpp)
target_link_libraries(frame_fuzz PRIVATE ovantra_protobuf_internal)
target_link_options(frame_fuzz PRIVATE -fsanitize=fuzzer)
