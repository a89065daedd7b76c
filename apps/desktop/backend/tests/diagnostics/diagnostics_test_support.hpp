#pragma once
// Small fixtures shared by the diagnostics tests: a temporary diagnostics directory with a
// runtime on a fake clock, direct reads of the store and the line files, and a file seam whose
// appends can stop half way.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diagnostics/event.hpp"
#include "diagnostics/runtime.hpp"
#include "diagnostics/store.hpp"
#include "orbel/core/base/fs.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/testing/forwarding_fs.hpp"
#include "orbel/testing/temp_dir.hpp"

namespace orbel::desktop::diagnostics::testing {

// 2025-06-01T08:15:30.123Z
inline core::Timestamp test_now() { return *core::Timestamp::from_unix(1'748'765'730, 123'000'000); }

// A fresh directory, removed with its content, that also names the diagnostics files in it.
class TempDir : public orbel::testing::TempDir {
 public:
  TempDir() : orbel::testing::TempDir("kez-diag") {}
  std::string file(std::string_view name) const { return diagnostics_file_path(path(), name); }
};

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_text(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The real file system, except that the next file opened for appending can be made to stop
// part way through its first write, as on a full disk: it writes only the first `keep` bytes
// and fails with ENOSPC.
class TearingFs final : public orbel::testing::ForwardingFs {
 public:
  void tear_next_append(std::size_t keep) { keep_ = keep; }

  std::expected<std::unique_ptr<core::WritableFile>, core::FsError> open_append(
      const std::string& path, std::uint32_t mode) override {
    auto file = ORBEL_TRY(base_.open_append(path, mode));
    if (!keep_) return file;
    const std::size_t keep = *std::exchange(keep_, std::nullopt);
    return std::unique_ptr<core::WritableFile>(
        std::make_unique<TornFile>(std::move(file), path, keep));
  }

 private:
  class TornFile final : public core::WritableFile {
   public:
    TornFile(std::unique_ptr<core::WritableFile> inner, std::string path, std::size_t keep)
        : inner_(std::move(inner)), path_(std::move(path)), keep_(keep) {}
    std::expected<void, core::FsError> append(std::string_view bytes) override {
      if (keep_ >= bytes.size()) return inner_->append(bytes);
      ORBEL_TRY(inner_->append(bytes.substr(0, keep_)));
      return std::unexpected(core::fs_os_error(ENOSPC, "write", path_));
    }
    std::expected<void, core::FsError> set_mode(std::uint32_t mode) override {
      return inner_->set_mode(mode);
    }
    std::expected<void, core::FsError> sync() override { return inner_->sync(); }
    std::expected<void, core::FsError> close() override { return inner_->close(); }

   private:
    std::unique_ptr<core::WritableFile> inner_;
    std::string path_;
    std::size_t keep_;
  };

  std::optional<std::size_t> keep_;
};

// A diagnostics directory with its schema and a runtime (not published) on a fake clock.
class DiagnosticsFixture : public ::testing::Test {
 protected:
  DiagnosticsFixture()
      : clock_(test_now()),
        channel_(DiagnosticsWakeChannel::make()),
        runtime_(std::make_shared<DiagnosticsRuntime>(dir_.path(), std::move(channel_.sender),
                                                      clock_)) {
    auto conn = open_diagnostics_connection(runtime_->database_path());
    if (!conn || !create_diagnostics_schema(*conn)) std::abort();
  }

  storage::Connection connect() {
    auto conn = open_diagnostics_connection(runtime_->database_path());
    if (!conn) std::abort();
    return std::move(*conn);
  }

  std::int64_t count(std::string_view sql) {
    auto conn = connect();
    auto value = conn.query_one(sql, {}, [](const storage::Row& row) { return row.column_i64(0); });
    if (!value) ADD_FAILURE() << value.error().to_string();
    return value.value_or(-1);
  }
  std::int64_t outbox_rows() { return count("SELECT COUNT(*) FROM diagnostic_outbox"); }

  std::vector<std::string> outbox_ids() {
    auto conn = connect();
    auto ids = conn.query_all("SELECT diagnostic_id FROM diagnostic_outbox ORDER BY diagnostic_id",
                              {}, [](const storage::Row& row) { return row.column_text(0); });
    if (!ids) ADD_FAILURE() << ids.error().to_string();
    return ids.value_or(std::vector<std::string>{});
  }

  // A built event on the fixture's clock.
  DiagnosticEvent event(std::string_view category = "runtime",
                        std::string_view event_code = "state_lock_poisoned",
                        DiagnosticSeverity severity = DiagnosticSeverity::Error) {
    return build_diagnostic_event(clock_, category, event_code, DiagnosticSource::NativeCommand,
                                  severity, {});
  }

  TempDir dir_;
  core::FakeClock clock_;
  DiagnosticsWakeChannel channel_;
  std::shared_ptr<DiagnosticsRuntime> runtime_;
};

}  // namespace orbel::desktop::diagnostics::testing
