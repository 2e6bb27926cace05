// A transport layer over an inner bind: it reads and sends the endpoints
// of its own kind (a relay's, an ICE connection's) and passes everything
// else down. This base keeps what every layer shares: Open and Close of
// the inner bind with the layer's own open state, whose done context wakes
// the layer's waiting receive function at Close, and the pass-through of
// the mark and the batch size.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "wireguard/bind.h"

namespace holvane::wireguard {

class LayeredBind : public Bind {
 public:
  // The inner bind's receive functions, plus the layer's own when it has
  // one; reopens a closed layer.
  Result<OpenResult> Open(uint16_t port) override;
  // Ends the done context, then closes the inner bind.
  Result<void> Close() override;
  Result<void> SetMark(uint32_t mark) override { return inner_->SetMark(mark); }
  size_t BatchSize() const override { return inner_->BatchSize(); }

 protected:
  // Open at once. `parent` ending ends the layer's done context too.
  LayeredBind(std::shared_ptr<Bind> inner, Context parent);
  // The layer's receive function, added at every Open; empty for none.
  virtual ReceiveFunc layerReceiver() = 0;
  // The done context of the open layer; nothing once it is closed.
  std::optional<Context> openDone();

  const std::shared_ptr<Bind> inner_;

 private:
  const Context parent_;
  std::mutex mu_;  // closed_ and done_
  bool closed_ = false;
  // Ended by Close; a new one comes with the next Open.
  Context done_;
  CancelFunc closeDone_;
};

}  // namespace holvane::wireguard
