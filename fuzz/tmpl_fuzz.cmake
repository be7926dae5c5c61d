add_executable(tmpl_fuzz ${CMAKE_CURRENT_LIST_DIR}/tmpl_fuzz.cpp)
target_link_libraries(tmpl_fuzz PRIVATE ovantra_tmpl ovantra_log)
target_link_options(tmpl_fuzz PRIVATE -fsanitize=fuzzer)
