add_executable(tmpl_bench ${CMAKE_CURRENT_LIST_DIR}/tmpl_bench.cpp)
target_include_directories(tmpl_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tmpl_bench PRIVATE ovantra_tmpl_internal ovantra_log benchmark::benchmark)
