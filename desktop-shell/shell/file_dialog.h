// The system's open dialog for one file (attachments): modal to the window
// "main", no folders, several files never; the chosen path or null.
//
// The paths the user chose are kept for the session: they are the only
// files the user handed to the page. An upload of any other path is
// refused before it reaches the bridge, so that a fault in the page (a
// script of someone else's running in it) cannot send a local file the
// user never chose.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "shell/commands.h"

namespace holvane::desktop {

// "files.upload: the file was not chosen in the file dialog"
extern const Error kErrUploadNotChosen;

// Every path the dialog returned in this session. Any thread.
class ChosenFiles {
 public:
  void Add(const std::string& path);
  bool Contains(const std::string& path) const;

  // Whether bridge_call may carry `method` with `params`: a files.upload
  // only with a path (as the bridge reads it: a text, trimmed) that the
  // dialog returned, else kErrUploadNotChosen. An upload without a path
  // passes, for the bridge to refuse; every other method passes.
  Result<void> AdmitBridgeCall(std::string_view method, const nlohmann::json& params) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> paths_;
};

class FileDialog {
 public:
  FileDialog(GtkWindow* parent, ChosenFiles& chosen) : parent_(parent), chosen_(chosen) {}
  FileDialog(const FileDialog&) = delete;
  FileDialog& operator=(const FileDialog&) = delete;

  // dialog.open_file.
  void AddCommands(CommandTable& commands);

 private:
  static void onResponse(GtkNativeDialog* dialog, gint response, gpointer self);

  GtkWindow* parent_;
  ChosenFiles& chosen_;
  // The call waiting for the open dialog; one dialog at a time.
  std::unique_ptr<Reply> waiting_;
};

}  // namespace holvane::desktop
