#pragma once
// The PDF worker: the application's own executable started with the worker flag. It reads one
// PDF (at most 50 MiB) from `in_fd`, extracts the text of every page and writes one reply
// (sources/pdf_reply_internal.hpp) to `out_fd` in one write. Opens no window, database, file or
// network. Answers 0 when the reply was written, 1 when writing failed; SIGPIPE is ignored.

namespace orbel::desktop::sources {

int run_pdf_worker(int in_fd = 0, int out_fd = 1);

}  // namespace orbel::desktop::sources
