// The resource workspace builder: Units, Block batches, Fragment cutting and the hashes.

#include "orbel/core/agent/resource_workspace.hpp"

#include "agent/resource_workspace_internal.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unordered_map>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <unordered_set>

#include "orbel/core/agent/task_scope_validation.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/document/hash.hpp"
#include "orbel/core/json/canonical_json.hpp"
#include "orbel/core/json/json_record.hpp"

namespace orbel::core {

using Kind = DomainError::Kind;

// ---- hash payloads and their records ----------------------------------------------------------
// Named (not anonymous) so that their codecs are ordinary definitions; nothing outside this file
// uses them.
namespace workspace_payloads {

struct DocumentBlockBatchPayload {
  std::string parser_version;
  std::string note_id;
  std::string text;
  std::vector<ResourceBlockEvidenceSpan> spans;
};

}  // namespace workspace_payloads

using workspace_payloads::DocumentBlockBatchPayload;

ORBEL_DECLARE_JSON_CODEC(DocumentBlockBatchPayload)

namespace {

const JsonRecord<ResourceBlockEvidenceSpan>& span_record() {
  using namespace json;
  using S = ResourceBlockEvidenceSpan;
  static const JsonRecord<S> record{"ResourceBlockEvidenceSpan",
                                    deny_unknown_fields,
                                    required("blockId", &S::block_id),
                                    required("blockOrdinal", &S::block_ordinal),
                                    required("contentHash", &S::content_hash),
                                    required("unitByteStart", &S::unit_byte_start),
                                    required("unitByteEnd", &S::unit_byte_end),
                                    required("blockByteStart", &S::block_byte_start),
                                    required("blockByteEnd", &S::block_byte_end)};
  return record;
}

const JsonTaggedUnion<ResourceUnitLocator>& locator_union() {
  using namespace json;
  static const JsonRecord<DocumentBlockLocator> block{
      "ResourceUnitLocator", deny_unknown_fields,
      expecting("struct variant ResourceUnitLocator::DocumentBlock"),
      required("noteId", &DocumentBlockLocator::note_id),
      required("blockId", &DocumentBlockLocator::block_id)};
  static const JsonRecord<DocumentBlockBatchLocator> batch{
      "ResourceUnitLocator", deny_unknown_fields,
      expecting("struct variant ResourceUnitLocator::DocumentBlockBatch"),
      required("noteId", &DocumentBlockBatchLocator::note_id),
      required("spans", &DocumentBlockBatchLocator::spans)};
  static const JsonRecord<SourceChunkLocator> chunk{
      "ResourceUnitLocator", deny_unknown_fields,
      expecting("struct variant ResourceUnitLocator::SourceChunk"),
      required("sourceFileId", &SourceChunkLocator::source_file_id),
      required("chunkId", &SourceChunkLocator::chunk_id)};
  static const JsonRecord<SyntheticEmptyLocator> empty{
      "ResourceUnitLocator", expecting("struct variant ResourceUnitLocator::SyntheticEmpty")};
  static const JsonTaggedUnion<ResourceUnitLocator> locators{
      "kind",
      "internally tagged enum ResourceUnitLocator",
      tag_case("documentBlock", block),
      tag_case("documentBlockBatch", batch),
      tag_case("sourceChunk", chunk),
      tag_case("syntheticEmpty", empty)};
  return locators;
}

const JsonRecord<DocumentBlockBatchPayload>& batch_payload_record() {
  using namespace json;
  using P = DocumentBlockBatchPayload;
  static const JsonRecord<P> record{
      "DocumentBlockBatchPayload", required("parserVersion", &P::parser_version),
      required("noteId", &P::note_id), required("text", &P::text), required("spans", &P::spans)};
  return record;
}

}  // namespace

ORBEL_DEFINE_JSON_CODEC(DocumentBlockBatchPayload, batch_payload_record)
ORBEL_DEFINE_JSON_CODEC(ResourceBlockEvidenceSpan, span_record)
ORBEL_DEFINE_JSON_CODEC(ResourceUnitLocator, locator_union)

namespace {

std::unexpected<DomainError> invalid(std::string_view text) {
  return std::unexpected(DomainError::with_text(Kind::InvalidResourceWorkspace, std::string(text)));
}

constexpr bool kWordScan = std::endian::native == std::endian::little;

// The eight bytes of `word` (in memory order) marked where canonical JSON escapes one (a
// control character, a quotation mark or a reverse solidus): a high bit is set in the byte of
// each term that is below 0x20, or zero after the xor. A borrow can also mark bytes above a true
// mark, never below it, so the lowest mark is exact.
std::uint64_t escape_marks(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const std::uint64_t quote = word ^ (kOnes * '"');
  const std::uint64_t solidus = word ^ (kOnes * '\\');
  return (((word - kOnes * 0x20) & ~word) | ((quote - kOnes) & ~quote) |
          ((solidus - kOnes) & ~solidus)) &
         kHigh;
}

bool is_escaped(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

#if defined(__SSE2__)
// `escape_marks` over sixteen bytes: bit k set where byte k is escaped.
unsigned escape_marks16(__m128i block) {
  const __m128i quote = _mm_cmpeq_epi8(block, _mm_set1_epi8('"'));
  const __m128i solidus = _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'));
  // Below 0x20: unchanged by the unsigned minimum with 0x1f.
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(block, _mm_set1_epi8(0x1f)), block);
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, solidus), control)));
}
#endif

