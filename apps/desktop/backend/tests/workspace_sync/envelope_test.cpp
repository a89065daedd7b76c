// The envelope's exact bytes: associated data, nonce, sealing, the strict Base64 and the
// envelope and plaintext readers.

#include "workspace_sync/envelope.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "orbel/core/crypto/base64.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/testing/temp_dir.hpp"

namespace orbel::desktop::workspace_sync {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Byte i is seed + i, reduced to eight bits. Seed 7 gives 7 to 38, and seed 1 ends in 32, which
// the key holder test relies on.
std::array<std::uint8_t, 32> test_key_bytes(std::uint8_t seed = 0) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i);
  return key;
}

// The version comes first, so test_key(5, 1) is version 5 with bytes 1 to 32.
WorkspaceKey test_key(std::uint32_t version = 2, std::uint8_t seed = 0) {
  return WorkspaceKey(test_key_bytes(seed), version);
}

// Uses EXPECT because GoogleTest's ASSERT macros need a function returning void. On failure the
// caller gets an empty string, and its own comparison then fails as well.
std::string aad_text(std::string_view user, std::string_view workspace, std::string_view object,
                     std::uint32_t key_version, std::uint32_t schema_version) {
  auto aad = envelope_aad_json(user, workspace, object, key_version, schema_version);
  EXPECT_TRUE(aad);
  return aad ? std::string(aad->text()) : std::string();
}

// Copies the viewed bytes into an owned vector, so callers can append to it.
Bytes bytes_of(std::string_view text) {
  auto span = core::byte_span(text);
  return Bytes(span.begin(), span.end());
}

