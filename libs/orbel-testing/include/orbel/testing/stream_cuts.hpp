#pragma once
// The ways a test hands one stream to a reader in pieces: whole, cut in two at every offset
// (an empty first or last piece included), and one byte at a time. A reader whose answer
// depends on where the network happened to split its bytes fails on one of them.

#include <string>
#include <string_view>
#include <vector>

namespace orbel::testing {

inline std::vector<std::vector<std::string>> stream_cuts(std::string_view stream) {
  std::vector<std::vector<std::string>> cuts;
  cuts.push_back({std::string(stream)});
  for (std::size_t k = 0; k <= stream.size(); ++k) {
    cuts.push_back({std::string(stream.substr(0, k)), std::string(stream.substr(k))});
  }
  std::vector<std::string> bytes;
  for (char b : stream) bytes.emplace_back(1, b);
  cuts.push_back(std::move(bytes));
  return cuts;
}

}  // namespace orbel::testing
