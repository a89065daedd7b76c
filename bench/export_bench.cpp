// Document export beside pandoc, in the same run: a 1,000-block document with 20 stored pictures
// exported to DOCX by `export_document` (the stored pictures read back, checked and hashed, the
// package built in memory and written through a temporary file), against `pandoc` turning the
// same document's Markdown, with the same 20 pictures as files, into DOCX.
//
// Reported: the wall time of one export, the heap peak of one export beside the size of the
// package it wrote (goal: under 2x), and for pandoc its time and the peak resident set of its
// process. pandoc runs as a process, so its time includes its start-up. Skipped when pandoc is
// not installed.

#include <benchmark/benchmark.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "command/app_state.hpp"
#include "document_export/export_document.hpp"
#include "images/document_images.hpp"
#include "markdown_import/new_document.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/markdown/markdown.hpp"
#include "orbel/shell/dialog.hpp"
#include "orbel/shell/events.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "orbel/testing/temp_dir.hpp"
#include "support/heap_peak.hpp"
#include "workspace_profiles/active_profile.hpp"

namespace {

using namespace orbel;

constexpr int kBlocks = 1000;
constexpr int kPictures = 20;

void png_append(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), length);
}

// A photo-like RGB picture (a gradient with noise, so it does not compress to nothing).
std::string picture_png(std::uint32_t width, std::uint32_t height, unsigned seed) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) std::abort();
  png_set_write_fn(png, &out, png_append, nullptr);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> row(std::size_t{width} * 3);
  unsigned state = seed * 2654435761u + 1;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      state = state * 1103515245u + 12345u;
      const unsigned noise = (state >> 16) & 0x1f;
      row[x * 3] = static_cast<png_byte>((x * 255 / width + noise) & 0xff);
      row[x * 3 + 1] = static_cast<png_byte>((y * 255 / height + noise) & 0xff);
      row[x * 3 + 2] = static_cast<png_byte>(((x + y + seed * 13) & 0xff) ^ noise);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string block_markdown(int i) {
  switch (i % 10) {
    case 0:
      return "## Section " + std::to_string(i) + "\n";
    case 1:
    case 2:
    case 3:
      return "Paragraph " + std::to_string(i) +
             " with **bold**, *emphasis*, `code` and a [link](https://example.com/" +
             std::to_string(i) + ") in a sentence long enough to read like prose in a document.\n";
    case 4:
      return "- bullet item " + std::to_string(i) + " with some words\n";
    case 5:
      return "1. numbered item " + std::to_string(i) + "\n";
    case 6:
      return "> quoted line " + std::to_string(i) + " from someone\n";
    case 7:
      return "```\nlet value" + std::to_string(i) + " = compute();\nreturn value;\n```\n";
    case 8:
      return "| Name | Count |\n|:--|--:|\n| item " + std::to_string(i) + " | 12 |\n";
    default:
      return "- [ ] to-do " + std::to_string(i) + "\n";
  }
}

// The workspace: a database with the document and its pictures, the pictures also as files for
// pandoc, and the states export needs.
struct Workspace {
  testing::TempDir dir;
  core::SystemClock clock;
  std::unique_ptr<desktop::commands::AppState> state;
  std::unique_ptr<desktop::workspace_profiles::ActiveProfileState> profiles;
  shell::EventBus events;
  std::shared_ptr<shell::ScriptedDialogProvider> provider =
      std::make_shared<shell::ScriptedDialogProvider>();
  std::unique_ptr<shell::DialogPlugin> dialogs;
  desktop::document_export::PdfExportState exports;
  core::Document document;
  std::string markdown;  // the same document for pandoc, pictures as files beside it

