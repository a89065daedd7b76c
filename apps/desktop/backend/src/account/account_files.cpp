/*
 * Keeps two small JSON records on disk, the sign-out marker and the last profile, in steps that
 * can be picked up after an interruption. Reads pass a size limit, then JSON decoding, then value
 * checks before a caller gets a typed result. LogoutIntentStore opens its lock file, checks what
 * the intent file holds before changing it, and remembers in memory which directory flushes are in
 * doubt. The profile functions share no object; they coordinate through a recovery record beside
 * the profile, which must be settled before a new write begins.
 */
#include "account/account_files_internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "account/config.hpp"
#include "orbel/core/base/fs.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/json/json_record.hpp"

namespace orbel::desktop::account {

// The on-disk form. The id is plain text here, so a record that decodes is not yet valid;
// intent_from makes that decision.
struct PersistedLogoutIntent {
  std::uint8_t schema_version = 1;
  std::string intent_id;
  std::uint64_t generation = 0;
  LogoutScope scope = LogoutScope::CurrentDevice;
};

// Phase "pending" means the old profile must come back, and "committed" means the new one stands
// if its hash matches. An empty previous means there was no profile before, so undoing the write
// deletes the file.
struct RecentAccountProfileRecovery {
  std::uint8_t schema_version = 1;
  std::string phase;
  std::optional<RecentAccountProfile> previous;
  std::string next_profile_sha256;
};

// The names follow the order of the enumerators, so a change to one list needs the same change in
// the other.
const core::JsonEnum<LogoutScope>& logout_scope_enum() {
  static const core::JsonEnum<LogoutScope> e({"current_device", "all_devices"});
  return e;
}
// The codec specialisations below take the addresses of these functions as template arguments, so
// they are declared before their bodies.
const core::JsonRecord<PersistedLogoutIntent>& persisted_logout_intent_record();
const core::JsonRecord<RecentAccountProfile>& recent_profile_record();
const core::JsonRecord<RecentAccountProfileRecovery>& recovery_record();

}  // namespace orbel::desktop::account

namespace orbel::core {
template <>
struct JsonCodec<std::uint8_t> {
  static JsonStatus read(JsonIn& in, std::uint8_t& out) {
    auto v = ORBEL_TRY(in.read_u64());
    // Without this check the cast would wrap 257 to 1, and a file of schema 257 would pass for
    // schema 1.
    if (v > 255) return std::unexpected(JsonError::custom("integer out of range for u8"));
    out = static_cast<std::uint8_t>(v);
    return {};
  }
  static void write(std::string& out, const std::uint8_t& v) { write_json_u64(out, v); }
  static JsonValue to_value(const std::uint8_t& v) { return JsonValue(std::uint64_t{v}); }
};
template <>
struct JsonCodec<desktop::account::LogoutScope>
    : JsonEnumCodec<desktop::account::LogoutScope, &desktop::account::logout_scope_enum> {};
template <>
struct JsonCodec<desktop::account::PersistedLogoutIntent>
    : JsonRecordCodec<desktop::account::PersistedLogoutIntent,
                      &desktop::account::persisted_logout_intent_record> {};
template <>
struct JsonCodec<desktop::account::RecentAccountProfile>
    : JsonRecordCodec<desktop::account::RecentAccountProfile,
                      &desktop::account::recent_profile_record> {};
template <>
struct JsonCodec<desktop::account::RecentAccountProfileRecovery>
    : JsonRecordCodec<desktop::account::RecentAccountProfileRecovery,
                      &desktop::account::recovery_record> {};
}  // namespace orbel::core

