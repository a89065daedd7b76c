// Encoding and decoding the PDF worker's reply.

#include "sources/pdf_reply_internal.hpp"

#include <optional>

#include "orbel/core/base/text.hpp"

namespace orbel::desktop::sources {

namespace {

void append_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

std::unexpected<std::string> bad(std::string_view message) {
  return std::unexpected(std::string(message));
}

// Reads the u32 at `cursor` and advances it.
std::expected<std::uint32_t, std::string> read_reply_u32(std::string_view reply,
                                                         std::size_t& cursor) {
  if (cursor > SIZE_MAX - 4) return bad("PDF 解析响应长度溢出");
  if (cursor + 4 > reply.size()) return bad("PDF 解析响应不完整");
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    value = (value << 8) | static_cast<unsigned char>(reply[cursor + static_cast<std::size_t>(i)]);
  }
  cursor += 4;
  return value;
}

}  // namespace

std::string encode_pdf_worker_reply(const PdfWorkerReply& outcome) {
  std::string out(kPdfReplyMagic);
  if (const auto* pages = std::get_if<std::vector<PdfPageText>>(&outcome)) {
    // The exact size at once: a reply that doubled its way up would hold two copies of the text
    // beside the pages at its peak.
    std::size_t size = out.size() + 5;
    for (const PdfPageText& page : *pages) size += 8 + page.text.size();
    out.reserve(size);
    out.push_back('\0');
    append_u32(out, static_cast<std::uint32_t>(pages->size()));
    for (const PdfPageText& page : *pages) {
      append_u32(out, page.page_number);
      append_u32(out, static_cast<std::uint32_t>(page.text.size()));
      out += page.text;
    }
  } else if (std::holds_alternative<PdfTextBudgetExceeded>(outcome)) {
    out.push_back('\1');
  } else if (std::holds_alternative<PdfPageLimitExceeded>(outcome)) {
    out.push_back('\2');
  } else {
    std::string_view message = std::get<PdfWorkerFailed>(outcome).message;
    message = message.substr(0, core::floor_char_boundary(message, kPdfErrorMessageLimit));
    out.push_back('\3');
    append_u32(out, static_cast<std::uint32_t>(message.size()));
    out += message;
  }
  return out;
}

namespace {

// Decodes into `out`; the message of the first problem, or nothing.
std::optional<std::string> decode_into(std::string_view reply, PdfWorkerReply& out) {
  if (reply.size() <= kPdfReplyMagic.size() || !reply.starts_with(kPdfReplyMagic)) {
    return std::string("PDF 解析进程返回了无效协议");
  }
  const auto status = static_cast<unsigned char>(reply[8]);
  std::size_t cursor = 9;
  switch (status) {
    case 0: {
      auto count = read_reply_u32(reply, cursor);
      if (!count) return count.error();
      if (*count > kPdfMaxPages) {
        out = PdfPageLimitExceeded{};
        return std::nullopt;
      }
      std::vector<PdfPageText> pages;
      pages.reserve(*count);
      std::uint64_t total = 0;
      for (std::uint32_t i = 0; i < *count; ++i) {
        auto number = read_reply_u32(reply, cursor);
        if (!number) return number.error();
        auto length = read_reply_u32(reply, cursor);
        if (!length) return length.error();
        total += *length;
        if (total > kPdfTextBudget) {
          out = PdfTextBudgetExceeded{};
          return std::nullopt;
        }
        if (cursor > SIZE_MAX - *length) return std::string("PDF 解析响应长度溢出");
        const std::size_t end = cursor + *length;
        if (end > reply.size()) return std::string("PDF 解析响应不完整");
        const std::string_view text = reply.substr(cursor, *length);
        if (!core::is_valid_utf8(text)) return std::string("PDF 解析响应不是 UTF-8");
        pages.push_back(PdfPageText{*number, std::string(text)});
        cursor = end;
      }
      if (cursor != reply.size()) return std::string("PDF 解析响应包含多余数据");
      out = std::move(pages);
      return std::nullopt;
    }
    case 1:
    case 2:
      if (reply.size() != 9) return std::string("PDF 解析限制响应包含多余数据");
      if (status == 1) {
        out = PdfTextBudgetExceeded{};
      } else {
        out = PdfPageLimitExceeded{};
      }
      return std::nullopt;
    case 3: {
      auto length = read_reply_u32(reply, cursor);
      if (!length) return length.error();
      if (cursor > SIZE_MAX - *length) return std::string("PDF 解析错误响应长度溢出");
      const std::string_view message = reply.substr(cursor);
      if (cursor + *length != reply.size() || !core::is_valid_utf8(message)) {
        return std::string("PDF 解析错误响应无效");
      }
      out = PdfWorkerFailed{std::string(message)};
      return std::nullopt;
    }
    default:
      return std::string("PDF 解析进程返回了未知状态");
  }
}

}  // namespace

std::expected<PdfWorkerReply, std::string> decode_pdf_worker_reply(std::string_view reply) {
  PdfWorkerReply out;
  if (auto problem = decode_into(reply, out)) return std::unexpected(std::move(*problem));
  return out;
}

}  // namespace orbel::desktop::sources
