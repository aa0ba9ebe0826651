#pragma once
// One signed-in user of the demo: one library instance with a directory of its own, and every notification
// its callback received, in arrival order, for the steps to wait on.
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/demo_library.h"

namespace wevra::demo {

class DemoUser {
 public:
  // The callback is a plain function that cannot tell instances apart, so each instance the demo makes
  // takes a slot of its own (0 to kSlots - 1) with its own callback and inbox.
  static constexpr int kSlots = 4;

  struct Options {
    std::string userId;
    std::string token;
    std::string root;    // the instance's local path
    std::string server;  // HOST:PORT of the IM server
    bool printJson = false;
  };

  using Match = std::function<bool(const nlohmann::json& resp)>;
  // A notification's payload (ImCallbackResp), its event kind (empty for an answer) and its place in the
  // arrival order.
  struct Found {
    size_t position = 0;
    std::string type;
    nlohmann::json resp;
  };

  DemoUser(const DemoLibrary& library, int slot, Options options);

  // getHandle with pre-init, then init with the slot's callback; false when either refused.
  bool start();
  int32_t handle() const { return handle_; }
  const std::string& id() const { return options_.userId; }
  // "user 2" and the like, for the demo's lines.
  std::string name() const { return "user " + options_.userId; }

  // One call of `type` (a name of ImSDKCallType) whose ImCallData is `data`, with a fresh reqId, which it
  // returns; -1 when the record did not fit the schema.
  int32_t call(const std::string& type, const nlohmann::json& data = nlohmann::json::object());
  // The call that releases the instance.
  void release();

  // How many notifications have arrived: a wait from here sees only what comes later.
  size_t mark() const;
  // The first event of one of the kinds `types` from position `from` on whose payload `match` accepts (any,
  // when `match` is empty); none when `limit` passed first.
  std::optional<Found> waitForEvent(size_t from, const std::vector<std::string>& types, const Match& match,
                                    std::chrono::milliseconds limit) const;
  // The payloads of every event of kind `type` so far, in arrival order.
  std::vector<nlohmann::json> eventsOf(const std::string& type) const;
  // The payload of the answer to `reqId`; none when `limit` passed first.
  std::optional<nlohmann::json> waitForAnswer(int32_t reqId, std::chrono::milliseconds limit) const;
  // True once this process holds no file under the instance's directory; a release closes the stores on
  // the library's release thread, after the handle has left the table.
  bool waitUntilClosed(std::chrono::milliseconds limit) const;

 private:
  nlohmann::json option_() const;

  const DemoLibrary& library_;
  int slot_;
  Options options_;
  int32_t handle_ = -1;
  int32_t nextReqId_ = 1;
};

}  // namespace wevra::demo
