// The PDF worker process: one PDF on standard input, one reply on standard output.
//
// Text comes from poppler-cpp's word boxes. Each word is fed through the glyph sink below, one
// glyph per character with the character's box, so the page text is laid out by this system's
// own spacing rules (a line feed between lines, a space between words), not by poppler's.

#include "sources/pdf_worker_internal.hpp"

#include <unistd.h>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>

#include "orbel/core/base/text.hpp"
#include "sources/pdf_reply_internal.hpp"

namespace orbel::desktop::sources {

namespace {

void ignore_poppler_message(const std::string&, void*) {}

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
      if (dy > 1.5 * size && !append("\n")) return false;
      if (x < last_end_ && dy > 0.5 * size && !append("\n")) return false;
      if (x > last_end_ + 0.1 * size && !append(" ")) return false;
    }
    if (!append(text)) return false;
    first_char_ = false;
    last_y_ = y;
    last_end_ = x + advance;
    return true;
  }

 private:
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

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads `fd` to its end, at most `limit` bytes; the errno of a failed read, else 0.
int read_at_most(int fd, std::size_t limit, std::string& out) {
  std::string buffer(64 * 1024, '\0');
  while (out.size() < limit) {
    const std::size_t want = std::min(buffer.size(), limit - out.size());
    const ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return 0;
}

// The UTF-8 of the scalars of one word box, one text per glyph.
std::vector<std::string> glyph_texts(const poppler::ustring& word) {
  std::vector<std::string> glyphs;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char32_t c = word[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < word.size() && word[i + 1] >= 0xDC00 &&
        word[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (word[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    std::string text;
    core::append_utf8(text, c);
    glyphs.push_back(std::move(text));
  }
  return glyphs;
}

PdfWorkerReply extract(const std::string& input) {
  poppler::set_debug_error_function(ignore_poppler_message, nullptr);
  if (input.size() > static_cast<std::size_t>(INT32_MAX)) {
    return PdfWorkerFailed{"PDF 文件超过 50 MiB 限制"};
  }
  std::unique_ptr<poppler::document> document(poppler::document::load_from_raw_data(
      input.data(), static_cast<int>(input.size()), std::string(), std::string()));
  if (!document) return PdfWorkerFailed{"PDF error: the document could not be loaded"};
  // The load has already tried the empty password. A document it did not open is locked, and
  // a locked document has no page tree (asking it for its pages dereferences nothing); it is
  // also not reported as encrypted, so lockedness is the only test that holds.
  if (document->is_locked()) {
    return PdfWorkerFailed{"PDF error: the document is encrypted and needs a password"};
  }
  const int count = document->pages();
  if (count < 0) return PdfWorkerFailed{"PDF error: the page tree could not be read"};
  if (static_cast<std::uint32_t>(count) > kPdfMaxPages) return PdfPageLimitExceeded{};
  PdfTextSink sink;
  for (int index = 0; index < count; ++index) {
    sink.page_started(static_cast<std::uint32_t>(index + 1));
    std::unique_ptr<poppler::page> page(document->create_page(index));
    if (!page) continue;
    for (const poppler::text_box& box : page->text_list(poppler::page::text_list_include_font)) {
      sink.word_started();
      const std::vector<std::string> glyphs = glyph_texts(box.text());
      double size = box.get_font_size();
      if (!(size > 0)) size = box.bbox().height();
      for (std::size_t i = 0; i < glyphs.size(); ++i) {
        const poppler::rectf glyph = box.char_bbox(i);
        if (!sink.glyph_emitted(glyph.left(), glyph.bottom(), size, glyph.width(), glyphs[i])) {
          return PdfTextBudgetExceeded{};
        }
      }
    }
  }
  return std::move(sink.pages);
}

}  // namespace

int run_pdf_worker(int in_fd, int out_fd) {
  // A closed standard output must end in exit code 1, not in death by SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  std::string input;
  PdfWorkerReply outcome;
  if (const int error = read_at_most(in_fd, kPdfInputLimit + 1, input); error != 0) {
    outcome = PdfWorkerFailed{std::string("读取 PDF worker 输入失败：") + std::strerror(error)};
  } else if (input.size() > kPdfInputLimit) {
    outcome = PdfWorkerFailed{"PDF 文件超过 50 MiB 限制"};
  } else {
    outcome = extract(input);
  }
  input.clear();
  input.shrink_to_fit();
  return write_all(out_fd, encode_pdf_worker_reply(outcome)) ? 0 : 1;
}

}  // namespace orbel::desktop::sources

// fontconfig, which poppler asks for the standard fonts, keeps caches for the life of the
// process. In a leak-checking build that would turn every worker's exit into a failure, so its
// allocations are not reported; nothing else is suppressed. An ordinary build never calls this.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
