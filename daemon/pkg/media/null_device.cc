#include "base/clock.h"
#include "base/task_group.h"
#include "media/device.h"

namespace holvane::media {

namespace {

class NullDevice final : public Device {
 public:
  explicit NullDevice(std::shared_ptr<FrameQueue> source) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    done_ = cancel;
    if (source) {
      src_ = std::move(source);
      return;
    }
    // One frame of room: a consumer that lags loses silence, nothing else.
    src_ = std::make_shared<FrameQueue>(1);
    // Without a thread for it the device stays silent by giving no frames.
    (void)tasks_.Go([ctx = ctx, q = src_] {
      Ticker ticker(RealClock(), std::chrono::milliseconds(kFrameMillis));
      while (ticker.Wait(ctx)) q->TryPush(Frame(kFrameSamples, 0));
    });
  }
  ~NullDevice() override { (void)Close(); }

  std::shared_ptr<FrameQueue> Capture() override { return src_; }

  Result<void> Close() override {
    done_();
    tasks_.Wait();
    return Ok();
  }

  void Playback(std::span<const int16_t>) override {}

 private:
  std::shared_ptr<FrameQueue> src_;
  CancelFunc done_;
  TaskGroup tasks_;
};

}  // namespace

std::unique_ptr<Device> NewNullDevice(std::shared_ptr<FrameQueue> source) {
  return std::make_unique<NullDevice>(std::move(source));
}

}  // namespace holvane::media
