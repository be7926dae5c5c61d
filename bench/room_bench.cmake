add_executable(room_bench ${CMAKE_CURRENT_LIST_DIR}/room_bench.cpp)
target_include_directories(room_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(room_bench PRIVATE ovantra_room ovantra_re2 benchmark::benchmark)
