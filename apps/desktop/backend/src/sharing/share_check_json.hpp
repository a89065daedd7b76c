#pragma once
// JSON that a browser acts on without running code (an import map, speculation rules), read as
// its parser reads its strings, for the reader's check.

#include <string>
#include <string_view>

namespace orbel::desktop::sharing::check {

// `text` with every JSON string escape decoded ("\/", "\n", "\u002F", a surrogate pair as one
// character), wherever it stands: what the addresses it spells are once parsed. A lone
// surrogate becomes U+FFFD; an escape JSON does not know stays as written.
std::string decode_json_escapes(std::string_view text);

}  // namespace orbel::desktop::sharing::check