  Workspace() {
    const std::string profile = dir.path() + "/profiles/guest";
    std::filesystem::create_directories(profile);
    auto repository =
        storage::open_workspace_database(profile + "/workspace.sqlite3", false, clock);
    if (!repository) std::abort();
    state = std::make_unique<desktop::commands::AppState>(
        desktop::commands::AppStateParts{std::move(*repository), profile + "/sources"});
    profiles = std::make_unique<desktop::workspace_profiles::ActiveProfileState>(
        desktop::workspace_profiles::ProfileStore{},
        desktop::workspace_profiles::WorkspaceProfile{
            "guest", profile, profile + "/workspace.sqlite3", profile + "/sources", std::nullopt});
    dialogs = std::make_unique<shell::DialogPlugin>(provider);

    std::string text;
    for (int i = 0; i < kBlocks - kPictures; ++i) text += block_markdown(i) + "\n";
    auto blocks = core::parse_markdown_blocks(text);
    if (!blocks) std::abort();
    {
      auto guard = state->document_repository.lock_ignoring_poison();
      auto inserted = desktop::markdown_import::insert_new_document(
          *guard, guard->default_workspace_id(), "Export benchmark", std::move(*blocks),
          std::nullopt);
      if (!inserted) std::abort();
      document = std::move(*inserted);
    }
    // The pictures, spread through the document: each inserted after a block.
    markdown = "# Export benchmark\n\n";
    const std::vector<core::Block> original_blocks = document.blocks;
    std::vector<std::string> picture_after(original_blocks.size());
    for (int p = 0; p < kPictures; ++p) {
      const std::string path = dir.path() + "/picture" + std::to_string(p) + ".png";
      std::ofstream(path, std::ios::binary) << picture_png(800, 600, static_cast<unsigned>(p));
      const std::size_t anchor =
          static_cast<std::size_t>(p + 1) * original_blocks.size() / (kPictures + 1);
      const core::Block& after = original_blocks[anchor];
      provider->push(shell::DialogAnswer::path(path));
      auto changed = desktop::images::insert_document_image(
          "main", *dialogs, *state, {document.id, after.id, after.content_hash, document.revision});
      if (!changed || !*changed) std::abort();
      picture_after[anchor] = path;
      document = (*changed)->document;
    }
    std::size_t original = 0;
    for (const auto& block : document.blocks) {
      if (block.kind == core::BlockKind::Image) continue;
      markdown += core::render_blocks_markdown(std::span<const core::Block>(&block, 1)) + "\n\n";
      if (!picture_after[original].empty())
        markdown += "![picture](" + picture_after[original] + ")\n\n";
      ++original;
    }
    std::ofstream(dir.path() + "/document.md") << markdown;
  }

  desktop::document_export::ExportContext context() {
    return {"main", events, *dialogs, *state, *profiles, exports};
  }
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

std::uint64_t file_size(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

void BM_ExportDocument(benchmark::State& state) {
  Workspace& w = workspace();
  const std::string target = w.dir.path() + "/export.docx";
  double peak_mb = 0;
  for (auto _ : state) {
    w.provider->push(shell::DialogAnswer::path(target));
    peak_mb = orbel::bench::peak_heap_mb([&] {
      auto result = desktop::document_export::export_document(
          w.context(), w.document.id, w.document.revision,
          desktop::document_export::ExportFormat::Docx, {});
      if (!result || !result->saved) std::abort();
    });
  }
  const double package_mb = static_cast<double>(file_size(target)) / 1e6;
  state.counters["package_MB"] = package_mb;
  state.counters["heap_peak_MB"] = peak_mb;
  state.counters["peak_per_package"] = package_mb > 0 ? peak_mb / package_mb : 0;
  state.counters["blocks"] = static_cast<double>(w.document.blocks.size());
}
BENCHMARK(BM_ExportDocument)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PandocMarkdownToDocx(benchmark::State& state) {
  if (std::system("command -v pandoc >/dev/null 2>&1") != 0) {
    state.SkipWithError("pandoc is not installed");
    for (auto _ : state) {
    }
    return;
  }
  Workspace& w = workspace();
  const std::string out = w.dir.path() + "/pandoc.docx";
  const std::string command =
      "pandoc -f markdown -t docx -o " + out + " " + w.dir.path() + "/document.md 2>/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) std::abort();
  }
  struct rusage usage {};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  state.counters["package_MB"] = static_cast<double>(file_size(out)) / 1e6;
  state.counters["max_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1e3;
}
BENCHMARK(BM_PandocMarkdownToDocx)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
