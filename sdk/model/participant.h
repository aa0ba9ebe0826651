#pragma once

#include <cstdint>
#include <string>

#include "sdk/model/serialize.h"

namespace im_proto {
class Participant;
}  // namespace im_proto

namespace wevra {

// One member of a conversation. The server's ext map is not kept.
struct Participant {
  SafeSerializedI64 userId;
  SafeSerializedI64 sortOrder;
  int32_t role = 0;
  std::string alias;
  std::string secUid;
  // The server's block status value.
  int32_t blocked = 0;
  SafeSerializedI64 leftBlockTime;

  Participant() = default;
  Participant(const Participant&) = default;
  Participant(Participant&&) = default;
  Participant& operator=(const Participant&) = default;
  Participant& operator=(Participant&&) = default;
  explicit Participant(const im_proto::Participant& server);
  Participant& operator=(const im_proto::Participant& server);

  // All seven fields equal.
  bool operator==(const Participant& other) const;
};

}  // namespace wevra
