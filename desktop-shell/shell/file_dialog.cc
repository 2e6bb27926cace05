/*
 * Answers dialog.open_file with a native GTK chooser and keeps each accepted path in a ChosenFiles
 * set, against which AdmitBridgeCall checks uploads. The command only parks its Reply in waiting_
 * and returns; GTK's response signal later runs onResponse, which records the path, drops the
 * dialog and answers the page.
 */
#include "shell/file_dialog.h"

#include "base/strings.h"

namespace holvane::desktop {

const Error kErrUploadNotChosen = Error::Named("files.upload: the file was not chosen in the file dialog");

namespace {

constexpr std::string_view kUploadMethod = "files.upload";

}  // namespace

void ChosenFiles::Add(const std::string& path) {
  std::lock_guard lock(mu_);
  paths_.insert(path);
}

bool ChosenFiles::Contains(const std::string& path) const {
  std::lock_guard lock(mu_);
  return paths_.contains(path);
}

Result<void> ChosenFiles::AdmitBridgeCall(std::string_view method, const nlohmann::json& params) const {
  if (method != kUploadMethod || !params.is_object()) return Ok();
  auto path = params.find("path");
  if (path == params.end() || !path->is_string()) return Ok();
  std::string_view read = TrimUnicodeSpace(path->get_ref<const std::string&>());
  // The match is on exact text after trimming: once "/a/b.txt" was chosen, " /a/b.txt" passes, but
  // "/a/./b.txt" does not.
  if (read.empty() || Contains(std::string(read))) return Ok();
  return Fail(kErrUploadNotChosen);
}

void FileDialog::AddCommands(CommandTable& commands) {
  commands.Add("dialog.open_file", [this](const nlohmann::json&, Reply reply) {
    if (waiting_) {
      reply.Error("dialog.open_file: a file dialog is already open");
      return;
    }
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(nullptr, parent_, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // A set waiting_ is also the mark that a dialog is open, so it is filled before the dialog can
    // respond.
    waiting_ = std::make_unique<Reply>(std::move(reply));
    g_signal_connect(dialog, "response", G_CALLBACK(onResponse), this);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
}

void FileDialog::onResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* self = static_cast<FileDialog*>(data);
  nlohmann::json path = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    // An open dialog returns files only; a folder that got through anyway
    // is no answer.
    if (name != nullptr && g_file_test(name, G_FILE_TEST_IS_REGULAR)) {
      // Recorded before the reply goes out, so an upload sent as soon as the page learns the path
      // already finds it in the set.
      self->chosen_.Add(name);
      path = std::string(name);
    }
    g_free(name);
  }
  g_object_unref(dialog);
  // Moving the reply out empties waiting_ first, so the next dialog.open_file is accepted. A
  // cancelled dialog answers null.
  auto reply = std::move(self->waiting_);
  if (reply) reply->Result(path);
}

}  // namespace holvane::desktop
