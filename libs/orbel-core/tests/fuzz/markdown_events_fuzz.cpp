// libFuzzer target: any input is either refused for a NUL byte or gives a well-formed stream (see
// markdown_events_check.hpp), with math off and on. Built only with clang (see CMakeLists.txt).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "../markdown_events_check.hpp"
#include "orbel/core/markdown/markdown_events.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (int math = 0; math < 2; ++math) {
    orbel::core::MarkdownEventOptions options;
    options.math = math == 1;
    auto events = orbel::core::parse_markdown_event_stream(text, options);
    if (!events) {
      if (text.find('\0') == std::string_view::npos) std::abort();
      continue;
    }
    if (!orbel::core::testing::check_markdown_events(text, *events).empty()) std::abort();
  }
  return 0;
}
