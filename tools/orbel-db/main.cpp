// orbel-db: a developer's tool for workspace databases.
//
//   orbel-db init PATH    creates (or migrates) the workspace database at PATH, ensures its
//                         default records and prints its schema version
//   orbel-db check PATH   opens PATH read-only and checks it: SQLite's integrity and foreign
//                         keys, the schema version, and the rules the schema relies on
//
// Exit status: 0 success, 1 a failure or a problem found, 2 wrong usage.

#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "check.hpp"
#include "orbel/storage/database/migrations.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/workspace/open.hpp"

namespace {

using orbel::storage::Connection;

constexpr std::string_view kUsage = "usage: orbel-db init PATH | orbel-db check PATH\n";

// SQLite takes only absolute paths here: resolve the directory, keep the file name.
std::string absolute_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return std::string(path);
  return fmt::format("{}/{}", cwd, path);
}

int init(const std::string& path) {
  const orbel::core::SystemClock clock;
  auto repository = orbel::storage::open_workspace_database(path, true, clock);
  if (!repository) {
    std::fprintf(stderr, "orbel-db: %s\n", repository.error().to_string().c_str());
    return 1;
  }
  auto version = orbel::storage::read_user_version(*repository);
  if (!version) {
    std::fprintf(stderr, "orbel-db: %s\n", version.error().to_string().c_str());
    return 1;
  }
  std::printf("%u\n", *version);
  if (repository->pre_migration_backup_path()) {
    std::fprintf(stderr, "backup before migrating: %s\n",
                 repository->pre_migration_backup_path()->c_str());
  }
  return 0;
}

int check(const std::string& path) {
  auto conn = Connection::open(path, orbel::storage::OpenMode::ReadOnly);
  if (!conn) {
    std::fprintf(stderr, "orbel-db: %s\n", conn.error().to_string().c_str());
    return 1;
  }
  auto problems = orbel::tools::check_workspace_database(*conn);
  if (!problems) {
    std::fprintf(stderr, "orbel-db: %s\n", problems.error().c_str());
    return 1;
  }
  for (const std::string& line : *problems) std::printf("%s\n", line.c_str());
  if (problems->empty()) {
    std::printf("ok\n");
    return 0;
  }
  std::printf("%zu problem(s)\n", problems->size());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  const std::string_view command = argv[1];
  const std::string path = absolute_path(argv[2]);
  if (command == "init") return init(path);
  if (command == "check") return check(path);
  std::fputs(kUsage.data(), stderr);
  return 2;
}
