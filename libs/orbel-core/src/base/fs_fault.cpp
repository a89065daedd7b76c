// FaultInjectingFs: counts the steps taken through the seam and fails the chosen one.
#include "orbel/core/base/fs.hpp"

#include <mutex>

namespace orbel::core {

// Held by shared_ptr in the file system object and in each file it opens, so all of them draw from
// one step counter and an open file can outlive the object that made it.
struct FaultInjectingFs::State {
  std::mutex mu;
  std::uint64_t steps = 0;
  std::uint64_t fail_step = 0;  // 0: nothing armed
  FaultMode mode = FaultMode::Once;
  bool no_replace_supported = true;
  std::vector<FsStep> trace;

  // Counts and records the step first, so a step that fails is in the trace too. Numbering starts
  // at 1. With fail_step 3, Once fails step 3 and lets step 4 through, while FromThenOn fails
  // both. The trace keeps only the first path; other_path appears just in the error.
  std::expected<void, FsError> begin_step(std::string_view operation, const std::string& path,
                                          std::string_view other_path = {}) {
    std::lock_guard lock(mu);
    ++steps;
    trace.push_back(FsStep{std::string(operation), path});
    bool fails = fail_step != 0 &&
                 (steps == fail_step || (mode == FaultMode::FromThenOn && steps > fail_step));
    if (!fails) return {};
    FsError e = fs_check_error(FsErrorKind::Injected, operation, path,
                               "injected failure at step " + std::to_string(steps));
    e.other_path = other_path;
    return std::unexpected(std::move(e));
  }
};

namespace {

using State = FaultInjectingFs::State;

// Each operation takes its step before reaching the inner file, so an injected failure leaves that
// file untouched: a failed append writes no bytes at all.
class FaultInjectingFile final : public WritableFile {
 public:
  FaultInjectingFile(std::unique_ptr<WritableFile> inner, std::shared_ptr<State> state,
                     std::string path)
      : inner_(std::move(inner)), state_(std::move(state)), path_(std::move(path)) {}

  std::expected<void, FsError> append(std::string_view bytes) override {
    ORBEL_TRY(state_->begin_step("append", path_));
    return inner_->append(bytes);
  }
  std::expected<void, FsError> set_mode(std::uint32_t mode) override {
    ORBEL_TRY(state_->begin_step("set_mode", path_));
    return inner_->set_mode(mode);
  }
  std::expected<void, FsError> sync() override {
    ORBEL_TRY(state_->begin_step("sync", path_));
    return inner_->sync();
  }
  // A failed close still releases the descriptor, when the inner file is destroyed with us.
  std::expected<void, FsError> close() override {
    ORBEL_TRY(state_->begin_step("close", path_));
    return inner_->close();
  }

 private:
  std::unique_ptr<WritableFile> inner_;
  std::shared_ptr<State> state_;
  std::string path_;
};

}  // namespace

FaultInjectingFs::FaultInjectingFs(Fs& base) : base_(base), state_(std::make_shared<State>()) {}
FaultInjectingFs::~FaultInjectingFs() = default;

// Restarts the count, so step 1 is the next operation after this call, including one on a file
// that was already open. Whether no-replace rename is supported is left as set.
void FaultInjectingFs::fail_at(std::uint64_t step, FaultMode mode) {
  std::lock_guard lock(state_->mu);
  state_->steps = 0;
  state_->trace.clear();
  state_->fail_step = step;
  state_->mode = mode;
}

// Step 0 matches nothing, so operations go through but are still counted and traced. After such a
// run, steps() tells how many failure points the same sequence offers to fail_at.
void FaultInjectingFs::reset() { fail_at(0, FaultMode::Once); }

std::uint64_t FaultInjectingFs::steps() const {
  std::lock_guard lock(state_->mu);
  return state_->steps;
}

std::vector<FsStep> FaultInjectingFs::trace() const {
  // Returns a copy made under the lock, since other threads may still be adding steps.
  std::lock_guard lock(state_->mu);
  return state_->trace;
}

void FaultInjectingFs::set_rename_no_replace_supported(bool supported) {
  std::lock_guard lock(state_->mu);
  state_->no_replace_supported = supported;
}

std::expected<std::unique_ptr<WritableFile>, FsError> FaultInjectingFs::create_exclusive(
    const std::string& path, std::uint32_t mode) {
  ORBEL_TRY(state_->begin_step("create", path));
  // If the base refuses, its own error is passed on and the step stays counted.
  auto inner = ORBEL_TRY(base_.create_exclusive(path, mode));
  return std::make_unique<FaultInjectingFile>(std::move(inner), state_, path);
}

std::expected<std::unique_ptr<WritableFile>, FsError> FaultInjectingFs::open_append(
    const std::string& path, std::uint32_t mode) {
  ORBEL_TRY(state_->begin_step("open_append", path));
  auto inner = ORBEL_TRY(base_.open_append(path, mode));
  return std::make_unique<FaultInjectingFile>(std::move(inner), state_, path);
}

std::expected<std::string, FsError> FaultInjectingFs::read_file(const std::string& path,
                                                                std::uint64_t max_bytes) {
  // The whole read is one step, however many system calls the base makes for it.
  ORBEL_TRY(state_->begin_step("read", path));
  return base_.read_file(path, max_bytes);
}

std::expected<void, FsError> FaultInjectingFs::rename(const std::string& from,
                                                      const std::string& to) {
  ORBEL_TRY(state_->begin_step("rename", from, to));
  return base_.rename(from, to);
}

std::expected<void, FsError> FaultInjectingFs::rename_no_replace(const std::string& from,
                                                                 const std::string& to) {
  ORBEL_TRY(state_->begin_step("rename_no_replace", from, to));
  // The step is taken before support is looked at, so an unsupported rename still uses up a
  // number, and a failure armed for that step wins over Unsupported. The flag is copied out so the
  // base call runs without the mutex held.
  bool supported = false;
  {
    std::lock_guard lock(state_->mu);
    supported = state_->no_replace_supported;
  }
  if (!supported) {
    // The error names the operation "rename", whereas the trace has "rename_no_replace" for the
    // same step.
    FsError e = fs_check_error(FsErrorKind::Unsupported, "rename", from,
                               "no-replace rename not supported");
    e.other_path = to;
    return std::unexpected(std::move(e));
  }
  return base_.rename_no_replace(from, to);
}

std::expected<void, FsError> FaultInjectingFs::link(const std::string& existing,
                                                    const std::string& new_path) {
  // The trace lists the existing path, not the new link.
  ORBEL_TRY(state_->begin_step("link", existing, new_path));
  return base_.link(existing, new_path);
}

std::expected<void, FsError> FaultInjectingFs::unlink(const std::string& path) {
  ORBEL_TRY(state_->begin_step("unlink", path));
  return base_.unlink(path);
}

std::expected<void, FsError> FaultInjectingFs::mkdir(const std::string& path,
                                                     std::uint32_t mode) {
  ORBEL_TRY(state_->begin_step("mkdir", path));
  return base_.mkdir(path, mode);
}

std::expected<void, FsError> FaultInjectingFs::rmdir(const std::string& path) {
  ORBEL_TRY(state_->begin_step("rmdir", path));
  return base_.rmdir(path);
}

// Being a step of its own, a directory sync can fail after the rename before it has already taken
// effect.
std::expected<void, FsError> FaultInjectingFs::sync_dir(const std::string& path) {
  ORBEL_TRY(state_->begin_step("sync_dir", path));
  return base_.sync_dir(path);
}

}  // namespace orbel::core
