// The signalling exchange of a session: the controlling side's offer, the
// other side's answer, the candidates that follow, and the dial or accept
// each of them then runs. Every slow step runs on a task of its own.
#include <fmt/format.h>

#include <utility>

#include "ice/manager.h"
#include "ice/session.h"

namespace holvane::ice {

void Manager::HandleSignal(const control::SignalMessage& msg) {
  const std::string_view type = msg.Type;
  if (type == control::kSignalJoin || type == control::kSignalPaired) {
    for (const auto& key : msg.Peers) {
      bool ok;
      {
        std::lock_guard lk(mu_);
        ok = allowed(key) || key.empty() || key == localKey_;
      }
      if (!ok) {
        logDrop(refusedSignalLines_,
                fmt::format("ice {} for {} dropped: not a peer of this device", type, shortKey(key)));
        continue;
      }
      StartPeer(Context::Background(), key);
    }
    return;
  }
  if (type != control::kSignalOffer && type != control::kSignalAnswer && type != control::kSignalCandidate) return;
  const std::string& from = msg.From;
  if (from.empty() || from == localKey_) return;
  {
    std::lock_guard lk(mu_);
    if (!allowed(from)) {
      // Answering would hand our addresses to a device we have no tunnel with.
      logDrop(refusedSignalLines_,
              fmt::format("ice {} from {} dropped: not a peer of this device", type, shortKey(from)));
      return;
    }
  }
  if (type == control::kSignalCandidate) {
    auto c = control::FromJsonValue<control::ICECandidates>(msg.Payload);
    if (!c) {
      logDrop(undecodedCandidateLines_, fmt::format("ice candidate from {}: {}", shortKey(from), c.error().Text()));
      return;
    }
    addRemoteCandidates(from, c->Candidates);
    return;
  }
  auto offer = control::FromJsonValue<control::ICEOffer>(msg.Payload);
  if (!offer) {
    logDrop(type == control::kSignalOffer ? undecodedOfferLines_ : undecodedAnswerLines_,
            fmt::format("ice {} from {}: {}", type, shortKey(from), offer.error().Text()));
    return;
  }
  // An offer or answer that its task would ignore at once starts none: a
  // peer that repeats them cannot make a thread of each.
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(from);
    const Session* s = it != sessions_.end() ? it->second.get() : nullptr;
    const bool ignored = type == control::kSignalOffer ? s != nullptr && (s->accepting || s->conn)
                                                       : s == nullptr || s->dialing || s->conn;
    if (ignored) return;
  }
  if (type == control::kSignalOffer) {
    go([this, from, o = std::move(*offer)]() mutable { handleOffer(from, std::move(o)); });
  } else {
    go([this, from, a = std::move(*offer)]() mutable { handleAnswer(from, std::move(a)); });
  }
}

void Manager::sendOffer(const Context& ctx, const SessionPtr& s) {
  if (auto creds = s->agent->Credentials(); !creds) {
    logf(fmt::format("ice credentials for {}: {}", shortKey(s->peerKey), creds.error().Text()));
  } else {
    control::ICEOffer offer{creds->Ufrag, creds->Pwd, gatherLocal(ctx, s)};
    auto [sendCtx, cancel] = WithTimeout(ctx, opts_.signalTimeout);
    CancelOnExit cancelOnExit(cancel);
    if (auto sent = signal_->InitiateHolePunch(sendCtx, s->peerKey, offer); !sent) {
      logf(fmt::format("ice send offer to {}: {}", shortKey(s->peerKey), sent.error().Text()));
    }
  }
  // Without an answer the session stays as it is: the next StartPeer
  // offers again with the same agent and credentials.
  std::lock_guard lk(mu_);
  if (isCurrent(s->peerKey, s)) s->offering = false;
}

