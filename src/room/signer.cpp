#include "room/signer.hpp"

#include <openssl/evp.h>

#include <utility>

namespace ovantra::room {

Signer fixedSigner(std::string value) {
  return [value = std::move(value)](const SignRequest&, std::stop_token) -> Result<std::string> { return value; };
}

std::string pushStub(std::string_view internalRoomId, std::string_view userUniqueId) {
  std::string stub = "live_id=1,aid=6383,version_code=180800,webcast_sdk_version=1.0.15,room_id=";
  stub += internalRoomId;
  stub += ",sub_room_id=,sub_channel_id=,did_rule=3,user_unique_id=";
  stub += userUniqueId;
  stub += ",device_platform=web,device_type=,ac=,identity=audience";
  return stub;
}

std::string md5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

}  // namespace ovantra::room
