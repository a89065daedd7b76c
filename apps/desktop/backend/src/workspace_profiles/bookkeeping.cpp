/*
 * Converts the profile store's small JSON records to text and back, checks their values and moves
 * them to and from disk. One static field table per record drives both directions, so reader and
 * writer share the same keys. A read passes from file bytes to decoder to validator and stops at
 * the first failure; a write encodes the record and hands the text to write_metadata_file.
 * Receipts go through a further layer that files them under their claim key and requires the file
 * name and the payload to agree. The tables are the only state kept between calls.
 */
#include "workspace_profiles/bookkeeping_internal.hpp"

#include <array>
#include <utility>

#include "orbel/core/base/ids.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/json/json_record.hpp"
#include "workspace_profiles/managed_access_internal.hpp"

namespace orbel::desktop::workspace_profiles {
namespace {

// The position in each array is the enumerator's numeric value, so the order must follow the enum
// declaration. The texts are what the files hold: renaming one makes files already written with it
// undecodable.
constexpr std::array<std::string_view, 2> kProfileKindNames{"guest", "account"};
constexpr std::array<std::string_view, 3> kDispositionNames{"merged", "preserved_conflict",
                                                            "preserved_unreadable"};

}  // namespace
}  // namespace orbel::desktop::workspace_profiles

namespace orbel::core {

// Enumerations of the bookkeeping files are plain strings only: the one-key object form that
// the generic enumeration reader also takes is refused, like every other form no writer makes.
template <class E, std::size_t N, const std::array<std::string_view, N>& Names>
struct StrictEnumCodec {
  // Compares the text byte for byte with each name, so "Guest" is not "guest". When nothing
  // matches, out keeps its old value and the read fails.
  static JsonStatus read(JsonIn& in, E& out) {
    std::string text;
    ORBEL_TRY(in.read_string(text));
    for (std::size_t i = 0; i < N; ++i) {
      if (Names[i] == text) {
        // The index becomes the enumerator: "preserved_conflict" is found at 1, which is
        // LegacyRecoveryDisposition::PreservedConflict.
        out = static_cast<E>(i);
        return {};
      }
    }
    return std::unexpected(in.custom("unknown variant"));
  }
  static void write(std::string& out, const E& value) {
    // The value serves directly as the index, so it must be one of the declared enumerators.
    JsonCodec<std::string>::write(out, std::string(Names[static_cast<std::size_t>(value)]));
  }
  static JsonValue to_value(const E& value) {
    return JsonValue(std::string(Names[static_cast<std::size_t>(value)]));
  }
};

// These specialisations must stand before the record tables below, whose kind and disposition
// fields need them. The count has to equal the array's size, because it is part of the type of the
// Names parameter; an added enumerator therefore means changing the array and the count together.
template <>
struct JsonCodec<desktop::workspace_profiles::ProfileKind>
    : StrictEnumCodec<desktop::workspace_profiles::ProfileKind, 2,
                      desktop::workspace_profiles::kProfileKindNames> {};
template <>
struct JsonCodec<desktop::workspace_profiles::LegacyRecoveryDisposition>
    : StrictEnumCodec<desktop::workspace_profiles::LegacyRecoveryDisposition, 3,
                      desktop::workspace_profiles::kDispositionNames> {};

}  // namespace orbel::core

