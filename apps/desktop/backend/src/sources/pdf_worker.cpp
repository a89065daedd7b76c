// The PDF worker process: one PDF on standard input, one reply on standard output.
//
// Text comes from poppler's text device: its words in reading order, each fed through the glyph
// sink below one glyph per character with the character's box, so the page text is laid out by
// this system's own spacing rules (a line feed between lines, a space between words), not by
// poppler's. The device is driven directly (poppler's private headers), not through poppler-cpp:
// the C++ wrapper gives a word's font size only with a font record for each of its characters,
// which doubled the time of a large document, copies the cross-reference table for every page
// and converts every word to UTF-16 and back.

#include "sources/pdf_worker_internal.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <poppler/Error.h>
#include <poppler/GlobalParams.h>
#include <poppler/PDFDoc.h>
#include <poppler/Stream.h>
#include <poppler/TextOutputDev.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "orbel/core/base/text.hpp"
#include "sources/pdf_reply_internal.hpp"

namespace orbel::desktop::sources {

namespace {

void ignore_poppler_message(ErrorCategory, Goffset, const char*) {}

// What the extractor reports, glyph by glyph, into the page texts.
class PdfTextSink {
 public:
  std::vector<PdfPageText> pages;
  bool budget_exceeded = false;

  void page_started(std::uint32_t number) {
    pages.push_back(PdfPageText{number, {}});
    last_end_ = 100000.0;
    last_y_ = 0.0;
    first_char_ = false;
  }
  void word_started() { first_char_ = true; }

  // `x`, `y`: the glyph's origin in top-down page coordinates; `size`: its glyph size; `advance`:
  // its width in page units. False when the text budget is spent.
  bool glyph_emitted(double x, double y, double size, double advance, std::string_view text) {
    if (first_char_) {
      const double dy = std::fabs(y - last_y_);
      const bool far_line = dy > 1.5 * size;
      const bool next_line = x < last_end_ && dy > 0.5 * size;
      if (next_line && !far_line && ends_in_hyphenated_word()) {
        // A word hyphenated at the end of the line before: joined without its hyphen, so a
        // search for the whole word finds it.
        pages.back().text.pop_back();
        --used_;
      } else {
        if (far_line && !append("\n")) return false;
        if (next_line && !append("\n")) return false;
        if (x > last_end_ + 0.1 * size && !append(" ")) return false;
      }
    }
    if (!append(text)) return false;
    first_char_ = false;
    last_y_ = y;
    last_end_ = x + advance;
    return true;
  }

 private:
  // The page so far ends in "-" right after a character that is not a space or a line feed.
  bool ends_in_hyphenated_word() const {
    const std::string& text = pages.back().text;
    return text.size() >= 2 && text.back() == '-' && text[text.size() - 2] != ' ' &&
           text[text.size() - 2] != '\n' && text[text.size() - 2] != '-';
  }

  bool append(std::string_view text) {
    if (used_ + text.size() > kPdfTextBudget) {
      budget_exceeded = true;
      return false;
    }
    pages.back().text.append(text);
    used_ += text.size();
    return true;
  }