// The position of the first byte at or after `from` that canonical JSON escapes in a string, or
// `text.size()`. Sixteen bytes (with SSE2) or eight are tested at a time: this is the inner
// loop of every measure.
std::size_t next_escaped_byte(std::string_view text, std::size_t from) {
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t i = from;
#if defined(__SSE2__)
  for (; i + 16 <= size; i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    if (const unsigned marks = escape_marks16(block); marks != 0) {
      return i + static_cast<std::size_t>(std::countr_zero(marks));
    }
  }
#endif
  if constexpr (kWordScan) {
    for (; i + 8 <= size; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      if (const std::uint64_t marks = escape_marks(word); marks != 0) {
        return i + static_cast<std::size_t>(std::countr_zero(marks) / 8);
      }
    }
  }
  for (; i < size; ++i) {
    if (is_escaped(static_cast<unsigned char>(data[i]))) return i;
  }
  return size;
}

// The bytes canonical JSON writes for one byte of a string (U+0000 is refused before this is
// asked): a quotation mark or reverse solidus takes two, a control character six (\u00xx).
std::uint64_t canonical_byte_cost(unsigned char c) {
  if (c == '"' || c == '\\') return 2;
  return c < 0x20 ? 6 : 1;
}

std::uint64_t canonical_text_cost(std::string_view text) {
  std::uint64_t cost = text.size();
  for (std::size_t i = next_escaped_byte(text, 0); i < text.size();
       i = next_escaped_byte(text, i + 1)) {
    cost += canonical_byte_cost(static_cast<unsigned char>(text[i])) - 1;
  }
  return cost;
}

// `canonical_text_cost`, or any value above `cap` once the cost passes it: for a measure that is
// only compared with a bound.
std::uint64_t canonical_text_cost_beyond(std::string_view text, std::uint64_t cap) {
  if (text.size() > cap) return text.size();
  return canonical_text_cost(text);
}

// The room `escape_into` may need for `bytes` of input: six bytes each, plus one block of 16
// written ahead.
constexpr std::size_t escaped_capacity(std::size_t bytes) { return 6 * bytes + 16; }

// Copies the block of bytes at `in` to `out` (sixteen with SSE2, else eight; none when fewer
// remain) and tells how many of them need no escape: the whole block, or those before its first
// byte that does (`marked`).
struct CleanRun {
  std::size_t bytes = 0;
  bool marked = false;
};
CleanRun copy_clean_run(const char* in, std::size_t left, char* out) {
#if defined(__SSE2__)
  if (left >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block);
    const unsigned marks = escape_marks16(block);
    if (marks == 0) return {16, false};
    return {static_cast<std::size_t>(std::countr_zero(marks)), true};
  }
#endif
  if (kWordScan && left >= 8) {
    std::uint64_t word;
    std::memcpy(&word, in, 8);
    std::memcpy(out, &word, 8);
    const std::uint64_t marks = escape_marks(word);
    if (marks == 0) return {8, false};
    return {static_cast<std::size_t>(std::countr_zero(marks) / 8), true};
  }
  return {};
}

