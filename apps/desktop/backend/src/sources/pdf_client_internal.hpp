#pragma once
// The isolated PDF parse: the bytes go to a worker process (the application's own executable
// with the worker flag) through a pipe, its reply comes back through another, and the pages are
// cut into chunks. A worker that crashes, hangs past the wall clock or answers too much is
// killed and reaped; no worker outlives the call, and concurrent calls each have their own.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "sources/source_ingest_internal.hpp"

namespace orbel::desktop::sources {

inline constexpr std::string_view kPdfWorkerFlagArgument = "--kez-orbel-internal-pdf-worker-v1";

struct PdfWorkerOptions {
  // The worker program; empty: the running executable.
  std::string program;
  std::vector<std::string> arguments{std::string(kPdfWorkerFlagArgument)};
  std::chrono::milliseconds wall_clock{35'000};
  std::chrono::milliseconds poll_interval{20};
};

// The process-wide worker program, for processes that are not the application itself (the test
// executables point it at the built application). Empty restores the running executable.
void set_pdf_worker_program(std::string program);

// The chunks (ordinals all 0; the caller numbers them) of every page in reply order, or
// PdfExtraction / PdfTextTooLarge / PdfTooManyPages.
IngestResult<std::vector<ExtractedSourceChunk>> parse_pdf_in_worker(std::string_view bytes);
IngestResult<std::vector<ExtractedSourceChunk>> parse_pdf_in_worker(
    std::string_view bytes, const PdfWorkerOptions& options);

}  // namespace orbel::desktop::sources
