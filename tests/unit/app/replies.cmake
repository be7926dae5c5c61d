ovantra_add_test(replies_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/replies_test.cpp
                 ${CMAKE_CURRENT_LIST_DIR}/speakable_text_test.cpp LIBS ovantra_replies ovantra_log)
