#include "sharing/share_html_syntax.hpp"

namespace orbel::desktop::sharing {

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::vector<std::string_view> srcset_addresses(std::string_view value) {
  std::vector<std::string_view> addresses;
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && (is_html_space(value[i]) || value[i] == ',')) ++i;
    if (i >= value.size()) break;
    std::size_t end = i;
    while (end < value.size() && !is_html_space(value[end])) ++end;
    std::string_view address = value.substr(i, end - i);
    i = end;
    if (address.ends_with(',')) {
      while (address.ends_with(',')) address.remove_suffix(1);
    } else {
      bool in_parentheses = false;
      while (i < value.size()) {
        const char c = value[i++];
        if (in_parentheses) {
          if (c == ')') in_parentheses = false;
        } else if (c == '(') {
          in_parentheses = true;
        } else if (c == ',') {
          break;
        }
      }
    }
    if (!address.empty()) addresses.push_back(address);
  }
  return addresses;
}

}  // namespace orbel::desktop::sharing
