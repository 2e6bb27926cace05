// The stand-in control plane: the routes of the control plane's HTTP API,
// installed on an HttpServer, with the state they share.
//
//   POST /api/devices/enroll   enrols a device for a signed-in user
//   POST /api/auth/device      trades a device token for an access token
//   POST /api/peers/register   registers a peer, answers its tunnel addresses
//   GET  /api/peers/config     the peers of a network (?room_id=) or of the
//                              user's whole set, minus the requester
//   POST /api/peers/connectivity  records a connectivity report
//   GET  /api/stun/servers     the scripted STUN list
//   GET  /api/signal/{network} the signalling websocket (pk and token in the
//                              query): passes messages on by "to" with
//                              "from" filled in, tells a newcomer who is
//                              there ("paired") and the others who came
//                              ("join")
//   GET, PATCH /api/me         the caller's account ({"user": {...}}), its
//                              display name changed
//   POST /api/profiles/lookup  display names of user ids
//   GET  /api/devices          the caller's enrolled devices
//   DELETE /api/devices/{id}   revokes one: its device token and the
//                              access tokens traded from it stop working
//   POST /api/auth/desktop/magic     records an e-mailed sign-in link's
//                              address and PKCE challenge
//   GET  /api/auth/desktop/oauth/{provider}?code_challenge=  a provider's
//                              sign-in page: signs the default user in and
//                              redirects to holvane://auth?code=<code>
//   POST /api/auth/desktop/exchange  trades a one-time code and the PKCE
//                              verifier whose S256 is the code's challenge
//                              for a sign-in token
//
// Users sign in with access tokens the test gives them (kUserToken for the
// default user); the device exchange issues more, which the peer routes
// take too. Networks list their member users. Tests change any answer with
// the server's Script/ScriptOnce and read what was sent with its
// Requests(); the records here are what the stand-in made of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/http_server.h"

namespace holvane::testsupport {

class ControlPlane {
 public:
  // An enrolled device as the stand-in keeps it.
  struct Device {
    std::string id;
    std::string name;
    std::string publicKey;
    std::string deviceToken;
    std::string userToken;  // the access token that enrolled it
    std::string userId;
    int64_t createdAt = 0;
    int64_t lastUsed = 0;   // Unix seconds of its latest trade; 0: never
    int64_t revokedAt = 0;  // 0: not revoked
  };

  struct User {
    std::string id;
    std::string displayName;
  };

  // A registered peer: the registration body as sent (every member taken as
  // given) and what the stand-in assigned.
  struct Peer {
    std::string id;
    std::string userId;
    std::string publicKey;
    std::string name;
    std::string platform;
    std::string derpNodeKey;
    std::string wgEndpoint;
    std::string ip4;
    std::string ip6;
    int64_t lastSeen = 0;  // Unix seconds of its latest registration
    nlohmann::json body;   // the registration body
  };

  // What a peer's entry in the configurations says about how it is
  // reached; unset members keep their defaults (no relay URL beyond the
  // default one, the registered wg_endpoint, no next hop).
  struct PeerRoute {
    std::optional<std::string> derpURL;
    std::optional<std::string> endpoint;
    std::optional<std::string> nextHopPublicKey;
  };

  struct Relay {
    std::string hostname;
    int64_t port = 0;
    std::string region;
  };

  struct STUNServer {
    std::string host;
    int64_t port = 0;
    std::string region;
  };

  // One event of the signalling route, as its log keeps it.
  struct SignalEvent {
    std::string event;  // "open", "refused", "message" or "close"
    uint64_t conn = 0;  // the connection, numbered from 1
    std::string network;
    std::string pk;     // the connection's peer key (a message's sender)
    std::string token;  // "open", "refused": the token it came with
    int status = 0;     // "refused": the HTTP status it got
    // "message": the text exactly as received, its type and addressee,
    // the text passed on ("from" filled in; empty when it was not a JSON
    // object), and whether the addressee had a connection.
    std::string received;
    std::string type;
    std::string to;
    std::string text;
    bool delivered = false;
    // "close": the status and reason of the close frame, or 1006 and what
    // went wrong when there was none.
    int code = 0;
    std::string reason;

    nlohmann::ordered_json ToJson() const;
  };

  // An access token issued by the device exchange, or by the code
  // exchange of a sign-in (no deviceId; such a token enrols devices).
  struct AccessToken {
    std::string token;
    std::string userId;
    std::string deviceId;
    int64_t expiresAt = 0;
  };

  // A request for a sign-in link by e-mail, and the mail's link: the
  // application's sign-in link with a one-time code for that challenge, of
  // the user with that address (else the default user), as the e-mailed
  // page would redirect to.
  struct MagicLink {
    std::string email;
    std::string codeChallenge;
    std::string link;
  };

