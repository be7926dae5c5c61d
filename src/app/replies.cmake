# The reply texts: the four templates of one connect, parsed once.
add_library(ovantra_replies ${CMAKE_CURRENT_LIST_DIR}/replies.cpp)
target_link_libraries(ovantra_replies PUBLIC ovantra_base ovantra_tmpl ovantra_protobuf)
