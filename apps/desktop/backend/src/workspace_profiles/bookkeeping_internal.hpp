#pragma once
// The profile store's bookkeeping files: the installation identity, profile manifests, the two
// transition journals, the two kinds of transition receipt and the legacy recovery receipt.
//
// Every record has an encoder (compact JSON, fields in the order below, absent optional fields
// left out), a strict decoder and a validator:
// - the decoder takes exactly one JSON object, with whitespace allowed around and inside it and
//   nothing else (no byte-order mark, no trailing bytes, no array form). An unknown or repeated
//   key, a missing required field, a wrong JSON type, invalid UTF-8 or an unknown enumeration
//   name refuses the file with Metadata kMetadataJsonInvalid; the JSON reader's own account of
//   the fault is dropped. schema_version must be a plain JSON integer in the unsigned 32-bit
//   range (1.0, 1e0, "1", -1 and 4294967296 are refused as invalid JSON). An optional field
//   that is null is absent;
// - the validator checks the values in field order and answers Metadata with the message of
//   the first failing check (a version other than 1 gives the record's own version message).
// Identifiers are kept as the text that was read; they are compared byte for byte.
//
// The file functions read through `read_metadata_file` (size bound, link and kind checks) and
// write through `write_metadata_file` (the atomic replace); see managed_paths.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orbel/core/base/fs.hpp"
#include "workspace_profiles/profile_error.hpp"

