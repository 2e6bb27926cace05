/*
 * Registers the page's updater and restart commands in a CommandTable. A handler that takes
 * resource ids reads them first and answers at once if one is bad. Check, download and install
 * then move the reply to a detached thread, which calls the service and answers with what it
 * returned; release and restart answer on the calling thread. The handlers and each thread's work
 * share ownership of the service, so it stays alive while a call is still running.
 */
#include "shell/updater_commands.h"

#include <thread>

#include "shell/restart.h"

namespace holvane::desktop {

namespace {

constexpr std::string_view kProgressEvent = "updater.download_progress";

// The integer argument `key`, or the refusal to answer with.
std::optional<updater::ResourceID> ridArg(const nlohmann::json& args, const char* key, Reply& reply) {
  auto it = args.find(key);
  // On arguments that are not an object, find() gives end(), so these are refused like a missing
  // key. 3 passes; 3.0 and "3" do not.
  if (it == args.end() || !it->is_number_integer()) {
    // The refusal is sent here, so a caller that gets nullopt returns without answering again.
    reply.Error("invalid arguments for " + reply.Command() + ": " + key + " must be a whole number");
    return std::nullopt;
  }
  return it->get<updater::ResourceID>();
}

void answer(Reply& reply, const Result<nlohmann::json>& result) {
  if (result) {
    reply.Result(*result);
  } else {
    reply.Error(result.error().Text());
  }
}

void answer(Reply& reply, const Result<void>& result) {
  if (result) {
    reply.Result(nullptr);
  } else {
    reply.Error(result.error().Text());
  }
}

// Runs `work` on a thread of its own and answers with its result.
template <typename Work>
void onThread(Reply reply, Work work) {
  // The lambda is mutable because answer() takes the reply by non-const reference, and captures
  // are const otherwise.
  std::thread([reply = std::move(reply), work = std::move(work)]() mutable { answer(reply, work()); }).detach();
}

}  // namespace

void AddUpdaterCommands(CommandTable& commands, std::shared_ptr<updater::UpdateService> service, NotifyPage notify) {
  commands.Add("updater.check", [service](const nlohmann::json&, Reply reply) {
    onThread(std::move(reply), [service] { return service->Check(); });
  });
  commands.Add("updater.download", [service, notify](const nlohmann::json& args, Reply reply) {
    auto rid = ridArg(args, "rid", reply);
    if (!rid) return;
    // value() throws on anything but an object; ridArg has found a key in args by now, so it is
    // one. A missing channel is passed on as null.
    nlohmann::json channel = args.value("channel", nlohmann::json());
    onThread(std::move(reply), [service, notify, rid = *rid, channel] {
      // The notices and the answer reach the page in the order sent.
      return service->Download(rid, channel, [notify](nlohmann::json payload) { notify(kProgressEvent, payload); });
    });
  });
  commands.Add("updater.install", [service](const nlohmann::json& args, Reply reply) {
    auto rid = ridArg(args, "rid", reply);
    if (!rid) return;
    auto bytesRid = ridArg(args, "bytes_rid", reply);
    if (!bytesRid) return;
    onThread(std::move(reply), [service, rid = *rid, bytesRid = *bytesRid] { return service->Install(rid, bytesRid); });
  });
  commands.Add("resource.release", [service](const nlohmann::json& args, Reply reply) {
    auto rid = ridArg(args, "rid", reply);
    if (!rid) return;
    answer(reply, service->Release(*rid));
  });
}

void AddRestartCommand(CommandTable& commands, std::vector<std::string> restartArgs) {
  commands.Add("process.restart", [restartArgs = std::move(restartArgs)](const nlohmann::json&, Reply reply) {
    // Returns only when the new program could not be started.
    answer(reply, RestartInPlace(restartArgs));
  });
}

}  // namespace holvane::desktop
