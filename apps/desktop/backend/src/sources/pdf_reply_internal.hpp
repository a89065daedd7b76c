#pragma once
// The PDF worker's reply: the whole of its standard output, "KEZPDF01", a status byte and a body
// (all integers unsigned 32-bit big-endian):
//   0 Ok                  page count, then per page: page number, text length, text (UTF-8)
//   1 TextBudgetExceeded  nothing
//   2 PageLimitExceeded   nothing
//   3 Failed              message length, message
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orbel::desktop::sources {

inline constexpr std::string_view kPdfReplyMagic = "KEZPDF01";
inline constexpr std::uint32_t kPdfMaxPages = 10'000;
inline constexpr std::uint64_t kPdfTextBudget = 16'777'216;
inline constexpr std::size_t kPdfErrorMessageLimit = 4096;
inline constexpr std::size_t kPdfReplyCap = 16'857'232;
inline constexpr std::size_t kPdfInputLimit = 52'428'800;

struct PdfPageText {
  std::uint32_t page_number = 0;
  std::string text;
  friend bool operator==(const PdfPageText&, const PdfPageText&) = default;
};

struct PdfTextBudgetExceeded {
  friend bool operator==(const PdfTextBudgetExceeded&, const PdfTextBudgetExceeded&) = default;
};
struct PdfPageLimitExceeded {
  friend bool operator==(const PdfPageLimitExceeded&, const PdfPageLimitExceeded&) = default;
};
struct PdfWorkerFailed {
  std::string message;
  friend bool operator==(const PdfWorkerFailed&, const PdfWorkerFailed&) = default;
};

// The worker's outcome, and what a decoded reply holds.
using PdfWorkerReply = std::variant<std::vector<PdfPageText>, PdfTextBudgetExceeded,
                                    PdfPageLimitExceeded, PdfWorkerFailed>;

// The complete reply; a failure message over 4096 bytes is cut on a character boundary.
std::string encode_pdf_worker_reply(const PdfWorkerReply& outcome);
// The decoded reply, or the message of the first problem ("PDF 解析响应不完整", ...).
std::expected<PdfWorkerReply, std::string> decode_pdf_worker_reply(std::string_view reply);

}  // namespace orbel::desktop::sources
