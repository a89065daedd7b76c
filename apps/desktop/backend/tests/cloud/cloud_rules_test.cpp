// The pure rules of the cloud library: the reading of the service's records, the cleaning of its
// codes and messages, the error texts and the sorting of mirror failures.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/cloud_client.hpp"
#include "cloud/cloud_error.hpp"
#include "cloud/cloud_records.hpp"

namespace orbel::desktop::cloud {
namespace {

using State = storage::SourceCloudMirrorState;

// Builds one document record as JSON text. The size and the source are spliced in without quotes,
// so a caller can pass any raw token: -1, null, or a 5 with its own quotes. The extra text goes
// right behind the source and must bring its own leading comma: document("1", "null", ",\"x\":1")
// ends in "source":null,"x":1}.
std::string document(std::string_view size, std::string_view source = "null",
                     std::string_view extra = "") {
  return "{\"id\":\"d1\",\"title\":\"T\",\"originalFilename\":\"a.pdf\",\"mimeType\":"
         "\"application/pdf\",\"sizeBytes\":" +
         std::string(size) + ",\"sha256\":\"x\",\"status\":\"ready\",\"updatedAt\":\"u\"," +
         "\"source\":" + std::string(source) + std::string(extra) + "}";
}

// The readers answer with an optional, and an empty one means the whole body was refused. One bad
// record is enough to lose the full list; no reader here hands back the part that was readable.
TEST(CloudRecords, StrictAndLenientRecordsReadByTheirRules) {
  struct Case {
    std::string body;
    bool readable;
  };
  // A record may be an object with exactly the known keys or an array with exactly one value per
  // member, so two or four values are refused where three are taken. Blanks and line ends around
  // the body are allowed, other trailing text is not. An unknown key, a repeated key and a null in
  // place of text each refuse the body. The last input nests 128 arrays and has to come back as a
  // plain refusal.
  const std::vector<Case> organizations = {
      {R"({"organizations":[{"id":"o","name":"n","role":"r"}]})", true},
      {R"({"organizations":[["o","n","r"]]})", true},
      {R"(  {"organizations":[]} )"
       "\r\n\t",
       true},
      {R"({"organizations":[["o","n"]]})", false},
      {R"({"organizations":[["o","n","r","x"]]})", false},
      {R"({"organizations":[{"id":"o","name":"n","role":"r","extra":1}]})", false},
      {R"({"organizations":[{"id":"o","id":"o","name":"n","role":"r"}]})", false},
      {R"({"organizations":[{"id":"o","name":null,"role":"r"}]})", false},
      {R"({"organizations":[]} x)", false},
      {R"({"organizations":[],"more":true})", false},
      {std::string(128, '[') + std::string(128, ']'), false},
  };
  for (const auto& c : organizations) {
    // The cases carry no label, so the body itself is printed to tell which one failed.
    EXPECT_EQ(read_organizations_envelope(c.body).has_value(), c.readable) << c.body;
  }

  // Sizes are signed 64-bit integers: 9223372036854775807 is the largest that reads, and one more
  // is refused instead of wrapping round. The spelling counts too, so 1.0 and 1e3 are refused
  // although their values are whole. Negative sizes do read, so code that uses the size can't take
  // zero as its lower bound. A null size is refused, while the null source in the same records is
  // accepted.
  const std::vector<Case> documents = {
      {"{\"documents\":[" + document("0") + "]}", true},
      {"{\"documents\":[" + document("-1") + "]}", true},
      {"{\"documents\":[" + document("9223372036854775807") + "]}", true},
      {"{\"documents\":[" + document("9223372036854775808") + "]}", false},
      {"{\"documents\":[" + document("1.0") + "]}", false},
      {"{\"documents\":[" + document("1e3") + "]}", false},
      {"{\"documents\":[" + document("\"5\"") + "]}", false},
      {"{\"documents\":[" + document("null") + "]}", false},
      {"{\"documents\":[" + document("1", "null", ",\"x\":1") + "]}", false},
      {R"({"documents":[{"id":"d"}]})", false},
  };
  for (const auto& c : documents) {
    EXPECT_EQ(read_documents_envelope(c.body).has_value(), c.readable) << c.body;
  }

  // An object that lacks one of its members is refused, but the array form with both values reads,
  // even with false and an empty list in it.
  EXPECT_FALSE(read_provision_envelope(R"({"created":true})"));
  EXPECT_TRUE(read_provision_envelope(R"([false,[]])"));
  // This reader is lenient about names: the unknown "x" inside the document and "y" beside it are
  // skipped, where the organization and document readers would refuse them. It stays strict about
  // types, so the version 3 reads and 3.0 below does not.
  auto mirror = read_mirror_envelope(R"({"document":{"id":"c","contentVersion":3,"x":[]},"y":{}})");
  // Has to stop the test here, because the next lines look into the optional.
  ASSERT_TRUE(mirror);
  EXPECT_EQ(mirror->id, "c");
  EXPECT_EQ(mirror->content_version, 3);
  EXPECT_FALSE(read_mirror_envelope(R"({"document":{"id":"c","contentVersion":3.0}})"));
  // Only the shape of a session is checked at this point. An empty token and an expiry of "no" are
  // both text and therefore read, so a value from this reader says nothing about whether the
  // session can be used.
  auto session =
      read_session_envelope(R"({"session":{"token":"","tokenType":"b","expiresAt":"no"}})");
  EXPECT_TRUE(session);
}

// Reading an error body can't fail: the function returns an envelope directly, and a body it can't
// read, such as an HTML page, leaves both members empty.
TEST(CloudRecords, ErrorEnvelopesFallBackToNeitherMember) {
  struct Case {
    std::string body;
    std::optional<std::string> error;
    std::optional<std::string> message;
  };
  // A null member counts as absent and leaves the other one intact. A member of the wrong type or
  // a repeated key spoils the whole envelope: with "error":5 the well-formed message "m" is lost
  // as well. Unknown members are skipped. The array form needs both places filled, so ["E",null]
  // gives the error and ["E"] gives nothing.
  const std::vector<Case> cases = {
      {"{}", std::nullopt, std::nullopt},
      {R"({"error":null,"message":"m"})", std::nullopt, "m"},
      {R"({"error":5,"message":"m"})", std::nullopt, std::nullopt},
      {R"({"error":"E","error":"E"})", std::nullopt, std::nullopt},
      {R"({"error":"E","detail":{"a":[1]}})", "E", std::nullopt},
      {R"(["E",null])", "E", std::nullopt},
      {R"(["E"])", std::nullopt, std::nullopt},
      {"<html>", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const ErrorEnvelope envelope = read_error_envelope(c.body);
    EXPECT_EQ(envelope.error, c.error) << c.body;
    EXPECT_EQ(envelope.message, c.message) << c.body;
  }
}

TEST(CloudRecords, DocumentsAreWrittenBackInOrderWithSortedSources) {
  // The source is free-form JSON, and a repeated key in it is allowed, unlike one in an
  // organization record. Here "b" comes twice and the keys stand out of order at both levels.
  const std::string body = "{\"documents\":[" +
                           document("-1", R"({"b":1,"a":{"z":null,"y":[2.5,"s"]},"b":true})") +
                           "]}";
  auto documents = read_documents_envelope(body);
  ASSERT_TRUE(documents);
  // The record's own members come out in a fixed order, while the keys inside the source are
  // sorted at each level: "a" before "b" and "y" before "z". The later "b" wins, so true replaces
  // 1. Arrays keep their order, and the size -1 is written as it was read.
  EXPECT_EQ(cloud_documents_json(*documents),
            R"([{"id":"d1","title":"T","originalFilename":"a.pdf","mimeType":"application/pdf",)"
            R"("sizeBytes":-1,"sha256":"x","status":"ready","updatedAt":"u",)"
            R"("source":{"a":{"y":[2.5,"s"],"z":null},"b":true}}])");
  // Text shown to the user loses control characters.
  const std::vector<CloudOrganization> organizations = {{"o", "A\tB\x7f\u0085C", "own\ner"}};
  // The tab, the delete character and U+0085 all go, the last being a control character of two
  // bytes in UTF-8, so the cleaning has to look at code points and not at single bytes. Nothing is
  // put in their place: "own\ner" closes up to "owner".
  EXPECT_EQ(cloud_organizations_json(organizations), R"([{"id":"o","name":"ABC","role":"owner"}])");
}

TEST(CloudErrors, CodesAndMessagesAreCleaned) {
  // A code is kept whole or replaced whole, never repaired. It passes with 1 to 100 characters
  // from capital ASCII letters, digits and underscores; 101 letters, a small letter, a hyphen, a
  // blank or a non-ASCII letter bring the fallback, as do an empty and an absent code.
  const std::vector<std::pair<std::optional<std::string>, std::string>> codes = {
      {"ORBEL_QUOTA_1", "ORBEL_QUOTA_1"},
      {std::string(100, 'A'), std::string(100, 'A')},
      {std::string(101, 'A'), "ORBEL_CLOUD_REQUEST_REJECTED"},
      {"orbel_quota", "ORBEL_CLOUD_REQUEST_REJECTED"},
      {"ORBEL-QUOTA", "ORBEL_CLOUD_REQUEST_REJECTED"},
      {"ORBEL QUOTA", "ORBEL_CLOUD_REQUEST_REJECTED"},
      {"", "ORBEL_CLOUD_REQUEST_REJECTED"},
      {"ÄRBEL", "ORBEL_CLOUD_REQUEST_REJECTED"},
      {std::nullopt, "ORBEL_CLOUD_REQUEST_REJECTED"},
  };
  for (const auto& [code, expected] : codes) EXPECT_EQ(sanitize_cloud_error_code(code), expected);

  // This character takes three bytes in UTF-8, so the text is 1500 bytes long but 500 characters.
  // It must come through uncut, which shows that the limit of 500 counts characters.
  std::string chinese;
  for (int i = 0; i < 500; ++i) chinese += "云";
  // With 30 line breaks in front the message is 520 characters long. Control characters have to go
  // before the cut: cutting to 500 first would leave only 470 of the 490 letters.
  const std::string tail(490, 'z');
  // Messages are repaired, in contrast to codes: control characters are dropped and the rest is
  // cut to 500 characters. The fallback text is chosen after the cleaning, so a message made only
  // of control characters ends like an empty or absent one.
  const std::vector<std::pair<std::optional<std::string>, std::string>> messages = {
      {"a\tb\r\nc", "abc"},
      {std::string(600, 'm'), std::string(500, 'm')},
      {chinese, chinese},
      {std::string(30, '\n') + tail, tail},
      {"\x01\x02\x1f", "Cloud 请求被拒绝"},
      {"", "Cloud 请求被拒绝"},
      {std::nullopt, "Cloud 请求被拒绝"},
  };
  for (const auto& [message, expected] : messages) {
    EXPECT_EQ(sanitize_cloud_error_message(message), expected);
  }

  // An account failure gets one general code from the cloud side, but its message is taken over
  // from the account module, so the wording is kept in one place.
  const CloudError changed = CloudAccountError{account::AccountErrorKind::SessionChanged};
  EXPECT_EQ(cloud_error_code(changed), "ORBEL_ACCOUNT_UNAVAILABLE");
  EXPECT_EQ(cloud_error_message(changed),
            account::account_error_message(account::AccountErrorKind::SessionChanged));
  EXPECT_EQ(cloud_error_message(CloudUnavailable{}), "Cloud 暂时不可用；本地资料不受影响");
  EXPECT_EQ(cloud_error_code(CloudInvalidResponse{}), "ORBEL_CLOUD_INVALID_RESPONSE");
}

TEST(CloudErrors, MirrorFailuresAreSortedFirstMatchFirst) {
  struct Case {
    CloudError error;
    bool trash;
    // Empty when the failure calls for no new mirror state.
    std::optional<State> state;
  };
  // The message is the same in all the rejections, so the cases differ only by code, status and
  // the trash flag.
  auto rejected = [](std::string code, std::uint16_t status) {
    return CloudError{CloudRejected{std::move(code), "m", status}};
  };
  // The code is looked at before the status: ORBEL_MIRROR_PROTECTED with 503 gives Protected,
  // while an unknown code with 503 gives no state. For an unknown code, 410 means Detached, or
  // Protected when the trash flag is set; 404 and 422 mean Protected. The statuses 408, 425 and
  // 429 are exceptions among the 4xx ones and give no state, like 302, 500 and 503. Failures that
  // are not rejections give none either.
  const std::vector<Case> cases = {
      {rejected("X", 410), false, State::Detached},
      {rejected("X", 410), true, State::Protected},
      {rejected("ORBEL_MIRROR_REMOTE_DELETED", 410), false, State::RemoteDeleted},
      {rejected("ORBEL_MIRROR_REMOTE_DELETED", 410), true, State::RemoteDeleted},
      {rejected("X", 404), false, State::Protected},
      {rejected("X", 422), false, State::Protected},
      {rejected("X", 408), false, std::nullopt},
      {rejected("X", 425), false, std::nullopt},
      {rejected("X", 429), false, std::nullopt},
      {rejected("X", 500), false, std::nullopt},
      {rejected("X", 503), false, std::nullopt},
      {rejected("X", 302), false, std::nullopt},
      {rejected("ORBEL_MIRROR_PROTECTED", 503), false, State::Protected},
      {rejected("ORBEL_MIRROR_SOURCE_CONFLICT", 429), true, State::Protected},
      {rejected("ORBEL_LOCAL_SOURCE_CHANGED", 409), false, State::Protected},
      {CloudUnavailable{}, false, std::nullopt},
      {CloudInvalidResponse{}, true, std::nullopt},
      {CloudAccountError{account::AccountErrorKind::LoginRequired}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_cloud_mirror_error(c.error, c.trash), c.state)
        << describe_cloud_error(c.error) << " trash=" << c.trash;
  }
}

TEST(CloudIdentifiers, IdsAndMediaTypesFollowTheirRules) {
  // 200 characters is the longest identifier; the loop below refuses 201.
  EXPECT_TRUE(is_cloud_identifier(std::string(200, 'a')));
  EXPECT_TRUE(is_cloud_identifier("org-1.a_b:c"));
  EXPECT_TRUE(is_cloud_identifier(".a"));
  // A leading dot is fine, but "." and ".." alone are refused, since both have a special meaning
  // as path segments. The slash is refused as well, so an identifier always stays one segment.
  for (const std::string& bad :
       {std::string(201, 'a'), std::string(), std::string("a/b"), std::string("a b"),
        std::string("é"), std::string("."), std::string("..")}) {
    EXPECT_FALSE(is_cloud_identifier(bad)) << bad;
  }
  // The list holds character pointers, so each entry is turned into a string of its own for the
  // call.
  for (const std::string good : {"application/pdf", "text/plain; charset=utf-8",
                                 "text/plain;charset=\"utf-8\"", "application/vnd.ms-x+xml"}) {
    EXPECT_TRUE(is_mime_type(good)) << good;
  }
  // A parameter needs a value, so a bare "charset" fails. The line break matters most: if such a
  // type were written into an HTTP header, the text after it would become a header line of its
  // own.
  for (const std::string bad :
       {"", "pdf", "text/", "/plain", "text/plain\r\nX: y", "text/plain; charset", "te xt/plain"}) {
    EXPECT_FALSE(is_mime_type(bad)) << bad;
  }
}

}  // namespace
}  // namespace orbel::desktop::cloud