TEST(EnvelopeAad, FixedMemberOrderNotSorted) {
  const std::string aad = aad_text("u1", "w1", "c1", 2, 1);
  EXPECT_EQ(
      aad,
      R"({"schemaVersion":1,"userId":"u1","workspaceId":"w1","objectId":"c1","keyVersion":2})");
  // Counts the whole text with both braces and no spaces: 1 + 18 + 14 + 19 + 16 + 14 + 1 = 83.
  EXPECT_EQ(aad.size(), 83u);
  // A writer that sorted the keys would give another digest.
  const std::string sorted =
      R"({"keyVersion":2,"objectId":"c1","schemaVersion":1,"userId":"u1","workspaceId":"w1"})";
  EXPECT_NE(core::sha256_hex(aad), core::sha256_hex(sorted));
  EXPECT_EQ(core::sha256_hex(std::string_view()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The largest 32-bit version must be written as an unsigned number; passing through a signed int
  // would print -1. Zero is still written out, not left away.
  EXPECT_EQ(
      aad_text("u", "w", "o", 4294967295u, 0),
      R"({"schemaVersion":0,"userId":"u","workspaceId":"w","objectId":"o","keyVersion":4294967295})");
}

// Each id goes in the objectId place. Quotes, backslashes and control characters are escaped, with
// the short form where JSON has one. The slash, the DEL byte and UTF-8 text pass through
// unchanged. Any other spelling of the same string would change the associated data, and the
// sealed bytes with it.
TEST(EnvelopeAad, EscapesStringsTheStandardWay) {
  struct Case {
    std::string_view id;
    std::string_view written;
  };
  const Case cases[] = {
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"/\x7f", "\"/\x7f\""},
      {"\xc3\xa9\xe4\xb8\xad", "\"\xc3\xa9\xe4\xb8\xad\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(aad_text("u", "w", c.id, 1, 1),
              std::string(R"({"schemaVersion":1,"userId":"u","workspaceId":"w","objectId":)") +
                  std::string(c.written) + R"(,"keyVersion":1})");
  }
}

// The b3sum command's keyed hash of `data` (hex), or nothing when the tool is missing.
std::optional<std::string> b3sum_keyed(const Bytes& key, const Bytes& data,
                                       const std::filesystem::path& dir) {
  if (std::system("command -v b3sum >/dev/null 2>&1") != 0) return std::nullopt;
  // The stream closes when the lambda returns, so each file is flushed to disk before the shell
  // command reads it.
  auto write = [](const std::filesystem::path& file, const Bytes& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  };
  write(dir / "data", data);
  write(dir / "key", key);
  // With --keyed the tool reads the 32 raw key bytes from standard input, so the data has to be
  // given as a file. --no-names leaves the hash alone on the line.
  const std::string command = "b3sum --no-names --keyed '" + (dir / "data").string() + "' < '" +
                              (dir / "key").string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[256];
  std::size_t got = 0;
  while ((got = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, got);
  // pclose waits for the command and returns its status. A run that fails gives nullopt, the same
  // answer as a missing tool.
  if (::pclose(pipe) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Rebuilds the nonce's input by hand and hashes it with the same key, so a change to the label,
// the order or the separator shows up here. Such a change would alter the nonce of each object
// sealed from then on.
TEST(EnvelopeNonce, KeyedBlake3OverLabelContextAndPlaintextDigest) {
  // The published keyed-hash vectors (key "whats the Elvish word for friend", inputs of 0 and 1
  // byte of the 251-cycle pattern): the hash under the nonce is the standard one.
  const std::string_view vector_key = "whats the Elvish word for friend";
  // The span has a fixed extent of 32, and the phrase is exactly 32 characters long, so no byte
  // past it is read.
  const std::span<const std::uint8_t, 32> key32(core::byte_span(vector_key).data(), 32);
  EXPECT_EQ(core::hex_lower(core::blake3_keyed(key32, Bytes{})),
            "92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26");
  EXPECT_EQ(core::hex_lower(core::blake3_keyed(key32, Bytes{0})),
            "6d7878dfff2f485635d39013278ae14f1454b8c0a3a2d34bc1ab38228a80c95b");

  const auto key = test_key_bytes(7);
  const std::string context = aad_text("u1", "w1", "c1", 2, 1);
  const std::string plaintext = R"({"schemaVersion":1,"kind":"changeSet","payload":null})";
  const ObjectNonce nonce =
      derive_object_nonce(key, core::byte_span(context), core::byte_span(plaintext));

  // The input as the label, the context, a zero byte and SHA-256 of the plaintext.
  Bytes input = bytes_of(std::string_view("kez-orbel-sync-object-nonce-v1\0", 31));
  // The label is 30 characters and a zero byte. The length is passed explicitly above, because a
  // view made from the bare literal would stop before that zero.
  ASSERT_EQ(input.size(), 31u);
  const Bytes context_bytes = bytes_of(context);
  input.insert(input.end(), context_bytes.begin(), context_bytes.end());
  input.push_back(0);
  // The 32 raw digest bytes are appended, not their hex text. With the 83-byte context the input
  // comes to 31 + 83 + 1 + 32 = 147 bytes.
  const auto digest = core::sha256(plaintext);
  input.insert(input.end(), digest.begin(), digest.end());
  const std::string full = core::hex_lower(core::blake3_keyed(key, input));
  // 24 hex digits are the first 12 bytes of the hash, the usual nonce length for AES-GCM.
  EXPECT_EQ(core::hex_lower(nonce), full.substr(0, 24));

  orbel::testing::TempDir dir{"orbel-envelope-nonce"};
  // Hashes the hand-built input with a separate program, so a mistake shared by the library's hash
  // and the nonce derivation would still be noticed.
  if (auto oracle = b3sum_keyed(Bytes(key.begin(), key.end()), input, dir.path())) {
    EXPECT_EQ(*oracle, full);
  } else {
    // Records a failure without leaving the test, so the checks below still run.
    ADD_FAILURE() << "b3sum is a required test dependency and is not on PATH";
  }

  // Any change of context or plaintext gives another nonce.
  const std::string other_object = aad_text("u1", "w1", "c2", 2, 1);
  EXPECT_NE(derive_object_nonce(key, core::byte_span(other_object), core::byte_span(plaintext)),
            nonce);
  EXPECT_NE(derive_object_nonce(key, core::byte_span(context), core::byte_span(plaintext + " ")),
            nonce);
  // Seed 8 instead of 7: the key alone also changes the nonce.
  EXPECT_NE(
      derive_object_nonce(test_key_bytes(8), core::byte_span(context), core::byte_span(plaintext)),
      nonce);
}

// Sealing draws no random nonce. The nonce follows from the key, the associated data and the
// plaintext, so sealing the same object again repeats the same bytes.
TEST(EnvelopeSeal, SealingTwiceGivesTheSameBytesAndOpens) {
  const WorkspaceKey key = test_key(2);
  // The payload is handed over as finished JSON text and placed in the object as it stands,
  // without being quoted as a string.
  const SecretBytes plaintext =
      write_inbound_plaintext(1, "changeSet", R"({"id":"c1","operations":[]})");
  EXPECT_EQ(plaintext.text(),
            R"({"schemaVersion":1,"kind":"changeSet","payload":{"id":"c1","operations":[]}})");
  // The text above is 76 bytes, so this asks for spare room beyond what it needs.
  EXPECT_GE(plaintext.capacity(), 128u);

  auto first = seal_envelope(key, "u1", "w1", "c1", 1, plaintext.bytes());
  auto second = seal_envelope(key, "u1", "w1", "c1", 1, plaintext.bytes());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(write_encrypted_envelope_json(first->envelope),
            write_encrypted_envelope_json(second->envelope));

  const EncryptedEnvelope& envelope = first->envelope;
  EXPECT_EQ(envelope.schema_version, 1u);
  EXPECT_EQ(envelope.algorithm, "AES-256-GCM");
  EXPECT_EQ(envelope.key_version, 2u);
  // 12 bytes are four groups of three, which Base64 writes as 16 characters without padding.
  EXPECT_EQ(envelope.nonce.size(), 16u);
  EXPECT_EQ(envelope.nonce.find('='), std::string::npos);
  EXPECT_EQ(envelope.aad_hash, core::sha256_hex(aad_text("u1", "w1", "c1", 2, 1)));
  auto sealed = decode_sync_base64(envelope.ciphertext);
  ASSERT_TRUE(sealed);
  // AES-GCM appends a 16-byte tag, so the 76-byte plaintext becomes 92 bytes.
  EXPECT_EQ(sealed->size(), plaintext.size() + 16);
  EXPECT_EQ(first->ciphertext_hash, core::sha256_hex(*sealed));
  // The hash covers the raw sealed bytes. Hashing the Base64 text would give a different value.
  EXPECT_NE(first->ciphertext_hash, core::sha256_hex(envelope.ciphertext));

  // The members in their wire order.
  const std::string json = write_encrypted_envelope_json(envelope);
  EXPECT_EQ(json, R"({"schemaVersion":1,"algorithm":"AES-256-GCM","keyVersion":2,"nonce":")" +
                      envelope.nonce + R"(","aadHash":")" + envelope.aad_hash +
                      R"(","ciphertext":")" + envelope.ciphertext + R"("})");

  // Another object id: another nonce and ciphertext.
  auto other = seal_envelope(key, "u1", "w1", "c2", 1, plaintext.bytes());
  ASSERT_TRUE(other);
  EXPECT_NE(other->envelope.nonce, envelope.nonce);
  EXPECT_NE(other->envelope.ciphertext, envelope.ciphertext);

  // The same plaintext opens with the same key and associated data.
  auto nonce = decode_sync_base64(envelope.nonce);
  ASSERT_TRUE(nonce);
  // The envelope carries only the hash of the associated data, so a reader has to rebuild it from
  // the ids and versions. A difference in any of them makes the tag check fail.
  auto aad = envelope_aad_json("u1", "w1", "c1", 2, 1);
  ASSERT_TRUE(aad);
  auto cipher = aes256_gcm_from_key(key.bytes());
  ASSERT_TRUE(cipher);
  auto opened = cipher->open(*nonce, aad->bytes(), *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->text(), plaintext.text());
}

TEST(EnvelopeCipher, RefusesKeysOfAnotherLength) {
  // 16 bytes would be a valid AES-128 key and is still refused, since this cipher is AES-256 only.
  // 31 and 33 lie on either side of the accepted length.
  for (std::size_t size : {0, 16, 31, 33, 64}) {
    SCOPED_TRACE(size);
    const Bytes key(size, 1);
    auto cipher = aes256_gcm_from_key(key);
    ASSERT_FALSE(cipher);
    EXPECT_EQ(cipher.error().kind, core::CryptoError::Kind::InvalidKeyLength);
  }
  EXPECT_TRUE(aes256_gcm_from_key(Bytes(32, 1)));
}

TEST(EnvelopeBase64, ReadsOnlyCanonicalStandardText) {
  const Bytes twelve = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  const std::string nonce_text = core::base64_encode(twelve);
  auto decoded = decode_sync_base64(nonce_text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, twelve);
  // Q stands for 16, binary 010000, so the four bits left over after the one decoded byte are
  // zero. In "QR==" below, R is 17, binary 010001, and the stray bit makes the text non-canonical.
  EXPECT_TRUE(decode_sync_base64("QQ=="));  // "A"
  EXPECT_TRUE(decode_sync_base64("QUI="));  // "AB"

  EXPECT_TRUE(decode_sync_base64("+/+/"));  // the standard alphabet's own digits

  // Empty, padding missing or misplaced, whitespace, non-zero trailing bits, URL-safe digits.
  for (std::string_view bad : {"", "QQ", "QQ=", "QUI", "QQ==\n", "QQ\n==", " QQ==", "QR==", "QUJ=",
                               "-_-_", "QQ==QQ==", "Q===", "===="}) {
    SCOPED_TRACE(bad);
    auto result = decode_sync_base64(bad);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, SyncError::Kind::Protocol);
  }

  // Every accepted text is exactly what encoding its bytes gives back (digits chosen to hit
  // zero and non-zero trailing bits and every padding place).
  const std::string_view digits = "ABQRgw+/=";
  std::size_t accepted = 0;
  // The first four characters stay "AAAA" and only the last group varies, so padding is tried at
  // the end of a longer text.
  std::string text(8, 'A');
  for (std::size_t n = 0; n < 9 * 9 * 9 * 9; ++n) {
    std::size_t rest = n;
    // Treats n as a four-digit number in base 9, lowest digit first, and so visits all 6561
    // endings.
    for (std::size_t i = 4; i < 8; ++i, rest /= 9) text[i] = digits[rest % 9];
    auto result = decode_sync_base64(text);
    if (!result) continue;
    ++accepted;
    ASSERT_EQ(core::base64_encode(*result), text);
  }
  // Keeps the loop from passing by refusing everything. 4096 endings have no padding, 256 have one
  // pad with zero spare bits and 32 have two, so 4384 are canonical.
  EXPECT_GT(accepted, 1000u);

  // The length limit is on the text: 24 MiB of characters pass, one block more does not.
  const std::string largest(25'165'824, 'A');
  auto big = decode_sync_base64(largest);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 25'165'824u / 4 * 3);
  EXPECT_FALSE(decode_sync_base64(largest + "AAAA"));
}