namespace orbel::desktop::workspace_profiles {
namespace {

using core::JsonRecord;
namespace json = core::json;

// The table is built on the first call and shared afterwards; the language makes that first
// initialisation thread-safe. The other tables below work the same way.
const JsonRecord<InstallationIdentity>& installation_record() {
  static const JsonRecord<InstallationIdentity> record{
      "InstallationIdentity", json::deny_unknown_fields,
      json::required("schema_version", &InstallationIdentity::schema_version),
      json::required("device_id", &InstallationIdentity::device_id)};
  return record;
}

// The table cannot say which hash belongs to which kind. A guest with a subject_hash therefore
// decodes without error and is refused only by validate_profile_manifest.
const JsonRecord<StoredProfileManifest>& manifest_record() {
  static const JsonRecord<StoredProfileManifest> record{
      "StoredProfileManifest", json::deny_unknown_fields,
      json::required("schema_version", &StoredProfileManifest::schema_version),
      json::required("profile_id", &StoredProfileManifest::profile_id),
      json::required("kind", &StoredProfileManifest::kind),
      json::optional("subject_hash", &StoredProfileManifest::subject_hash),
      json::optional("legacy_database_hash", &StoredProfileManifest::legacy_database_hash)};
  return record;
}

const JsonRecord<ClaimJournal>& claim_journal_record() {
  static const JsonRecord<ClaimJournal> record{
      "ClaimJournal", json::deny_unknown_fields,
      json::required("schema_version", &ClaimJournal::schema_version),
      json::required("subject_hash", &ClaimJournal::subject_hash),
      json::required("claim_key", &ClaimJournal::claim_key),
      json::required("source_profile_id", &ClaimJournal::source_profile_id)};
  return record;
}

// Unlike the journal, the receipt carries no subject hash; it is looked up by account directory
// and claim key instead.
const JsonRecord<ClaimReceipt>& claim_receipt_record() {
  static const JsonRecord<ClaimReceipt> record{
      "ClaimReceipt", json::deny_unknown_fields,
      json::required("schema_version", &ClaimReceipt::schema_version),
      json::required("claim_key", &ClaimReceipt::claim_key),
      json::required("source_profile_id", &ClaimReceipt::source_profile_id)};
  return record;
}

const JsonRecord<MergedGuestRotationJournal>& rotation_journal_record() {
  using R = MergedGuestRotationJournal;
  static const JsonRecord<R> record{
      "MergedGuestRotationJournal", json::deny_unknown_fields,
      json::required("schema_version", &R::schema_version),
      json::required("subject_hash", &R::subject_hash),
      json::required("claim_key", &R::claim_key),
      json::required("account_profile_id", &R::account_profile_id),
      json::required("source_guest_profile_id", &R::source_guest_profile_id)};
  return record;
}

const JsonRecord<MergedGuestRotationReceipt>& rotation_receipt_record() {
  using R = MergedGuestRotationReceipt;
  static const JsonRecord<R> record{
      "MergedGuestRotationReceipt", json::deny_unknown_fields,
      json::required("schema_version", &R::schema_version),
      json::required("claim_key", &R::claim_key),
      json::required("account_profile_id", &R::account_profile_id),
      json::required("source_guest_profile_id", &R::source_guest_profile_id)};
  return record;
}

const JsonRecord<LegacyRecoveryReceipt>& legacy_receipt_record() {
  using R = LegacyRecoveryReceipt;
  static const JsonRecord<R> record{
      "LegacyRecoveryReceipt", json::deny_unknown_fields,
      json::required("schema_version", &R::schema_version),
      json::required("legacy_workspace_fingerprint", &R::legacy_workspace_fingerprint),
      json::required("target_profile_id", &R::target_profile_id),
      json::required("disposition", &R::disposition)};
  return record;
}

// The 128 bytes are only a starting capacity and the string grows when needed. A valid claim
// journal always exceeds it, since its two 64-character hashes fill 128 bytes before any key or
// punctuation.
template <class R>
std::string encode(const JsonRecord<R>& record, const R& value) {
  std::string out;
  out.reserve(128);
  record.write(out, value);
  return out;
}

// The object form only: the generic record reader would also take a positional array.
bool starts_with_object(std::string_view text) {
  // Skips JSON's four whitespace characters and judges the first other byte: "\n {" gives true,
  // "[1]" gives false. A byte-order mark counts as such a byte and gives false. Empty or all-blank
  // text falls out of the loop and is refused too. What follows the brace is left to the parser.
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == '{';
  }
  return false;
}

// Checks form and types only. The values still need the record's validator, which read_record runs
// afterwards.
template <class R>
ProfileResult<R> decode(const JsonRecord<R>& record, std::string_view text) {
  if (!starts_with_object(text)) {
    return std::unexpected(ProfileError::metadata(kMetadataJsonInvalid));
  }
  R out{};
  // The callback captures nothing and gets a single untyped pointer, so the table and the output
  // travel together in this pair. Both are locals that outlive the call.
  std::pair<const JsonRecord<R>*, R*> target{&record, &out};
  auto status = core::read_json_text(
      text, core::JsonReadOptions{},
      [](core::JsonIn& in, void* erased) -> core::JsonStatus {
        // The cast must name exactly the type of target above, because the void pointer carries no
        // type for the compiler to check.
        auto& [declaration, value] = *static_cast<std::pair<const JsonRecord<R>*, R*>*>(erased);
        return declaration->read(in, *value);
      },
      &target);
  // The reader may have filled some fields before it failed, so out is dropped instead of being
  // returned half complete.
  if (!status) return std::unexpected(ProfileError::metadata(kMetadataJsonInvalid));
  return out;
}

// Exactly 1 passes; 0 and 2 are both refused. Writing a higher number without widening this check
// would make the new files unreadable. The caller supplies the message, so the error tells which
// record was refused.
ProfileStatus check_version(std::uint32_t version, std::string_view message) {
  if (version != 1) return std::unexpected(ProfileError::metadata(message));
  return {};
}

// The message is the same for each hash field, so the error does not tell which field of a record
// failed.
ProfileStatus check_sha256(std::string_view text) {
  if (!is_lowercase_sha256_hex(text)) return std::unexpected(ProfileError::metadata(kExpectedSha256));
  return {};
}

ProfileStatus check_uuid(std::string_view text) {
  if (!is_uuid_text(text)) return std::unexpected(ProfileError::metadata(kExpectedUuid));
  return {};
}

// Joins the three stages for one record type. There is no empty result: an absent file comes back
// as an error, unlike in read_receipt.
template <class R>
ProfileResult<R> read_record(const std::string& path, ProfileResult<R> (*decoder)(std::string_view),
                             ProfileStatus (*validator)(const R&)) {
  auto bytes = ORBEL_TRY(read_metadata_file(path));
  auto record = decoder(bytes);
  // The decoder's failure already has this function's return type and is passed on unchanged.
  if (!record) return record;
  // A record with schema_version 2 or an uppercase hash decodes well and is stopped here.
  ORBEL_TRY(validator(*record));
  return record;
}

// Receipt lookup shared by both receipt kinds.
template <class R>
ProfileResult<std::optional<R>> read_receipt(const std::string& account_directory,
                                             std::string_view receipts_directory,
                                             std::string_view claim_key,
                                             ProfileResult<R> (*decoder)(std::string_view),
                                             ProfileStatus (*validator)(const R&),
                                             std::string_view mismatch_message) {
  // The key becomes a file name below. Once it has passed, it holds 64 characters of 0-9 and a-f,
  // so it can contain no separator or dot that would lead the path elsewhere.
  ORBEL_TRY(check_sha256(claim_key));
  std::string directory = join_path(account_directory, receipts_directory);
  auto kind = ORBEL_TRY(probe_path(directory));
  // A missing directory is a successful answer with an empty optional: no receipt of this kind is
  // there.
  if (kind == core::FileKind::Missing) return std::optional<R>();
  // Links have a kind of their own in the probe's answer and get their own message, apart from the
  // one for other kinds that are not directories.
  if (kind == core::FileKind::Symlink) {
    return std::unexpected(ProfileError::filesystem_unsafe(kDirectoryIsLink));
  }
  if (kind != core::FileKind::Directory) {
    return std::unexpected(ProfileError::filesystem_unsafe(kNotADirectory));
  }
  std::string path = join_path(directory, std::string(claim_key) + ".json");
  auto exists = ORBEL_TRY(managed_path_exists(path));
  // Only absence gives the empty optional. A receipt that is present but cannot be decoded or
  // validated is an error, so a caller cannot mistake a damaged receipt for a missing one.
  if (!exists) return std::optional<R>();
  auto receipt = ORBEL_TRY(read_record<R>(path, decoder, validator));
  // Catches a valid receipt stored under another key's name, as after a file was copied or
  // renamed. Plain comparison is enough, since both sides have passed the lowercase hash check and
  // a hash has one spelling there.
  if (receipt.claim_key != claim_key) {
    return std::unexpected(ProfileError::metadata(mismatch_message));
  }
  return std::optional<R>(std::move(receipt));
}

// Puts claim_key into the file name without checking it, so callers must validate the record
// first, as both do. The directory is ensured before the write because the first receipt of an
// account may find none.
ProfileStatus write_receipt(core::Fs& fs, const std::string& account_directory,
                            std::string_view receipts_directory, std::string_view claim_key,
                            const std::string& json) {
  std::string directory = join_path(account_directory, receipts_directory);
  ORBEL_TRY(ensure_managed_directory(fs, directory));
  std::string path = join_path(directory, std::string(claim_key) + ".json");
  return write_metadata_file(fs, path, json);
}

}  // namespace

