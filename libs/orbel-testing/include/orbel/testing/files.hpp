#pragma once
// Whole-file reads and writes for tests, which check contents and set up fixtures.

#include <string>
#include <string_view>

namespace orbel::testing {

// The bytes of the file at `path`; "" when it cannot be read (a test then fails on the content).
std::string read_file(const std::string& path);

// Creates or truncates the file at `path` and writes `bytes`; answers whether all were written.
[[nodiscard]] bool write_file(const std::string& path, std::string_view bytes);

}  // namespace orbel::testing
