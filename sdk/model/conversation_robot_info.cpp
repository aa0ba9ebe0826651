/*
 * Builds a bot record by copying its ids and ext entries from the server's.
 */
#include "sdk/model/conversation_robot_info.h"

#include "im_api.pb.h"

namespace wevra {

RobotInfo::RobotInfo(const im_proto::RobotInfo& server)
    : user_id(server.user_id()), sec_uid(server.sec_uid()), ext(server.ext().begin(), server.ext().end()) {}

}  // namespace wevra
