# Opening a WebSocket over TLS (directly or through the proxy's tunnel), for every client.
target_sources(ovantra_net PRIVATE ${CMAKE_CURRENT_LIST_DIR}/secure_websocket.cpp)
