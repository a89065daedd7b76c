/*
 * Runs the file-system operations of orbel::core against real files in temporary directories and
 * checks both the answer and what is left on disk. Helpers set up files, links, pipes and sockets
 * with plain system calls, so that setup is never counted as a step of the code under test.
 * Refusals are checked with tables that pair a path with the expected error kind. For failures in
 * mid-operation, a clean run through FaultInjectingFs first records the steps; the operation is
 * then repeated in a new directory for each step, with that step made to fail. Tests that need a
 * fixed umask change it for the whole process and restore it on exit.
 */
#include "orbel/core/base/fs.hpp"

#include <gtest/gtest.h>

#include "orbel/testing/temp_dir.hpp"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// Readable names in failure messages.
namespace orbel::core {
// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads must stay in the
// namespace of the enums they print. Moved into the anonymous namespace below, they would no
// longer be found and failures would show raw values.
void PrintTo(FsErrorKind kind, std::ostream* os) { *os << fs_error_kind_name(kind); }
void PrintTo(FileKind kind, std::ostream* os) { *os << file_kind_name(kind); }
}  // namespace orbel::core

namespace {

using orbel::core::classify_path;
using orbel::core::FaultInjectingFs;
using orbel::core::FaultMode;
using orbel::core::FileKind;
using orbel::core::FsError;
using orbel::core::FsErrorKind;

using orbel::testing::TempDir;

// The ASSERT here returns only from this helper: a failed write marks the test as failed, but the
// calling test carries on with its next line.
void put(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

// Follows symbolic links. A file that cannot be opened reads as an empty string, so an empty
// result does not tell a missing file from an empty one; pair it with exists or names_in where
// that matters.
std::string get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Uses lstat, so a dangling link counts as existing. Tests rely on this to see that the target of
// such a link was not created.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Hidden names are included, so a forgotten temporary such as ".target.tmp-..." shows up in the
// comparison. Links are listed by their own name and not followed.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified; sorting lets callers compare with a fixed list, which they
  // must write in byte order.
  std::sort(names.begin(), names.end());
  return names;
}

// Only makes the name and opens no end, so the pipe has neither reader nor writer.
void make_fifo(const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }

void make_socket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, because one byte of sun_path must stay zero to end the string; the
  // zero-initialised addr provides it, as std::copy adds no terminator.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::copy(path.begin(), path.end(), addr.sun_path);
  // Binding is what creates the socket file. Nothing listens on it, since the tests need only a
  // file of that type.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);  // the socket file stays
}

void make_symlink(const std::string& target, const std::string& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
}

std::uint32_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  // Drops the file-type bits and keeps the permission bits along with setuid, setgid and sticky,
  // so a regular file with mode 0640 gives exactly 0640.
  return st.st_mode & 07777;
}

// Sets the umask for one test and puts the old one back.
class UmaskGuard {
 public:
  // umask returns the previous mask while setting the new one, so a single call both saves and
  // sets. The mask belongs to the whole process, so files made by put or mkdir under the guard are
  // affected too.
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  // A copy would restore the mask a second time, possibly after a later guard had set another one.
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

// Reduces the trace to operation names in call order, so that a whole sequence can be compared at
// once.
std::vector<std::string> ops_of(const FaultInjectingFs& fs) {
  std::vector<std::string> ops;
  for (const auto& step : fs.trace()) ops.push_back(step.operation);
  return ops;
}

// Usable only in functions returning void, since a failing ASSERT returns from the caller. The
// result expression is evaluated at least twice, so a call passed directly runs again and must
// give the same error the second time; otherwise store the result first.
#define ASSERT_ERROR_KIND(result, expected_kind)                                          \
  do {                                                                                    \
    ASSERT_FALSE((result).has_value());                                                   \
    ASSERT_EQ((result).error().kind, (expected_kind)) << (result).error().to_string();    \
  } while (0)

// ---------------------------------------------------------------------------------------------

// A NUL would cut the C string short, so the call would act on another path: every operation
// must refuse it before touching anything.
TEST(FsPaths, EmbeddedNulIsRefusedEverywhereAndTouchesNothing) {
  TempDir dir;
  const std::string victim = dir / "a";
  put(victim, "keep");
  // The explicit length 2 keeps the NUL, where building from the bare literal would stop at it and
  // add nothing. Read as a C string, the whole value is just the path of "a", which is why that
  // file is the one at risk.
  const std::string bad = victim + std::string("\0b", 2);
  auto& fs = orbel::core::default_fs();

  // Wrapping each call in a function gives them one signature, so the loop below can apply the
  // same check to all. The two Fs entries go to the interface directly, showing that the refusal
  // does not depend on the free functions above it.
  const std::vector<std::pair<const char*, std::function<std::expected<void, FsError>()>>>
      calls = {
          {"remove_file", [&] { return orbel::core::remove_file(fs, bad); }},
          {"atomic_replace", [&] { return orbel::core::atomic_replace(fs, bad, "x", 0600); }},
          {"write_new_file", [&] { return orbel::core::write_new_file(fs, bad, "x", 0600); }},
          {"rename_no_replace",
           [&] { return orbel::core::rename_no_replace(fs, bad, dir / "c"); }},
          {"hard_link", [&] { return orbel::core::hard_link(fs, bad, dir / "c"); }},
          {"create_dir_all", [&] { return orbel::core::create_dir_all(fs, bad, 0700); }},
          {"Fs::unlink", [&] { return fs.unlink(bad); }},
          {"Fs::rename", [&] { return fs.rename(bad, dir / "c"); }},
      };
  for (const auto& [name, call] : calls) {
    auto r = call();
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().kind, FsErrorKind::InvalidPath) << name;
  }
  EXPECT_EQ(orbel::core::classify_path(bad).error().kind, FsErrorKind::InvalidPath);
  EXPECT_EQ(orbel::core::read_file(bad).error().kind, FsErrorKind::InvalidPath);
  EXPECT_EQ(orbel::core::read_file("").error().kind, FsErrorKind::InvalidPath);
  // Had the path been cut at the NUL, remove_file would have deleted this file and atomic_replace
  // would have put "x" in it. The listing after it shows that no "c" was made by the rename or
  // link calls either.
  EXPECT_EQ(get(victim), "keep");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a"});
}

