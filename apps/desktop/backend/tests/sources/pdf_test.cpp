// The PDF worker's reply format, the worker itself (the built application) and the isolated
// parse client against workers that misbehave.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "orbel/testing/temp_dir.hpp"
#include "sources/pdf_client_internal.hpp"
#include "sources/pdf_reply_internal.hpp"
#include "sources/source_fixtures.hpp"

namespace orbel::desktop::sources {
namespace {

using K = SourceIngestError::Kind;

// Big-endian, as the reply format has it: the shift runs 24, 16, 8, 0, so 4095 becomes the bytes
// 00 00 0F FF.
std::string u32(std::uint32_t v) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
  return out;
}
const std::string kMagic = "KEZPDF01";

TEST(PdfWorkerReply, EncodesByteForByte) {
  // A page reply is the magic, status byte 0, the page count, then number, text length and text
  // for each page. An empty page still takes its eight bytes of number and length.
  EXPECT_EQ(encode_pdf_worker_reply(std::vector<PdfPageText>{{1, "ab"}, {2, ""}}),
            kMagic + std::string(1, '\0') + u32(2) + u32(1) + u32(2) + "ab" + u32(2) + u32(0));
  EXPECT_EQ(encode_pdf_worker_reply(PdfTextBudgetExceeded{}), kMagic + "\x01");
  EXPECT_EQ(encode_pdf_worker_reply(PdfPageLimitExceeded{}), kMagic + "\x02");
  std::string long_message;
  // 5000 / 3 + 1 is 1667 copies of a three-byte character, 5001 bytes in all. The encoder must cut
  // between characters: 4095 is 1365 whole ones. The length field starts at offset 9, after eight
  // bytes of magic and one of status, and the text at 13.
  for (int i = 0; i < 5000 / 3 + 1; ++i) long_message += "页";
  const std::string encoded = encode_pdf_worker_reply(PdfWorkerFailed{long_message});
  EXPECT_EQ(encoded.substr(9, 4), u32(4095));
  EXPECT_EQ(encoded.size(), 13u + 4095u);
}

TEST(PdfWorkerReply, DecodingRefusesEveryMalformedReplyWithItsMessage) {
  // The zero status byte needs the counted constructor: a "\0" literal added to a string would end
  // at its NUL and append nothing.
  const std::string ok0 = kMagic + std::string(1, '\0');
  struct Case {
    const char* name;
    std::string reply;
    std::string message;
  };
  // Each reply breaks one rule, so the message shows which check stopped it. The cut UTF-8 case
  // declares two bytes and has both, but they are only the start of a three-byte character; the
  // failed length case declares three bytes and has two.
  const std::vector<Case> cases = {
      {"magic only", kMagic, "PDF 解析进程返回了无效协议"},
      {"wrong digit", "KEZPDF02" + std::string(1, '\0') + u32(0), "PDF 解析进程返回了无效协议"},
      {"no count", ok0, "PDF 解析响应不完整"},
      {"text past end", ok0 + u32(1) + u32(1) + u32(5) + "abc", "PDF 解析响应不完整"},
      {"cut utf-8", ok0 + u32(1) + u32(1) + u32(2) + "\xE5\xAD", "PDF 解析响应不是 UTF-8"},
      {"extra byte", ok0 + u32(0) + "x", "PDF 解析响应包含多余数据"},
      {"limit extra", kMagic + "\x01x", "PDF 解析限制响应包含多余数据"},
      {"failed no length", kMagic + "\x03", "PDF 解析响应不完整"},
      {"failed length", kMagic + "\x03" + u32(3) + "ab", "PDF 解析错误响应无效"},
      {"unknown status", kMagic + "\x04", "PDF 解析进程返回了未知状态"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_pdf_worker_reply(c.reply);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error(), c.message) << c.name;
  }
  EXPECT_EQ(*decode_pdf_worker_reply(ok0 + u32(0)), PdfWorkerReply(std::vector<PdfPageText>{}));
  // Limits are judged on the declared numbers before the data behind them is looked for. This
  // reply claims 10'001 pages and holds none, yet it decodes as a page limit and not as an
  // incomplete reply.
  EXPECT_EQ(*decode_pdf_worker_reply(ok0 + u32(10'001)), PdfWorkerReply(PdfPageLimitExceeded{}));
  // The same for text: the one page declares 16 MiB plus one byte and brings no text at all.
  EXPECT_EQ(*decode_pdf_worker_reply(ok0 + u32(1) + u32(1) + u32(16'777'217)),
            PdfWorkerReply(PdfTextBudgetExceeded{}));
  EXPECT_EQ(*decode_pdf_worker_reply(kMagic + "\x03" + u32(0)), PdfWorkerReply(PdfWorkerFailed{}));
  // Page numbers are taken as sent: 3 before 1 is neither sorted nor refused.
  EXPECT_EQ(*decode_pdf_worker_reply(ok0 + u32(2) + u32(3) + u32(1) + "c" + u32(1) + u32(0)),
            PdfWorkerReply(std::vector<PdfPageText>{{3, "c"}, {1, ""}}));
}

// Gives each test a temporary directory and two kinds of worker for parse_pdf_in_worker: the built
// application, or a shell script that plays a chosen part.
class PdfClientTest : public ::testing::Test {
 protected:
  PdfWorkerOptions worker() {
    PdfWorkerOptions options;
    options.program = KEZ_ORBEL_EXECUTABLE;
    return options;
  }
  // A worker script with `body` as its shell commands. The wall clock is short only where the
  // test is about it; elsewhere a loaded machine must not turn the case into a timeout.
  PdfWorkerOptions script(const std::string& body,
                          std::chrono::milliseconds wall_clock = std::chrono::seconds(30)) {
    // The counter gives each script its own file, so a test can make several without overwriting
    // one that may still be running.
    const std::string path = dir_.path() + "/worker" + std::to_string(++scripts_) + ".sh";
    // The stream is a temporary, closed at the end of this statement. The script is therefore
    // complete, and no longer open for writing, before it is run.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0700);
    PdfWorkerOptions options;
    options.program = path;
    options.wall_clock = wall_clock;
    return options;
  }
  orbel::testing::TempDir dir_;
  int scripts_ = 0;
};

TEST_F(PdfClientTest, TheWorkerExtractsAPdfPageByPage) {
  const std::string pdf = testing::make_pdf(
      {{"Hello knowledge sources", "second line"}, {}, {"Third page (with parens)"}});
  auto chunks = parse_pdf_in_worker(pdf, worker());
  ASSERT_TRUE(chunks) << source_ingest_error_message(chunks.error());
  ASSERT_EQ(chunks->size(), 2u);  // the empty page gives no chunk
  // Chunks keep the page number of the PDF, not their own position: the second chunk is page 3.
  EXPECT_EQ((*chunks)[0].page_number, 1);
  EXPECT_EQ((*chunks)[0].text, "Hello knowledge sources\nsecond line");
  EXPECT_EQ((*chunks)[1].page_number, 3);
  EXPECT_EQ((*chunks)[1].text, "Third page (with parens)");
}

// `pdf` encrypted by qpdf (AES-256) with the given passwords; an empty user password opens it.
std::string encrypted_pdf(const std::string& pdf, const std::string& user, const std::string& dir) {
  const std::string in = dir + "/plain.pdf";
  const std::string out = dir + "/encrypted.pdf";
  std::ofstream(in, std::ios::binary) << pdf;
  // The password and both paths go into the shell command inside single quotes, so none of them
  // may contain one.
  const std::string command =
      "qpdf --encrypt '" + user + "' owner-secret 256 -- '" + in + "' '" + out + "' 2>&1";
  // This helper returns a string, so it can't use ASSERT. It records the failure and returns an
  // empty string, which the caller must check before parsing.
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << "qpdf could not encrypt the fixture (scripts/install-deps installs qpdf)";
    return {};
  }
  std::ifstream file(out, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

TEST_F(PdfClientTest, EncryptedPdfsOpenWithTheEmptyPasswordOrFailAsEncrypted) {
  const std::string pdf = testing::make_pdf({{"secret text"}});
  // A user password: the worker used to crash on the locked document's missing page tree.
  const std::string locked = encrypted_pdf(pdf, "user-secret", dir_.path());
  ASSERT_FALSE(locked.empty());
  auto refused = parse_pdf_in_worker(locked, worker());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, K::PdfExtraction);
  EXPECT_EQ(refused.error().detail, "PDF error: the document is encrypted and needs a password");
  // An owner password only: the empty user password opens it.
  const std::string open = encrypted_pdf(pdf, "", dir_.path());
  ASSERT_FALSE(open.empty());
  auto chunks = parse_pdf_in_worker(open, worker());
  ASSERT_TRUE(chunks) << source_ingest_error_message(chunks.error());
  ASSERT_EQ(chunks->size(), 1u);
  EXPECT_EQ((*chunks)[0].text, "secret text");
}

TEST_F(PdfClientTest, RightToLeftTextComesOutInLogicalOrder) {
  // Codes 0x80.. : final mem, vav, lamed, shin (Hebrew); meem, alef, lam, seen (Arabic). A PDF
  // writer places them left to right as they appear, so "שלום" is shown as its letters reversed.
  const std::vector<char32_t> letters = {0x05DD, 0x05D5, 0x05DC, 0x05E9,
                                         0x0645, 0x0627, 0x0644, 0x0633};
  // Each byte picks a letter by its distance from 0x80, so 0x80 is the first entry of letters and
  // 0x84 the fifth.
  const std::string hebrew_shown = "\x80\x81\x82\x83";
  const std::string arabic_shown = "\x84\x85\x86\x87";
  const std::string shalom = "שלום";
  const std::string salam = "سلام";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string text;
  };
  // Direction is decided line by line. In a right-to-left line the words are read from the right,
  // while a Latin or number run keeps its own order: "PDF 2024" stays whole but moves behind the
  // Hebrew word. In the last case a mostly English page does not stop its second line from being
  // turned round.
  const std::vector<Case> cases = {
      {"a Hebrew word inside English",
       {"Hello " + hebrew_shown + ", world", "and more English words"},
       "Hello " + shalom + ", world\nand more English words"},
      {"lines that are mostly right to left, with a number and a Latin word",
       {"PDF 2024 " + hebrew_shown, arabic_shown + " " + hebrew_shown},
       shalom + " PDF 2024\n" + shalom + " " + salam},
      {"a right-to-left line on a page that is mostly left to right",
       {"An English line that is longer than the Hebrew one below it",
        "2024 " + hebrew_shown + " ," + hebrew_shown},
       "An English line that is longer than the Hebrew one below it\n" + shalom + ", " + shalom +
           " 2024"},
  };
  for (const Case& c : cases) {
    auto chunks = parse_pdf_in_worker(testing::make_pdf({c.lines}, letters), worker());
    ASSERT_TRUE(chunks) << c.name << ": " << source_ingest_error_message(chunks.error());
    ASSERT_EQ(chunks->size(), 1u) << c.name;
    EXPECT_EQ((*chunks)[0].text, c.text) << c.name;
  }
}

TEST_F(PdfClientTest, AWordHyphenatedAtALineEndIsJoined) {
  // Only a hyphen attached to a word joins lines: "cus-" and "tomization" become one word without
  // the hyphen. After a space, or alone on its line, the hyphen stays and so does the line break.
  const std::string pdf = testing::make_pdf(
      {{"the cus-", "tomization of it", "a dash -", "stays, and so", "-", "does a lone one"}});
  auto chunks = parse_pdf_in_worker(pdf, worker());
  ASSERT_TRUE(chunks) << source_ingest_error_message(chunks.error());
  ASSERT_EQ(chunks->size(), 1u);
  EXPECT_EQ((*chunks)[0].text,
            "the customization of it\na dash -\nstays, and so\n-\ndoes a lone one");
}

TEST_F(PdfClientTest, BadPdfsFailInTheWorkerAndTheClientStaysUp) {
  const std::string pdf = testing::make_pdf({{"some text"}});
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {{"not a pdf", "hello, I am not a PDF"},
                        {"empty", ""},
                        {"truncated", pdf.substr(0, pdf.size() / 3)}};
  // All three inputs go through one client in turn, so a later case also shows that the earlier
  // failure left it usable.
  for (const Case& c : cases) {
    auto result = parse_pdf_in_worker(c.bytes, worker());
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, K::PdfExtraction) << c.name;
  }
}

TEST_F(PdfClientTest, MisbehavingWorkersAreKilledReapedAndReported) {
  struct Case {
    const char* name;
    std::string body;
    std::string detail;
  };
  // Most scripts first drain their input with cat, so the client can finish writing and the fault
  // under test comes after that. exec puts sleep in the shell's own process, so killing the worker
  // leaves no sleeping child behind. The script that exits 1 sends a valid page-limit reply first:
  // the exit status must outweigh it. The one that answers too much stays alive afterwards, so the
  // client has to stop at the size and not wait for the end of output. An empty detail leaves the
  // message unchecked.
  const std::vector<Case> cases = {
      {"hangs", "cat >/dev/null; exec sleep 30", "PDF 解析进程超过墙钟时间限制"},
      {"killed mid-file", "head -c 10 >/dev/null; kill -9 $$", ""},
      {"exits 1 after a reply", "cat >/dev/null; printf 'KEZPDF01\\002'; exit 1",
       "PDF 解析进程超出资源限制或异常退出"},
      {"answers too much", "cat >/dev/null; head -c 16857233 /dev/zero; exec sleep 30",
       "PDF 解析进程返回了超限数据"},
      {"garbage reply", "cat >/dev/null; printf 'nonsense'", "PDF 解析进程返回了无效协议"},
  };
  for (const Case& c : cases) {
    // The short clock is chosen by the expected message. If that text changes in the table it must
    // change here too, or the hanging case gets 30 seconds against a 30-second sleep.
    const auto clock = c.detail == "PDF 解析进程超过墙钟时间限制" ? std::chrono::milliseconds(1500)
                                                                  : std::chrono::seconds(30);
    // 1 MiB is more than a pipe holds by default, so the client is still writing when a worker
    // dies after ten bytes.
    auto result = parse_pdf_in_worker(std::string(1 << 20, 'p'), script(c.body, clock));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, K::PdfExtraction) << c.name;
    if (!c.detail.empty()) {
      EXPECT_EQ(result.error().detail, c.detail) << c.name;
    }
  }
  // A valid reply and exit 0: the page texts become chunks, in reply order.
  auto ok = parse_pdf_in_worker(
      "x",
      script("cat >/dev/null; printf 'KEZPDF01\\000\\000\\000\\000\\002"
             "\\000\\000\\000\\003\\000\\000\\000\\001c\\000\\000\\000\\001\\000\\000\\000\\000'"));
  ASSERT_TRUE(ok) << source_ingest_error_message(ok.error());
  // The reply holds page 3 with "c" and page 1 with no text, and only the page with text gives a
  // chunk.
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].page_number, 3);
  auto limit = parse_pdf_in_worker("x", script("cat >/dev/null; printf 'KEZPDF01\\001'"));
  EXPECT_EQ(limit.error().kind, K::PdfTextTooLarge);
}

