// The cloud mirror tables: mirror states and the outbox queue.

#include "orbel/storage/sources/cloud_mirror_repository.hpp"

#include <array>

#include "orbel/core/base/ids.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/storage/sources/source_repository.hpp"

namespace orbel::storage {

namespace {

// Keeps, for each source file, a mirror row with its cloud state and up to one outbox row per
// operation, upload or trash. Queueing or withdrawing a mirror writes the mirror state and the
// outbox; a worker then claims a due task, does the transfer and reports back through a finish or
// fail call. The attempt count taken at the claim ties that report to its claim, so a late one
// changes nothing. Detached marks a source withdrawn while no cloud document id was known, and the
// upload's outcome decides whether a trash follows. This table holds the stored state names,
// indexed by enum value, so its order must match the enum.
constexpr std::array<std::string_view, 11> kStateByEnum{
    "pending_upload", "uploading", "mirrored",       "upload_failed", "pending_trash", "trashing",
    "trash_failed",   "protected", "remote_deleted", "trashed",       "detached"};

// A lease: a processing row is handed out again this long after its claim; a failed task is due
// again this long after its failure.
constexpr std::int64_t kLeaseNanos = 300'000'000'000;

// Times are stored as text and compared as text in the claim query, so every time written here
// goes through this one format.
std::string now_text(const core::Clock& clock) { return core::format_rfc3339_millis(clock.now()); }

// Gives the time `nanos` from now, negative for the past. If the sum is out of range the current
// time is used, so the caller still gets a valid time.
std::string shifted_text(const core::Clock& clock, std::int64_t nanos) {
  const core::Timestamp now = clock.now();
  return core::format_rfc3339_millis(now.add_nanos(nanos).value_or(now));
}

// 1 to 200 bytes of ASCII letters, digits, '-', '.', ':' or '_'.
bool is_cloud_identifier(std::string_view id) {
  if (id.empty() || id.size() > 200) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

StorageError invalid_id(std::string_view what) {
  return StorageError::invalid_data("invalid " + std::string(what) + " id");
}
StorageError mirror_missing() { return StorageError::invalid_data("Cloud mirror state missing"); }

// Reads a row selected with kMirrorColumns; the indexes below are positions in that list, so the
// two must change together. A state name outside the table fails the read.
StorageResult<SourceCloudMirror> read_mirror_row(const Row& r) {
  SourceCloudMirror m;
  auto text = [&r](int i, std::string& out) -> StorageStatus {
    auto v = ORBEL_TRY_AS(r.column_text(i), StorageError);
    out = std::move(v);
    return {};
  };
  auto optional_text = [&r](int i, std::optional<std::string>& out) -> StorageStatus {
    auto v = ORBEL_TRY_AS(r.column_optional_text(i), StorageError);
    out = std::move(v);
    return {};
  };
  std::string state;
  auto version = ORBEL_TRY_AS(r.column_optional_i64(6), StorageError);
  m.cloud_content_version = version;
  // The list is built in full before the loop starts, so all the columns are read and then the
  // first failure is returned.
  for (auto ok : {text(0, m.source_file_id), text(1, m.workspace_id), text(2, m.tenant_id),
                  optional_text(3, m.cloud_document_id), text(4, m.content_hash), text(5, state),
                  optional_text(7, m.last_error_code), optional_text(8, m.last_error_message),
                  text(9, m.created_at), text(10, m.updated_at)}) {
    if (!ok) return std::unexpected(ok.error());
  }
  auto parsed = ORBEL_TRY(parse_source_cloud_mirror_state(state));
  m.state = parsed;
  return m;
}

constexpr std::string_view kMirrorColumns =
    "source_file_id, workspace_id, tenant_id, cloud_document_id, content_hash, state, "
    "cloud_content_version, last_error_code, last_error_message, created_at, updated_at";

// Turns an absent mirror row into an error, for callers that cannot go on without one.
StorageResult<SourceCloudMirror> require_mirror(Connection& conn, std::string_view id) {
  auto mirror = ORBEL_TRY(read_source_cloud_mirror(conn, id));
  if (!mirror) return std::unexpected(mirror_missing());
  return std::move(*mirror);
}

// Runs one statement and drops the row count unless `changed` is given; it is written only on
// success. An UPDATE that matches no row therefore counts as success for callers that do not ask.
StorageStatus execute(Connection& conn, std::string_view sql, std::initializer_list<Param> params,
                      std::int64_t* changed = nullptr) {
  auto done = ORBEL_TRY_AS(conn.execute(sql, params), StorageError);
  if (changed) *changed = done;
  return {};
}

// Changes the state and the update time only; the last error code and message stay as they were. A
// missing mirror is not reported, and the callers have already read the row.
StorageStatus set_mirror_state(Connection& conn, const core::Clock& clock,
                               std::string_view source_file_id, SourceCloudMirrorState state) {
  return execute(conn,
                 "UPDATE source_cloud_mirrors SET state = ?2, updated_at = ?3 WHERE "
                 "source_file_id = ?1",
                 {source_file_id, source_cloud_mirror_state_text(state), now_text(clock)});
}

// Takes pending, failed and processing uploads out of the queue, since the claim query does not
// select cancelled rows. A worker still holding such a row can no longer settle it, because
// settling requires the processing status.
StorageStatus cancel_open_uploads(Connection& conn, const core::Clock& clock,
                                  std::string_view source_file_id) {
  return execute(conn,
                 "UPDATE cloud_mirror_outbox SET status = 'cancelled', updated_at = ?2 WHERE "
                 "source_file_id = ?1 AND operation = 'upload' AND status <> 'completed'",
                 {source_file_id, now_text(clock)});
}

// Settles the claimed outbox row, fenced by the claim: the row must still be processing under
// the claim's attempt count. False when a newer claim (or an enqueue) has taken the row over.
StorageResult<bool> settle_claimed_row(Connection& conn, const CloudMirrorTask& task,
                                       std::string_view sql_set,
                                       std::initializer_list<Param> extra) {
  std::string sql = "UPDATE cloud_mirror_outbox SET ";
  sql += sql_set;
  sql += " WHERE outbox_id = ?1 AND attempt_count = ?2 AND status = 'processing'";
  std::vector<Param> params{Param(task.outbox_id), Param(task.attempt_count)};
  params.insert(params.end(), extra.begin(), extra.end());
  auto statement = ORBEL_TRY_AS(conn.prepare_cached(sql), StorageError);
  ORBEL_TRY_AS(statement.bind_all(params), StorageError);
  auto changed = ORBEL_TRY_AS(statement.execute(), StorageError);
  return changed == 1;
}

// Runs `fn` in a write transaction and then reads the mirror back once that has succeeded. Callers
// thus get the stored state even when their claim was stale and `fn` changed nothing.
template <class Fn>
StorageResult<SourceCloudMirror> transact_then_read(DocumentRepository& repository,
                                                    std::string_view source_file_id, Fn&& fn) {
  ORBEL_TRY(run_write_transaction(repository.connection(),
                                  [&](Connection& conn) -> StorageStatus { return fn(conn); }));
  return require_mirror(repository.connection(), source_file_id);
}

}  // namespace

// The enum value is used as an index without a range check, so a new state needs its name in the
// table.
std::string_view source_cloud_mirror_state_text(SourceCloudMirrorState state) {
  return kStateByEnum[static_cast<std::size_t>(state)];
}

// Compares exactly, including case, and turns the position found back into the enum value.
StorageResult<SourceCloudMirrorState> parse_source_cloud_mirror_state(std::string_view text) {
  for (std::size_t i = 0; i < kStateByEnum.size(); ++i) {
    if (kStateByEnum[i] == text) return static_cast<SourceCloudMirrorState>(i);
  }
  return std::unexpected(
      StorageError::invalid_data("invalid Cloud mirror state: " + std::string(text)));
}

// Writes the mirror as one JSON object with a fixed key order. Absent optional values are written
// as null, so every key is present.
std::string source_cloud_mirror_json(const SourceCloudMirror& m) {
  std::string out = "{";
  // Writes the comma before each key but the first, so each call must be followed by exactly one
  // value.
  auto key = [&out](std::string_view k, bool first = false) {
    if (!first) out += ',';
    core::write_json_string(out, k);
    out += ':';
  };
  auto optional_text = [&out](const std::optional<std::string>& v) {
    if (v) {
      core::write_json_string(out, *v);
    } else {
      out += "null";
    }
  };
  key("sourceFileId", true);
  core::write_json_string(out, m.source_file_id);
  key("workspaceId");
  core::write_json_string(out, m.workspace_id);
  key("tenantId");
  core::write_json_string(out, m.tenant_id);
  key("cloudDocumentId");
  optional_text(m.cloud_document_id);
  key("contentHash");
  core::write_json_string(out, m.content_hash);
  key("state");
  core::write_json_string(out, source_cloud_mirror_state_text(m.state));
  key("cloudContentVersion");
  if (m.cloud_content_version) {
    core::write_json_i64(out, *m.cloud_content_version);
  } else {
    out += "null";
  }
  key("lastErrorCode");
  optional_text(m.last_error_code);
  key("lastErrorMessage");
  optional_text(m.last_error_message);
  key("createdAt");
  core::write_json_string(out, m.created_at);
  key("updatedAt");
  core::write_json_string(out, m.updated_at);
  out += '}';
  return out;
}

// Takes a connection so that it can run inside a caller's transaction and see that transaction's
// own writes. An unknown source file gives an empty optional, not an error.
StorageResult<std::optional<SourceCloudMirror>> read_source_cloud_mirror(
    Connection& conn, std::string_view source_file_id) {
  std::string sql = "SELECT ";
  sql += kMirrorColumns;
  sql += " FROM source_cloud_mirrors WHERE source_file_id = ?1";
  return conn.query_optional(sql, {source_file_id}, read_mirror_row);
}

StorageResult<std::optional<SourceCloudMirror>> get_source_cloud_mirror(
    DocumentRepository& repository, std::string_view source_file_id) {
  return read_source_cloud_mirror(repository.connection(), source_file_id);
}

// Covers only the repository's default workspace, most recently changed first; the source file id
// settles ties so that the order is stable.
StorageResult<std::vector<SourceCloudMirror>> list_source_cloud_mirrors(
    DocumentRepository& repository) {
  std::string sql = "SELECT ";
  sql += kMirrorColumns;
  sql +=
      " FROM source_cloud_mirrors WHERE workspace_id = ?1 ORDER BY updated_at DESC, "
      "source_file_id";
  return repository.connection().query_all(sql, {repository.default_workspace_id()},
                                           read_mirror_row);
}

// Puts an operation in the queue, or resets the row the source already has for it. It opens no
// transaction, so the mirror state that goes with the row should be written in the same
// transaction by the caller. On a reset the row keeps its id, its creation time and with that its
// place in the queue.
StorageStatus enqueue_cloud_mirror_operation(
    Connection& conn, const core::Clock& clock, std::string_view source_file_id,
    std::string_view workspace_id, CloudMirrorOperation operation, std::string_view tenant_id,
    std::optional<std::string_view> cloud_document_id, std::string_view content_hash) {
  const std::string now = now_text(clock);
  const std::string id = "cmob_" + core::new_uuid_v7_string();
  // The conflict branch leaves attempt_count alone on purpose of the fence: if it fell back to 0,
  // a later claim could reach the same number as an old one, and the old worker's report would be
  // accepted. With the count at 2, the next claim gets 3.
  return execute(
      conn,
      "INSERT INTO cloud_mirror_outbox (outbox_id, source_file_id, workspace_id, operation, "
      "tenant_id, cloud_document_id, content_hash, status, attempt_count, next_attempt_at, "
      "last_error_code, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'pending', 0, "
      "NULL, NULL, ?8, ?8) ON CONFLICT (source_file_id, operation) DO UPDATE SET tenant_id = "
      "excluded.tenant_id, cloud_document_id = excluded.cloud_document_id, content_hash = "
      "excluded.content_hash, status = 'pending', next_attempt_at = NULL, last_error_code = NULL, "
      "updated_at = excluded.updated_at",
      {id, source_file_id, workspace_id,
       operation == CloudMirrorOperation::Upload ? "upload" : "trash", tenant_id, cloud_document_id,
       content_hash, now});
}

// Asks for a source file to be uploaded and may be repeated: an unfinished or failed upload is
// queued afresh, and a mirrored one is returned unchanged. Only a file of the default workspace
// that counts as workspace knowledge and has not been removed from the library is accepted.
StorageResult<SourceCloudMirror> queue_source_cloud_mirror_upload(DocumentRepository& repository,
                                                                  std::string_view source_file_id,
                                                                  std::string_view tenant_id) {
  if (!is_cloud_identifier(tenant_id)) return std::unexpected(invalid_id("Cloud organization"));
  auto file = ORBEL_TRY(load_source_file(repository.connection(), source_file_id));
  if (!file) {
    return std::unexpected(StorageError::not_found("source file", std::string(source_file_id)));
  }
  const SourceFile& source = *file;
  if (source.workspace_id != repository.default_workspace_id() ||
      source.lifecycle != SourceLifecycle::WorkspaceKnowledge || source.removed_from_library_at) {
    return std::unexpected(
        StorageError::invalid_data("only active workspace knowledge can be mirrored"));
  }
  const core::Clock& clock = repository.clock();
  ORBEL_TRY(
      run_write_transaction(repository.connection(), [&](Connection& conn) -> StorageStatus {
        // The mirror is read inside the write transaction, so the choice between inserting and
        // updating rests on the same state that is then changed.
        auto mirror = ORBEL_TRY(read_source_cloud_mirror(conn, source_file_id));
        auto enqueue = [&] {
          return enqueue_cloud_mirror_operation(conn, clock, source_file_id, source.workspace_id,
                                                CloudMirrorOperation::Upload, tenant_id,
                                                std::nullopt, source.content_hash);
        };
        // The mirror row and its outbox row are written in one transaction, so a pending mirror
        // does not appear without a task to carry it out.
        if (!mirror) {
          const std::string now = now_text(clock);
          if (auto ok = execute(
                  conn,
                  "INSERT INTO source_cloud_mirrors (source_file_id, workspace_id, "
                  "tenant_id, cloud_document_id, content_hash, state, "
                  "cloud_content_version, last_error_code, last_error_message, "
                  "created_at, updated_at) VALUES (?1, ?2, ?3, NULL, ?4, "
                  "'pending_upload', NULL, NULL, NULL, ?5, ?5)",
                  {source_file_id, source.workspace_id, tenant_id, source.content_hash, now});
              !ok) {
            return ok;
          }
          return enqueue();
        }
        const SourceCloudMirror& m = *mirror;
        // An existing mirror is bound to its tenant and content hash. Another tenant or changed
        // content is refused here before any state is looked at, even if the earlier upload
        // failed.
        if (m.tenant_id != tenant_id || m.content_hash != source.content_hash) {
          return std::unexpected(
              StorageError::invalid_data("a source can have only one Cloud mirror target"));
        }
        switch (m.state) {
          case SourceCloudMirrorState::PendingUpload:
          case SourceCloudMirrorState::Uploading:
          // The three unfinished states are treated alike. If a worker is uploading at this
          // moment, the reset sets its row to pending, so its report no longer settles and the
          // upload is claimed again.
          case SourceCloudMirrorState::UploadFailed:
            if (auto ok = execute(conn,
                                  "UPDATE source_cloud_mirrors SET state = 'pending_upload', "
                                  "last_error_code = NULL, last_error_message = NULL, "
                                  "updated_at = ?2 WHERE source_file_id = ?1",
                                  {source_file_id, now_text(clock)});
                !ok) {
              return ok;
            }
            return enqueue();
          case SourceCloudMirrorState::Mirrored:
            return {};
          // Covers the trash states, protected, remotely deleted and detached mirrors, so a new
          // request cannot bring any of them back.
          default:
            return std::unexpected(StorageError::invalid_data(
                "a detached or deleted Cloud mirror is never recreated automatically"));
        }
      }));
  auto mirror = ORBEL_TRY(get_source_cloud_mirror(repository, source_file_id));
  if (!mirror) return std::unexpected(StorageError::invalid_data("Cloud mirror state disappeared"));
  return std::move(*mirror);
}

// Hands out the oldest due task, or an empty optional when nothing is due. The claim, its attempt
// count and the mirror's new state are written in one transaction; the source file and the full
// mirror are loaded after it.
StorageResult<std::optional<CloudMirrorTask>> claim_cloud_mirror_task(
    DocumentRepository& repository) {
  const core::Clock& clock = repository.clock();
  std::optional<CloudMirrorTask> task;
  ORBEL_TRY(
      run_write_transaction(repository.connection(), [&](Connection& conn) -> StorageStatus {
        // Clears what a previous run of this callback may have left, so the result comes from the
        // current run alone.
        task.reset();
        const std::string now = now_text(clock);
        // A processing row whose last update is at or before this time has outlived its lease.
        // Claimed at 12:00:00, it can be claimed again from 12:05:00, which is how work of a
        // worker that stopped is picked up.
        const std::string stale = shifted_text(clock, -kLeaseNanos);
        struct Due {
          std::string outbox_id, source_file_id, operation;
          std::int64_t attempts = 0;
        };
        // Pending and failed rows are due once their next attempt time has passed or if they have
        // none. Completed and cancelled rows match neither branch, so they leave the queue until
        // they are enqueued again.
        auto due = ORBEL_TRY_AS(
            conn.query_optional(
                "SELECT outbox_id, source_file_id, operation, attempt_count FROM "
                "cloud_mirror_outbox "
                "WHERE (status IN ('pending', 'failed') AND (next_attempt_at IS NULL OR "
                "next_attempt_at <= ?1)) OR (status = 'processing' AND updated_at <= ?2) "
                "ORDER BY created_at, outbox_id LIMIT 1",
                {now, stale},
                [](const Row& r) -> std::expected<Due, SqliteError> {
                  Due d;
                  auto a = ORBEL_TRY(r.column_text(0));
                  auto b = ORBEL_TRY(r.column_text(1));
                  auto c = ORBEL_TRY(r.column_text(2));
                  auto n = ORBEL_TRY(r.column_i64(3));
                  d.outbox_id = std::move(a);
                  d.source_file_id = std::move(b);
                  d.operation = std::move(c);
                  d.attempts = n;
                  return d;
                }),
            StorageError);
        if (!due) return {};
        const Due& row = *due;
        // Setting updated_at starts the lease, and raising attempt_count makes any earlier claim
        // on this row stale.
        if (auto ok = execute(conn,
                              "UPDATE cloud_mirror_outbox SET status = 'processing', "
                              "attempt_count = attempt_count + 1, last_error_code = NULL, "
                              "updated_at = ?2 WHERE outbox_id = ?1",
                              {row.outbox_id, now});
            !ok) {
          return ok;
        }
        auto mirror = ORBEL_TRY(require_mirror(conn, row.source_file_id));
        CloudMirrorOperation operation;
        if (row.operation == "upload") {
          operation = CloudMirrorOperation::Upload;
        } else if (row.operation == "trash") {
          operation = CloudMirrorOperation::Trash;
        } else {
          return std::unexpected(
              StorageError::invalid_data("invalid Cloud mirror operation: " + row.operation));
        }
        if (operation == CloudMirrorOperation::Trash) {
          ORBEL_TRY(
              set_mirror_state(conn, clock, row.source_file_id, SourceCloudMirrorState::Trashing));
        } else if (mirror.state != SourceCloudMirrorState::Detached) {
          ORBEL_TRY(
              set_mirror_state(conn, clock, row.source_file_id, SourceCloudMirrorState::Uploading));
        }
        // `attempts` was read before the UPDATE, so adding 1 gives the count now stored in the
        // row, and the task must carry exactly that number to be settled. Only the source id of
        // the mirror is filled in for now.
        task = CloudMirrorTask{row.outbox_id, operation, row.attempts + 1, {}, std::nullopt};
        task->mirror.source_file_id = row.source_file_id;
        return {};
      }));
  if (!task) return std::optional<CloudMirrorTask>();
  if (task->operation == CloudMirrorOperation::Upload) {
    // A source file that cannot be read leaves the task without one; the uploader decides.
    if (auto file = get_source_file(repository, task->mirror.source_file_id)) {
      task->source_file = std::move(*file);
    }
  }
  // Read after the transaction, so the task shows the state that the claim has just set.
  auto mirror = ORBEL_TRY(require_mirror(repository.connection(), task->mirror.source_file_id));
  task->mirror = std::move(mirror);
  return task;
}

// Records a successful upload. The document id must have the allowed form and the version must be
// above 0; otherwise an error is returned before anything is written, and the outbox row remains
// claimed.
StorageResult<SourceCloudMirror> finish_cloud_mirror_upload(DocumentRepository& repository,
                                                            const CloudMirrorTask& task,
                                                            std::string_view cloud_document_id,
                                                            std::int64_t cloud_content_version) {
  if (!is_cloud_identifier(cloud_document_id)) return std::unexpected(invalid_id("Cloud document"));
  if (cloud_content_version <= 0) {
    return std::unexpected(StorageError::invalid_data("invalid Cloud content version"));
  }
  const core::Clock& clock = repository.clock();
  const std::string& source_file_id = task.mirror.source_file_id;
  return transact_then_read(repository, source_file_id, [&](Connection& conn) -> StorageStatus {
    auto mirror = ORBEL_TRY(require_mirror(conn, source_file_id));
    auto settled = ORBEL_TRY(
        settle_claimed_row(conn, task, "status = 'completed', updated_at = ?3", {now_text(clock)}));
    // A stale claim ends here without an error and leaves the mirror as the newer claim or enqueue
    // set it.
    if (!settled || task.operation != CloudMirrorOperation::Upload) return {};
    if (mirror.state == SourceCloudMirrorState::Detached) {
      // The source left the library while the copy was on its way: trash what arrived.
      if (auto ok =
              execute(conn,
                      "UPDATE source_cloud_mirrors SET cloud_document_id = ?2, "
                      "cloud_content_version = ?3, state = 'pending_trash', updated_at = ?4 "
                      "WHERE source_file_id = ?1",
                      {source_file_id, cloud_document_id, cloud_content_version, now_text(clock)});
          !ok) {
        return ok;
      }
      // Uses the document id that has just arrived, not the one in `mirror`, which was read before
      // the update. The trash has its own outbox row, so it does not collide with the upload row
      // completed above.
      return enqueue_cloud_mirror_operation(conn, clock, source_file_id, mirror.workspace_id,
                                            CloudMirrorOperation::Trash, mirror.tenant_id,
                                            cloud_document_id, mirror.content_hash);
    }
    // Clears the error of an earlier failed attempt along with setting the state, so a mirrored
    // row does not show an old failure.
    return execute(conn,
                   "UPDATE source_cloud_mirrors SET cloud_document_id = ?2, cloud_content_version "
                   "= ?3, state = 'mirrored', last_error_code = NULL, last_error_message = NULL, "
                   "updated_at = ?4 WHERE source_file_id = ?1",
                   {source_file_id, cloud_document_id, cloud_content_version, now_text(clock)});
  });
}

// Records that the cloud copy was trashed. The cloud document id stays in the mirror row, which
// lets withdraw_source_cloud_mirror recognise a trashed copy and do nothing.
StorageResult<SourceCloudMirror> finish_cloud_mirror_trash(DocumentRepository& repository,
                                                           const CloudMirrorTask& task) {
  const core::Clock& clock = repository.clock();
  const std::string& source_file_id = task.mirror.source_file_id;
  return transact_then_read(repository, source_file_id, [&](Connection& conn) -> StorageStatus {
    auto settled = ORBEL_TRY(
        settle_claimed_row(conn, task, "status = 'completed', updated_at = ?3", {now_text(clock)}));
    if (!settled) return {};
    std::int64_t changed = 0;
    if (auto ok = execute(conn,
                          "UPDATE source_cloud_mirrors SET state = 'trashed', last_error_code = "
                          "NULL, last_error_message = NULL, updated_at = ?2 WHERE source_file_id "
                          "= ?1",
                          {source_file_id, now_text(clock)}, &changed);
        !ok) {
      return ok;
    }
    // The mirror is not read beforehand here, so the number of changed rows is what reveals that
    // it is missing.
    if (changed == 0) return std::unexpected(mirror_missing());
    return {};
  });
}

// Records a failed attempt. Without `terminal_state` the task is retried after the lease time;
// with it the mirror takes that state and the outbox row is closed, so the claim query does not
// pick it up again.
StorageResult<SourceCloudMirror> fail_cloud_mirror_task(
    DocumentRepository& repository, const CloudMirrorTask& task, std::string_view error_code,
    std::string_view error_message, std::optional<SourceCloudMirrorState> terminal_state) {
  const core::Clock& clock = repository.clock();
  const std::string& source_file_id = task.mirror.source_file_id;
  return transact_then_read(repository, source_file_id, [&](Connection& conn) -> StorageStatus {
    auto mirror = ORBEL_TRY(require_mirror(conn, source_file_id));
    const std::string now = now_text(clock);
    // The retry time is a fixed five minutes ahead and does not grow with the number of attempts:
    // a failure at 12:00:00 is due again at 12:05:00.
    const std::string retry = shifted_text(clock, kLeaseNanos);
    SourceCloudMirrorState next;
    if (terminal_state) {
      next = *terminal_state;
    } else if (task.operation == CloudMirrorOperation::Trash) {
      // The detached case comes after this one and applies to uploads only. It keeps a withdrawn
      // source detached through failed attempts, so that a later success still leads to a trash.
      next = SourceCloudMirrorState::TrashFailed;
    } else if (mirror.state == SourceCloudMirrorState::Detached) {
      next = SourceCloudMirrorState::Detached;
    } else {
      next = SourceCloudMirrorState::UploadFailed;
    }
    // Both forms use ?3 for the error code and ?4 for the time; only the retry form has a ?5. The
    // parameter list must match the numbers used in the text beside it.
    auto settled =
        terminal_state
            ? settle_claimed_row(conn, task,
                                 "status = 'completed', next_attempt_at = NULL, last_error_code "
                                 "= ?3, updated_at = ?4",
                                 {error_code, now})
            : settle_claimed_row(conn, task,
                                 "status = 'failed', next_attempt_at = ?5, last_error_code = ?3, "
                                 "updated_at = ?4",
                                 {error_code, now, retry});
    if (!settled) return std::unexpected(std::move(settled).error());
    // A stale report writes neither the error nor the state, so it cannot spoil the result of a
    // newer claim.
    if (!*settled) return {};
    return execute(
        conn,
        "UPDATE source_cloud_mirrors SET state = ?2, last_error_code = ?3, "
        "last_error_message = ?4, updated_at = ?5 WHERE source_file_id = ?1",
        {source_file_id, source_cloud_mirror_state_text(next), error_code, error_message, now});
  });
}

// Stops mirroring a source. What happens depends on whether a cloud document id is known: if so
// the copy is queued for trash, if not the mirror becomes detached and any upload that may have
// got through is followed up. It makes several writes without opening a transaction, so it should
// run inside the caller's.
StorageStatus withdraw_source_cloud_mirror(Connection& conn, const core::Clock& clock,
                                           std::string_view source_file_id) {
  auto found = ORBEL_TRY(read_source_cloud_mirror(conn, source_file_id));
  // A source that was never mirrored has nothing to withdraw, and this is a success.
  if (!found) return {};
  const SourceCloudMirror& m = *found;
  using S = SourceCloudMirrorState;
  if (m.cloud_document_id) {
    // In these four states no trash is queued. In the others, including a trash that is pending or
    // has failed, it is queued afresh with its retry delay cleared.
    switch (m.state) {
      case S::Protected:
      case S::RemoteDeleted:
      case S::Trashed:
      case S::Detached:
        return {};
      default:
        break;
    }
    // Uploads are cancelled before the trash is queued, so that no upload of this source can still
    // be claimed next to it.
    ORBEL_TRY(cancel_open_uploads(conn, clock, source_file_id));
    ORBEL_TRY(set_mirror_state(conn, clock, source_file_id, S::PendingTrash));
    return enqueue_cloud_mirror_operation(conn, clock, source_file_id, m.workspace_id,
                                          CloudMirrorOperation::Trash, m.tenant_id,
                                          *m.cloud_document_id, m.content_hash);
  }
  if (m.state == S::UploadFailed) {
    // The failed upload may have reached the cloud: run it again at once so that its outcome
    // (and a trash of what arrived) is learned.
    if (auto ok = execute(conn,
                          "UPDATE cloud_mirror_outbox SET status = 'pending', next_attempt_at = "
                          "NULL, last_error_code = NULL, updated_at = ?2 WHERE source_file_id = "
                          "?1 AND operation = 'upload' AND status = 'failed'",
                          {source_file_id, now_text(clock)});
        !ok) {
      return ok;
    }
  } else if (m.state != S::Uploading && m.state != S::Detached) {
    ORBEL_TRY(cancel_open_uploads(conn, clock, source_file_id));
  }
  // Comes last, after the branches above have used the old state. Repeating the call on a detached
  // mirror only renews its update time.
  return set_mirror_state(conn, clock, source_file_id, S::Detached);
}

// Tells whether a copy may exist in the cloud whose document id is not known here. The mirror must
// be uploading or failed and its upload row processing or failed; a pending upload, or a mirror
// already detached, gives false.
StorageResult<bool> has_unconfirmed_cloud_mirror_upload(Connection& conn,
                                                        std::string_view source_file_id) {
  auto found = ORBEL_TRY_AS(
      conn.query_optional(
          "SELECT 1 FROM source_cloud_mirrors JOIN cloud_mirror_outbox ON "
          "cloud_mirror_outbox.source_file_id = source_cloud_mirrors.source_file_id WHERE "
          "source_cloud_mirrors.source_file_id = ?1 AND source_cloud_mirrors.cloud_document_id IS "
          "NULL AND source_cloud_mirrors.state IN ('uploading', 'upload_failed') AND "
          "cloud_mirror_outbox.operation = 'upload' AND cloud_mirror_outbox.status IN "
          "('processing', 'failed') LIMIT 1",
          {source_file_id}, [](const Row& r) { return r.column_i64(0); }),
      StorageError);
  // Only the presence of a row matters; the selected 1 is not looked at.
  return found.has_value();
}

}  // namespace orbel::storage
