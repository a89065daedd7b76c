#pragma once
// UTF-8 helpers over byte strings: validation, decoding one scalar value, counting, character
// boundaries, and trimming by the Unicode White_Space property.
//
// Text is passed as std::string_view of bytes. Functions that only make sense on valid UTF-8 say
// what they do with invalid bytes instead of failing, so callers that already validated pay
// nothing and callers that did not still get a defined answer.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orbel::core {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates (U+D800..U+DFFF),
// nothing above U+10FFFF, no stray or missing continuation bytes.
bool is_valid_utf8(std::string_view text);

// One scalar value decoded from UTF-8 and the number of bytes (1..4) it took.
struct DecodedScalar {
  char32_t scalar = 0;
  std::size_t length = 0;
};

// Decodes the well-formed UTF-8 sequence that starts at byte `index` of `text`. Returns nothing
// when `index` is at or past the end, or when the bytes there are not a well-formed sequence
// (a continuation byte, an overlong form, a surrogate, a value above U+10FFFF, or a sequence cut
// off by the end of `text`).
std::optional<DecodedScalar> decode_utf8_at(std::string_view text, std::size_t index);

// Appends the UTF-8 encoding of `scalar`. Requires a Unicode scalar value (at most U+10FFFF and
// not a surrogate); callers check that first.
void append_utf8(std::string& out, char32_t scalar);

// The number of Unicode scalar values in valid UTF-8 `text`. For invalid text, the number of
// bytes that are not continuation bytes (10xxxxxx).
std::size_t utf8_scalar_count(std::string_view text);

// True when `byte_index` is 0, `text.size()`, or the index of a byte that is not a continuation
// byte; false inside a multibyte character and past the end.
bool is_utf8_char_boundary(std::string_view text, std::size_t byte_index);

// The largest character boundary at or below `byte_index`; `text.size()` when `byte_index` is
// at or past the end.
std::size_t floor_char_boundary(std::string_view text, std::size_t byte_index);

// Whether `c` has the Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// `text` without the White_Space characters at its start, end, or both. The result is a view
// into `text`. Trimming stops at the first byte that does not begin a well-formed white-space
// character, so invalid bytes are never removed.
std::string_view trim_start_white_space(std::string_view text);
std::string_view trim_end_white_space(std::string_view text);
std::string_view trim_white_space(std::string_view text);

// Blank: empty or only White_Space. Non-blank: something remains after trimming.
bool is_blank(std::string_view text);
inline bool is_non_blank(std::string_view text) { return !is_blank(text); }

// Whether `a` and `b` are equal with ASCII letters compared without case (other bytes exactly).
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace orbel::core