  // What the magic-link route answers: the link's life and the wait before
  // another may be sent, in seconds.
  static constexpr int64_t kMagicLinkExpiresIn = 900;
  static constexpr int64_t kMagicLinkRetryAfter = 60;

  // The default user, signed in with kUserToken.
  static constexpr const char* kUserID = "user-1";
  static constexpr const char* kUserToken = "user-access-token";
  // Where tunnel addresses come from: one pair per public key, stable for
  // the stand-in's life.
  static constexpr const char* kPeerIPv4Pool = "198.18.0.0/15";
  static constexpr const char* kPeerIPv6Pool = "fd7a:686c:766e::/48";

  // Installs the routes on `server`, which must outlive this object.
  explicit ControlPlane(HttpServer& server);
  // Ends the signalling connections still open.
  ~ControlPlane();
  ControlPlane(const ControlPlane&) = delete;
  ControlPlane& operator=(const ControlPlane&) = delete;

  HttpServer& Server() { return server_; }
  std::string URL() const { return server_.URL(); }

  // A user with its sign-in tokens (more can be added later).
  void AddUser(const std::string& id, const std::string& displayName, const std::vector<std::string>& tokens = {});
  // Another sign-in token, of the default user or of `userId`.
  void AddUserToken(std::string token);
  // The address whose magic links sign `userId` in (other addresses' sign
  // in the default user).
  void SetUserEmail(const std::string& userId, const std::string& email);
  void AddUserToken(const std::string& userId, std::string token);
  // An enrolled device of `userId`, as if enrolment had run, with the given
  // device token (a fresh one when empty).
  Device AddDevice(const std::string& userId, const std::string& publicKey, const std::string& name,
                   std::string deviceToken = "");
  // A peer of `userId` as its registration would store it (tunnel
  // addresses assigned; the default relay URL when it has a node key), with
  // no device behind it: what a member who registers many devices makes.
  Peer AddPeer(const std::string& userId, const std::string& publicKey, const std::string& derpNodeKey = "");
  // A network and its member users; adding it again replaces its members.
  void AddNetwork(const std::string& id, const std::vector<std::string>& memberUserIds);
  // How configurations describe the peer `publicKey` from now on.
  void SetPeerRoute(const std::string& publicKey, PeerRoute route);
  // The relay URL of every peer that has a relay node key and no route of
  // its own ("" for none, the default).
  void SetDefaultDERPURL(std::string url);
  void SetRelays(std::vector<Relay> relays);
  // Records that every configuration lists after the registered peers, to
  // every requester and as they stand: what a control plane that lies
  // says about peers (addresses, keys, relays of its choosing).
  void SetExtraPeerRecords(std::vector<nlohmann::ordered_json> records);
  void SetSTUNServers(std::vector<STUNServer> servers);
  // Lifetime of the access tokens the device exchange issues (1 h).
  void SetAccessTokenTTL(std::chrono::seconds ttl);
  // Every access token issued so far expires now: its routes, and the
  // service API's, answer it 401. The sign-in tokens the test gave
  // (kUserToken, AddUser, AddUserToken) are not touched; those of code
  // exchanges are access tokens and expire too.
  void ExpireAccessTokens();

  // A one-time sign-in code of `userId` for the PKCE challenge
  // `codeChallenge`, as the sign-in pages hand it out: 64 lower-case hex
  // digits. The code exchange takes it once, and only with a verifier whose
  // S256 is that challenge.
  std::string IssueLoginCode(const std::string& codeChallenge, const std::string& userId = kUserID);
  // The magic-link requests, in order of arrival.
  std::vector<MagicLink> MagicLinks() const;
  // Hands every magic link to `sink` as well (the mail it would send), on
  // the server's I/O thread, as it is asked for.
  void OnMagicLink(std::function<void(const MagicLink&)> sink);

  // The user behind the request's bearer (a sign-in token or a live access
  // token), for the routes of other stand-ins that sign in here.
  std::optional<std::string> UserOf(const Request& req) const;
  // The user `id`, if known.
  std::optional<User> FindUser(const std::string& id) const;

  std::vector<Device> Devices() const;
  std::vector<Peer> Peers() const;
  std::vector<AccessToken> AccessTokens() const;
  // The bodies of the connectivity reports, in order of arrival.
  std::vector<nlohmann::json> Reports() const;
  // How many of them the user `userId`'s devices sent, and how many
  // configurations the peer `publicKey` has fetched: what a long run reads
  // often, without copying records.
  size_t ReportsFrom(const std::string& userId) const;
  size_t ConfigFetches(const std::string& publicKey) const;