// Writes [in, end) escaped as canonical JSON writes a string's content to `out`, which has room
// for `escaped_capacity(end - in)` bytes, and returns the end of what it wrote. Runs that need
// no escape are copied a block at a time, so a text rich in escapes costs no call per run
// between them.
char* escape_into(char* out, const char* in, const char* const end) {
  while (in < end) {
    const CleanRun run = copy_clean_run(in, static_cast<std::size_t>(end - in), out);
    in += run.bytes;
    out += run.bytes;
    if (run.bytes > 0 && !run.marked) continue;
    // A byte to escape, or one of the last few.
    const auto c = static_cast<unsigned char>(*in++);
    if (!is_escaped(c)) {
      *out++ = static_cast<char>(c);
    } else if (c == '"' || c == '\\') {
      *out++ = '\\';
      *out++ = static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      const char escaped[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      std::memcpy(out, escaped, 6);
      out += 6;
    }
  }
  return out;
}

// Canonical JSON written straight into SHA-256 (or only counted), for the two payloads that
// carry whole texts: the Fragment record and the resource content record. Their members are
// written in byte order of their keys, as canonical JSON sorts them; the tests pin the result
// against hashes computed independently. Texts hold no NUL here: Unit texts are refused with
// one before they are cut, and ids are made by the builder or checked by the selection. A
// hashing sink serves many records: `hash` ends one and starts the next.
class CanonicalSink {
 public:
  explicit CanonicalSink(bool hashing) {
    if (hashing) sha_.emplace();
  }

  // Small pieces are gathered before they reach SHA-256, whose per-call cost would dominate a
  // text rich in escapes; long runs of text go to it directly.
  void raw(std::string_view bytes) {
    size_ += bytes.size();
    if (!sha_) return;
    if (bytes.size() >= kDirectBytes) {
      flush();
      sha_->update(bytes);
      return;
    }
    if (used_ + bytes.size() > kBufferBytes) flush();
    std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
  }
  // Writes the text escaped into the buffer, a slice at a time.
  void string(std::string_view text) {
    if (!sha_) {
      size_ += 2 + canonical_text_cost(text);
      return;
    }
    raw("\"");
    const char* in = text.data();
    const char* const end = in + text.size();
    while (in < end) {
      if (kBufferBytes - used_ < escaped_capacity(kSliceBytes)) flush();
      const char* const stop = in + std::min<std::size_t>(end - in, kSliceBytes);
      char* const start = buffer_.data() + used_;
      const char* const out = escape_into(start, in, stop);
      in = stop;
      used_ += static_cast<std::size_t>(out - start);
      size_ += static_cast<std::uint64_t>(out - start);
    }
    raw("\"");
  }
  // A string whose text the caller has already escaped with `escape_into`.
  void escaped_string(std::string_view escaped) {
    raw("\"");
    raw(escaped);
    raw("\"");
  }
  void integer(std::uint64_t value) {
    char digits[20];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    raw(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  void key(std::string_view name) {
    raw("\"");
    raw(name);
    raw("\":");
  }
  // Opens the envelope {"domain":..,"payload": ...}; `close_envelope` ends it.
  void open_envelope(std::string_view domain) {
    raw("{");
    key("domain");
    string(domain);
    raw(",");
    key("payload");
  }
  void close_envelope() { raw("}"); }

  std::uint64_t size() const { return size_; }
  // The hash of everything written since the last one; the sink is then empty again.
  std::string hash() {
    flush();
    size_ = 0;
    return "sha256:" + hex_lower(sha_->finish());
  }

 private:
  static constexpr std::size_t kBufferBytes = 16 * 1024;
  static constexpr std::size_t kDirectBytes = 512;
  static constexpr std::size_t kSliceBytes = 1024;
  void flush() {
    sha_->update(std::string_view(buffer_.data(), used_));
    used_ = 0;
  }

  std::optional<Sha256> sha_;
  std::array<char, kBufferBytes> buffer_;
  std::size_t used_ = 0;
  std::uint64_t size_ = 0;
};

// {"byteEnd":..,"byteStart":..,"fragmentId":..,"resourceId":..,"sequence":..,"text":..,
//  "unitId":..}. `text` is escaped here, or written as it stands when `form` says the caller
// escaped it already.
enum class TextForm { Plain, Escaped };
void write_fragment_record(CanonicalSink& sink, std::string_view resource_id,
                           std::string_view unit_id, std::string_view fragment_id,
                           std::uint64_t sequence, std::uint64_t start, std::uint64_t end,
                           std::string_view text, TextForm form = TextForm::Plain) {
  sink.raw("{");
  sink.key("byteEnd");
  sink.integer(end);
  sink.raw(",");
  sink.key("byteStart");
  sink.integer(start);
  sink.raw(",");
  sink.key("fragmentId");
  sink.string(fragment_id);
  sink.raw(",");
  sink.key("resourceId");
  sink.string(resource_id);
  sink.raw(",");
  sink.key("sequence");
  sink.integer(sequence);
  sink.raw(",");
  sink.key("text");
  if (form == TextForm::Escaped) {
    sink.escaped_string(text);
  } else {
    sink.string(text);
  }
  sink.raw(",");
  sink.key("unitId");
  sink.string(unit_id);
  sink.raw("}");
}

// The resource content record {"mediaType":..,"parserVersion":..,"provider":..,
// "providerVersion":..,"units":[{"ordinal":..,"text":..,"unitId":..},..]}, written as the Units
// are cut: each Unit's text reaches it as the escaped pieces of its Fragments, so the text is
// read and escaped once for both hashes.
class ContentRecord {
 public:
  explicit ContentRecord(const ResourceManifestItem& item) : sink_(true) {
    sink_.open_envelope(kResourceContentAlgorithm);
    sink_.raw("{");
    sink_.key("mediaType");
    sink_.raw(to_json_string(item.media_type));
    sink_.raw(",");
    sink_.key("parserVersion");
    sink_.string(item.parser_version);
    sink_.raw(",");
    sink_.key("provider");
    sink_.raw(to_json_string(item.provider));
    sink_.raw(",");
    sink_.key("providerVersion");
    sink_.string(item.provider_version);
    sink_.raw(",");
    sink_.key("units");
    sink_.raw("[");
  }
  // Opens Unit `ordinal`'s object up to its text; `text_piece` then adds its escaped text.
  void open_unit(std::uint64_t ordinal) {
    if (ordinal > 0) sink_.raw(",");
    sink_.raw("{");
    sink_.key("ordinal");
    sink_.integer(ordinal);
    sink_.raw(",");
    sink_.key("text");
    sink_.raw("\"");
  }
  void text_piece(std::string_view escaped) { sink_.raw(escaped); }
  void close_unit(std::string_view unit_id) {
    sink_.raw("\",");
    sink_.key("unitId");
    sink_.string(unit_id);
    sink_.raw("}");
  }
  std::string hash() {
    sink_.raw("]}");
    sink_.close_envelope();
    return sink_.hash();
  }

 private:
  CanonicalSink sink_;
};

std::string padded(std::uint64_t n) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%03llu", static_cast<unsigned long long>(n));
  return buffer;
}

std::size_t decimal_digits(std::uint64_t n) {
  std::size_t digits = 1;
  while (n >= 10) {
    n /= 10;
    ++digits;
  }
  return digits;
}

bool valid_title(std::string_view title) {
  return is_non_blank(title) && title.size() <= 256 && title.find('\0') == std::string_view::npos;
}

// One Unit's text before it is cut, with its locator. A Unit that is exactly one Block or chunk
// borrows that text from the loaded input, which outlives the build; only a batch of several
// Blocks owns its joined text. Each text is then copied once, into its Fragments.
struct UnitDraft {
  ResourceUnitLocator locator;
  std::string owned;
  std::optional<std::string_view> borrowed;
  bool refused_nul = false;  // the text's source was already refused with a NUL in it
  std::string_view text() const { return borrowed ? *borrowed : std::string_view(owned); }
};

// Cuts Unit texts into Fragments of at most 4096 bytes whose canonical record stays within 5120
// bytes. The canonical size of a record is that of the same record with empty text plus the
// text's escaped size. Each candidate piece is escaped once, into a scratch buffer: its size
// measures the candidate, a piece cut shorter keeps a prefix of it (escaping maps each
// character on its own), and the accepted bytes go to both the Fragment's hash and the
// resource's content record. One cutter serves a whole build.
class FragmentCutter {
 public:
  explicit FragmentCutter(const ResourceFragmentation& profile)
      : profile_(profile),
        sink_(true),
        escaped_(escaped_capacity(std::max<std::uint64_t>(profile.max_fragment_utf8_bytes, 1))) {}

  std::expected<std::vector<ResourceFragment>, DomainError> cut(
      std::string_view resource_id, std::string_view unit_id, std::uint64_t resource,
      std::uint64_t unit, std::string_view text, ContentRecord& content) {
    std::vector<ResourceFragment> fragments;
    const std::uint64_t length = text.size();
    fragments.reserve(length / std::max<std::uint64_t>(profile_.max_fragment_utf8_bytes, 1) + 1);
    auto accept = [&](std::string fragment_id, std::uint64_t sequence, std::uint64_t start,
                      std::uint64_t end, std::string_view escaped) {
      sink_.open_envelope(kFragmentDomain);
      write_fragment_record(sink_, resource_id, unit_id, fragment_id, sequence, start, end, escaped,
                            TextForm::Escaped);
      sink_.close_envelope();
      content.text_piece(escaped);
      fragments.push_back({std::move(fragment_id), std::string(text.substr(start, end - start)),
                           sink_.hash(), sequence, start, end});
    };
    if (length == 0) {
      accept(fragment_id_of(resource, unit, 0), 0, 0, 0, std::string_view(escaped_.data(), 0));
      return fragments;
    }
    std::uint64_t start = 0;
    std::uint64_t sequence = 0;
    while (start < length) {
      std::uint64_t end = std::min<std::uint64_t>(start + profile_.max_fragment_utf8_bytes, length);
      while (end > start && !is_utf8_char_boundary(text, end)) --end;
      if (end == start) return invalid("a Resource scalar cannot fit in one bounded Fragment");
      std::string fragment_id = fragment_id_of(resource, unit, sequence);
      // The size of the record with empty text and byteEnd 0, less the one digit of that 0.
      CanonicalSink shell(false);
      write_fragment_record(shell, resource_id, unit_id, fragment_id, sequence, start, 0, "");
      const std::uint64_t base_size = shell.size() - 1;
      const char* const piece = text.data() + start;
      std::uint64_t cost = static_cast<std::uint64_t>(
          escape_into(escaped_.data(), piece, piece + (end - start)) - escaped_.data());
      while (base_size + decimal_digits(end) + cost > profile_.max_fragment_canonical_bytes) {
        std::uint64_t previous = end - 1;
        while (previous > start && !is_utf8_char_boundary(text, previous)) --previous;
        cost -= canonical_text_cost(text.substr(previous, end - previous));
        end = previous;
        if (end == start) return invalid("a Resource scalar cannot fit in one bounded Fragment");
      }
      accept(std::move(fragment_id), sequence, start, end, std::string_view(escaped_.data(), cost));
      start = end;
      ++sequence;
    }
    return fragments;
  }

 private:
  const ResourceFragmentation& profile_;
  CanonicalSink sink_;
  std::vector<char> escaped_;
};

// Groups the readable Blocks into batches whose canonical record stays within 12288 bytes; a
// Block too large alone forms a batch by itself. The record's canonical size is that of the
// record with empty text and no spans, plus the text's canonical cost, plus each span's size and
// the commas between them, so a candidate is measured without writing it.
struct ReadableBlock {
  const Block* block;
  std::uint64_t ordinal;
};

std::expected<std::vector<UnitDraft>, DomainError> batch_blocks(
    const std::string& note_id, const std::vector<ReadableBlock>& blocks) {
  std::vector<UnitDraft> units;
  auto base = canonical_json_bytes(
      DocumentBlockBatchPayload{std::string(kDocumentBlockBatchesParser), note_id, "", {}});
  if (!base) return invalid("Document Block batch cannot be canonicalized");
  const std::uint64_t base_size = base->size();
  constexpr std::uint64_t kSeparatorCost = 12;  // "\n\n" as two \u000a escapes

  DocumentBlockBatchLocator batch{note_id, {}};
  std::string_view single;  // the text of a batch of one Block
  std::string text;         // the joined text, once a second Block joins
  std::uint64_t text_size = 0;
  std::uint64_t text_cost = 0;
  std::uint64_t spans_size = 0;
  auto close = [&] {
    UnitDraft draft;
    if (batch.spans.size() == 1) {
      draft.borrowed = single;
    } else {
      draft.owned = std::move(text);
    }
    draft.locator = std::move(batch);
    draft.refused_nul = true;  // each Block text is searched before it joins a batch
    units.push_back(std::move(draft));
    batch = DocumentBlockBatchLocator{note_id, {}};
    text.clear();
    text_size = 0;
    text_cost = 0;
    spans_size = 0;
  };
  for (const ReadableBlock& readable : blocks) {
    std::string_view block_text = block_source_text(*readable.block);
    if (block_text.find('\0') != std::string_view::npos) {
      return invalid("Document Block batch cannot be canonicalized");
    }
    const bool has_blocks = !batch.spans.empty();
    const std::uint64_t start = has_blocks ? text_size + 2 : 0;
    ResourceBlockEvidenceSpan span{readable.block->id,
                                   readable.ordinal,
                                   readable.block->content_hash,
                                   start,
                                   start + block_text.size(),
                                   0,
                                   block_text.size()};
    auto span_bytes = canonical_json_bytes(span);
    if (!span_bytes) return invalid("Document Block batch cannot be canonicalized");
    // Only compared with the budget, so a Block past it alone is not counted out in full.
    const std::uint64_t block_cost =
        canonical_text_cost_beyond(block_text, kBlockBatchCanonicalBytes);
    const std::uint64_t measure = base_size + text_cost + (has_blocks ? kSeparatorCost : 0) +
                                  block_cost + spans_size + span_bytes->size() +
                                  (has_blocks ? 1 : 0);
    if (has_blocks && measure > kBlockBatchCanonicalBytes) {
      close();
      span.unit_byte_start = 0;
      span.unit_byte_end = block_text.size();
      span_bytes = canonical_json_bytes(span);
      if (!span_bytes) return invalid("Document Block batch cannot be canonicalized");
    } else if (has_blocks) {
      if (batch.spans.size() == 1) text.assign(single);
      text.append("\n\n");
      text.append(block_text);
      text_size += 2;
      text_cost += kSeparatorCost;
      spans_size += 1;  // the comma before this span
    }
    if (batch.spans.empty()) single = block_text;
    text_size += block_text.size();
    text_cost += block_cost;
    spans_size += span_bytes->size();
    batch.spans.push_back(std::move(span));
  }
  if (!batch.spans.empty()) close();
  return units;
}

ResourceParseState parse_state_of(SourceParseStatus status) {
  return static_cast<ResourceParseState>(static_cast<std::uint8_t>(status));
}

struct Totals {
  std::uint64_t units = 0;
  std::uint64_t fragments = 0;
  std::uint64_t text_bytes = 0;
};

bool add_checked(std::uint64_t& total, std::uint64_t amount) {
  if (amount > std::numeric_limits<std::uint64_t>::max() - total) return false;
  total += amount;
  return true;
}

}  // namespace

namespace resource_workspace_internal {

std::optional<FragmentMeasure> measure_fragment(std::string_view resource_id,
                                                std::string_view unit_id,
                                                const ResourceFragment& fragment) {
  for (std::string_view text : {resource_id, unit_id, std::string_view(fragment.fragment_id),
                                std::string_view(fragment.text)}) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
  }
  // One pass: the record's own size is what the sink counted between the envelope's parts.
  CanonicalSink sink(true);
  sink.open_envelope(kFragmentDomain);
  const std::uint64_t before = sink.size();
  write_fragment_record(sink, resource_id, unit_id, fragment.fragment_id, fragment.sequence,
                        fragment.byte_start, fragment.byte_end, fragment.text);
  const std::uint64_t record_bytes = sink.size() - before;
  sink.close_envelope();
  return FragmentMeasure{sink.hash(), record_bytes};
}

std::optional<std::uint64_t> batch_payload_canonical_bytes(
    std::string_view note_id, std::string_view text,
    const std::vector<ResourceBlockEvidenceSpan>& spans) {
  auto bytes = canonical_json_bytes(DocumentBlockBatchPayload{
      std::string(kDocumentBlockBatchesParser), std::string(note_id), std::string(text), spans});
  if (!bytes) return std::nullopt;
  return bytes->size();
}

}  // namespace resource_workspace_internal

