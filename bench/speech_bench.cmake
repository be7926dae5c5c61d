# Per-utterance cost of the speech path against the loopback fake speech service.
if(TARGET ovantra_fake_speech)
  add_executable(speech_bench ${CMAKE_CURRENT_LIST_DIR}/speech_bench.cpp)
  target_include_directories(speech_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(speech_bench PRIVATE ovantra_tts ovantra_fake_speech ovantra_log ovantra_boost
                        benchmark::benchmark)
endif()