TEST(FsError, RendersOperationPathsAndSystemText) {
  // The expected text contains the Linux number and wording for EEXIST. With two paths the message
  // joins them by an arrow; with one path, as below, only that path appears.
  EXPECT_EQ(orbel::core::fs_os_error(EEXIST, "rename", "/a", "/b").to_string(),
            "rename /a -> /b: File exists (os error 17)");
  auto e = orbel::core::fs_os_error(EEXIST, "rename", "/a", "/b");
  EXPECT_EQ(e.kind, FsErrorKind::AlreadyExists);

  TempDir dir;
  auto missing = orbel::core::remove_file(orbel::core::default_fs(), dir / "nope");
  ASSERT_ERROR_KIND(missing, FsErrorKind::NotFound);
  EXPECT_EQ(missing.error().os_error, ENOENT);
  // The message names the operation the caller asked for, "remove_file", and not the system call
  // beneath it.
  EXPECT_EQ(missing.error().to_string(),
            "remove_file " + (dir / "nope") + ": No such file or directory (os error 2)");

  make_fifo(dir / "fifo");
  auto fifo = orbel::core::read_file(dir / "fifo");
  ASSERT_ERROR_KIND(fifo, FsErrorKind::NotRegularFile);
  // This refusal comes from the file's type and not from a failed system call, so the text has no
  // "(os error ...)" part.
  EXPECT_EQ(fifo.error().to_string(), "read " + (dir / "fifo") + ": not a regular file");
}

// ---------------------------------------------------------------------------------------------

TEST(FsClassify, KindsWithoutFollowingLinks) {
  TempDir dir;
  put(dir / "file", "12345");
  // chmod sets the mode exactly, whereas the mode put creates with depends on the umask. The check
  // of info->mode below needs the exact value.
  ASSERT_EQ(::chmod((dir / "file").c_str(), 0640), 0);
  ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0700), 0);
  make_symlink(dir / "file", dir / "link-to-file");
  make_symlink(dir / "dir", dir / "link-to-dir");
  // Its target never exists. Classifying must still answer Symlink and not Missing, because the
  // link itself is there.
  make_symlink(dir / "nowhere", dir / "dangling");
  make_fifo(dir / "fifo");
  make_socket(dir / "sock");

  const std::pair<std::string, FileKind> cases[] = {
      {"missing", FileKind::Missing},     {"file", FileKind::Regular},
      {"dir", FileKind::Directory},       {"link-to-file", FileKind::Symlink},
      {"link-to-dir", FileKind::Symlink}, {"dangling", FileKind::Symlink},
      {"fifo", FileKind::Other},          {"sock", FileKind::Other},
  };
  for (const auto& [name, kind] : cases) {
    auto got = orbel::core::classify_path(dir / name);
    ASSERT_TRUE(got.has_value()) << name << ": " << got.error().to_string();
    EXPECT_EQ(*got, kind) << name << " is " << orbel::core::file_kind_name(*got);
  }
  if (exists("/dev/null")) {
    EXPECT_EQ(orbel::core::classify_path("/dev/null"), FileKind::Other);
  }

  auto info = orbel::core::inspect_path(dir / "file");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->size, 5u);
  EXPECT_EQ(info->mode, 0640u);

  // Looking through a regular file as if it were a directory is an error, not "missing".
  auto through = orbel::core::classify_path(dir / "file/x");
  ASSERT_ERROR_KIND(through, FsErrorKind::NotDirectory);
}

