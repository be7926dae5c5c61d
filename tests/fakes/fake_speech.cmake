# The loopback speech service: library ovantra_fake_speech and program fake-speech.
# The fixture clip is compiled in, so the program needs no files besides itself.
set(_clip ${CMAKE_CURRENT_LIST_DIR}/fixtures/speech-clip.webm)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_clip})
file(READ ${_clip} _clip_hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _clip_bytes "${_clip_hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" _clip_bytes "${_clip_bytes}")
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/fake_speech_clip.cpp CONTENT [=[
// Generated from tests/fakes/fixtures/speech-clip.webm; do not edit.
#include <string>

namespace ovantra::testing {

namespace {
const unsigned char kClip[] = {
@_clip_bytes@
};
}  // namespace

const std::string& speechClip() {
  static const std::string clip(reinterpret_cast<const char*>(kClip), sizeof kClip);
  return clip;
}

}  // namespace ovantra::testing
]=] @ONLY)

add_library(ovantra_fake_speech STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_speech.cpp
                                       ${CMAKE_CURRENT_BINARY_DIR}/fake_speech_clip.cpp)
target_include_directories(ovantra_fake_speech PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(ovantra_fake_speech PUBLIC ovantra_test_support ovantra_tts_internal ovantra_boost
                      PRIVATE nlohmann_json::nlohmann_json)

# As fake-live: a program for the Linux tests only.
if(NOT WIN32)
  add_executable(fake-speech ${CMAKE_CURRENT_LIST_DIR}/fake_speech_main.cpp)
  target_link_libraries(fake-speech PRIVATE ovantra_fake_speech)
endif()
