#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace im_proto {
class RobotInfo;
}  // namespace im_proto

namespace wevra {

// One bot member of a conversation. Unlike the other parts, its stored form keeps the server's snake-case
// names and a plain integer user id.
struct RobotInfo {
  int64_t user_id = 0;
  std::string sec_uid;
  std::map<std::string, std::string> ext;

  RobotInfo() = default;
  RobotInfo(const RobotInfo&) = default;
  RobotInfo(RobotInfo&&) = default;
  RobotInfo& operator=(const RobotInfo&) = default;
  RobotInfo& operator=(RobotInfo&&) = default;
  explicit RobotInfo(const im_proto::RobotInfo& server);
};

}  // namespace wevra
