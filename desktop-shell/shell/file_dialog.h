// The system's open dialog for one file (attachments): modal to the window
// "main", no folders, several files never; the chosen path or null.
//
// The paths the user chose are kept for the session: they are the only
// files the user handed to the page, so a consumer that must tell a chosen
// file from any other path (an upload) can ask.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "shell/commands.h"

namespace holvane::desktop {

// Every path the dialog returned in this session. Any thread.
class ChosenFiles {
 public:
  void Add(const std::string& path);
  bool Contains(const std::string& path) const;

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