TEST(FsReadFile, ReadsRegularFilesUpToTheCap) {
  TempDir dir;
  // Holds a NUL and a byte that is not valid UTF-8, to show that content passes through as raw
  // bytes. The length 4 is given since the literal would otherwise end after "a".
  const std::string bytes("a\0b\xff", 4);
  put(dir / "f", bytes);
  put(dir / "empty", "");
  EXPECT_EQ(orbel::core::read_file(dir / "f"), bytes);
  // The cap is inclusive: these 4 bytes pass with a cap of 4 and are TooLarge with a cap of 3. By
  // the same rule an empty file passes with a cap of 0.
  EXPECT_EQ(orbel::core::read_file(dir / "f", 4), bytes);
  EXPECT_EQ(orbel::core::read_file(dir / "empty", 0), "");
  auto over = orbel::core::read_file(dir / "f", 3);
  ASSERT_ERROR_KIND(over, FsErrorKind::TooLarge);

  // Larger than one read, so the cap is also checked across reads.
  const std::string big(200000, 'x');
  put(dir / "big", big);
  EXPECT_EQ(orbel::core::read_file(dir / "big", big.size()), big);
  // One byte under the size must be refused as a whole; a truncated result would be returned as a
  // value and fail the check.
  ASSERT_ERROR_KIND(orbel::core::read_file(dir / "big", big.size() - 1), FsErrorKind::TooLarge);
}

TEST(FsReadFile, RefusesEverythingButARegularFile) {
  TempDir dir;
  put(dir / "file", "secret");
  ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0700), 0);
  make_symlink(dir / "file", dir / "link");
  make_symlink(dir / "nowhere", dir / "dangling");
  make_fifo(dir / "fifo");  // no writer: a blocking open would hang this test
  make_socket(dir / "sock");

  // The good link and the dangling one give the same Symlink error, so the refusal does not depend
  // on what the link points to. A missing path is the one case reported as NotFound.
  const std::pair<std::string, FsErrorKind> cases[] = {
      {dir / "missing", FsErrorKind::NotFound},
      {dir / "link", FsErrorKind::Symlink},
      {dir / "dangling", FsErrorKind::Symlink},
      {dir / "dir", FsErrorKind::NotRegularFile},
      {dir / "fifo", FsErrorKind::NotRegularFile},
      {dir / "sock", FsErrorKind::NotRegularFile},
      {"/dev/zero", FsErrorKind::NotRegularFile},  // would never end if read
  };
  for (const auto& [path, kind] : cases) {
    if (path == "/dev/zero" && !exists(path)) continue;
    // The cap of 1 MiB is far above the 6 bytes of "secret", so the size cannot be the cause of
    // any refusal here.
    auto got = orbel::core::read_file(path, 1 << 20);
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_EQ(got.error().kind, kind) << got.error().to_string();
  }
}

TEST(FsOpenAppend, AppendsAtTheEndAndCreatesWithTheMode) {
  TempDir dir;
  // The guard needs a name to live until the end of the test. Mask 022 takes away write permission
  // for group and others; 0640 has neither bit, so the file must end up with exactly 0640.
  UmaskGuard umask(022);
  orbel::core::PosixFs fs;
  const std::string path = dir / "log";
  // The file is opened anew for each line. The first pass creates it; the second finds it present
  // and must add to it without truncating.
  for (std::string_view line : {"one\n", "two\n"}) {
    auto file = fs.open_append(path, 0640);
    ASSERT_TRUE(file) << file.error().to_string();
    ASSERT_TRUE((*file)->append(line));
    ASSERT_TRUE((*file)->close());
  }
  EXPECT_EQ(get(path), "one\ntwo\n");
  EXPECT_EQ(mode_of(path), 0640u);

  // Two open handles both land at the end.
  auto a = fs.open_append(path, 0640);
  auto b = fs.open_append(path, 0640);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->append("a\n"));
  // Handle b was opened when the file was 8 bytes long. If it wrote at the position it had then,
  // "b" would overwrite the "a" line; the expected text shows that each append goes to the current
  // end.
  ASSERT_TRUE((*b)->append("b\n"));
  EXPECT_EQ(get(path), "one\ntwo\na\nb\n");
}

TEST(FsOpenAppend, RefusesLinksAndSpecialFilesWithoutBlocking) {
  TempDir dir;
  put(dir / "file", "keep");
  ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0700), 0);
  make_symlink(dir / "file", dir / "link");
  make_symlink(dir / "nowhere", dir / "dangling");
  make_fifo(dir / "fifo");  // no reader: a blocking open would hang this test
  orbel::core::PosixFs fs;
  // The last two rows cover paths with nothing to open: a missing parent directory is not created
  // and gives NotFound, and the empty path is refused as InvalidPath.
  const std::pair<std::string, FsErrorKind> cases[] = {
      {dir / "link", FsErrorKind::Symlink},
      {dir / "dangling", FsErrorKind::Symlink},
      {dir / "dir", FsErrorKind::NotRegularFile},
      {dir / "fifo", FsErrorKind::NotRegularFile},
      {dir / "missing-dir/log", FsErrorKind::NotFound},
      {"", FsErrorKind::InvalidPath},
  };
  for (const auto& [path, kind] : cases) {
    auto got = fs.open_append(path, 0600);
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_EQ(got.error().kind, kind) << got.error().to_string();
  }
  // The link's target was not written to, and the dangling link's target was not created. An open
  // that followed links and was allowed to create would have made "nowhere".
  EXPECT_EQ(get(dir / "file"), "keep");
  EXPECT_FALSE(exists(dir / "nowhere"));
}