TEST(EnvelopeRecord, ReadsSixMembersStrictly) {
  const std::string good =
      R"({"schemaVersion":1,"algorithm":"AES-256-GCM","keyVersion":4294967295,"nonce":"n","aadHash":"h","ciphertext":"c"})";
  auto envelope = read_encrypted_envelope_json(good);
  ASSERT_TRUE(envelope) << envelope.error().to_string();
  EXPECT_EQ(envelope->key_version, 4294967295u);
  // The sample is already in the writer's own member order and spacing, so reading and writing it
  // again must return the same bytes.
  EXPECT_EQ(write_encrypted_envelope_json(*envelope), good);
  // Members in any order, and the positional array of six.
  EXPECT_EQ(
      read_encrypted_envelope_json(
          R"({"ciphertext":"c","aadHash":"h","nonce":"n","keyVersion":4294967295,"algorithm":"AES-256-GCM","schemaVersion":1})"),
      envelope);
  EXPECT_EQ(read_encrypted_envelope_json(R"([1,"AES-256-GCM",4294967295,"n","h","c"])"), envelope);

  // The five members after schemaVersion. Each beginning in the list below opens the object and
  // ends in a comma, so joining the two and closing the brace gives complete JSON with one thing
  // wrong at the front.
  const std::string_view members =
      R"("algorithm":"AES-256-GCM","keyVersion":2,"nonce":"n","aadHash":"h","ciphertext":"c")";
  for (std::string_view bad : {
           R"({"schemaVersion":1,"version":1,)",        // a seventh member
           R"({"schemaVersion":1,"schemaVersion":1,)",  // repeated, even with the same value
           R"({"schemaVersion":-1,)",
           R"({"schemaVersion":4294967296,)",
           R"({"schemaVersion":1.0,)",
           R"({"schemaVersion":1e0,)",
           R"({"schemaVersion":-0,)",
           R"({"schemaVersion":null,)",
           R"({"schemaVersion":"1",)",
       }) {
    const std::string text = std::string(bad) + std::string(members) + "}";
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_encrypted_envelope_json(text));
  }
  // The shape itself is wrong here: a missing member, arrays of five and seven elements, and a
  // bare string.
  for (
      std::string_view bad : {
          R"({"algorithm":"AES-256-GCM","keyVersion":2,"nonce":"n","aadHash":"h","ciphertext":"c"})",
          R"([1,"AES-256-GCM",2,"n","h"])",
          R"([1,"AES-256-GCM",2,"n","h","c","x"])",
          R"("envelope")",
      }) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_encrypted_envelope_json(bad));
  }
}