// A SHA-256 value has 256 bits and a hexadecimal digit holds 4, hence 64 characters. Uppercase
// digits are refused, which lets the rest of the code compare hashes as text.
bool is_lowercase_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Only the success of the parse matters. The parsed value is discarded and the record keeps its
// original spelling.
bool is_uuid_text(std::string_view text) { return core::parse_uuid(text).has_value(); }

// The view refers to a string literal, so it stays valid for the whole run of the program.
std::string_view profile_kind_name(ProfileKind kind) {
  return kProfileKindNames[static_cast<std::size_t>(kind)];
}

std::string_view legacy_recovery_disposition_name(LegacyRecoveryDisposition disposition) {
  return kDispositionNames[static_cast<std::size_t>(disposition)];
}

// ---------------------------------------------------------------------------------------------

std::string encode_installation_identity(const InstallationIdentity& record) {
  return encode(installation_record(), record);
}
// Absent hashes produce no key at all: a guest without a legacy hash is written with
// schema_version, profile_id and kind only.
std::string encode_profile_manifest(const StoredProfileManifest& record) {
  return encode(manifest_record(), record);
}
std::string encode_claim_journal(const ClaimJournal& record) {
  return encode(claim_journal_record(), record);
}
std::string encode_claim_receipt(const ClaimReceipt& record) {
  return encode(claim_receipt_record(), record);
}
std::string encode_merged_guest_rotation_journal(const MergedGuestRotationJournal& record) {
  return encode(rotation_journal_record(), record);
}
std::string encode_merged_guest_rotation_receipt(const MergedGuestRotationReceipt& record) {
  return encode(rotation_receipt_record(), record);
}
std::string encode_legacy_recovery_receipt(const LegacyRecoveryReceipt& record) {
  return encode(legacy_receipt_record(), record);
}