// The seam's read answers what read_file answers, refusals included.
TEST(FsReadFile, ThroughTheSeamRefusesAsTheDirectRead) {
  TempDir dir;
  put(dir / "f", "abc");
  make_fifo(dir / "fifo");
  orbel::core::PosixFs fs;
  EXPECT_EQ(fs.read_file(dir / "f", 3), "abc");
  ASSERT_ERROR_KIND(fs.read_file(dir / "f", 2), FsErrorKind::TooLarge);
  ASSERT_ERROR_KIND(fs.read_file(dir / "fifo", 10), FsErrorKind::NotRegularFile);
  ASSERT_ERROR_KIND(fs.read_file(dir / "missing", 10), FsErrorKind::NotFound);
}

// Append a line and read it back through the seam: failing any one step stops there with an
// Injected error, and what was written before the failure is all there is.
TEST(FaultInjectingFs, FailsEveryStepOfAnAppendAndARead) {
  // One append followed by a read, in five steps. Each ORBEL_TRY hands an error straight back, so
  // the steps after a failed one are not attempted.
  auto run = [](FaultInjectingFs& fs,
                const std::string& path) -> std::expected<std::string, FsError> {
    auto file = ORBEL_TRY(fs.open_append(path, 0600));
    ORBEL_TRY(file->append("line\n"));
    ORBEL_TRY(file->sync());
    ORBEL_TRY(file->close());
    return fs.read_file(path, 1024);
  };
  TempDir probe_dir;
  // The probe run has no fault set. Its trace fixes the order of the steps, and its step count
  // bounds the loop below, so an added step is covered by the loop once the expected list is
  // updated.
  FaultInjectingFs probe(orbel::core::default_fs());
  EXPECT_EQ(run(probe, probe_dir / "log"), "line\n");
  EXPECT_EQ(ops_of(probe),
            (std::vector<std::string>{"open_append", "append", "sync", "close", "read"}));

  const std::uint64_t steps = probe.steps();
  for (std::uint64_t step = 1; step <= steps; ++step) {
    TempDir dir;
    FaultInjectingFs fs(orbel::core::default_fs());
    fs.fail_at(step, FaultMode::Once);
    auto got = run(fs, dir / "log");
    ASSERT_FALSE(got.has_value()) << "step " << step;
    EXPECT_EQ(got.error().kind, FsErrorKind::Injected) << "step " << step;
    // The failed step is counted, and a higher number would mean something was tried after it.
    EXPECT_EQ(fs.steps(), step);
    // A failed open creates nothing; a failed append leaves the file empty; after it the line
    // is whole.
    if (step == 1) {
      EXPECT_FALSE(exists(dir / "log"));
    } else {
      // Step 2 is the append: the file was already created by step 1, so it exists but is empty.
      // From step 3 on the line has been written, even when it is the read that fails.
      EXPECT_EQ(get(dir / "log"), step == 2 ? "" : "line\n") << "step " << step;
    }
  }
}

// ---------------------------------------------------------------------------------------------

TEST(FaultInjectingFs, FailsTheChosenStepOnceOrFromThenOn) {
  TempDir dir;
  FaultInjectingFs fs(orbel::core::default_fs());

  // Steps count from 1, so of the three mkdir calls only "b" fails. The failed call still counts,
  // giving 3 steps, but leaves no directory behind.
  fs.fail_at(2, FaultMode::Once);
  EXPECT_TRUE(fs.mkdir(dir / "a", 0700).has_value());
  auto second = fs.mkdir(dir / "b", 0700);
  ASSERT_ERROR_KIND(second, FsErrorKind::Injected);
  EXPECT_TRUE(fs.mkdir(dir / "c", 0700).has_value());
  EXPECT_EQ(fs.steps(), 3u);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a", "c"}));

  // Setting a new fault starts the count again: three steps were already made, yet the next call
  // is step 1 and fails. The rmdir after it fails as well, although "a" exists and is empty, and
  // the count reads 2.
  fs.fail_at(1, FaultMode::FromThenOn);
  EXPECT_FALSE(fs.mkdir(dir / "d", 0700).has_value());
  EXPECT_FALSE(fs.rmdir(dir / "a").has_value());
  EXPECT_EQ(fs.steps(), 2u);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a", "c"}));

  // Clears the fault and the trace together, so the rmdir now works and is the only step recorded.
  fs.reset();
  EXPECT_TRUE(fs.rmdir(dir / "a").has_value());
  ASSERT_EQ(fs.trace().size(), 1u);
  EXPECT_EQ(fs.trace()[0].operation, "rmdir");
  EXPECT_EQ(fs.trace()[0].path, dir / "a");
}

// ---------------------------------------------------------------------------------------------