  std::uint64_t used_ = 0;
  double last_end_ = 100000.0;
  double last_y_ = 0.0;
  bool first_char_ = false;
};

// Right-to-left scripts are laid out in visual order: the extractor reports their letters left
// to right across the page, so a Hebrew or Arabic word arrives reversed. Each line is put back
// into logical order as poppler's own text output does, with the direction taken per line
// rather than per page (so a Hebrew paragraph on an English page reads in its own order): in a
// line that is mostly left-to-right, every run of right-to-left letters (with the neutral
// characters between them) is reversed in place; in a line that is mostly right-to-left, the
// whole line is reversed and every run of left-to-right letters and digits inside it turned
// back. Digits count as left-to-right, and the spaces and punctuation at the edges of a run stay
// where they are. The byte length of the page does not change.
enum class BidiClass : unsigned char { Left, Right, Number, Neutral };

BidiClass bidi_class(char32_t c) {
  if (c < 0x80) {
    if (c >= '0' && c <= '9') return BidiClass::Number;
    const char32_t lower = c | 0x20;
    return lower >= 'a' && lower <= 'z' ? BidiClass::Left : BidiClass::Neutral;
  }
  if ((c >= 0x660 && c <= 0x669) || (c >= 0x6F0 && c <= 0x6F9)) return BidiClass::Number;
  if ((c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) ||
      (c >= 0xFE70 && c <= 0xFEFF) || (c >= 0x10800 && c <= 0x10FFF) ||
      (c >= 0x1E800 && c <= 0x1EFFF)) {
    return BidiClass::Right;
  }
  if (c < 0xC0 || c == 0xD7 || c == 0xF7 || (c >= 0x0300 && c <= 0x036F) ||
      (c >= 0x2000 && c <= 0x2BFF) || (c >= 0x3000 && c <= 0x303F) ||
      (c >= 0xFE00 && c <= 0xFE0F)) {
    return BidiClass::Neutral;
  }
  return BidiClass::Left;
}

struct BidiChar {
  std::size_t offset;  // into the page text
  std::size_t length;  // its UTF-8 length
  BidiClass type;
};

// Reverses chars[first, last) in the output: their bytes are written from the last to the first.
void emit_reversed(const std::string& text, const std::vector<BidiChar>& chars, std::size_t first,
                   std::size_t last, std::string& out) {
  for (std::size_t k = last; k > first; --k) {
    out.append(text, chars[k - 1].offset, chars[k - 1].length);
  }
}
void emit_forward(const std::string& text, const std::vector<BidiChar>& chars, std::size_t first,
                  std::size_t last, std::string& out) {
  if (first < last) {
    out.append(text, chars[first].offset,
               chars[last - 1].offset + chars[last - 1].length - chars[first].offset);
  }
}

// One line, chars[begin, end), in logical order.
void reorder_line(const std::string& text, const std::vector<BidiChar>& chars, std::size_t begin,
                  std::size_t end, bool left_to_right, std::string& out) {
  const auto is_right = [&](std::size_t k) { return chars[k].type == BidiClass::Right; };
  const auto is_strong_left = [&](std::size_t k) {
    return chars[k].type == BidiClass::Left || chars[k].type == BidiClass::Number;
  };
  if (left_to_right) {
    std::size_t i = begin;
    while (i < end) {
      std::size_t j = i;
      while (j < end && !is_right(j)) ++j;
      emit_forward(text, chars, i, j, out);
      if (j == end) break;
      // A right-to-left run: from this letter to the last right-to-left letter before the next
      // left-to-right one.
      std::size_t run_end = j;
      for (std::size_t k = j; k < end && !is_strong_left(k); ++k) {
        if (is_right(k)) run_end = k + 1;
      }
      emit_reversed(text, chars, j, run_end, out);
      i = run_end;
    }
    return;
  }
  // Right-to-left line: read from its right end; left-to-right runs keep their order.
  std::size_t i = end;
  while (i > begin) {
    std::size_t j = i;
    while (j > begin && !is_strong_left(j - 1)) --j;
    emit_reversed(text, chars, j, i, out);
    if (j == begin) break;
    std::size_t run_begin = j;
    for (std::size_t k = j; k > begin && !is_right(k - 1); --k) {
      if (is_strong_left(k - 1)) run_begin = k - 1;
    }
    emit_forward(text, chars, run_begin, j, out);
    i = run_begin;
  }
}

void put_right_to_left_in_logical_order(std::string& text) {
  std::vector<BidiChar> chars;
  bool any_right = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = core::decode_utf8_at(text, i);
    const std::size_t length = decoded ? decoded->length : 1;
    const BidiClass type = decoded ? bidi_class(decoded->scalar) : BidiClass::Neutral;
    any_right = any_right || type == BidiClass::Right;
    chars.push_back(BidiChar{i, length, type});
    i += length;
  }
  if (!any_right) return;
  std::string out;
  out.reserve(text.size());
  std::size_t line_begin = 0;
  long balance = 0;  // the line's left-to-right letters minus its right-to-left ones
  for (std::size_t k = 0; k <= chars.size(); ++k) {
    if (k == chars.size() || text[chars[k].offset] == '\n') {
      reorder_line(text, chars, line_begin, k, balance >= 0, out);
      if (k < chars.size()) out.push_back('\n');
      line_begin = k + 1;
      balance = 0;
    } else if (chars[k].type == BidiClass::Left) {
      ++balance;
    } else if (chars[k].type == BidiClass::Right) {
      --balance;
    }
  }
  text = std::move(out);
}

// Whether the text may hold a right-to-left letter: a lead byte of U+0590..U+08FF, or of the
// three-byte and four-byte ranges where presentation forms and historic scripts lie.
bool may_hold_right_to_left(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 0xD6 && byte <= 0xDF) || byte == 0xE0 || byte == 0xEF || byte == 0xF0) return true;
  }
  return false;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The worker's input, read into one mapping of the largest size it may have: only the pages
// the PDF fills become resident, and it never moves as it grows (a growing string would hold
// its old and its new copy at once, twice the PDF at the peak).
class InputBuffer {
 public:
  InputBuffer(const InputBuffer&) = delete;
  InputBuffer& operator=(const InputBuffer&) = delete;
  explicit InputBuffer(std::size_t capacity) : capacity_(capacity) {
    void* mapped = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped != MAP_FAILED) data_ = static_cast<char*>(mapped);
  }
  ~InputBuffer() { release(); }
  bool mapped() const { return data_ != nullptr; }
  std::string_view view() const { return {data_ == nullptr ? "" : data_, size_}; }
  void release() {
    if (data_ != nullptr) ::munmap(data_, capacity_);
    data_ = nullptr;
    size_ = 0;
  }

  // Reads `fd` to its end or to the capacity; the errno of a failed read, else 0.
  int read_from(int fd) {
    while (size_ < capacity_) {
      const std::size_t want = std::min<std::size_t>(capacity_ - size_, 1 << 20);
      const ssize_t n = ::read(fd, data_ + size_, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) break;
      size_ += static_cast<std::size_t>(n);
    }
    return 0;
  }

 private:
  std::size_t capacity_;
  std::size_t size_ = 0;
  char* data_ = nullptr;
};