TEST(InboundPlaintextReader, ReadsThreeMembersAndKeepsThePayloadGeneric) {
  // The four JSON whitespace characters are allowed before the object, and a newline after it. The
  // form feed and the byte order mark among the refused texts are not JSON whitespace.
  auto plain =
      read_inbound_plaintext(" \t\r\n{\"schemaVersion\":2,\"kind\":\"x\",\"payload\":null}\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->schema_version, 2u);
  EXPECT_EQ(plain->kind, "x");
  EXPECT_TRUE(plain->payload.is_null());

  // Inside the payload a repeated member keeps its last value.
  plain = read_inbound_plaintext(R"({"payload":{"a":1,"a":2},"kind":"k","schemaVersion":1})");
  // The envelope's own members may not repeat, but the payload is parsed as ordinary JSON, so
  // {"a":1,"a":2} becomes {"a":2}.
  ASSERT_TRUE(plain);
  EXPECT_EQ(core::json_value_to_string(plain->payload), R"({"a":2})");
  // The array form holds the schema version, the kind and the payload, in that order.
  plain = read_inbound_plaintext(R"([3,"k",[1]])");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->schema_version, 3u);

  std::string deep = R"({"schemaVersion":1,"kind":"k","payload":)";
  // The outer object counts as a level too: 126 arrays make 127 levels and pass, and 127 arrays
  // make 128 and are refused.
  EXPECT_TRUE(read_inbound_plaintext(deep + std::string(126, '[') + std::string(126, ']') + "}"));
  EXPECT_FALSE(read_inbound_plaintext(deep + std::string(127, '[') + std::string(127, ']') + "}"));

  for (std::string_view bad : {
           R"({"schemaVersion":1,"kind":"k","payload":1,"extra":1})",
           R"({"schemaVersion":1,"kind":"k","kind":"k","payload":1})",
           R"({"schemaVersion":1,"kind":"k"})",
           R"({"schemaVersion":1,"payload":1})",
           R"({"schemaVersion":1.0,"kind":"k","payload":1})",
           R"({"schemaVersion":1,"kind":null,"payload":1})",
           R"({"schemaVersion":1,"kind":"k","payload":1} {})",
           R"({"schemaVersion":1,"kind":"k","payload":1}x)",
           "\xEF\xBB\xBF{\"schemaVersion\":1,\"kind\":\"k\",\"payload\":1}",
           "\f{\"schemaVersion\":1,\"kind\":\"k\",\"payload\":1}",
           R"([1,"k"])",
           R"([1,"k",null,null])",
           "",
           "null",
       }) {
    SCOPED_TRACE(bad);
    auto result = read_inbound_plaintext(bad);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, SyncError::Kind::Protocol);
  }
}