// A caller that starts from text instead of a file must run the matching validator itself. An
// identity with schema_version 7 is decoded here without complaint.
ProfileResult<InstallationIdentity> decode_installation_identity(std::string_view text) {
  return decode(installation_record(), text);
}
ProfileResult<StoredProfileManifest> decode_profile_manifest(std::string_view text) {
  return decode(manifest_record(), text);
}
ProfileResult<ClaimJournal> decode_claim_journal(std::string_view text) {
  return decode(claim_journal_record(), text);
}
ProfileResult<ClaimReceipt> decode_claim_receipt(std::string_view text) {
  return decode(claim_receipt_record(), text);
}
ProfileResult<MergedGuestRotationJournal> decode_merged_guest_rotation_journal(
    std::string_view text) {
  return decode(rotation_journal_record(), text);
}
ProfileResult<MergedGuestRotationReceipt> decode_merged_guest_rotation_receipt(
    std::string_view text) {
  return decode(rotation_receipt_record(), text);
}
ProfileResult<LegacyRecoveryReceipt> decode_legacy_recovery_receipt(std::string_view text) {
  return decode(legacy_receipt_record(), text);
}

// ---------------------------------------------------------------------------------------------

ProfileStatus validate_installation_identity(const InstallationIdentity& record) {
  // The version is judged before the fields, so an unsupported record is reported as such and not
  // as a bad UUID. A record of another version that also has a new key does not get this far,
  // because the decoder refuses unknown keys.
  ORBEL_TRY(check_version(record.schema_version, "unsupported installation metadata version"));
  return check_uuid(record.device_id);
}