void Manager::handleOffer(const std::string& peerKey, control::ICEOffer offer) {
  auto made = ensureSession(peerKey, false);
  if (!made) {
    // A peer past the session limit stays on its relay, unsaid per offer.
    if (!made.error().Is(kErrSessionLimit)) {
      logf(fmt::format("ice accept session {}: {}", shortKey(peerKey), made.error().Text()));
    }
    return;
  }
  const SessionPtr s = *made;
  {
    std::lock_guard lk(mu_);
    if (s->accepting || s->conn) return;
    s->accepting = true;
  }
  auto giveUp = [&](const std::string& line) {
    {
      std::lock_guard lk(mu_);
      s->accepting = false;
    }
    logf(line);
  };
  addRemoteCandidates(peerKey, offer.Candidates);
  auto creds = s->agent->Credentials();
  if (!creds) {
    giveUp(fmt::format("ice answer credentials for {}: {}", shortKey(peerKey), creds.error().Text()));
    return;
  }
  control::ICEOffer answer{creds->Ufrag, creds->Pwd, gatherLocal(Context::Background(), s)};
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), opts_.signalTimeout);
    CancelOnExit cancelOnExit(cancel);
    if (auto sent = signal_->SendICEAnswer(ctx, peerKey, answer); !sent) {
      logf(fmt::format("ice send answer to {}: {}", shortKey(peerKey), sent.error().Text()));
    }
  }
  auto conn = s->agent->Accept(Context::Background(), offer.Ufrag, offer.Pwd);
  if (!conn) {
    giveUp(fmt::format("ice accept {}: {}", shortKey(peerKey), conn.error().Text()));
    return;
  }
  setConn(peerKey, s, std::move(*conn));
}

void Manager::handleAnswer(const std::string& peerKey, control::ICEOffer answer) {
  SessionPtr s;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(peerKey);
    if (it == sessions_.end() || it->second->dialing || it->second->conn) return;
    s = it->second;
    s->dialing = true;
  }
  addRemoteCandidates(peerKey, answer.Candidates);
  auto conn = s->agent->Dial(Context::Background(), answer.Ufrag, answer.Pwd);
  if (!conn) {
    {
      std::lock_guard lk(mu_);
      s->dialing = false;
    }
    logf(fmt::format("ice dial {}: {}", shortKey(peerKey), conn.error().Text()));
    return;
  }
  setConn(peerKey, s, std::move(*conn));
}

void Manager::addRemoteCandidates(const std::string& peerKey, const std::vector<std::string>& candidates) {
  if (candidates.empty()) return;
  SessionPtr s = session(peerKey);
  if (!s) {
    remoteCandidateDrops_.fetch_add(candidates.size());
    return;
  }
  // Past the agent's limit every further text is refused at the cost of a
  // lookup, and a text the agent refuses (unparsable, an unsafe address)
  // before any work of its loop: counted, and each kind said once per
  // session rather than once per text, so that a peer cannot write the log
  // through its candidates.
  uint64_t overLimit = 0, refused = 0;
  std::optional<Error> firstRefusal;
  for (const auto& c : candidates) {
    auto added = s->agent->AddRemoteCandidate(c);
    if (added) continue;
    if (added.error().Is(kErrCandidateLimit)) {
      overLimit++;
    } else if (refused++ == 0) {
      firstRefusal = added.error();
    }
  }
  if (overLimit + refused == 0) return;
  remoteCandidateDrops_.fetch_add(overLimit + refused);
  bool sayLimit, sayRefusal;
  {
    std::lock_guard lk(mu_);
    sayLimit = overLimit > 0 && !std::exchange(s->candidateLimitLogged, true);
    sayRefusal = refused > 0 && !std::exchange(s->candidateRefusalLogged, true);
  }
  if (sayRefusal) {
    logf(fmt::format("ice candidate {}: {}; further refused candidates are dropped", shortKey(peerKey),
                     firstRefusal->Text()));
  }
  if (sayLimit) {
    logf(fmt::format("ice candidate {}: more than {} remote candidates; the rest are dropped", shortKey(peerKey),
                     kMaxRemoteCandidates));
  }
}

}  // namespace holvane::ice
