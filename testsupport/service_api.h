// The stand-in service API: lobbies with their members, invites and rooms,
// the rooms' messages and file lists, and presence, in memory, as routes
// installed on an HttpServer.
//
//   GET    /api/lobbies                      the caller's lobbies, each
//                                            {"lobby","member","rooms"}
//   POST   /api/lobbies                      {"name"}: a lobby the caller owns
//   POST   /api/lobbies/{lobby}/join         {"code"}: joins by an invite code
//   POST   /api/lobbies/{lobby}/invites      {"expires_in_seconds","max_uses"}
//                                            (0 uses: no limit) -> {"code",...}
//   GET    /api/lobbies/{lobby}/members      {"members": [{"user_id","role",
//                                            "online","voice_room_id"}]}
//   POST   /api/lobbies/{lobby}/rooms        {"name","type"}: "text" or "voice"
//   PATCH  /api/rooms/{room}                 {"name"?, "position"?}
//   DELETE /api/rooms/{room}                 with its messages and files
//   GET    /api/rooms/{room}/messages        ?before=<message id>&limit=<n>:
//                                            the latest n (50, at most 100)
//                                            before it, oldest first
//   POST   /api/rooms/{room}/messages        {"content","attachments"?}
//   DELETE /api/rooms/{room}/messages/{msg}  by its author, an owner or admin
//   GET    /api/rooms/{room}/files           {"files": [...]}, the finished uploads
//   POST   /api/rooms/{room}/files           {"filename","mime_type","size_bytes"}:
//                                            an upload begins -> {"id",
//                                            "storage_location","upload_url",
//                                            "complete_url","upload_token"}
//   PUT    /api/rooms/{room}/files/{file}/content
//                                            the bytes, into the service's own
//                                            storage ("r2"), which finishes it
//   POST   /api/rooms/{room}/files/{file}/complete
//                                            {"upload_token"}: the bytes are in
//                                            the file storage; finishes it
//   GET    /api/rooms/{room}/files/{file}/download
//                                            the bytes from the service's own
//                                            storage, or {"url"} of the file
//                                            storage (application/json)
//   POST   /api/presence                     {"voice_room_id"}: online now
//   DELETE /api/presence                     offline
//
// Callers sign in at the control plane: every route takes a bearer that
// the given ControlPlane accepts (its sign-in tokens and the access tokens
// it issues) and answers 401 {"error":"unauthorized"} otherwise. Changing
// rooms and making invites takes the role "owner" or "admin"; reading
// takes membership. A voice room's "vpn_namespace" is a network of the
// control plane whose members are the lobby's, kept in step as members
// join, so that a daemon can enter it.
//
// Uploads go to the service's own storage ("storage_location" "r2", the
// bytes PUT to the service with the bearer), or, after UseFileStorage, to
// the addresses of a FileStorage ("storage_location" "storage", the bytes
// PUT there without a bearer, then the "complete_url" call).
//
// Tests set up state with the Add* calls, change any answer with the
// server's Script/ScriptOnce/Delay and read what was sent with its
// Requests().
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/control_plane.h"
#include "testsupport/file_storage.h"
#include "testsupport/http_server.h"

namespace holvane::testsupport {

class ServiceAPI {
 public:
  struct Lobby {
    std::string id;
    std::string name;
    std::string ownerId;
    int64_t createdAt = 0;
  };

  struct Member {
    std::string userId;
    std::string role;  // "owner", "admin", "member", "guest"
    int64_t joinedAt = 0;
  };

  struct Room {
    std::string id;
    std::string lobbyId;
    std::string name;
    std::string type;  // "text" or "voice"
    int64_t position = 0;
    std::string vpnNamespace;  // voice rooms only
    int64_t createdAt = 0;
  };

  struct Message {
    std::string id;
    std::string roomId;
    std::string userId;
    std::string content;
    std::string attachments;  // the file ids as the text of a JSON array; "" for none
    int64_t createdAt = 0;
  };

  struct File {
    std::string id;
    std::string roomId;
    std::string filename;
    std::string mimeType;
    int64_t sizeBytes = 0;
    std::string uploaderId;
    int64_t createdAt = 0;
  };

  // Where a file's bytes are.
  struct Content {
    uint64_t size = 0;
    std::string sha256;                // hex
    std::optional<std::string> bytes;  // kept by the service (none when too large)
    std::string storageKey;            // an object of the file storage; "" when the service keeps it
    bool generated = false;            // GeneratedBytes of `size`, made as they are served
  };

  struct Invite {
    std::string code;
    std::string lobbyId;
    int64_t expiresAt = 0;
    int64_t maxUses = 0;  // 0: no limit
    int64_t uses = 0;
  };

  struct Presence {
    std::string voiceRoomId;
    int64_t updatedAt = 0;
    bool held = false;  // HoldPresence: online whatever its age
  };

  // A member counts as online this long after its last presence update:
  // three of the desktop application's 30 s updates.
  static constexpr int64_t kPresenceTTLSeconds = 90;

  // Installs the routes on `server`; both `server` and `control` must
  // outlive this object.
  ServiceAPI(HttpServer& server, ControlPlane& control);
  // Waits for a request being answered, which reads the state.
  ~ServiceAPI();
  ServiceAPI(const ServiceAPI&) = delete;
  ServiceAPI& operator=(const ServiceAPI&) = delete;

  HttpServer& Server() { return server_; }
  std::string URL() const { return server_.URL(); }

  // ---- State, as the routes would make it. ----

