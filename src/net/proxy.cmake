# HTTP CONNECT tunnels through the proxy named in the environment.
target_sources(ovantra_net PRIVATE ${CMAKE_CURRENT_LIST_DIR}/proxy.cpp)