std::string resource_id_of(std::uint64_t resource) { return "r:" + padded(resource); }
std::string unit_id_of(std::uint64_t resource, std::uint64_t unit) {
  return "u:" + padded(resource) + ":" + padded(unit);
}
std::string fragment_id_of(std::uint64_t resource, std::uint64_t unit, std::uint64_t sequence) {
  return "f:" + padded(resource) + ":" + padded(unit) + ":" + padded(sequence);
}

// {"fragments":[{"byteEnd":..,"byteStart":..,"fragmentHash":..,"fragmentId":..,"sequence":..},..],
//  "resourceId":..,"unitId":..}, refused as canonical JSON refuses it: a text holding U+0000 or
// an integer above 2^63 - 1.
std::expected<std::string, DomainError> compute_unit_hash(std::string_view resource_id,
                                                          std::string_view unit_id,
                                                          const ResourceUnit& unit) {
  constexpr std::uint64_t kMaxCanonicalInteger = std::numeric_limits<std::int64_t>::max();
  auto has_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
  if (has_nul(resource_id) || has_nul(unit_id)) return invalid("Resource Unit cannot be hashed");
  for (const ResourceFragment& f : unit.fragments) {
    if (has_nul(f.fragment_id) || has_nul(f.fragment_hash) || f.sequence > kMaxCanonicalInteger ||
        f.byte_start > kMaxCanonicalInteger || f.byte_end > kMaxCanonicalInteger) {
      return invalid("Resource Unit cannot be hashed");
    }
  }
  CanonicalSink sink(true);
  sink.open_envelope(kUnitDomain);
  sink.raw("{");
  sink.key("fragments");
  sink.raw("[");
  for (std::size_t k = 0; k < unit.fragments.size(); ++k) {
    const ResourceFragment& f = unit.fragments[k];
    if (k > 0) sink.raw(",");
    sink.raw("{");
    sink.key("byteEnd");
    sink.integer(f.byte_end);
    sink.raw(",");
    sink.key("byteStart");
    sink.integer(f.byte_start);
    sink.raw(",");
    sink.key("fragmentHash");
    sink.string(f.fragment_hash);
    sink.raw(",");
    sink.key("fragmentId");
    sink.string(f.fragment_id);
    sink.raw(",");
    sink.key("sequence");
    sink.integer(f.sequence);
    sink.raw("}");
  }
  sink.raw("],");
  sink.key("resourceId");
  sink.string(resource_id);
  sink.raw(",");
  sink.key("unitId");
  sink.string(unit_id);
  sink.raw("}");
  sink.close_envelope();
  return sink.hash();
}

