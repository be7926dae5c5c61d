#pragma once
// The frame layer of the live push connection: received frames, their gzip payloads, the
// Response inside, the event records, and the two frames the client sends.
// Decoding never reports an error: a damaged record is used with whatever was decoded before the
// damage, as the live client expects. All functions are stateless and safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "dy.pb.h"

namespace ovantra::protobuf {

// Decodes one received WebSocket message as a PushFrame.
douyin::PushFrame decodeFrame(std::string_view bytes);

// Gunzips every member of `compressed`, verifying each header, CRC-32 and length. All or
// nothing: any fault (not gzip, bad checksum, cut short, trailing bytes that are not a further
// member, empty input) gives an error and no data.
Result<std::string> degzip(std::string_view compressed);

// Gunzips a frame payload and decodes the Response in it. A payload that does not decompress
// counts as empty and so gives a Response with only defaults.
douyin::Response unpackPayload(std::string_view payload);

// The heartbeat frame: a PushFrame with payloadType "bh" only (bytes 3A 02 62 68).
std::string buildHeartbeat();

// The acknowledgement frame: a PushFrame with logId and payloadType = internalExt only.
std::string buildAck(uint64_t logId, std::string_view internalExt);

// Decodes one event record from a Message payload; partly decoded records are kept. Only the
// fields the program reads are filled in (user nickName, content, gift name, comboCount, count,
// total); every other field is walked and checked but not kept.
douyin::ChatMessage decodeChatMessage(std::string_view payload);
douyin::GiftMessage decodeGiftMessage(std::string_view payload);
douyin::LikeMessage decodeLikeMessage(std::string_view payload);
douyin::MemberMessage decodeMemberMessage(std::string_view payload);

// Keeps the protobuf library from writing its own diagnostics (it logs every string that is not
// valid UTF-8, and pushed data must never produce log lines). Called by every decoder; cheap.
void silenceLibraryLogging();

}  // namespace ovantra::protobuf