ProfileStatus validate_profile_manifest(const StoredProfileManifest& record) {
  ORBEL_TRY(check_version(record.schema_version, "unsupported profile manifest version"));
  ORBEL_TRY(check_uuid(record.profile_id));
  // The two kinds have opposite rules for subject_hash: an account must have one, a guest must
  // not. Each branch returns its own verdict.
  if (record.kind == ProfileKind::Account) {
    // Presence has to be settled before the dereference in the next check.
    if (!record.subject_hash) {
      return std::unexpected(ProfileError::metadata("account profile is missing its subject hash"));
    }
    ORBEL_TRY(check_sha256(*record.subject_hash));
    if (record.legacy_database_hash) {
      return std::unexpected(
          ProfileError::metadata("account profile contains legacy migration state"));
    }
    return {};
  }
  if (record.subject_hash) {
    return std::unexpected(ProfileError::metadata("guest profile contains an account subject"));
  }
  // For a guest the legacy hash may be absent, but a present one must be valid. An empty string
  // counts as present and fails, since its length is 0 and not 64.
  if (record.legacy_database_hash) return check_sha256(*record.legacy_database_hash);
  return {};
}

// Checks the form of the identifiers only. Whether the source profile exists is not looked up
// here.
ProfileStatus validate_claim_journal(const ClaimJournal& record) {
  ORBEL_TRY(check_version(record.schema_version, "unsupported claim journal version"));
  ORBEL_TRY(check_sha256(record.subject_hash));
  ORBEL_TRY(check_sha256(record.claim_key));
  return check_uuid(record.source_profile_id);
}

// Runs on both paths: after decoding when a receipt is read, and before encoding when one is
// written.
ProfileStatus validate_claim_receipt(const ClaimReceipt& record) {
  ORBEL_TRY(check_version(record.schema_version, "unsupported claim receipt version"));
  ORBEL_TRY(check_sha256(record.claim_key));
  return check_uuid(record.source_profile_id);
}

ProfileStatus validate_merged_guest_rotation_journal(const MergedGuestRotationJournal& record) {
  ORBEL_TRY(
      check_version(record.schema_version, "unsupported merged guest rotation journal version"));
  // The order decides the message: with both a bad subject_hash and a bad account_profile_id, the
  // answer is kExpectedSha256.
  ORBEL_TRY(check_sha256(record.subject_hash));
  ORBEL_TRY(check_sha256(record.claim_key));
  ORBEL_TRY(check_uuid(record.account_profile_id));
  return check_uuid(record.source_guest_profile_id);
}

ProfileStatus validate_merged_guest_rotation_receipt(const MergedGuestRotationReceipt& record) {
  ORBEL_TRY(
      check_version(record.schema_version, "unsupported merged guest rotation receipt version"));
  ORBEL_TRY(check_sha256(record.claim_key));
  ORBEL_TRY(check_uuid(record.account_profile_id));
  return check_uuid(record.source_guest_profile_id);
}

// The disposition needs no check after a read, because the codec has already refused any name
// outside its list.
ProfileStatus validate_legacy_recovery_receipt(const LegacyRecoveryReceipt& record) {
  ORBEL_TRY(check_version(record.schema_version, "unsupported legacy recovery receipt version"));
  ORBEL_TRY(check_sha256(record.legacy_workspace_fingerprint));
  return check_uuid(record.target_profile_id);
}

// ---------------------------------------------------------------------------------------------

ProfileResult<InstallationIdentity> read_installation_identity(const std::string& path) {
  return read_record<InstallationIdentity>(path, decode_installation_identity,
                                           validate_installation_identity);
}

// Takes the profile's directory and appends the file name itself, whereas the neighbouring readers
// take the full path of the file.
ProfileResult<StoredProfileManifest> read_profile_manifest(const std::string& directory) {
  return read_record<StoredProfileManifest>(join_path(directory, kProfileManifestFile),
                                            decode_profile_manifest, validate_profile_manifest);
}

