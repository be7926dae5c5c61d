# Cookies from a Netscape cookies.txt file, and the Cookie header they make for an address.
target_sources(ovantra_net PRIVATE ${CMAKE_CURRENT_LIST_DIR}/cookie_file.cpp)
