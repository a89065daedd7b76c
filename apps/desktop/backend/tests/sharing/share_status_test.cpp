/*
 * Pins how a stored share row becomes the JSON the front end receives, and which share URLs yield
 * a capability token. A row goes through document_share_status together with the document's
 * current revision, then through write_document_share_status. The whole text is compared, so key
 * order and left-out keys count too. The token cases call share_capability_token directly.
 */
#include "sharing/share_status.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "orbel/storage/documents/shares.hpp"

namespace orbel::desktop::sharing {
namespace {

storage::DocumentShareRecord row(std::string status, std::uint32_t nanos) {
  return {"doc-1",
          "ws-1",
          "share-1",
          "https://s.example/s/tok",
          7,
          *core::Timestamp::from_unix(1'767'225'600, nanos),
          std::move(status),
          *core::Timestamp::from_unix(1'767'225'600, 0)};
}

std::string json_of(const DocumentShareStatus& status) {
  std::string out;
  write_document_share_status(out, status);
  return out;
}

TEST(ShareStatusTest, TheRowAsTheFrontEndSeesIt) {
  struct Case {
    std::string status;
    std::uint32_t nanos;
    std::int64_t revision;
    std::string json;
  };
  // The flag for unpublished changes needs a revision above the published 7: 8 gives true, while 7
  // and 6 give false. The time's fraction takes no digits, three or six: 120'000'000 ns prints
  // .120 and 1'500'000 ns prints .001500.
  const Case cases[] = {
      {"active", 0, 7,
       R"({"documentId":"doc-1","status":"active","url":"https://s.example/s/tok",)"
       R"("publishedRevision":7,"publishedAt":"2026-01-01T00:00:00Z","hasUnpublishedChanges":false})"},
      {"revoked", 120'000'000, 8,
       R"({"documentId":"doc-1","status":"revoked","publishedRevision":7,)"
       R"("publishedAt":"2026-01-01T00:00:00.120Z","hasUnpublishedChanges":true})"},
      // Only the exact text is active.
      {"Active", 1'500'000, 6,
       R"({"documentId":"doc-1","status":"Active","publishedRevision":7,)"
       R"("publishedAt":"2026-01-01T00:00:00.001500Z","hasUnpublishedChanges":false})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_of(document_share_status(row(c.status, c.nanos), c.revision)), c.json);
  }
}

TEST(ShareStatusTest, TheCapabilityTokenIsTheLastSegmentOf43Characters) {
  const std::string t42 = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcd";
  ASSERT_EQ(t42.size(), 42u);
  struct Case {
    std::string url;
    std::optional<std::string> token;
  };
  // A slash after the 43 characters leaves an empty last segment. With '!' the length is right,
  // but the character is not an accepted one.
  const Case cases[] = {
      {"https://s.example/s/" + t42 + "e", t42 + "e"},
      {"https://s.example/s/" + t42, std::nullopt},
      {"https://s.example/s/" + t42 + "ef", std::nullopt},
      {"https://s.example/s/" + t42 + "e/", std::nullopt},
      {"https://s.example/s/" + t42 + "!", std::nullopt},
      {"https://s.example/", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(share_capability_token(c.url), c.token) << c.url;
}

}  // namespace
}  // namespace orbel::desktop::sharing