  // A lobby owned by `ownerId`.
  Lobby AddLobby(const std::string& ownerId, const std::string& name);
  // `userId` in the lobby with `role` (an existing member takes the role).
  void AddMember(const std::string& lobbyId, const std::string& userId, const std::string& role = "member");
  // A voice room's network is `vpnNamespace`, or one of the room's own when
  // that is empty.
  Room AddRoom(const std::string& lobbyId, const std::string& name, const std::string& type,
               const std::string& vpnNamespace = "");
  // A message at `createdAt` (now when 0), after the room's others, with
  // files of the room as its attachments.
  Message AddMessage(const std::string& roomId, const std::string& userId, const std::string& content,
                     int64_t createdAt = 0, const std::vector<std::string>& attachmentIds = {});
  File AddFile(const std::string& roomId, const std::string& uploaderId, const std::string& filename,
               const std::string& mimeType, int64_t sizeBytes);
  // A finished upload of `content`, kept where uploads go now.
  File AddFileWithContent(const std::string& roomId, const std::string& uploaderId, const std::string& filename,
                          const std::string& mimeType, std::string content);
  // A finished upload of `size` GeneratedBytes, kept where uploads go now
  // and served as it is generated.
  File AddGeneratedFile(const std::string& roomId, const std::string& uploaderId, const std::string& filename,
                        const std::string& mimeType, uint64_t size);
  // `userId` online in `voiceRoomId` ("" for none) from now on, not only
  // for kPresenceTTLSeconds: as a client that keeps updating its presence
  // would be. It lasts until that user's own presence update or clear.
  void HoldPresence(const std::string& userId, const std::string& voiceRoomId);
  // Uploads from now on go to `storage` (null: the service's own storage),
  // which must outlive this object.
  void UseFileStorage(FileStorage* storage);

  std::vector<Lobby> Lobbies() const;
  std::vector<Member> Members(const std::string& lobbyId) const;
  std::vector<Room> Rooms(const std::string& lobbyId) const;
  std::vector<Message> Messages(const std::string& roomId) const;
  std::vector<Invite> Invites(const std::string& lobbyId) const;
  std::optional<Presence> PresenceOf(const std::string& userId) const;
  std::optional<Content> ContentOf(const std::string& fileId) const;

  // Uploads to the service's own storage keep bodies up to this size.
  static constexpr uint64_t kKeepBytes = FileStorage::kKeepBytes;

 private:
  // An upload begun and not yet finished.
  struct Upload {
    File file;
    std::string storageKey;  // "" for the service's own storage
    std::string token;       // what the finishing call must bring
  };

  struct LobbyState {
    Lobby lobby;
    std::vector<Member> members;
    std::vector<Invite> invites;
  };

  // One request, from a caller the control plane knows; `body` is the
  // request's object for the routes that take one, else empty.
  struct Call {
    const Request& req;
    std::string user;
    nlohmann::json body;
  };

  Reply listLobbies(const Call& c);
  Reply createLobby(const Call& c);
  Reply joinLobby(const Call& c);
  Reply createInvite(const Call& c);
  Reply listMembers(const Call& c);
  Reply createRoom(const Call& c);
  Reply updateRoom(const Call& c);
  Reply deleteRoom(const Call& c);
  Reply listMessages(const Call& c);
  Reply sendMessage(const Call& c);
  Reply deleteMessage(const Call& c);
  Reply listFiles(const Call& c);
  Reply beginUpload(const Call& c);
  Reply putContent(const Call& c);
  Reply completeUpload(const Call& c);
  Reply downloadFile(const Call& c);
  Reply updatePresence(const Call& c);
  Reply clearPresence(const Call& c);

  // The steps the routes share (mu_ held).
  LobbyState* findLobby(const std::string& id);
  const LobbyState* findLobby(const std::string& id) const;
  Room* findRoom(const std::string& id);
  const Member* memberOf(const LobbyState& l, const std::string& userId) const;
  // The caller's role in the room's lobby, or a refusal: 404 for an
  // unknown room, 403 for a caller outside its lobby or (with `manage`)
  // one who is neither owner nor admin.
  std::optional<Reply> refuseRoom(const std::string& userId, const std::string& roomId, bool manage);
  Lobby addLobby(const std::string& ownerId, const std::string& name);
  Room addRoom(LobbyState& l, const std::string& name, const std::string& type, const std::string& vpnNamespace = "");
  void addMember(LobbyState& l, const std::string& userId, const std::string& role);
  // The control plane's networks of the lobby's voice rooms, given its
  // members as they are now.
  void syncNetworks(const LobbyState& l);
  // The upload `fileId` of the room, or a refusal.
  Upload* findUpload(const std::string& roomId, const std::string& fileId);
  // Moves a finished upload into the room's files.
  nlohmann::ordered_json finish(const std::string& fileId, Content content);
  nlohmann::ordered_json lobbyEntry(const LobbyState& l, const Member& caller) const;
  bool online(const std::string& userId) const;

  HttpServer& server_;
  ControlPlane& control_;
  mutable std::mutex mu_;
  std::vector<LobbyState> lobbies_;  // in order of creation
  std::vector<Room> rooms_;
  std::map<std::string, std::vector<Message>> messages_;  // by room, oldest first
  std::map<std::string, std::vector<File>> files_;        // by room
  std::map<std::string, Presence> presence_;              // by user
  std::map<std::string, Upload> uploads_;                 // by file id
  std::map<std::string, Content> contents_;               // by file id
  FileStorage* storage_ = nullptr;
  uint64_t nextRoom_ = 1, nextMessage_ = 1, nextFile_ = 1;
};

}  // namespace holvane::testsupport
