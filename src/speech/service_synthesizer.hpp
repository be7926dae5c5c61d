#pragma once
// The synthesizer that asks the read-aloud service: the SSML document of the reply, one turn
// per connection, the next turn's connection opened during each turn.
// The function it returns keeps a session of its own and must be called from one thread at a
// time (the speech queue's worker).

#include "speech/speech_queue.hpp"
#include "tts/tts.hpp"

namespace ovantra::speech {

Synthesizer serviceSynthesizer(const tts::SpeechSettings& settings);

}  // namespace ovantra::speech