namespace orbel::desktop::account {

// The record is built once, on first use, and shared afterwards. Unknown fields are denied, so
// adding a field makes new files unreadable to code that lacks it.
const core::JsonRecord<PersistedLogoutIntent>& persisted_logout_intent_record() {
  using namespace core::json;
  static const core::JsonRecord<PersistedLogoutIntent> record{
      "PersistedLogoutIntent",
      required("schema_version", &PersistedLogoutIntent::schema_version),
      required("intent_id", &PersistedLogoutIntent::intent_id),
      required("generation", &PersistedLogoutIntent::generation),
      required("scope", &PersistedLogoutIntent::scope),
      deny_unknown_fields};
  return record;
}

const core::JsonRecord<RecentAccountProfile>& recent_profile_record() {
  using namespace core::json;
  static const core::JsonRecord<RecentAccountProfile> record{
      "RecentAccountProfile",
      required("schema_version", &RecentAccountProfile::schema_version),
      required("account", &RecentAccountProfile::account),
      optional_null("active_organization_id", &RecentAccountProfile::active_organization_id),
      deny_unknown_fields};
  return record;
}

const core::JsonRecord<RecentAccountProfileRecovery>& recovery_record() {
  using namespace core::json;
  static const core::JsonRecord<RecentAccountProfileRecovery> record{
      "RecentAccountProfileRecovery",
      required("schema_version", &RecentAccountProfileRecovery::schema_version),
      required("phase", &RecentAccountProfileRecovery::phase),
      optional_null("previous", &RecentAccountProfileRecovery::previous),
      required("next_profile_sha256", &RecentAccountProfileRecovery::next_profile_sha256),
      deny_unknown_fields};
  return record;
}

namespace {

constexpr auto kState = AccountErrorKind::StateUnavailable;
// Only the owner may read or write; the lock, intent, profile and recovery files are all created
// with this mode.
constexpr std::uint32_t kFileMode = 0600;

// "/a/b.json" gives "/a". Both "/b.json" and a bare "b.json" give "/".
std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}
std::string name_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Missing: none. A directory, a link, anything not a regular file, or more than `limit` bytes:
// StateUnavailable.
AccountResult<std::optional<std::string>> read_small_file(const std::string& path,
                                                          std::uint64_t limit) {
  auto bytes = core::read_file(path, limit);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  // Only a missing file becomes an empty value. Other failures stay errors, so a caller cannot
  // mistake an unreadable file for an absent one.
  if (bytes.error().kind == core::FsErrorKind::NotFound) return std::optional<std::string>();
  return std::unexpected(kState);
}

AccountResult<void> replace_file(const std::string& path, std::string_view bytes,
                                 std::string_view label) {
  // The UUID keeps tokens distinct even when two writes use the same label.
  const std::string token = std::string(label) + "-" + core::new_uuid_v7_string();
  if (!core::atomic_replace(core::default_fs(), path, bytes, kFileMode, token)) {
    return std::unexpected(kState);
  }
  return {};
}

// Removes a regular file; a missing one counts as removed. Answers whether one was there.
AccountResult<bool> remove_if_present(const std::string& path) {
  auto kind = core::classify_path(path);
  if (!kind) return std::unexpected(kState);
  if (*kind == core::FileKind::Missing) return false;
  // A directory or a link at this path is an error and stays where it is.
  if (*kind != core::FileKind::Regular) return std::unexpected(kState);
  if (!core::remove_file(core::default_fs(), path)) return std::unexpected(kState);
  return true;
}

// Needs a parsable UUID, schema 1 and a generation of at least 1; anything else gives no intent.
std::optional<LogoutIntent> intent_from(const PersistedLogoutIntent& persisted) {
  auto id = core::parse_uuid(persisted.intent_id);
  if (!id || persisted.schema_version != 1 || persisted.generation == 0) return std::nullopt;
  return LogoutIntent{*id, persisted.generation, persisted.scope};
}

// Closes the descriptor on every way out of the scope, including the early returns of ORBEL_TRY.
// Do not copy it: each copy would close the same descriptor.
struct LockFile {
  int fd = -1;
  ~LockFile() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// On success the caller owns the descriptor and must close it; the methods below hand it to
// LockFile at once.
AccountResult<int> open_logout_lock_file(const std::string& lock_path) {
  if (!core::create_dir_all(core::default_fs(), parent_of(lock_path), 0700)) {
    return std::unexpected(kState);
  }
  auto kind = core::classify_path(lock_path);
  if (!kind || (*kind != core::FileKind::Missing && *kind != core::FileKind::Regular)) {
    return std::unexpected(kState);
  }
  // O_NOFOLLOW refuses a link that appeared after the check above, and O_CLOEXEC keeps the
  // descriptor out of programs started later. The mode applies only when the file is created.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) return std::unexpected(kState);
  struct stat info {};
  // Looks at the object actually opened, since the path may have changed after it was classified.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected(kState);
  }
  return fd;
}

AccountResult<std::optional<LogoutIntent>> read_logout_intent_file(const std::string& path) {
  auto bytes = ORBEL_TRY(read_small_file(path, 4096));
  if (!bytes) return std::optional<LogoutIntent>();
  auto persisted = core::read_json<PersistedLogoutIntent>(*bytes);
  if (!persisted) return std::unexpected(kState);
  // Decoded JSON with bad values ends in the same error as broken JSON, so quarantine_intent
  // treats both as damage.
  auto intent = intent_from(*persisted);
  if (!intent) return std::unexpected(kState);
  return intent;
}

// The syncer must hold a callable, because the methods invoke it without checking.
LogoutIntentStore::LogoutIntentStore(std::string intent_path, std::string lock_path,
                                     DirectorySyncer syncer)
    : intent_path_(std::move(intent_path)),
      lock_path_(std::move(lock_path)),
      syncer_(std::move(syncer)) {}

std::string LogoutIntentStore::directory() const { return parent_of(intent_path_); }

// Even this read creates the lock file and its directory when they are missing, and fails if it
// cannot.
AccountResult<std::optional<LogoutIntent>> LogoutIntentStore::load_intent() {
  auto fd = ORBEL_TRY(open_logout_lock_file(lock_path_));
  LockFile lock{fd};
  return read_logout_intent_file(intent_path_);
}

// False means the intent is written and flushed. True means the file is in place but the flush is
// in doubt, and confirm_intent can settle it.
AccountResult<bool> LogoutIntentStore::persist_intent(const LogoutIntent& intent) {
  auto fd = ORBEL_TRY(open_logout_lock_file(lock_path_));
  LockFile lock{fd};
  auto existing = ORBEL_TRY(read_logout_intent_file(intent_path_));
  // An equal intent is refused too, so persisting the same one twice gives SessionChanged the
  // second time.
  if (existing) return std::unexpected(AccountErrorKind::SessionChanged);
  PersistedLogoutIntent persisted{1, intent.intent_id.to_string(), intent.generation,
                                  intent.scope};
  const std::string token = "tmp-" + core::new_uuid_v7_string();
  // write_new_file never replaces an intent file that appeared meanwhile.
  auto written = core::write_new_file(core::default_fs(), intent_path_,
                                      core::to_json_string(persisted), kFileMode, token);
  if (!written) {
    if (written.error().kind == core::FsErrorKind::AlreadyExists) {
      return std::unexpected(AccountErrorKind::SessionChanged);
    }
    // Only the directory flush failed when the file is in place.
    auto now = read_logout_intent_file(intent_path_);
    // Reading the file back tells the cases apart: an equal intent means the write landed, while a
    // missing, unreadable or different one makes it a failure.
    if (!now || !*now || **now != intent) return std::unexpected(kState);
    std::lock_guard guard(mutex_);
    unconfirmed_persist_ = intent;
    return true;
  }
  // A failed flush is not an error here, because the file already exists; the doubt is recorded
  // for confirm_intent or clear_intent.
  if (!syncer_(directory())) {
    std::lock_guard guard(mutex_);
    unconfirmed_persist_ = intent;
    return true;
  }
  return false;
}

AccountResult<void> LogoutIntentStore::confirm_intent(const LogoutIntent& expected) {
  auto fd = ORBEL_TRY(open_logout_lock_file(lock_path_));
  LockFile lock{fd};
  auto current = ORBEL_TRY(read_logout_intent_file(intent_path_));
  if (!current || *current != expected) return std::unexpected(AccountErrorKind::SessionChanged);
  std::lock_guard guard(mutex_);
  // Only an intent marked as in doubt can be confirmed. The mark goes on success, so a second
  // confirmation gives SessionChanged.
  if (unconfirmed_persist_ != expected) return std::unexpected(AccountErrorKind::SessionChanged);
  // If the flush fails again, the mark stays and the call can be repeated.
  ORBEL_TRY(syncer_(directory()));
  unconfirmed_persist_.reset();
  return {};
}

// The action runs only when the file holds the expected intent, and its error is passed on
// unchanged. mutex_ is not held meanwhile, so the action may call methods that take it.
AccountResult<void> LogoutIntentStore::with_matching_intent(
    const LogoutIntent& expected, const std::function<AccountResult<void>()>& action) {
  auto fd = ORBEL_TRY(open_logout_lock_file(lock_path_));
  LockFile lock{fd};
  auto current = ORBEL_TRY(read_logout_intent_file(intent_path_));
  if (!current || *current != expected) return std::unexpected(AccountErrorKind::SessionChanged);
  return action();
}

// Clearing is a removal followed by a flush. A call that fails at the flush can be repeated with
// the same intent, and the repeat only has the flush left to do.
AccountResult<void> LogoutIntentStore::clear_intent(const LogoutIntent& expected) {
  auto fd = ORBEL_TRY(open_logout_lock_file(lock_path_));
  LockFile lock{fd};
  std::lock_guard guard(mutex_);
  auto current = ORBEL_TRY(read_logout_intent_file(intent_path_));
  if (!current) {
    // The file is gone, but a mark shows that this store wrote or removed this very intent, so
    // flushing the directory completes the clear. Without a mark the absence is unexplained and
    // refused.
    if (unconfirmed_clear_ == expected || unconfirmed_persist_ == expected) {
      ORBEL_TRY(syncer_(directory()));
      unconfirmed_clear_.reset();
      unconfirmed_persist_.reset();
      return {};
    }
    return std::unexpected(AccountErrorKind::SessionChanged);
  }
  // A file present while an earlier clear is still unconfirmed appeared after that removal, so it
  // is not deleted even if it looks equal.
  if (*current != expected || unconfirmed_clear_) {
    return std::unexpected(AccountErrorKind::SessionChanged);
  }
  if (!core::remove_file(core::default_fs(), intent_path_)) return std::unexpected(kState);
  // Set after the removal and before the flush: if the flush fails, this mark is what lets the
  // next call finish.
  unconfirmed_clear_ = expected;
  ORBEL_TRY(syncer_(directory()));
  unconfirmed_clear_.reset();
  unconfirmed_persist_.reset();
  return {};
}

// Moves a damaged intent file out of the way, and first whatever blocks the lock path. A readable
// intent is never moved.
AccountResult<void> LogoutIntentStore::quarantine_intent() {
  auto fd = open_logout_lock_file(lock_path_);
  if (!fd) {
    auto kind = core::classify_path(lock_path_);
    if (!kind) return std::unexpected(kState);
    // Only a directory or a link is moved aside. A missing lock file goes straight to the second
    // attempt, and other kinds are refused.
    if (*kind == core::FileKind::Directory || *kind == core::FileKind::Symlink) {
      const std::string aside =
          directory() + "/" + name_of(lock_path_) + ".quarantine-" + core::new_uuid_v7_string();
      if (::rename(lock_path_.c_str(), aside.c_str()) != 0) return std::unexpected(kState);
      ORBEL_TRY(syncer_(directory()));
    } else if (*kind != core::FileKind::Missing) {
      return std::unexpected(kState);
    }
    // One more attempt after the path has been cleared; its failure is final.
    fd = open_logout_lock_file(lock_path_);
    if (!fd) return std::unexpected(fd.error());
  }
  LockFile lock{*fd};
  auto current = read_logout_intent_file(intent_path_);
  if (current && !*current) return {};
  // The file reads as a valid intent, so a sign-out is pending and must not be set aside as
  // damage.
  if (current) return std::unexpected(AccountErrorKind::SessionChanged);
  // The fresh UUID gives each quarantined file its own name, so the rename does not replace an
  // earlier one.
  const std::string aside =
      directory() + "/." + name_of(intent_path_) + ".quarantine-" + core::new_uuid_v7_string();
  // ENOENT counts as done, since the file vanished between the read and the rename.
  if (::rename(intent_path_.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(kState);
  }
  return syncer_(directory());
}

bool LogoutIntentStore::is_confirmed(const LogoutIntent& expected) {
  auto current = load_intent();
  if (!current || !*current || **current != expected) return false;
  std::lock_guard guard(mutex_);
  // An empty mark also differs from the expected intent, so an intent with no recorded doubt
  // counts as confirmed.
  return unconfirmed_persist_ != expected;
}

// --- Recent account profile ---

namespace {

// Bounds the profile and the recovery record alike. The writer checks it before touching either
// file, so it does not store a profile the reader would refuse.
constexpr std::uint64_t kProfileLimit = 65'536;

// Lies in the profile's own directory, so one directory flush covers both files. The name is
// fixed, so two profiles in one directory would share a record.
std::string recovery_path_of(const std::string& path) {
  return parent_of(path) + "/.recent-account-profile.previous";
}

// A user id made only of blanks counts as empty.
bool valid_profile(const RecentAccountProfile& profile) {
  return profile.schema_version == 1 && !trim_unicode_blanks(profile.account.user.id).empty();
}

bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

AccountResult<std::optional<std::string>> read_recent_profile_bytes(const std::string& path) {
  return read_small_file(path, kProfileLimit);
}

AccountResult<RecentAccountProfile> parse_recent_account_profile(std::string_view bytes) {
  auto profile = core::read_json<RecentAccountProfile>(bytes);
  if (!profile || !valid_profile(*profile)) return std::unexpected(kState);
  return std::move(*profile);
}

std::string serialize_recent_account_profile(const RecentAccountProfile& profile) {
  return core::to_json_string(profile);
}

// Settles an interrupted write: a pending record restores the previous profile, a committed one
// keeps the new profile, and no record means there is nothing to settle.
AccountResult<void> recover_recent_account_profile(const std::string& path) {
  if (path.empty()) return {};
  const std::string recovery_path = recovery_path_of(path);
  auto bytes = ORBEL_TRY(read_small_file(recovery_path, kProfileLimit));
  if (!bytes) return {};
  RecentAccountProfileRecovery record;
  // An empty record counts as pending with no previous profile, so the profile file is removed
  // below.
  if (bytes->empty()) {
    record.phase = "pending";
  } else if (auto read = core::read_json<RecentAccountProfileRecovery>(*bytes);
             read && read->schema_version == 1 &&
             (read->phase == "pending" || read->phase == "committed") &&
             (!read->previous || valid_profile(*read->previous)) &&
             (read->phase != "committed" || is_hex64(read->next_profile_sha256))) {
    // A pending record is accepted whatever its hash says, because undoing does not use it. A
    // committed one needs 64 hex digits for the comparison below.
    record = std::move(*read);
  } else if (auto plain = parse_recent_account_profile(*bytes)) {
    // The older form of the record: a plain copy of the previous profile.
    record.phase = "pending";
    record.previous = std::move(*plain);
  } else {
    // Content in neither form stops the recovery and leaves both files untouched.
    return std::unexpected(kState);
  }
  const std::string directory = parent_of(path);
  if (record.phase == "committed") {
    auto current = read_small_file(path, kProfileLimit);
    if (!current || !*current || !parse_recent_account_profile(**current)) {
      return std::unexpected(kState);
    }
    // The hash covers the exact bytes, so even the same profile with different spacing is refused
    // and the record stays.
    if (core::sha256_hex(**current) != record.next_profile_sha256) return std::unexpected(kState);
    (void)core::remove_file(core::default_fs(), recovery_path);
    (void)sync_directory(directory);
    // Clean-up failures do not matter here: a committed record left behind is checked and removed
    // by the next call.
    return {};
  }
  if (record.previous) {
    ORBEL_TRY(replace_file(path, serialize_recent_account_profile(*record.previous), "restore"));
  } else {
    ORBEL_TRY(remove_if_present(path));
  }
  // The restored state must reach the disk before the record goes; otherwise a crash could lose
  // the only copy of the previous profile.
  ORBEL_TRY(sync_directory(directory));
  // If this fails, the record is still pending and the next call repeats the restore.
  if (!core::remove_file(core::default_fs(), recovery_path)) return std::unexpected(kState);
  (void)sync_directory(directory);
  return {};
}

// To replace profile A with B, it writes a pending record holding A and the hash of B, then B
// itself, then the record as committed, and then deletes the record. A stop after the second step
// brings A back; a stop after the third keeps B, because the hash matches.
AccountResult<void> write_recent_account_profile(const std::string& path,
                                                 const RecentAccountProfile& profile) {
  if (path.empty()) return {};
  const std::string directory = parent_of(path);
  if (!core::create_dir_all(core::default_fs(), directory, 0700)) return std::unexpected(kState);
  // An unfinished earlier write must be settled first, or the new record would overwrite the only
  // copy of its previous profile.
  ORBEL_TRY(recover_recent_account_profile(path));
  auto current = ORBEL_TRY(read_small_file(path, kProfileLimit));
  RecentAccountProfileRecovery record;
  record.phase = "pending";
  if (current) {
    auto previous = parse_recent_account_profile(*current);
    // A damaged profile is never silently overwritten.
    if (!previous) return std::unexpected(kState);
    record.previous = std::move(*previous);
  }
  const std::string next = serialize_recent_account_profile(profile);
  if (next.size() > kProfileLimit) return std::unexpected(kState);
  record.next_profile_sha256 = core::sha256_hex(next);
  const std::string pending = core::to_json_string(record);
  // The record holds the whole previous profile plus the hash, so it can pass the limit when the
  // profile alone does not. Exactly 65,536 bytes is still accepted.
  if (pending.size() > kProfileLimit) return std::unexpected(kState);
  const std::string recovery_path = recovery_path_of(path);
  // The profile has not been touched yet, so on failure dropping the record is enough.
  if (auto put = replace_file(recovery_path, pending, "previous"); !put) {
    (void)remove_if_present(recovery_path);
    return put;
  }
  // The record on disk is still pending, so the recovery puts the previous profile back, or
  // removes the file if there was none.
  if (auto put = replace_file(path, next, "next"); !put) {
    (void)recover_recent_account_profile(path);
    return put;
  }
  record.phase = "committed";
  // After a failure the phase found on disk decides which profile stays. The caller gets the error
  // either way.
  if (auto put = replace_file(recovery_path, core::to_json_string(record), "committed"); !put) {
    (void)recover_recent_account_profile(path);
    return put;
  }
  (void)core::remove_file(core::default_fs(), recovery_path);
  (void)sync_directory(directory);
  // The new profile already stands, so a failed clean-up is not reported.
  return {};
}

AccountResult<void> remove_recent_account_profile(const std::string& path) {
  if (path.empty()) return {};
  bool removed_any = false;
  for (const std::string& file : {path, recovery_path_of(path)}) {
    auto removed = ORBEL_TRY(remove_if_present(file));
    removed_any |= removed;
  }
  // The directory is flushed only when a file was removed, so repeating the call on an already
  // empty state succeeds without a flush.
  if (removed_any) return sync_directory(parent_of(path));
  return {};
}

}  // namespace orbel::desktop::account
