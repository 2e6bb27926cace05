// The rows of the room-file methods.
#include "holvane-desktop-bridge/files.h"
#include "holvane-desktop-bridge/params.h"

namespace holvane::bridge {

void AddFileMethods(MethodTable& table) {
  // An empty filename is allowed, and the file id then supplies the saved name; an empty room_id
  // or file_id fails before any request is sent.
  table.Add("files.download", [](Bridge& b, const Params& p) {
    return downloadFile(b, stringParam(p, "room_id"), stringParam(p, "file_id"), stringParam(p, "filename"));
  });
  table.Add("files.upload", [](Bridge& b, const Params& p) {
    return uploadFile(b, stringParam(p, "room_id"), stringParam(p, "path"));
  });
}

}  // namespace holvane::bridge