// The UTF-8 of one character of a word: a character that is no Unicode scalar becomes U+FFFD,
// and a NUL is no text at all.
void glyph_text(Unicode c, std::string& out) {
  out.clear();
  if (c == 0) return;
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  core::append_utf8(out, static_cast<char32_t>(c));
}

PdfWorkerReply extract(std::string_view input) {
  setErrorCallback(ignore_poppler_message);
  if (!globalParams) globalParams = std::make_unique<GlobalParams>();
  // The document reads the mapped input in place; the stream is the document's.
  PDFDoc document(
      new MemStream(input.data(), 0, static_cast<Goffset>(input.size()), Object(objNull)));
  if (!document.isOk()) {
    // Loading has already tried the empty password: a document it did not open is locked.
    if (document.getErrorCode() == errEncrypted) {
      return PdfWorkerFailed{"PDF error: the document is encrypted and needs a password"};
    }
    return PdfWorkerFailed{"PDF error: the document could not be loaded (error " +
                           std::to_string(document.getErrorCode()) + ")"};
  }
  const int count = document.getNumPages();
  if (count < 0) return PdfWorkerFailed{"PDF error: the page tree could not be read"};
  if (static_cast<std::uint32_t>(count) > kPdfMaxPages) return PdfPageLimitExceeded{};
  PdfTextSink sink;
  std::string glyph;
  for (int number = 1; number <= count; ++number) {
    sink.page_started(static_cast<std::uint32_t>(number));
    // Words in reading order (flows, blocks, lines), each with its characters' boxes: one text
    // device per page, as the device keeps its page.
    TextOutputDev device(nullptr, false, 0, false, false);
    if (!device.isOk()) return PdfWorkerFailed{"PDF error: the text device could not be made"};
    document.displayPage(&device, number, 72, 72, 0, false, false, false);
    TextPage* page = device.takeText();
    bool within_budget = true;
    for (const TextFlow* flow = page->getFlows(); flow && within_budget; flow = flow->getNext()) {
      for (const TextBlock* block = flow->getBlocks(); block && within_budget;
           block = block->getNext()) {
        for (const TextLine* line = block->getLines(); line && within_budget;
             line = line->getNext()) {
          for (const TextWord* word = line->getWords(); word && within_budget;
               word = word->getNext()) {
            sink.word_started();
            double size = word->getFontSize();
            if (!(size > 0)) {
              double x_min = 0, y_min = 0, x_max = 0, y_max = 0;
              word->getBBox(&x_min, &y_min, &x_max, &y_max);
              size = y_max - y_min;
            }
            for (int k = 0; k < word->getLength() && within_budget; ++k) {
              glyph_text(*word->getChar(k), glyph);
              if (glyph.empty()) continue;
              double x_min = 0, y_min = 0, x_max = 0, y_max = 0;
              word->getCharBBox(k, &x_min, &y_min, &x_max, &y_max);
              within_budget = sink.glyph_emitted(x_min, y_max, size, x_max - x_min, glyph);
            }
          }
        }
      }
    }
    page->decRefCnt();
    if (!within_budget) return PdfTextBudgetExceeded{};
    std::string& text = sink.pages.back().text;
    if (may_hold_right_to_left(text)) put_right_to_left_in_logical_order(text);
  }
  return std::move(sink.pages);
}

}  // namespace

int run_pdf_worker(int in_fd, int out_fd) {
  // A closed standard output must end in exit code 1, not in death by SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  InputBuffer input(kPdfInputLimit + 1);
  PdfWorkerReply outcome;
  if (!input.mapped()) {
    outcome = PdfWorkerFailed{std::string("读取 PDF worker 输入失败：") + std::strerror(errno)};
  } else if (const int error = input.read_from(in_fd); error != 0) {
    outcome = PdfWorkerFailed{std::string("读取 PDF worker 输入失败：") + std::strerror(error)};
  } else if (input.view().size() > kPdfInputLimit) {
    outcome = PdfWorkerFailed{"PDF 文件超过 50 MiB 限制"};
  } else {
    outcome = extract(input.view());
  }
  input.release();  // the document is gone; the reply is built without the PDF beside it
  return write_all(out_fd, encode_pdf_worker_reply(outcome)) ? 0 : 1;
}

}  // namespace orbel::desktop::sources

// fontconfig, which poppler asks for the standard fonts, keeps caches for the life of the
// process. In a leak-checking build that would turn every worker's exit into a failure, so its
// allocations are not reported; nothing else is suppressed. An ordinary build never calls this.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
