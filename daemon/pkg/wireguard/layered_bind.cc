/*
 * Ties the layer's done context to the open and close cycle of the inner bind. The mutex guards
 * only the layer's own state and is released before the inner Close.
 */
#include "wireguard/layered_bind.h"

namespace holvane::wireguard {

LayeredBind::LayeredBind(std::shared_ptr<Bind> inner, Context parent)
    : inner_(std::move(inner)), parent_(std::move(parent)), done_(Context::Background()) {
  std::tie(done_, closeDone_) = WithCancel(parent_);
}

Result<OpenResult> LayeredBind::Open(uint16_t port) {
  auto opened = inner_->Open(port);
  if (!opened) return opened;
  {
    std::lock_guard lk(mu_);
    // The constructor already made a live context, so only an Open after Close needs a new one.
    if (closed_) {
      closed_ = false;
      std::tie(done_, closeDone_) = WithCancel(parent_);
    }
  }
  if (ReceiveFunc own = layerReceiver()) opened->receivers.push_back(std::move(own));
  return opened;
}

Result<void> LayeredBind::Close() {
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      closed_ = true;
      closeDone_();
    }
  }
  return inner_->Close();
}

std::optional<Context> LayeredBind::openDone() {
  std::lock_guard lk(mu_);
  if (closed_) return std::nullopt;
  return done_;
}

}  // namespace holvane::wireguard
