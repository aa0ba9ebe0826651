#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sdk/core/base_class.h"
#include "sdk/core/request_records.h"

namespace im_proto {
class Response;
}  // namespace im_proto

namespace wevra {

class Conversation;
class MessageObj;
struct SendMessageRequest;

// Sends the host's messages and creates local-only ones. Both calls run on the one-thread send-message
// pool; a send's answer is handled there too, so builds, saves and answers of one instance keep their order.
class SendMessageManager : public IWithContext {
 public:
  using TimingMap = std::map<std::string, std::string>;
  using ExtMap = std::shared_ptr<std::map<std::string, std::string>>;

  explicit SendMessageManager(CoreCtx* ctx);
  ~SendMessageManager() override = default;

  void sendCustomMessage(int64_t reqId, const std::string& convId, const std::string& content, int32_t msgType,
                         const std::vector<int64_t>& mentionedUsers, const ExtMap& ext, bool resend,
                         const std::string& clientMsgId, const ReferencedMessageInfo& refInfo, TimingMap timing);
  void createLocalCustomMessage(int64_t reqId, const std::string& convId, const std::string& content, int32_t msgType,
                                const std::vector<int64_t>& mentionedUsers, const ExtMap& ext,
                                const ReferencedMessageInfo& refInfo, TimingMap timing);

  // The result code of a server status S that is neither 0 nor 200: -10000 - S, kept inside 32 bits.
  static int32_t serverStatusCode(int64_t status);
  // Applies the server's answer to the message and answers the result code (0, -1002, -1003, -10000 - S).
  int processSendMsgResponse_(const std::shared_ptr<MessageObj>& msg, const std::shared_ptr<im_proto::Response>& resp);

 private:
  void constructCommonSendMessageReq(SendMessageRequest& req, const std::shared_ptr<Conversation>& conv,
                                     const ReferencedMessageInfo& refInfo, const std::vector<int64_t>& mentionedUsers,
                                     const ExtMap& ext, bool useGivenId, const std::string& clientMsgId);
  std::shared_ptr<MessageObj> constructMessage(const SendMessageRequest& req,
                                               const std::shared_ptr<Conversation>& conv);
  void sendBaseMessage(int64_t reqId, int32_t inboxType, const SendMessageRequest& req, TimingMap timing);
  void handleSendAnswer_(int64_t reqId, const SendMessageRequest& req, const std::shared_ptr<im_proto::Response>& resp,
                         TimingMap timing);
  void sendMsgCallBack_(int64_t reqId, const std::string& convId, const std::string& clientMsgId,
                        const std::shared_ptr<MessageObj>& msg, int code, const TimingMap& monitor);
  void reportSendMsgPerformance_(const TimingMap& timing);
};

// 0 when the key is absent, else the value read as a decimal number (0 when it is none).
int64_t safeGetInt64FromMap(const std::map<std::string, std::string>& map, const std::string& key);

}  // namespace wevra
