# The loopback CONNECT proxy and the proxy-variable guard: library ovantra_connect_proxy.
add_library(ovantra_connect_proxy STATIC ${CMAKE_CURRENT_LIST_DIR}/connect_proxy.cpp)
target_include_directories(ovantra_connect_proxy PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(ovantra_connect_proxy PUBLIC ovantra_test_support ovantra_boost)
