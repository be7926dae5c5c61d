# The reply texts: the four templates of one connect, parsed once, and the viewer's values as
# they are read out in them.
add_library(ovantra_replies ${CMAKE_CURRENT_LIST_DIR}/replies.cpp ${CMAKE_CURRENT_LIST_DIR}/speakable_text.cpp)
target_link_libraries(ovantra_replies PUBLIC ovantra_base ovantra_tmpl ovantra_protobuf)
