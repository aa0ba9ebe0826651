#pragma once

namespace halvane {

// Outcome of a call into the layer. Failures of the traffic itself never come back this way: they arrive
// as the final callback of the request or as a connection error of the WebSocket client.
enum class Status : int {
  kOk = 0,
  kInvalidArgument = 1,  // the call was given something it can never accept
  kInvalidState = 2,     // the object is not in a state where the call is allowed
};

}  // namespace halvane