ProfileResult<ClaimJournal> read_claim_journal(const std::string& path) {
  return read_record<ClaimJournal>(path, decode_claim_journal, validate_claim_journal);
}

ProfileResult<MergedGuestRotationJournal> read_merged_guest_rotation_journal(
    const std::string& path) {
  return read_record<MergedGuestRotationJournal>(path, decode_merged_guest_rotation_journal,
                                                 validate_merged_guest_rotation_journal);
}

ProfileResult<LegacyRecoveryReceipt> read_legacy_recovery_receipt(const std::string& path) {
  return read_record<LegacyRecoveryReceipt>(path, decode_legacy_recovery_receipt,
                                            validate_legacy_recovery_receipt);
}

// Here path is the manifest file itself, not the directory that read_profile_manifest expects.
ProfileStatus write_profile_manifest(core::Fs& fs, const std::string& path,
                                     const StoredProfileManifest& record) {
  return write_metadata_file(fs, path, encode_profile_manifest(record));
}

// A record with a malformed key or id is still written, and shows up only as an error from the
// next read_claim_journal.
ProfileStatus write_claim_journal(core::Fs& fs, const std::string& path,
                                  const ClaimJournal& record) {
  return write_metadata_file(fs, path, encode_claim_journal(record));
}

ProfileStatus write_merged_guest_rotation_journal(core::Fs& fs, const std::string& path,
                                                  const MergedGuestRotationJournal& record) {
  return write_metadata_file(fs, path, encode_merged_guest_rotation_journal(record));
}

ProfileStatus write_legacy_recovery_receipt(core::Fs& fs, const std::string& path,
                                            const LegacyRecoveryReceipt& record) {
  // The version is not among these checks, so schema_version must keep its default of 1 for
  // read_legacy_recovery_receipt to accept the file later.
  ORBEL_TRY(check_sha256(record.legacy_workspace_fingerprint));
  ORBEL_TRY(check_uuid(record.target_profile_id));
  return write_metadata_file(fs, path, encode_legacy_recovery_receipt(record));
}

ProfileResult<std::optional<ClaimReceipt>> read_claim_receipt(const std::string& account_directory,
                                                              std::string_view claim_key) {
  return read_receipt<ClaimReceipt>(account_directory, kClaimReceiptsDirectory, claim_key,
                                    decode_claim_receipt, validate_claim_receipt,
                                    "claim receipt filename does not match its payload");
}

// Differs from the claim lookup in its directory, record type and message. As the directories are
// separate, one claim key can have a receipt of each kind side by side.
ProfileResult<std::optional<MergedGuestRotationReceipt>> read_merged_guest_rotation_receipt(
    const std::string& account_directory, std::string_view claim_key) {
  return read_receipt<MergedGuestRotationReceipt>(
      account_directory, kRotationReceiptsDirectory, claim_key,
      decode_merged_guest_rotation_receipt, validate_merged_guest_rotation_receipt,
      "merged guest rotation receipt filename does not match its payload");
}

ProfileStatus write_claim_receipt(core::Fs& fs, const std::string& account_directory,
                                  const ClaimReceipt& record) {
  // Validation comes first because claim_key names the file, and because a refused record then
  // leaves the disk untouched, without even a new directory.
  ORBEL_TRY(validate_claim_receipt(record));
  return write_receipt(fs, account_directory, kClaimReceiptsDirectory, record.claim_key,
                       encode_claim_receipt(record));
}

ProfileStatus write_merged_guest_rotation_receipt(core::Fs& fs,
                                                  const std::string& account_directory,
                                                  const MergedGuestRotationReceipt& record) {
  ORBEL_TRY(validate_merged_guest_rotation_receipt(record));
  // The file name depends on claim_key alone, so writing again for the same key replaces the
  // earlier receipt and adds no second one.
  return write_receipt(fs, account_directory, kRotationReceiptsDirectory, record.claim_key,
                       encode_merged_guest_rotation_receipt(record));
}

}  // namespace orbel::desktop::workspace_profiles