namespace orbel::desktop::workspace_profiles {

// File and directory names.
inline constexpr std::string_view kInstallationFile = "installation.json";
inline constexpr std::string_view kProfileManifestFile = "profile.json";
inline constexpr std::string_view kClaimJournalFile = "claim-transition.json";
inline constexpr std::string_view kRotationJournalFile = "merged-guest-rotation.json";
inline constexpr std::string_view kLegacyRecoveryReceiptFile = "legacy-recovery.json";
inline constexpr std::string_view kClaimReceiptsDirectory = ".claim-receipts";
inline constexpr std::string_view kRotationReceiptsDirectory = ".merged-guest-rotation-receipts";

// Validator messages that other modules match on.
inline constexpr std::string_view kExpectedSha256 = "expected a lowercase SHA-256 value";
inline constexpr std::string_view kExpectedUuid = "expected a UUID";
inline constexpr std::string_view kInstallationSerializationFailed =
    "installation serialization failed";

// Exactly 64 bytes of 0-9 / a-f.
bool is_lowercase_sha256_hex(std::string_view text);
// A UUID in one of the spellings the UUID reader accepts: 32 hexadecimal digits, 8-4-4-4-12
// with hyphens, that form in braces, or after "urn:uuid:"; digits of either case; any version.
bool is_uuid_text(std::string_view text);

enum class ProfileKind : std::uint8_t { Guest, Account };
enum class LegacyRecoveryDisposition : std::uint8_t { Merged, PreservedConflict, PreservedUnreadable };

// "guest", "account" / "merged", "preserved_conflict", "preserved_unreadable".
std::string_view profile_kind_name(ProfileKind kind);
std::string_view legacy_recovery_disposition_name(LegacyRecoveryDisposition disposition);

// "installation.json" in the store root.
struct InstallationIdentity {
  std::uint32_t schema_version = 1;
  std::string device_id;
  friend bool operator==(const InstallationIdentity&, const InstallationIdentity&) = default;
};

// "profile.json" in every profile directory.
struct StoredProfileManifest {
  std::uint32_t schema_version = 1;
  std::string profile_id;
  ProfileKind kind = ProfileKind::Guest;
  std::optional<std::string> subject_hash;          // account profiles only
  std::optional<std::string> legacy_database_hash;  // a guest built from the legacy workspace
  friend bool operator==(const StoredProfileManifest&, const StoredProfileManifest&) = default;
};

// "claim-transition.json" in the store root, while a claim is pending.
struct ClaimJournal {
  std::uint32_t schema_version = 1;
  std::string subject_hash;
  std::string claim_key;
  std::string source_profile_id;
  friend bool operator==(const ClaimJournal&, const ClaimJournal&) = default;
};

// claim_key + ".json" in ".claim-receipts" of an account profile.
struct ClaimReceipt {
  std::uint32_t schema_version = 1;
  std::string claim_key;
  std::string source_profile_id;
  friend bool operator==(const ClaimReceipt&, const ClaimReceipt&) = default;
};

// "merged-guest-rotation.json" in the store root, while a rotation is pending.
struct MergedGuestRotationJournal {
  std::uint32_t schema_version = 1;
  std::string subject_hash;
  std::string claim_key;
  std::string account_profile_id;
  std::string source_guest_profile_id;
  friend bool operator==(const MergedGuestRotationJournal&,
                         const MergedGuestRotationJournal&) = default;
};

// claim_key + ".json" in ".merged-guest-rotation-receipts" of an account profile.
struct MergedGuestRotationReceipt {
  std::uint32_t schema_version = 1;
  std::string claim_key;
  std::string account_profile_id;
  std::string source_guest_profile_id;
  friend bool operator==(const MergedGuestRotationReceipt&,
                         const MergedGuestRotationReceipt&) = default;
};

// "legacy-recovery.json" in a recovered copy of the legacy workspace.
struct LegacyRecoveryReceipt {
  std::uint32_t schema_version = 1;
  std::string legacy_workspace_fingerprint;
  std::string target_profile_id;
  LegacyRecoveryDisposition disposition = LegacyRecoveryDisposition::Merged;
  friend bool operator==(const LegacyRecoveryReceipt&, const LegacyRecoveryReceipt&) = default;
};

// ---------------------------------------------------------------------------------------------
// Encoders (compact JSON; cannot fail), strict decoders and validators.

std::string encode_installation_identity(const InstallationIdentity& record);
std::string encode_profile_manifest(const StoredProfileManifest& record);
std::string encode_claim_journal(const ClaimJournal& record);
std::string encode_claim_receipt(const ClaimReceipt& record);
std::string encode_merged_guest_rotation_journal(const MergedGuestRotationJournal& record);
std::string encode_merged_guest_rotation_receipt(const MergedGuestRotationReceipt& record);
std::string encode_legacy_recovery_receipt(const LegacyRecoveryReceipt& record);

ProfileResult<InstallationIdentity> decode_installation_identity(std::string_view text);
ProfileResult<StoredProfileManifest> decode_profile_manifest(std::string_view text);
ProfileResult<ClaimJournal> decode_claim_journal(std::string_view text);
ProfileResult<ClaimReceipt> decode_claim_receipt(std::string_view text);
ProfileResult<MergedGuestRotationJournal> decode_merged_guest_rotation_journal(
    std::string_view text);
ProfileResult<MergedGuestRotationReceipt> decode_merged_guest_rotation_receipt(
    std::string_view text);
ProfileResult<LegacyRecoveryReceipt> decode_legacy_recovery_receipt(std::string_view text);

// Version 1, device_id UUID text.
ProfileStatus validate_installation_identity(const InstallationIdentity& record);
// Version 1, profile_id UUID text; an account needs a lowercase SHA-256 subject_hash and no
// legacy_database_hash; a guest has no subject_hash and an optional lowercase SHA-256
// legacy_database_hash.
ProfileStatus validate_profile_manifest(const StoredProfileManifest& record);
ProfileStatus validate_claim_journal(const ClaimJournal& record);
ProfileStatus validate_claim_receipt(const ClaimReceipt& record);
ProfileStatus validate_merged_guest_rotation_journal(const MergedGuestRotationJournal& record);
ProfileStatus validate_merged_guest_rotation_receipt(const MergedGuestRotationReceipt& record);
ProfileStatus validate_legacy_recovery_receipt(const LegacyRecoveryReceipt& record);

// ---------------------------------------------------------------------------------------------
// Files. Readers: read, decode, validate; nothing of a record that fails is returned. Writers
// of manifests and journals do not validate (the consumers do); receipt writers do.

ProfileResult<InstallationIdentity> read_installation_identity(const std::string& path);
// `directory` + "/profile.json".
ProfileResult<StoredProfileManifest> read_profile_manifest(const std::string& directory);
ProfileResult<ClaimJournal> read_claim_journal(const std::string& path);
ProfileResult<MergedGuestRotationJournal> read_merged_guest_rotation_journal(
    const std::string& path);
ProfileResult<LegacyRecoveryReceipt> read_legacy_recovery_receipt(const std::string& path);

ProfileStatus write_profile_manifest(core::Fs& fs, const std::string& path,
                                     const StoredProfileManifest& record);
ProfileStatus write_claim_journal(core::Fs& fs, const std::string& path,
                                  const ClaimJournal& record);
ProfileStatus write_merged_guest_rotation_journal(core::Fs& fs, const std::string& path,
                                                  const MergedGuestRotationJournal& record);
// Runs the fingerprint and target_profile_id checks of the validator first; writes nothing
// when they fail.
ProfileStatus write_legacy_recovery_receipt(core::Fs& fs, const std::string& path,
                                            const LegacyRecoveryReceipt& record);

// The receipt of `claim_key` in `account_directory`, or nothing when there is none. The key
// must be lowercase SHA-256 text (checked before the disk is touched). The receipt directory
// must be a directory when present; the receipt's claim_key must equal `claim_key` ("claim
// receipt filename does not match its payload"). Matching the receipt against the account
// profile is the caller's.
ProfileResult<std::optional<ClaimReceipt>> read_claim_receipt(const std::string& account_directory,
                                                              std::string_view claim_key);
ProfileResult<std::optional<MergedGuestRotationReceipt>> read_merged_guest_rotation_receipt(
    const std::string& account_directory, std::string_view claim_key);

// Validates `record`, makes the receipt directory exist and replaces claim_key + ".json" in it
// atomically. A link or directory at the receipt's name is refused.
ProfileStatus write_claim_receipt(core::Fs& fs, const std::string& account_directory,
                                  const ClaimReceipt& record);
ProfileStatus write_merged_guest_rotation_receipt(core::Fs& fs,
                                                  const std::string& account_directory,
                                                  const MergedGuestRotationReceipt& record);

}  // namespace orbel::desktop::workspace_profiles