std::string resource_unit_text(const ResourceUnit& unit) {
  std::string text;
  for (const ResourceFragment& f : unit.fragments) text.append(f.text);
  return text;
}

std::expected<void, DomainError> check_source_file_read_scope(const TaskScope& scope,
                                                              const LoadedSourceFile& file,
                                                              Timestamp now) {
  ORBEL_TRY(ensure_source_file_readable(scope, file.id, now));
  const auto& frozen = scope.read_scope.frozen_source_files;
  auto snapshot = std::find_if(frozen.begin(), frozen.end(), [&](const FrozenSourceFile& f) {
    return f.source_file_id == file.id;
  });
  if (snapshot == frozen.end()) {
    return std::unexpected(DomainError::with_text(
        Kind::InvalidTaskScope, "source file " + file.id + " has no frozen snapshot"));
  }
  if (snapshot->content_hash != file.content_hash || snapshot->chunk_count != file.chunk_count ||
      snapshot->chunk_set_hash != file.chunk_set_hash ||
      snapshot->parse_status != file.parse_status) {
    return std::unexpected(DomainError::with_text(Kind::StaleReadSourceFile, file.id));
  }
  return {};
}

std::expected<ResourceWorkspace, DomainError> build_resource_workspace(
    const TaskScope& scope, const ResourceSelection& selection, std::span<const Document> documents,
    std::span<const LoadedSourceFile> sources, Timestamp now) {
  return build_resource_workspace_with_parser(scope, selection, documents, sources,
                                              kDocumentBlockBatchesParser, now);
}

