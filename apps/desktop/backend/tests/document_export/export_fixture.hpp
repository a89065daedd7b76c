/*
 * Gives the export tests one object that owns everything an export needs and hands it out as a
 * context. A test pushes an answer to the scripted dialog, calls the export with context(), then
 * looks at the event log, the dialog's requests and the files under out(). Contexts from one
 * fixture work on the same members, so the effects of one export are seen by the next.
 */
#pragma once
// A workspace for export bodies: the images' workspace fixture, the active profile of that
// workspace, an event bus, a scripted save dialog and the export state.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "document_export/export_document.hpp"
#include "images/document_images.hpp"
#include "images/workspace_fixture.hpp"
#include "orbel/shell/dialog.hpp"
#include "orbel/shell/events.hpp"
#include "workspace_profiles/active_profile.hpp"

namespace orbel::desktop::testing {

class ExportFixture {
 public:
  ExportFixture()
      : provider_(std::make_shared<shell::ScriptedDialogProvider>()),
        dialogs_(provider_),
        profiles_(workspace_profiles::ProfileStore{},
                  workspace_profiles::WorkspaceProfile{"guest-profile", workspace_.profile(),
                                                       workspace_.profile() + "/workspace.sqlite3",
                                                       workspace_.sources(), std::nullopt}) {
    // The export doesn't create missing directories, so the output directory has to exist before
    // the first save.
    std::filesystem::create_directories(out());
  }

  WorkspaceFixture& workspace() { return workspace_; }
  shell::EventBus& events() { return events_; }
  shell::ScriptedDialogProvider& dialog() { return *provider_; }
  shell::DialogPlugin& dialogs() { return dialogs_; }
  workspace_profiles::ActiveProfileState& profiles() { return profiles_; }
  document_export::PdfExportState& exports() { return exports_; }
  // Where the tests save their files.
  std::string out() const { return workspace_.root() + "/out"; }

  // The context refers to the fixture's members and must not outlive it.
  document_export::ExportContext context(std::string_view window = "main") {
    return {window, events_, dialogs_, workspace_.state(), profiles_, exports_};
  }

  // Inserts the picture `bytes` after the document's first block; answers the document after.
  core::Document insert_picture(const core::Document& document, std::string_view bytes,
                                const std::string& name = "picture.png") {
    // The source picture goes into the workspace root and not into out(), so it doesn't show up in
    // saved_names().
    const std::string path = workspace_.root() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    provider_->push(shell::DialogAnswer::path(path));
    // The block's id and hash and the document's revision say where to insert and into which
    // state. To insert a second picture, pass the document that the first call returned.
    auto inserted = images::insert_document_image(
        "main", dialogs_, workspace_.state(),
        {document.id, document.blocks[0].id, document.blocks[0].content_hash, document.revision});
    EXPECT_TRUE(inserted && *inserted);
    // After a failed or cancelled insertion the test is marked failed, and the unchanged document
    // is returned so that the caller can go on.
    return inserted && *inserted ? (*inserted)->document : document;
  }

  // The names in the output directory.
  std::vector<std::string> saved_names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(out())) {
      names.push_back(entry.path().filename().string());
    }
    // A directory iterator gives its entries in no specified order; sorting makes the exact
    // comparisons stable.
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  // Members are built in the order declared here: profiles_ takes its paths from workspace_, and
  // dialogs_ takes provider_, so both sources must stay above them.
  WorkspaceFixture workspace_;
  shell::EventBus events_;
  std::shared_ptr<shell::ScriptedDialogProvider> provider_;
  shell::DialogPlugin dialogs_;
  workspace_profiles::ActiveProfileState profiles_;
  document_export::PdfExportState exports_;
};

// Binary mode keeps the bytes as stored. A file that can't be opened reads as an empty string.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace orbel::desktop::testing