TEST(WorkspaceKeyHolder, MovingLeavesNoCopyOfTheKey) {
  WorkspaceKey key = test_key(5, 1);
  WorkspaceKey moved = std::move(key);
  EXPECT_EQ(moved.version(), 5u);
  // Seed 1 makes the last byte 1 + 31 = 32, so the moved key holds the original bytes.
  EXPECT_EQ(moved.bytes()[31], 32u);
  for (std::uint8_t byte : key.bytes()) EXPECT_EQ(byte, 0u);  // NOLINT(bugprone-use-after-move)

  // Room for four bytes and a text of 28 force the buffer to grow, and the content must survive
  // that as well as the move.
  SecretBytes buffer = SecretBytes::with_capacity(4);
  buffer.append("secret text longer than four");
  EXPECT_EQ(buffer.text(), "secret text longer than four");
  SecretBytes taken = std::move(buffer);
  EXPECT_EQ(buffer.size(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(taken.text(), "secret text longer than four");
  taken.wipe();
  EXPECT_EQ(taken.size(), 0u);

  // Wiping zeroes the whole allocation, also the spare capacity a taken-over vector may still
  // hold secret bytes in, and keeps it for reuse.
  std::vector<std::uint8_t> shrunk(64, 0xAA);
  // Shrinking lowers the size to 10 and leaves the capacity, so the other 54 bytes still hold
  // 0xAA.
  shrunk.resize(10);
  SecretBytes residue(std::move(shrunk));
  // Taken while the buffer still has content. The loop below reads the same memory after the wipe,
  // so the wipe must neither free nor replace the allocation.
  const std::uint8_t* data = residue.bytes().data();
  ASSERT_EQ(residue.capacity(), 64u);
  residue.wipe();
  EXPECT_EQ(residue.size(), 0u);
  ASSERT_EQ(residue.capacity(), 64u);
  for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(data[i], 0u) << i;
}

}  // namespace
}  // namespace orbel::desktop::workspace_sync
