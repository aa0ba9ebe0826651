/*
 * Turns a server core info into the local record, either fresh or merged over an existing one,
 * where info_version guards against older data.
 */
#include "sdk/model/conversation_core_info.h"

#include "im_api.pb.h"

namespace wevra {

ConversationCoreInfo::ConversationCoreInfo(const im_proto::ConversationCoreInfo& server)
    : version(server.info_version()),
      owner(server.owner()),
      secOwner(server.sec_owner()),
      mode(server.mode()),
      name(server.name()),
      desc(server.desc()),
      icon(server.icon()),
      notice(server.notice()),
      ext(server.ext().begin(), server.ext().end()),
      inboxType(server.inbox_type()) {}

void ConversationCoreInfo::merge(const im_proto::ConversationCoreInfo& server) {
  // Without an info_version the fields are still overwritten, but the stored version stays.
  if (server.has_info_version()) {
    // An equal version is applied: the server may resend the same version with fresher fields.
    if (server.info_version() < version) {
      return;
    }
    version = server.info_version();
  }
  name = server.name();
  desc = server.desc();
  icon = server.icon();
  notice = server.notice();
  owner = server.owner();
  secOwner = server.sec_owner();
  mode = server.mode();
  inboxType = server.inbox_type();
  // insert skips keys already present, so without the clear old values would win over the
  // server's.
  ext.clear();
  ext.insert(server.ext().begin(), server.ext().end());
}

}  // namespace wevra