TEST(FsAtomicReplace, WritesThroughADurableTemporaryBesideTheTarget) {
  TempDir dir;
  // Under mask 022 a file created with 0666 would come out as 0644. The separate set_mode step is
  // what gives the exact mode checked below.
  UmaskGuard umask(022);
  FaultInjectingFs fs(orbel::core::default_fs());
  const std::string target = dir / "settings.json";
  put(target, "old");

  fs.reset();
  // The token fixes the temporary's name, so the trace can be compared with
  // ".settings.json.tmp-tok". Later calls leave it out.
  ASSERT_TRUE(orbel::core::atomic_replace(fs, target, "new", 0666, "tok").has_value());
  EXPECT_EQ(get(target), "new");
  EXPECT_EQ(mode_of(target), 0666u);  // exactly, despite the umask
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});

  // The data is durable before the rename makes it visible, and the rename before we return.
  EXPECT_EQ(ops_of(fs), (std::vector<std::string>{"create", "set_mode", "append", "sync", "close",
                                                  "rename", "sync_dir"}));
  // The first step creates the temporary in the target's own directory. That keeps both names on
  // one file system, which rename needs.
  EXPECT_EQ(fs.trace().front().path, dir / ".settings.json.tmp-tok");
  EXPECT_EQ(fs.trace().back().path, dir.path());

  // Without a token each write picks its own random temporary name.
  std::vector<std::string> temps;
  for (int i = 0; i < 2; ++i) {
    fs.reset();
    ASSERT_TRUE(orbel::core::atomic_replace(fs, target, "again", 0600).has_value());
    // Copied out before the next reset empties the trace.
    temps.push_back(fs.trace().front().path);
  }
  EXPECT_NE(temps[0], temps[1]);
  // rfind with start position 0 can match only at the very beginning, so this is a starts-with
  // test. The random part after the prefix is left open.
  EXPECT_EQ(temps[0].rfind(dir / ".settings.json.tmp-", 0), 0u) << temps[0];

  // A missing target is created, empty content included.
  ASSERT_TRUE(orbel::core::atomic_replace(fs, dir / "fresh", "", 0600).has_value());
  EXPECT_EQ(get(dir / "fresh"), "");
}

TEST(FsAtomicReplace, RefusesWhatIsNotARegularFileOrAPlainParent) {
  TempDir dir;
  auto& fs = orbel::core::default_fs();
  put(dir / "real", "target of the link");
  make_symlink(dir / "real", dir / "link");
  ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir / "elsewhere").c_str(), 0700), 0);
  make_symlink(dir / "elsewhere", dir / "dirlink");
  make_fifo(dir / "fifo");

  // The first three rows refuse the target itself, the next three its parent directory. The last
  // two end in "/" and "..", which give no file name to write to.
  const std::pair<std::string, FsErrorKind> cases[] = {
      {dir / "link", FsErrorKind::Symlink},
      {dir / "dir", FsErrorKind::NotRegularFile},
      {dir / "fifo", FsErrorKind::NotRegularFile},
      {dir / "dirlink/f", FsErrorKind::Symlink},  // the parent is a link
      {dir / "real/f", FsErrorKind::NotDirectory},
      {dir / "missing/f", FsErrorKind::NotFound},
      {dir / "dir/", FsErrorKind::InvalidPath},
      {dir / "dir/..", FsErrorKind::InvalidPath},
  };
  for (const auto& [path, kind] : cases) {
    auto r = orbel::core::atomic_replace(fs, path, "x", 0600);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().kind, kind) << r.error().to_string();
  }
  // Replacing through the link would have changed "real", and writing through "dirlink" would have
  // left a file in "elsewhere". The final listing also shows that no refused call left a temporary
  // behind.
  EXPECT_EQ(get(dir / "real"), "target of the link");
  EXPECT_TRUE(names_in(dir / "elsewhere").empty());
  EXPECT_TRUE(names_in(dir / "dir").empty());
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"dir", "dirlink", "elsewhere", "fifo", "link", "real"}));
}

// One way of publishing a file, run against a directory that holds "old" at "target" (or
// nothing there when `old` is empty).
struct PublishCase {
  const char* name;
  std::string old;  // "" = no target beforehand
  // When false, the fault-injecting layer reports the no-replace rename as unsupported, which
  // forces the fallback of link followed by unlink.
  bool no_replace_supported;
  bool new_only;  // refuses an existing target
  // Gets the file system and the target path, and must publish the content "new", because the
  // shared checks compare with that text.
  std::function<std::expected<void, FsError>(FaultInjectingFs&, const std::string&)> run;
};

std::vector<PublishCase> publish_cases() {
  auto replace = [](FaultInjectingFs& fs, const std::string& path) {
    return orbel::core::atomic_replace(fs, path, "new", 0600);
  };
  auto create = [](FaultInjectingFs& fs, const std::string& path) {
    return orbel::core::write_new_file(fs, path, "new", 0600);
  };
  // Each row is run through both the failed-step and the crash test below, so a new way of
  // publishing is covered by adding a row here.
  return {
      {"atomic_replace over a file", "old", true, false, replace},
      {"atomic_replace onto nothing", "", true, false, replace},
      {"write_new_file", "", true, true, create},
      {"write_new_file by link + unlink", "", false, true, create},
  };
}

