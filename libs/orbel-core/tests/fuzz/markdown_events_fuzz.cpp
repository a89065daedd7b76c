// libFuzzer target: any input either is refused for a NUL byte or gives a well-formed stream
// whose ranges nest and stay within the input. Built only with clang (see CMakeLists.txt).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "orbel/core/markdown_events.hpp"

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
    std::vector<const orbel::core::MarkdownEvent*> open;
    std::size_t last_leaf_end = 0;
    for (const auto& e : *events) {
      if (e.start > e.end || e.end > size) std::abort();
      if (!open.empty() && (e.start < open.back()->start || e.end > open.back()->end)) std::abort();
      switch (e.kind) {
        case orbel::core::MarkdownEventKind::kStart: open.push_back(&e); break;
        case orbel::core::MarkdownEventKind::kEnd:
          if (open.empty() || open.back()->tag != e.tag || open.back()->start != e.start ||
              open.back()->end != e.end)
            std::abort();
          open.pop_back();
          break;
        default:
          if (e.start < last_leaf_end) std::abort();
          last_leaf_end = e.end;
      }
    }
    if (!open.empty()) std::abort();
  }
  return 0;
}
