# The extra CA file for curl's HTTPS requests (the room page, the voice list).
add_library(ovantra_curl_ca ${CMAKE_CURRENT_LIST_DIR}/curl_ca.cpp)
target_link_libraries(ovantra_curl_ca PUBLIC ovantra_base CURL::libcurl OpenSSL::SSL OpenSSL::Crypto)