// Runs `c` once without failures in a scratch directory and answers its step trace.
std::vector<std::string> clean_run(const PublishCase& c) {
  TempDir dir;
  if (!c.old.empty()) put(dir / "target", c.old);
  FaultInjectingFs fs(orbel::core::default_fs());
  fs.set_rename_no_replace_supported(c.no_replace_supported);
  fs.reset();
  auto r = c.run(fs, dir / "target");
  EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
  EXPECT_EQ(get(dir / "target"), "new") << c.name;
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"}) << c.name;
  // The callers use the length of this trace as the number of steps to fail, and the names to find
  // the publishing step.
  return ops_of(fs);
}

// Index (1-based) of the step after which the target holds the new content.
std::size_t publish_step(const std::vector<std::string>& ops) {
  for (std::size_t i = 0; i < ops.size(); ++i) {
    // A rename_no_replace directly followed by link was an unsupported attempt that published
    // nothing, so the link counts instead. For create, set_mode, append, sync, close, rename,
    // sync_dir the match is at index 5 and the answer is 6.
    if (ops[i] == "rename" || ops[i] == "link" ||
        (ops[i] == "rename_no_replace" && (i + 1 >= ops.size() || ops[i + 1] != "link"))) {
      return i + 1;
    }
  }
  // ADD_FAILURE is used because an ASSERT cannot appear in a function that returns a value. The
  // returned length then treats every step as lying before publication.
  ADD_FAILURE() << "no publishing step";
  return ops.size();
}

TEST(FsAtomicReplace, EveryFailedStepLeavesOldOrNewContentAndNoTemporary) {
  for (const auto& c : publish_cases()) {
    const auto ops = clean_run(c);
    const std::size_t published = publish_step(ops);
    for (std::size_t step = 1; step <= ops.size(); ++step) {
      SCOPED_TRACE(std::string(c.name) + ", failing step " + std::to_string(step) + " (" +
                   ops[step - 1] + ")");
      TempDir dir;
      const std::string target = dir / "target";
      if (!c.old.empty()) put(target, c.old);
      FaultInjectingFs fs(orbel::core::default_fs());
      fs.set_rename_no_replace_supported(c.no_replace_supported);
      // With Once only the chosen step fails, so the clean-up that follows can still run. That is
      // why no temporary may remain in any of these cases.
      fs.fail_at(step, FaultMode::Once);

      auto r = c.run(fs, target);
      // A failure up to publication must be reported, and so must a failed directory flush, even
      // though the new content is already in place. For other later steps, such as dropping the
      // temporary's name after a link, the result is left open.
      if (step <= published || ops[step - 1] == "sync_dir") {
        ASSERT_ERROR_KIND(r, FsErrorKind::Injected);
      }
      if (step <= published) {
        if (c.old.empty()) {
          // With no old target the directory must be empty again: neither a partial target nor a
          // temporary.
          EXPECT_TRUE(names_in(dir.path()).empty());
        } else {
          EXPECT_EQ(get(target), c.old);
          EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
        }
      } else {
        // After publishing, only the temporary's name or the directory flush is left to fail:
        // the target is complete either way.
        EXPECT_EQ(get(target), "new");
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
      }
    }
  }
}

// A crash stops every step from the chosen one on, clean-up included; running the operation
// again must then finish the job.
TEST(FsAtomicReplace, ACrashAtAnyStepIsRepairedByRunningAgain) {
  for (const auto& c : publish_cases()) {
    const auto ops = clean_run(c);
    const std::size_t published = publish_step(ops);
    for (std::size_t step = 1; step <= ops.size(); ++step) {
      SCOPED_TRACE(std::string(c.name) + ", crash at step " + std::to_string(step));
      TempDir dir;
      const std::string target = dir / "target";
      if (!c.old.empty()) put(target, c.old);
      FaultInjectingFs fs(orbel::core::default_fs());
      fs.set_rename_no_replace_supported(c.no_replace_supported);
      fs.fail_at(step, FaultMode::FromThenOn);
      // Here every step must lead to an error, later ones included, because the directory flush
      // fails too once the crash point is passed.
      EXPECT_FALSE(c.run(fs, target).has_value());
      if (step <= published) {
        if (c.old.empty()) {
          EXPECT_FALSE(exists(target));
        } else {
          EXPECT_EQ(get(target), c.old);
        }
      } else {
        EXPECT_EQ(get(target), "new");
      }
      // Clean-up fails as well after a crash, so a temporary may stay behind. It must carry the
      // recognisable ".target.tmp-" prefix; any other name is an error.
      for (const auto& name : names_in(dir.path())) {
        EXPECT_TRUE(name == "target" || name.rfind(".target.tmp-", 0) == 0) << name;
      }

      // Lifting the fault stands for the restart: the directory keeps whatever the crashed run
      // left, and the second run has to cope with it.
      fs.reset();
      if (step > published && c.new_only) {
        // A new-file write already published cannot be repeated: the target exists.
        ASSERT_ERROR_KIND(c.run(fs, target), FsErrorKind::AlreadyExists);
      } else {
        auto again = c.run(fs, target);
        ASSERT_TRUE(again.has_value()) << again.error().to_string();
      }
      EXPECT_EQ(get(target), "new");
    }
  }
}