  // ---- Signalling. ----

  std::vector<SignalEvent> SignalLog() const;
  // Waits until an event matches; false after `timeout`.
  bool WaitForSignalEvent(const std::function<bool(const SignalEvent&)>& match,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Peer keys with an open signalling connection to `network`, in order.
  std::vector<std::string> SignalClients(const std::string& network) const;
  // To the newest connection of `pk` in `network`: a text message sent as
  // it is (not JSON, or larger than a client takes, as a test wishes), a
  // close, or the connection dropped without one. False when there is no
  // such connection.
  bool SendSignalText(const std::string& network, const std::string& pk, std::string text);
  bool CloseSignal(const std::string& network, const std::string& pk, uint16_t code, const std::string& reason);
  bool DropSignal(const std::string& network, const std::string& pk);
  // Hands every signalling event to `sink` as well, on the server's I/O
  // thread, as it happens.
  void OnSignalEvent(std::function<void(const SignalEvent&)> sink);

 private:
  // Who made a request: the user behind its token.
  struct Caller {
    std::string userId;
    std::string token;
  };

  Reply enroll(const Request& req);
  // Stores `dev` (a known key keeps its id) and returns it (mu_ held).
  Device storeDevice(Device dev);
  Reply exchangeDeviceToken(const Request& req);
  Reply registerPeer(const Request& req);
  // Stores `p` with its addresses (a known key keeps its id) and returns it
  // (mu_ held).
  Peer storePeer(Peer p);
  Reply peerConfig(const Request& req);
  Reply connectivity(const Request& req);
  Reply stunServers(const Request& req);
  void openSignal(const Request& req, std::shared_ptr<UpgradedConnection> conn);
  // The account routes (control_plane_account.cc).
  Reply me(const Request& req);
  Reply updateMe(const Request& req);
  Reply lookupProfiles(const Request& req);
  Reply listDevices(const Request& req);
  Reply revokeDevice(const Request& req);
  // The sign-in routes (control_plane_signin.cc).
  Reply magicLink(const Request& req);
  Reply providerSignIn(const Request& req);
  Reply exchangeLoginCode(const Request& req);
  // A new access token of `userId` from now on (mu_ held).
  AccessToken issueAccessToken(const std::string& userId, const std::string& deviceId);

  // The caller of a bearer token, or nothing (mu_ held).
  std::optional<Caller> callerOf(const std::string& token) const;
  // The same, for a token that signs a user in (a test's sign-in token, or
  // a live one of a code exchange), not a device's own (mu_ held).
  std::optional<Caller> signedInCaller(const Request& req) const;
  std::optional<Caller> bearer(const Request& req) const;
  // The users who share a network with `userId`, and the user itself (mu_ held).
  std::vector<std::string> reachableUsers(const std::string& userId) const;
  nlohmann::ordered_json peerEntry(const Peer& p) const;
  void assignAddresses(Peer& p);

  HttpServer& server_;
  mutable std::mutex mu_;
  std::map<std::string, User> users_;
  std::map<std::string, std::string> userTokens_;  // sign-in token -> user id
  std::map<std::string, std::vector<std::string>> networks_;
  std::vector<Device> devices_;
  std::vector<Peer> peers_;
  std::map<std::string, uint32_t> addressIndex_;  // public key -> index in the pools
  uint32_t nextAddress_ = 0;
  std::map<std::string, PeerRoute> routes_;
  std::string defaultDERPURL_;
  std::vector<Relay> relays_;
  std::vector<nlohmann::ordered_json> extraPeerRecords_;
  std::vector<STUNServer> stunServers_;
  std::chrono::seconds accessTokenTTL_{3600};
  std::vector<AccessToken> accessTokens_;
  std::vector<nlohmann::json> reports_;
  std::map<std::string, size_t> reportsFrom_;    // by the reporter's user
  std::map<std::string, size_t> configFetches_;  // by the requester's key
  struct LoginCode {
    std::string challenge;
    std::string userId;
  };
  std::map<std::string, LoginCode> loginCodes_;  // by code; taken when used
  std::vector<MagicLink> magicLinks_;
  std::function<void(const MagicLink&)> magicLinkSink_;
  std::map<std::string, std::string> userOfEmail_;

  // The signalling connections and their log, shared with the handlers of
  // the connections, which may outlive this object on the I/O thread.
  struct Signalling;
  static std::shared_ptr<Signalling> newSignalling();
  std::shared_ptr<Signalling> signal_;
};

}  // namespace holvane::testsupport
