#pragma once
// Recording diagnostics: the one entry point every subsystem calls, from any thread, when a
// failure must be traceable. It builds the event, queues it in the diagnostics outbox, appends
// it to the line file, wakes the uploader and returns the event's id, which the caller puts at
// the end of the user's message. Recording never fails and never waits for the network.
//
// Line files: every recorded event is also one line (its JSON form and "\n") of
// "diagnostics.jsonl". An append that would take the file past 524,288 bytes first moves it to
// "diagnostics.previous.jsonl" (replacing the older one), so the two hold about 1 MiB. Lines are
// never flushed to stable storage: the outbox row is the durable copy, and the line files are
// imported again at every start.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "diagnostics/event.hpp"
#include "diagnostics/runtime.hpp"
#include "orbel/core/base/fs.hpp"

namespace orbel::desktop::diagnostics {

inline constexpr std::uint64_t kLineFileMaxBytes = 524'288;

// Records one event and returns its id. Before the runtime is published, the event's JSON form
// and "\n" go to standard error and nowhere else. Afterwards it is inserted into the outbox,
// appended to the line file and the uploader woken, in that order, each failure discarded.
// Callable from any thread; the id is returned in every case.
std::string record_diagnostic(std::string_view category, std::string_view event_code,
                              DiagnosticSource source, DiagnosticSeverity severity,
                              DiagnosticContext context = {});

// `record_diagnostic` with source native_background, severity error and an empty context.
std::string record_background_diagnostic(std::string_view category, std::string_view event_code);

// The stored path of `record_diagnostic` against a given runtime (published or not): builds the
// event on the runtime's clock, then outbox, line file, wake-up (none on the uploader's own
// thread, see `UploaderThreadScope`). Returns the id.
std::string record_diagnostic_in(const DiagnosticsRuntime& runtime, std::string_view category,
                                 std::string_view event_code, DiagnosticSource source,
                                 DiagnosticSeverity severity, DiagnosticContext context = {});

// Marks the calling thread as the uploader's while the scope lives. What that thread records
// (a credential refusal met while a round asks for its target, say) sends no wake-up: the round
// under way picks the event up, or the next one does, and a wake-up from it would only make the
// uploader call itself again, without end when the same step keeps failing.
class UploaderThreadScope {
 public:
  UploaderThreadScope() noexcept;
  ~UploaderThreadScope();
  UploaderThreadScope(const UploaderThreadScope&) = delete;
  UploaderThreadScope& operator=(const UploaderThreadScope&) = delete;

 private:
  bool outer_;
};

// Appends `event` as one line to the runtime's line file under its line-file mutex, rotating
// first when the current size plus the line (newline included) would pass 524,288 bytes.
// Rotation deletes the previous file (its absence is fine) and renames the current one over it;
// a failure of either ends the append before anything is written. A missing current file counts
// as empty and is created. The line is written whole or the error returned (a part written
// before a failure stays; readers skip lines that do not parse). When the current file ends in
// such a part, or in any other line without its "\n", the line is written after a "\n" of its
// own (counted in the size, and left out when the append rotates), so it never continues the
// cut one. Nothing is synced.
std::expected<void, core::FsError> append_diagnostics_jsonl(const DiagnosticsRuntime& runtime,
                                                            const DiagnosticEvent& event);

// As above, with every step that changes the file system done through `fs`.
std::expected<void, core::FsError> append_diagnostics_jsonl(const DiagnosticsRuntime& runtime,
                                                            const DiagnosticEvent& event,
                                                            core::Fs& fs);

}  // namespace orbel::desktop::diagnostics