// ---------------------------------------------------------------------------------------------

TEST(FsWriteNewFile, RefusesAnExistingTargetAndLeavesItAlone) {
  TempDir dir;
  FaultInjectingFs fs(orbel::core::default_fs());
  put(dir / "file", "old");
  make_symlink(dir / "nowhere", dir / "dangling");
  ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0700), 0);

  // The dangling link counts as an existing target although it leads nowhere. Treating it as free
  // would replace the link or write through it.
  for (const char* name : {"file", "dangling", "dir"}) {
    auto r = orbel::core::write_new_file(fs, dir / name, "new", 0600);
    ASSERT_ERROR_KIND(r, FsErrorKind::AlreadyExists);
  }
  EXPECT_EQ(get(dir / "file"), "old");
  EXPECT_EQ(classify_path(dir / "dangling"), FileKind::Symlink);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"dangling", "dir", "file"}));

  // Publishing never replaces, so a target that appears during the write survives too.
  fs.reset();
  ASSERT_TRUE(orbel::core::write_new_file(fs, dir / "new", "x", 0600).has_value());
  auto ops = ops_of(fs);
  // The trace shows which call published the file. A plain rename would replace a target created
  // after an earlier existence check, so its absence matters as much as the presence of the other.
  EXPECT_NE(std::find(ops.begin(), ops.end(), "rename_no_replace"), ops.end());
  EXPECT_EQ(std::find(ops.begin(), ops.end(), "rename"), ops.end());
}

TEST(FsRenameNoReplace, MovesOnlyOntoNothing) {
  // Both ways of moving must give the same answers for files; only the directory case at the end
  // may differ.
  for (bool supported : {true, false}) {
    SCOPED_TRACE(supported ? "renameat2" : "link + unlink");
    TempDir dir;
    FaultInjectingFs fs(orbel::core::default_fs());
    fs.set_rename_no_replace_supported(supported);
    put(dir / "a", "A");
    put(dir / "b", "B");

    ASSERT_ERROR_KIND(orbel::core::rename_no_replace(fs, dir / "a", dir / "b"),
                      FsErrorKind::AlreadyExists);
    EXPECT_EQ(get(dir / "a"), "A");
    EXPECT_EQ(get(dir / "b"), "B");

    ASSERT_TRUE(orbel::core::rename_no_replace(fs, dir / "a", dir / "c").has_value());
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(get(dir / "c"), "A");

    // Directories cannot be linked, so only the real no-replace rename moves them.
    ASSERT_EQ(::mkdir((dir / "d").c_str(), 0700), 0);
    auto moved = orbel::core::rename_no_replace(fs, dir / "d", dir / "e");
    if (supported) {
      ASSERT_TRUE(moved.has_value()) << moved.error().to_string();
      EXPECT_EQ(classify_path(dir / "e"), FileKind::Directory);
    } else {
      ASSERT_ERROR_KIND(moved, FsErrorKind::Unsupported);
      // A refused move must leave the directory under its old name.
      EXPECT_EQ(classify_path(dir / "d"), FileKind::Directory);
    }
  }
}

TEST(FsHardLink, AddsASecondNameOnlyForARegularFile) {
  TempDir dir;
  auto& fs = orbel::core::default_fs();
  put(dir / "a", "A");
  put(dir / "taken", "T");
  make_symlink(dir / "a", dir / "link");

  ASSERT_TRUE(orbel::core::hard_link(fs, dir / "a", dir / "b").has_value());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "b").c_str(), &st), 0);
  // A count of 2 shows that "b" is a second name for the same file; a copy with equal content
  // would have 1.
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(get(dir / "b"), "A");

  ASSERT_ERROR_KIND(orbel::core::hard_link(fs, dir / "a", dir / "taken"),
                    FsErrorKind::AlreadyExists);
  EXPECT_EQ(get(dir / "taken"), "T");
  // "link" points to a regular file that could be linked, but the source is judged by its own type
  // and not followed.
  ASSERT_ERROR_KIND(orbel::core::hard_link(fs, dir / "link", dir / "c"), FsErrorKind::Symlink);
  ASSERT_ERROR_KIND(orbel::core::hard_link(fs, dir / "none", dir / "c"), FsErrorKind::NotFound);
  EXPECT_FALSE(exists(dir / "c"));
}