// Whether `pid` still runs: a zombie (killed, waiting for init to reap it) does not.
bool process_runs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state letter follows the process name, which stands in parentheses and may itself contain
  // spaces or a parenthesis. Searching from the end finds the real close: in "42 (a) b) S 1" the
  // state is two characters after the last one.
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' &&
         line[close + 2] != 'X';
}

TEST_F(PdfClientTest, AWorkerDiesWithTheProcessThatStartedIt) {
  const std::string pid_file = dir_.path() + "/worker.pid";
  // The number is written to a second file and then renamed, so the loop below can't read half of
  // it. exec keeps the process id, so the recorded number is also that of the sleep.
  const PdfWorkerOptions options =
      script("echo $$ > '" + pid_file + ".tmp'; mv '" + pid_file + ".tmp' '" + pid_file +
             "'; exec sleep 30");
  const pid_t app = ::fork();
  ASSERT_GE(app, 0);
  // The child plays the application and blocks in the parse. If it does get through, _exit ends it
  // without running the test program's exit handlers a second time.
  if (app == 0) {
    (void)parse_pdf_in_worker("x", options);
    ::_exit(0);
  }
  pid_t worker_pid = 0;
  // Waits up to 10 seconds, 1000 rounds of 10 ms. A missing or empty file leaves the id at 0,
  // which means try again.
  for (int i = 0; i < 1000 && worker_pid == 0; ++i) {
    std::ifstream(pid_file) >> worker_pid;
    if (worker_pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(app, SIGKILL);
  ::waitpid(app, nullptr, 0);
  // Checked only after the child is killed and reaped, since a failed ASSERT returns at once and
  // would leave it running.
  ASSERT_GT(worker_pid, 0) << "the worker never started";
  bool gone = false;
  // One second is far below the script's 30-second sleep, so a worker seen gone in this time did
  // not just finish.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !process_runs(worker_pid);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!gone) ::kill(worker_pid, SIGKILL);
  EXPECT_TRUE(gone) << "the worker outlived the killed application by a second";
}

TEST_F(PdfClientTest, AWorkerThatStopsReadingGivesTheWriteError) {
  // The script closes its standard input but lives on for a second, so the client meets a write
  // error and not an exited worker. 8 MiB can't fit in the pipe, so the write can't succeed
  // unread.
  auto result = parse_pdf_in_worker(std::string(8 << 20, 'p'), script("exec 0<&-; exec sleep 1"));
  ASSERT_FALSE(result);
  // rfind with position 0 tests for a prefix; the text after it is left open.
  EXPECT_EQ(result.error().detail.rfind("无法向 PDF 解析进程发送文件：", 0), 0u)
      << result.error().detail;
}

}  // namespace
}  // namespace orbel::desktop::sources
