add_executable(speech_fuzz ${CMAKE_CURRENT_LIST_DIR}/speech_fuzz.cpp)
target_link_libraries(speech_fuzz PRIVATE ovantra_tts_internal ovantra_speech_internal nlohmann_json::nlohmann_json)
target_link_options(speech_fuzz PRIVATE -fsanitize=fuzzer)