TEST(FsRemove, RemovesOnlyTheKindAsked) {
  TempDir dir;
  auto& fs = orbel::core::default_fs();
  put(dir / "file", "F");
  ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0700), 0);
  make_symlink(dir / "file", dir / "link");
  make_symlink(dir / "dir", dir / "dirlink");

  ASSERT_ERROR_KIND(orbel::core::remove_file(fs, dir / "none"), FsErrorKind::NotFound);
  ASSERT_ERROR_KIND(orbel::core::remove_file(fs, dir / "link"), FsErrorKind::Symlink);
  ASSERT_ERROR_KIND(orbel::core::remove_file(fs, dir / "dir"), FsErrorKind::NotRegularFile);
  ASSERT_ERROR_KIND(orbel::core::remove_empty_dir(fs, dir / "dirlink"), FsErrorKind::Symlink);
  ASSERT_ERROR_KIND(orbel::core::remove_empty_dir(fs, dir / "file"), FsErrorKind::NotDirectory);
  // Checked after all five refusals and before the real removals, so any wrong deletion shows
  // here.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"dir", "dirlink", "file", "link"}));

  ASSERT_TRUE(orbel::core::remove_file(fs, dir / "file").has_value());
  ASSERT_TRUE(orbel::core::remove_empty_dir(fs, dir / "dir").has_value());
  // Both links now dangle and are still listed: removing a target does not touch the links to it.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"dirlink", "link"}));
}

// ---------------------------------------------------------------------------------------------

TEST(FsCreateDirAll, CreatesMissingAncestorsAndAcceptsExisting) {
  TempDir dir;
  auto& fs = orbel::core::default_fs();
  // The trailing slash is accepted and adds no extra level. The later calls show that existing
  // directories, the root included, count as success.
  ASSERT_TRUE(orbel::core::create_dir_all(fs, dir / "a/b/c/", 0700).has_value());
  EXPECT_EQ(classify_path(dir / "a/b/c"), FileKind::Directory);
  ASSERT_TRUE(orbel::core::create_dir_all(fs, dir / "a/b", 0700).has_value());
  ASSERT_TRUE(orbel::core::create_dir_all(fs, "/", 0700).has_value());
}

TEST(FsCreateDirAll, RefusesALinkOrFileInTheWay) {
  TempDir dir;
  auto& fs = orbel::core::default_fs();
  ASSERT_EQ(::mkdir((dir / "real").c_str(), 0700), 0);
  make_symlink(dir / "real", dir / "link");
  put(dir / "file", "F");

  // The rows with deeper paths put the obstacle in the middle, so each existing component has to
  // be checked and not only the last one.
  const std::pair<std::string, FsErrorKind> cases[] = {
      {dir / "link", FsErrorKind::Symlink},
      {dir / "link/new/sub", FsErrorKind::Symlink},
      {dir / "file", FsErrorKind::NotDirectory},
      {dir / "file/sub", FsErrorKind::NotDirectory},
  };
  for (const auto& [path, kind] : cases) {
    auto r = orbel::core::create_dir_all(fs, path, 0700);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().kind, kind) << r.error().to_string();
  }
  // Following the link would have created "new/sub" inside this directory.
  EXPECT_TRUE(names_in(dir / "real").empty());
}

TEST(FsCreateDirAll, ResumesAfterACrashAtAnyStep) {
  for (std::uint64_t step = 1; step <= 3; ++step) {
    SCOPED_TRACE("crash at mkdir " + std::to_string(step));
    TempDir dir;
    FaultInjectingFs fs(orbel::core::default_fs());
    fs.fail_at(step, FaultMode::FromThenOn);
    // The macro runs the call twice, which works because FromThenOn keeps failing and no further
    // directory is made. With Once the second call would succeed.
    ASSERT_ERROR_KIND(orbel::core::create_dir_all(fs, dir / "a/b/c", 0700),
                      FsErrorKind::Injected);
    fs.reset();
    ASSERT_TRUE(orbel::core::create_dir_all(fs, dir / "a/b/c", 0700).has_value());
    // One mkdir is needed for each of a, b and c. A crash at step 1 leaves all 3 to make, at step
    // 2 "a" exists and 2 remain, at step 3 only 1; directories already present cost no step.
    EXPECT_EQ(fs.steps(), 4 - step);  // only what was still missing is made
    EXPECT_EQ(classify_path(dir / "a/b/c"), FileKind::Directory);
  }
}

TEST(FsFsyncDirectory, FlushesOnlyARealDirectory) {
  TempDir dir;
  auto& fs = orbel::core::default_fs();
  put(dir / "file", "F");
  // Points at a real directory that could itself be flushed, so the Symlink error below comes from
  // the link alone.
  make_symlink(dir.path(), dir / "link");
  EXPECT_TRUE(orbel::core::fsync_directory(fs, dir.path()).has_value());

  const std::pair<std::string, FsErrorKind> cases[] = {
      {dir / "link", FsErrorKind::Symlink},
      {dir / "file", FsErrorKind::NotDirectory},
      {dir / "none", FsErrorKind::NotFound},
  };
  for (const auto& [path, kind] : cases) {
    auto r = orbel::core::fsync_directory(fs, path);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().kind, kind) << r.error().to_string();
  }
}

}  // namespace