std::expected<ResourceWorkspace, DomainError> rebuild_resource_workspace(
    const TaskScope& scope, const ResourceSelection& selection, std::span<const Document> documents,
    std::span<const LoadedSourceFile> sources, const ResourceManifest& manifest, Timestamp now) {
  auto target =
      std::find_if(manifest.resources.begin(), manifest.resources.end(),
                   [](const ResourceManifestItem& i) { return i.role == ResourceRole::Target; });
  if (target == manifest.resources.end()) return invalid("Resource Manifest has no target parser");
  return build_resource_workspace_with_parser(scope, selection, documents, sources,
                                              target->parser_version, now);
}

std::expected<ResourceWorkspace, DomainError> build_resource_workspace_with_parser(
    const TaskScope& scope, const ResourceSelection& selection, std::span<const Document> documents,
    std::span<const LoadedSourceFile> sources, std::string_view parser_version, Timestamp now) {
  if (parser_version != kDocumentBlocksParser && parser_version != kDocumentBlockBatchesParser) {
    return invalid("Document Resource parser version is unsupported");
  }
  const bool batches = parser_version == kDocumentBlockBatchesParser;
  ORBEL_TRY(validate_resource_selection(selection, scope));
  std::unordered_map<std::string_view, const Document*> by_document;
  for (const Document& document : documents) {
    if (!by_document.emplace(document.id, &document).second) {
      return invalid("loaded documents must be unique");
    }
  }
  std::unordered_map<std::string_view, const LoadedSourceFile*> by_source;
  for (const LoadedSourceFile& source : sources) {
    if (!by_source.emplace(source.id, &source).second) {
      return invalid("loaded source files must be unique");
    }
  }
  const std::unordered_set<std::string_view> readable_blocks(scope.read_scope.block_ids.begin(),
                                                             scope.read_scope.block_ids.end());
  std::unordered_map<std::string_view, const FrozenBlock*> frozen_blocks;
  for (const FrozenBlock& frozen : scope.read_scope.frozen_blocks) {
    frozen_blocks.emplace(frozen.block_id, &frozen);
  }

  const ResourceFragmentation profile = current_resource_fragmentation();
  FragmentCutter cutter(profile);
  ResourceWorkspace workspace;
  Totals totals;
  const std::vector<ResourceSelectionEntry> objects = selection_objects(selection);
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const ResourceSelectionEntry& entry = objects[i];
    ResourceManifestItem item;
    item.scope_object_ref = entry.object;
    item.provider_version = "1";
    item.role = i == 0 ? ResourceRole::Target : ResourceRole::Reference;
    item.requirement = i == 0 ? ResourceRequirement::Required : entry.requirement;
    item.content_hash_algorithm = std::string(kResourceContentAlgorithm);
    std::vector<UnitDraft> drafts;

    if (const auto* object = std::get_if<DocumentObject>(&entry.object)) {
      auto found = by_document.find(object->note_id);
      if (found == by_document.end()) {
        return std::unexpected(DomainError::with_text(Kind::DocumentNotFound, object->note_id));
      }
      const Document& document = *found->second;
      ORBEL_TRY(check_document_read_scope(scope, document, now));
      if (!valid_title(document.title)) return invalid("Resource title is invalid");
      std::vector<ReadableBlock> blocks;
      for (std::size_t ordinal = 0; ordinal < document.blocks.size(); ++ordinal) {
        const Block& block = document.blocks[ordinal];
        if (!readable_blocks.contains(block.id)) continue;
        // The same answers as `check_block_read_scope`, through an index: the scope was found
        // frozen with the document and the block is listed by construction.
        auto frozen = frozen_blocks.find(block.id);
        if (frozen == frozen_blocks.end()) {
          return std::unexpected(DomainError::with_text(
              Kind::InvalidTaskScope, "Block " + block.id + " has no frozen snapshot"));
        }
        if (frozen->second->version != block.version ||
            frozen->second->content_hash != block.content_hash) {
          return std::unexpected(
              DomainError::stale_read_block(block.id, frozen->second->version, block.version));
        }
        blocks.push_back({&block, ordinal});
      }
      if (batches) {
        auto batched = ORBEL_TRY(batch_blocks(document.id, blocks));
        drafts = std::move(batched);
      } else {
        for (const ReadableBlock& readable : blocks) {
          drafts.push_back({DocumentBlockLocator{document.id, readable.block->id},
                            {},
                            block_source_text(*readable.block)});
        }
      }
      if (drafts.empty()) drafts.push_back({SyntheticEmptyLocator{}, {}, std::nullopt});
      if (document.id != object->note_id)
        return invalid("Resource Provider returned the wrong object");
      item.provider = ResourceProviderKind::KezDocument;
      item.parser_version = std::string(parser_version);
      item.media_type = ResourceMediaType::Document;
      item.title = document.title;
      item.version = "revision:" + std::to_string(document.revision);
      item.parse_state = ResourceParseState::Ready;
      item.structure.unit = batches ? ResourceUnitKind::BlockBatch : ResourceUnitKind::Block;
      item.structure.outline_available = true;
    } else {
      const auto& source_ref = std::get<SourceFileObject>(entry.object);
      auto found = by_source.find(source_ref.source_file_id);
      if (found == by_source.end()) return invalid("selected source file content was not loaded");
      const LoadedSourceFile& file = *found->second;
      ORBEL_TRY(check_source_file_read_scope(scope, file, now));
      if (!valid_title(file.file_name)) return invalid("Resource title is invalid");
      bool outline = false;
      if (file.parse_status != SourceParseStatus::Ready) {
        if (!file.chunks.empty())
          return invalid("an unavailable source cannot expose parsed chunks");
      } else {
        if (file.chunks.size() !=
            static_cast<std::uint64_t>(std::max<std::int64_t>(file.chunk_count, 0))) {
          return invalid("source chunks do not match the frozen source count");
        }
        std::vector<const LoadedSourceChunk*> chunks;
        for (const LoadedSourceChunk& chunk : file.chunks) chunks.push_back(&chunk);
        std::stable_sort(chunks.begin(), chunks.end(),
                         [](const auto* a, const auto* b) { return a->ordinal < b->ordinal; });
        for (std::size_t k = 0; k < chunks.size(); ++k) {
          const LoadedSourceChunk& chunk = *chunks[k];
          if (chunk.source_file_id != file.id ||
              (k > 0 && chunks[k - 1]->ordinal == chunk.ordinal) ||
              chunk.text.find('\0') != std::string::npos) {
            return invalid("source chunk snapshot is invalid");
          }
          outline = outline || chunk.heading.has_value();
          drafts.push_back({SourceChunkLocator{file.id, chunk.id}, {}, chunk.text, true});
        }
      }
      if (file.id != source_ref.source_file_id) {
        return invalid("Resource Provider returned the wrong object");
      }
      item.provider = ResourceProviderKind::ParsedFile;
      item.parser_version = std::string(kSourceChunksParser);
      item.media_type = file.media_type;
      item.title = file.file_name;
      item.version = file.chunk_set_hash.value_or(file.content_hash);
      item.parse_state = parse_state_of(file.parse_status);
      item.structure.unit = ResourceUnitKind::Chunk;
      item.structure.outline_available = outline;
    }

    // Finish the resource.
    ResourceContent content;
    content.resource_id = resource_id_of(i);
    content.ordinal = i;
    content.units.reserve(drafts.size());
    ContentRecord record(item);
    std::uint64_t fragment_count = 0;
    for (std::size_t j = 0; j < drafts.size(); ++j) {
      UnitDraft& draft = drafts[j];
      const std::string_view text = draft.text();
      if (!draft.refused_nul && text.find('\0') != std::string_view::npos) {
        return invalid("Resource text must not contain NUL");
      }
      ResourceUnit unit;
      unit.locator = std::move(draft.locator);
      unit.unit_id = unit_id_of(i, j);
      unit.ordinal = j;
      record.open_unit(j);
      auto fragments = ORBEL_TRY(cutter.cut(content.resource_id, unit.unit_id, i, j, text, record));
      record.close_unit(unit.unit_id);
      unit.fragments = std::move(fragments);
      auto unit_hash = ORBEL_TRY(compute_unit_hash(content.resource_id, unit.unit_id, unit));
      unit.unit_hash = std::move(unit_hash);
      if (!add_checked(totals.units, 1)) return invalid("Resource Unit count overflow");
      if (!add_checked(totals.fragments, unit.fragments.size())) {
        return invalid("Resource Fragment count overflow");
      }
      if (!add_checked(totals.text_bytes, text.size())) {
        return invalid("Resource text byte count overflow");
      }
      fragment_count += unit.fragments.size();
      content.units.push_back(std::move(unit));
    }
    if (content.units.size() != drafts.size()) {
      return invalid("Resource content and Unit structure do not match");
    }
    item.resource_id = content.resource_id;
    item.content_hash = record.hash();
    item.structure.unit_count = content.units.size();
    item.structure.fragment_count = fragment_count;
    workspace.manifest.resources.push_back(std::move(item));
    workspace.contents.push_back(std::move(content));
  }

  if (selection.retrieval_policy == ResourceRetrievalPolicy::CoverageFirst &&
      (workspace.contents.size() > kCoverageMaxResources || totals.units > kCoverageMaxUnits ||
       totals.fragments > kCoverageMaxFragments || totals.text_bytes > kCoverageMaxUnitTextBytes)) {
    return invalid("CoverageFirst Resource Workspace exceeds its bounded profile");
  }
  ResourceManifest& manifest = workspace.manifest;
  manifest.manifest_version = 1;
  manifest.selection_hash = selection.selection_hash;
  manifest.fragmentation = profile;
  auto manifest_hash = ORBEL_TRY(compute_manifest_hash(manifest));
  manifest.manifest_hash = std::move(manifest_hash);
  ORBEL_TRY(resource_workspace_internal::validate_built_workspace(workspace, scope, selection));
  return workspace;
}

const ResourceContent* find_resource_content(const ResourceWorkspace& workspace,
                                             std::string_view resource_id) {
  for (const ResourceContent& content : workspace.contents) {
    if (content.resource_id == resource_id) return &content;
  }
  return nullptr;
}

const ResourceUnit* find_resource_unit(const ResourceWorkspace& workspace,
                                       std::string_view resource_id, std::string_view unit_id) {
  const ResourceContent* content = find_resource_content(workspace, resource_id);
  if (!content) return nullptr;
  for (const ResourceUnit& unit : content->units) {
    if (unit.unit_id == unit_id) return &unit;
  }
  return nullptr;
}

const ResourceFragment* find_resource_fragment(const ResourceWorkspace& workspace,
                                               std::string_view resource_id,
                                               std::string_view unit_id,
                                               std::string_view fragment_id) {
  const ResourceUnit* unit = find_resource_unit(workspace, resource_id, unit_id);
  if (!unit) return nullptr;
  for (const ResourceFragment& fragment : unit->fragments) {
    if (fragment.fragment_id == fragment_id) return &fragment;
  }
  return nullptr;
}

}  // namespace orbel::core
