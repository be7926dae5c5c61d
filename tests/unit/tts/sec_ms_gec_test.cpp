#include "tts/sec_ms_gec.hpp"

#include <gtest/gtest.h>

#include "base/settings.hpp"

namespace ovantra::tts {
namespace {

struct TokenCase {
  double unixSeconds;
  const char* token;
};

// Published vectors of the scheme-2 token, all for the public client token.
const TokenCase kTokenCases[] = {
    {0, "52BC7A17B50DFEC9-28C4394775C8751CD2F6859C030C06DB1489ACAB3B3A7651831FC26895177ED6"},
    {1700000000, "2CD23A2CA0B2595A-F3C846C370E05F9CC83ACC5F995C5F5D87A4D0F14CE8936A0F902E64099E38A2"},
    {1760844000, "434526ADA1E68E26-C92033D2240DBA7C3466B92AD2DA2E948EED9C269CA22273A21597B64878E33B"},
    {1760844411.93, "1AA792D17866BE30-AE99C60CD1ED9117054B60944BB4A355841FEC1DACE9EF26187602A8167FEA2F"},
    {1763000000, "3689BC1F78238B9A-DD2A2B71647FAA9B316154E46E5EEA92B85708C5C753EC77984ED8A78A848763"},
    {1792773423.61, "3AEC7B544EE1F1BB-E19FC25F3BC9F9D93E1720D9FC2E6C456132FFB4A07576D031D7E87E7F9D5E6D"},
};

TEST(SecMsGec, PublishedVectors) {
  for (const TokenCase& c : kTokenCases) {
    SCOPED_TRACE(c.unixSeconds);
    EXPECT_EQ(secMsGecV2(c.unixSeconds, kSpeechClientToken), c.token);
  }
}

TEST(SecMsGec, InputText) {
  EXPECT_EQ(secMsGecInput(1700000000, kSpeechClientToken), "1334447340000000006A5AA1D4EAFF4E9FB37E23D68491D6F4");
  EXPECT_EQ(secMsGecInput(0, kSpeechClientToken), "1164447360000000006A5AA1D4EAFF4E9FB37E23D68491D6F4");
  // The client token goes in upper case whatever its spelling.
  EXPECT_EQ(secMsGecInput(1700000000, "6a5aa1d4eaff4e9fb37e23d68491d6f4"),
            "1334447340000000006A5AA1D4EAFF4E9FB37E23D68491D6F4");
}

TEST(SecMsGec, SameTokenWithinOneWindow) {
  EXPECT_EQ(secMsGecV2(1760844000, kSpeechClientToken), secMsGecV2(1760844274.62, kSpeechClientToken));
  EXPECT_EQ(secMsGecV2(1760844000, kSpeechClientToken), secMsGecV2(1760844299.999, kSpeechClientToken));
  EXPECT_NE(secMsGecV2(1760844000, kSpeechClientToken), secMsGecV2(1760844300, kSpeechClientToken));
  EXPECT_NE(secMsGecV2(1760844000, kSpeechClientToken), secMsGecV2(1760843999.9, kSpeechClientToken));
}

TEST(SecMsGec, Shape) {
  std::string token = secMsGecV2(1234567890.5, kSpeechClientToken);
  ASSERT_EQ(token.size(), 81u);
  EXPECT_EQ(token[16], '-');
  for (size_t i = 0; i < token.size(); ++i) {
    if (i != 16) {
      EXPECT_NE(std::string("0123456789ABCDEF").find(token[i]), std::string::npos) << token;
    }
  }
}

TEST(SecMsGec, ClockSkewIsLearnedFromTheServiceClock) {
  resetClockSkewForTesting();
  EXPECT_EQ(clockSkewSeconds(), 0);
  double before = correctedUnixNow();
  adjustClockSkew(before + 3600);
  EXPECT_NEAR(clockSkewSeconds(), 3600, 1);
  EXPECT_NEAR(correctedUnixNow(), before + 3600, 1);
  // Learning again replaces, it does not add up.
  adjustClockSkew(correctedUnixNow() - 3600 - 120);
  EXPECT_NEAR(clockSkewSeconds(), -120, 1);
  resetClockSkewForTesting();
  EXPECT_EQ(clockSkewSeconds(), 0);
}

// The scheme-1 token is the plain SHA-256 of the same input text.
const TokenCase kSchemeOneCases[] = {
    {1700000000, "42301B335578FEFDAE2637DED1ABD614505D432559EC08032B82048483726AFF"},
    {1760844000, "5793EA7BBA04D5104C29F671DCC0AA6A2560CBE466E3FE0996987C247759175A"},
    {1760844299.5, "5793EA7BBA04D5104C29F671DCC0AA6A2560CBE466E3FE0996987C247759175A"},
};

TEST(SecMsGec, SchemeOneVectors) {
  for (const TokenCase& c : kSchemeOneCases) {
    SCOPED_TRACE(c.unixSeconds);
    EXPECT_EQ(secMsGecV1(c.unixSeconds, kSpeechClientToken), c.token);
    EXPECT_EQ(secMsGec(TokenScheme::V1, c.unixSeconds, kSpeechClientToken), c.token);
  }
  EXPECT_EQ(secMsGec(TokenScheme::V2, 1700000000, kSpeechClientToken), kTokenCases[1].token);
  EXPECT_STREQ(secMsGecVersion(TokenScheme::V1), "1-143.0.3650.75");
  EXPECT_STREQ(secMsGecVersion(TokenScheme::V2), "2-143.0.3650.75");
}

TEST(SecMsGec, AcceptedSchemeIsRememberedAndChangesAreReported) {
  resetAcceptedTokenSchemeForTesting();
  EXPECT_EQ(acceptedTokenScheme(), TokenScheme::V2);
  EXPECT_FALSE(rememberAcceptedTokenScheme(TokenScheme::V2));
  EXPECT_TRUE(rememberAcceptedTokenScheme(TokenScheme::V1));
  EXPECT_EQ(acceptedTokenScheme(), TokenScheme::V1);
  EXPECT_FALSE(rememberAcceptedTokenScheme(TokenScheme::V1));
  EXPECT_TRUE(rememberAcceptedTokenScheme(TokenScheme::V2));
  resetAcceptedTokenSchemeForTesting();
  EXPECT_EQ(acceptedTokenScheme(), TokenScheme::V2);
}

}  // namespace
}  // namespace ovantra::tts
