/*
 * Pins the JSON forms of the stored record, the settings input and the settings view, without
 * touching a disk. One valid record text is the base, and most cases derive from it by replacing a
 * single piece, so a refusal can be traced to that piece. Decoding is strict about members and
 * types but leaves judgements about values, such as a supported version, to the file checks.
 */
#include "agent/byok/settings_record_internal.hpp"

#include <gtest/gtest.h>

#include "orbel/core/json/json_codec.hpp"

namespace orbel::desktop::agent {
namespace {

// The member order matters: the round trip compares the encoder's output with this text byte for
// byte.
constexpr std::string_view kFile =
    R"({"schemaVersion":1,"baseUrl":"https://api.example.com/v1/","endpointHost":"api.example.com","model":"m-1","credentialId":"01890a5d-ac96-774b-bcce-b302099a8057","validatedAt":"2024-01-01T00:00:00Z","automaticFallbackAcknowledgedAt":"2024-01-01T00:00:00Z"})";

// Replaces the first match only. Both times in the text are equal, so callers include the member
// name to pick one. The sole "}" is the last character, which is why replacing it appends a
// member.
std::string with(std::string_view from, std::string_view to) {
  std::string text(kFile);
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST(StoredByokSettingsTest, RoundTripsAndLeavesOutAnEmptyRetiredList) {
  auto decoded = decode_stored_byok_settings(kFile);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_TRUE(decoded->retired_credential_ids.empty());
  EXPECT_EQ(encode_stored_byok_settings(*decoded), kFile);

  // The ids "a" and "b" are no UUIDs and still decode, because the decoder does not check the form
  // of an id.
  decoded->retired_credential_ids = {"a", "b"};
  auto text = encode_stored_byok_settings(*decoded);
  EXPECT_TRUE(text.ends_with(R"("retiredCredentialIds":["a","b"]})")) << text;
  EXPECT_EQ(decode_stored_byok_settings(text)->retired_credential_ids.size(), 2u);
}

TEST(StoredByokSettingsTest, RefusesWhatTheFileFormForbids) {
  // The retired list may be absent but not null, while the acknowledgement time may be neither.
  // 4294967296 is 2^32, one more than an unsigned 32-bit number can hold. A repeated member is
  // refused, so neither value silently wins.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"retired null", with("}", R"(,"retiredCredentialIds":null})")},
      {"api key member", with("}", R"(,"apiKey":"sk"})")},
      {"unknown member", with("}", R"(,"x":1})")},
      {"duplicate", with("}", R"(,"model":"m-2"})")},
      {"negative version", with(R"("schemaVersion":1)", R"("schemaVersion":-1)")},
      {"fraction version", with(R"("schemaVersion":1)", R"("schemaVersion":1.5)")},
      {"version too large", with(R"("schemaVersion":1)", R"("schemaVersion":4294967296)")},
      {"ack missing", with(R"(,"automaticFallbackAcknowledgedAt":"2024-01-01T00:00:00Z")", "")},
      {"ack null", with(R"("automaticFallbackAcknowledgedAt":"2024-01-01T00:00:00Z")",
                        R"("automaticFallbackAcknowledgedAt":null)")},
      {"no offset",
       with(R"("validatedAt":"2024-01-01T00:00:00Z")", R"("validatedAt":"2024-01-01T00:00:00")")},
      {"model not text", with(R"("model":"m-1")", R"("model":1)")},
      {"array form", "[1]"},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_FALSE(decode_stored_byok_settings(text)) << name;
  }
  // The decoder does not judge the version; the file checks do.
  EXPECT_TRUE(decode_stored_byok_settings(with(R"("schemaVersion":1)", R"("schemaVersion":2)")));
}

TEST(StoredByokSettingsTest, WritesTimesInUtcWithTheShortestExactFraction) {
  // 08:00 at offset +08:00 is midnight UTC, so the offset is applied and not just dropped.
  auto decoded = decode_stored_byok_settings(with(R"("validatedAt":"2024-01-01T00:00:00Z")",
                                                  R"("validatedAt":"2024-01-01T08:00:00+08:00")"));
  ASSERT_TRUE(decoded);
  EXPECT_NE(encode_stored_byok_settings(*decoded).find(R"("validatedAt":"2024-01-01T00:00:00Z")"),
            std::string::npos);
  // Fractions are written with three, six or nine digits, whichever is the shortest that loses
  // nothing: .5 becomes .500, six digits stay as they are, and 100 nanoseconds need all nine.
  const std::vector<std::pair<std::string, std::string>> fractions = {
      {"2024-01-01T00:00:00.5Z", "2024-01-01T00:00:00.500Z"},
      {"2024-01-01T00:00:00.123456Z", "2024-01-01T00:00:00.123456Z"},
      {"2024-01-01T00:00:00.0000001Z", "2024-01-01T00:00:00.000000100Z"},
  };
  for (const auto& [in, out] : fractions) {
    auto one = decode_stored_byok_settings(
        with(R"("validatedAt":"2024-01-01T00:00:00Z")", R"("validatedAt":")" + in + "\""));
    ASSERT_TRUE(one) << in;
    EXPECT_NE(encode_stored_byok_settings(*one).find(out), std::string::npos) << in;
  }
}

TEST(ByokSettingsInputTest, DecodesStrictlyAndNeverEchoesAValue) {
  // The members come in another order than in the refused texts below, and order makes no
  // difference.
  auto good = core::read_json<ByokSettingsInput>(
      R"({"model":"m","apiKey":"sk-1","baseUrl":"https://a/","acknowledgeAutomaticFallback":false})");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->api_key, "sk-1");
  EXPECT_FALSE(good->acknowledge_automatic_fallback);

  // The marker SECRET sits where a value has the wrong type: a string for the boolean, an array
  // for the model, and a string for the whole input. Error text that quoted the offending value
  // would reveal it.
  const std::vector<std::string> refused = {
      R"({"baseUrl":"https://a/","model":"m","acknowledgeAutomaticFallback":true})",
      R"({"baseUrl":"https://a/","model":"m","apiKey":"sk-1","acknowledgeAutomaticFallback":true,"x":1})",
      R"({"baseUrl":"https://a/","model":"m","apiKey":null,"acknowledgeAutomaticFallback":true})",
      R"({"baseUrl":"https://a/","model":"sk-SECRET","apiKey":"k","acknowledgeAutomaticFallback":"sk-SECRET"})",
      R"({"baseUrl":"https://a/","model":["sk-SECRET"],"apiKey":"k","acknowledgeAutomaticFallback":true})",
      R"("sk-SECRET")",
  };
  for (const auto& text : refused) {
    auto decoded = core::read_json<ByokSettingsInput>(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().to_string().find("SECRET"), std::string::npos)
        << decoded.error().to_string();
  }
  // With the value left out, the message still has to help, so it names the member and the
  // expected type.
  auto wrong = core::read_json<ByokSettingsInput>(
      R"({"baseUrl":"https://a/","model":"m","apiKey":"k","acknowledgeAutomaticFallback":"sk-SECRET"})");
  EXPECT_NE(wrong.error().to_string().find("`acknowledgeAutomaticFallback`"), std::string::npos);
  EXPECT_NE(wrong.error().to_string().find("expected a boolean"), std::string::npos);
  auto not_object = core::read_json<ByokSettingsInput>(R"("sk-SECRET")");
  EXPECT_NE(not_object.error().to_string().find("expected struct ByokSettingsInput"),
            std::string::npos);
}

TEST(ByokSettingsViewTest, LeavesOutAbsentMembers) {
  // A default view has the status notConfigured, and its unset members are left out, not written
  // as null.
  EXPECT_EQ(encode_byok_settings_view({}), R"({"status":"notConfigured"})");
  ByokSettingsView view;
  view.status = ByokStatus::CredentialUnavailable;
  view.base_url = "https://a/";
  view.endpoint_host = "a";
  view.model = "m";
  // A default Timestamp is still a present value, so the member is written, as the Unix epoch.
  view.validated_at = core::Timestamp();
  EXPECT_EQ(
      encode_byok_settings_view(view),
      R"({"status":"credentialUnavailable","baseUrl":"https://a/","endpointHost":"a","model":"m","validatedAt":"1970-01-01T00:00:00Z"})");
  EXPECT_EQ(byok_status_name(ByokStatus::Ready), "ready");
}

}  // namespace
}  // namespace orbel::desktop::agent
