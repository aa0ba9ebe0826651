#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "im_api.pb.h"
#include "sdk/core/base_class.h"
#include "sdk/core/request_records.h"
#include "sdk/model/conv_id_tuple.h"
#include "sdk/model/safe_serialized_i64.h"

namespace wevra {

class HttpClient;
class ImOption;
class WsClient;

// The answer of one server request: the response when one arrived (whatever its status), else none
// and a text saying why. Called exactly once per request, whatever fails on the way (an exhausted heap
// included), but for requests still pending when the instance is released, which are dropped uncalled.
using ApiCallback = std::function<void(std::shared_ptr<im_proto::Response>, const std::string&)>;

// One message to send, as the send service prepared it.
struct SendMessageRequest {
  std::string conversationId;
  int32_t conversationType = 0;
  int64_t shortId = 0;
  std::string content;
  StringMap ext;
  int32_t messageType = 0;
  std::string ticket;
  std::string clientMessageId;
  std::vector<int64_t> mentionedUsers;
  bool ignoreBadgeCount = false;
  ReferencedMessageInfo referencedMessageInfo;
  StringMap clientExt;
};

// One property change request of one sent message.
struct ModifyMessageRequest {
  std::string conversationId;
  int32_t conversationType = 0;
  int64_t shortId = 0;
  int64_t serverMessageId = 0;
  std::string clientMessageId;
  std::vector<PropertyContent> contents;
  std::string ticket;
};

// The one door to the messaging servers of an instance: fills the envelope, picks the transport and
// hands the answer back. Builders (raw*) build exactly one command each and never read the answer body.
class ApiManager : public IWithContext, public std::enable_shared_from_this<ApiManager> {
 public:
  explicit ApiManager(CoreCtx* ctx);
  ~ApiManager() override;

  // Starts the long connection.
  void init();
  // Stops both transports; pending HTTP requests are cancelled.
  void release();

  std::shared_ptr<WsClient> getWsClient() const { return wsClient_; }
  std::shared_ptr<HttpClient> getHttpClient() const { return httpClient_; }

  int64_t allocReqId() { return sequenceId_.fetch_add(1, std::memory_order_relaxed) + 1; }

  // The relative path of a command; empty when the command has none.
  std::string pathOf(int32_t cmd) const;
  void fillCommon(im_proto::Request& req);
  std::map<std::string, std::string> getCommonHeader() const;

  // Blocking; success only for status_code 0. The request is left empty once sent.
  [[nodiscard]] Tavrin::Result<void> doHttpRequestSync(im_proto::Request& req, im_proto::Response& resp);
  // Blocking; the response whatever its status, empty on any failure.
  std::shared_ptr<im_proto::Response> doHttpRequestSync(const std::shared_ptr<im_proto::Request>& req);
  void doHttpRequest(const std::shared_ptr<im_proto::Request>& req, const ApiCallback& callback);
  void doWsRequest(const std::shared_ptr<im_proto::Request>& req, const ApiCallback& callback);
  void doRequestWsFirst(const std::shared_ptr<im_proto::Request>& req, const ApiCallback& callback, int32_t attempt,
                        int32_t maxAttempts);

  // Message commands.
  void rawSendMessage(int32_t inboxType, const SendMessageRequest& request, const ApiCallback& callback);
  void rawRecallMessage(int32_t inboxType, const std::string& convId, int64_t shortId, int32_t convType,
                        int64_t serverMessageId, const ApiCallback& callback);
  [[nodiscard]] Tavrin::Result<im_proto::Response> rawDeleteMessage(int32_t inboxType, const ConvIdTuple& conv,
                                                                    int64_t serverMessageId);
  [[nodiscard]] Tavrin::Result<im_proto::Response> rawModifyMessageProperty(int32_t inboxType,
                                                                            const ModifyMessageRequest& request);
  [[nodiscard]] Tavrin::Result<im_proto::Response> rawGetMessagesByServerId(int32_t inboxType,
                                                                            const std::string& convId, int32_t convType,
                                                                            int64_t shortId, int64_t serverMessageId);
  std::shared_ptr<im_proto::Response> rawGetMessagesByConversationSync(int32_t inboxType, const std::string& convId,
                                                                       SafeSerializedI64 shortId, int32_t convType,
                                                                       int32_t limit, SafeSerializedI64 anchorIndex,
                                                                       im_proto::MessageDirection direction);
  [[nodiscard]] Tavrin::Result<im_proto::Response> rawGetMessagesByIndexV2Range(int32_t inboxType,
                                                                                const std::string& convId,
                                                                                int32_t convType, int64_t shortId,
                                                                                int64_t minIndexV2, int64_t maxIndexV2,
                                                                                im_proto::MessageDirection direction);
  [[nodiscard]] Tavrin::Result<im_proto::Response> rawGetMessagesCheckInfoInConversation(
      int32_t inboxType, const std::string& convId, int32_t convType, int64_t shortId, int64_t minIndexV2,
      int64_t maxIndexV2);
  [[nodiscard]] Tavrin::Result<im_proto::Response> rawGetUserMessagesSync(int32_t inboxType, const std::string& source,
                                                                          int64_t recentVersion,
                                                                          int64_t strangerVersion, int64_t cmdIndex,
                                                                          int64_t markReadVersion);
  std::shared_ptr<im_proto::Response> rawGetMessagesByInitSync(int32_t inboxType, int64_t version, int32_t page);
  [[nodiscard]] Tavrin::Result<im_proto::Response> rawGetMessagesByUserInit(int32_t inboxType, SafeSerializedI64 cursor,
                                                                            int32_t initSubType);
  [[nodiscard]] Tavrin::Result<im_proto::Response> rawGetMessageByUser(int32_t inboxType, SafeSerializedI64 cursor,
                                                                       int32_t limit);
  [[nodiscard]] Tavrin::Result<void> rawGetUploadTokenV2();

  // Conversation commands.
  [[nodiscard]] Tavrin::Result<im_proto::Response> rawCreateConversation(
      int32_t inboxType, im_proto::ConversationType convType, const std::vector<int64_t>& participants,
      const std::shared_ptr<bool>& persistent, const std::shared_ptr<std::string>& idempotentId,
      const std::shared_ptr<std::string>& name, const std::shared_ptr<std::string>& avatarUrl,
      const std::shared_ptr<std::string>& description, const std::shared_ptr<StringMap>& bizExt);
  [[nodiscard]] Tavrin::Result<im_proto::Response> rawGetConversationInfoSync(int32_t inboxType,
                                                                              const std::string& convId,
                                                                              int64_t shortId, int32_t convType);
  [[nodiscard]] Tavrin::Result<im_proto::Response> rawGetConversationInfo(int32_t inboxType, const std::string& convId,
                                                                          int64_t shortId, int32_t convType);
  void rawGetConversationInfo(int32_t inboxType, const std::string& convId, const ApiCallback& callback,
                              int64_t shortId, int32_t convType);
  std::shared_ptr<im_proto::Response> rawGetConversationInfoList(int32_t inboxType,
                                                                 const std::vector<ConvIdTuple>& convs);
  [[nodiscard]] Tavrin::Result<im_proto::Response> rawDeleteConversationSync(int32_t inboxType, const ConvIdTuple& conv,
                                                                             int64_t lastMessageIndex);
  [[nodiscard]] Tavrin::Result<im_proto::Response> rawDeleteConversation(int32_t inboxType, const ConvIdTuple& conv,
                                                                         int64_t lastMessageIndex);
  [[nodiscard]] Tavrin::Result<im_proto::Response> rawLeaveConversation(int32_t inboxType, const ConvIdTuple& conv);
  [[nodiscard]] Tavrin::Result<im_proto::Response> rawDissolveConversation(int32_t inboxType, const ConvIdTuple& conv,
                                                                           int64_t unused);
  void rawMarkConversationRead(int32_t inboxType, const ConvIdTuple& conv, int64_t serverMessageId, int64_t readIndex,
                               int64_t readIndexV2, int32_t readBadgeCount, const ApiCallback& callback);
  void rawSetConversationStickOnTop(int32_t inboxType, const ConvIdTuple& conv, bool onTop,
                                    const ApiCallback& callback);
  void rawSetConversationMute(int32_t inboxType, const ConvIdTuple& conv, bool mute, const ApiCallback& callback);
  [[nodiscard]] Tavrin::Result<im_proto::Response> rawSetConversationCoreInfo(
      int32_t inboxType, const ConvIdTuple& conv, const std::shared_ptr<std::string>& name,
      const std::shared_ptr<std::string>& desc, const std::shared_ptr<std::string>& icon,
      const std::shared_ptr<std::string>& notice, const std::shared_ptr<StringMap>& ext);
  [[nodiscard]] Tavrin::Result<im_proto::Response> rawUpsertCoreExt(int32_t inboxType, const ConvIdTuple& conv,
                                                                    const std::shared_ptr<StringMap>& ext);
  void rawUpsertSettingExt(int32_t inboxType, const std::string& convId, int64_t shortId, int32_t convType,
                           const StringMap& ext, const ApiCallback& callback);
  [[nodiscard]] Tavrin::Result<im_proto::Response> rawGetConversationUnread(int32_t inboxType,
                                                                            const std::vector<int64_t>& shortIds);
  std::shared_ptr<im_proto::Response> rawCheckConvInfoSync(int32_t inboxType, int64_t version, int32_t page);
  // The cursor is the server's whole 64-bit value: narrowed, a list past that range would start over.
  [[nodiscard]] Tavrin::Result<im_proto::Response> rawGetAllConversationList(int32_t inboxType, int32_t sortType,
                                                                             int64_t cursor, int32_t limit);

  // Stranger box, friend, apply and audit commands.
  std::shared_ptr<im_proto::Response> rawGetRecentStrangerMessagesV2(int32_t inboxType, const std::string& source,
                                                                     int64_t latestStrangerVersion,
                                                                     int64_t earliestStrangerVersion, int32_t newUser,
                                                                     const std::string& bizInfo);
  [[nodiscard]] Tavrin::Result<im_proto::Response> rawGetRecentStrangerMessages(
      int32_t inboxType, const std::string& source, int64_t latestStrangerVersion, int64_t earliestStrangerVersion,
      int32_t newUser, const std::string& bizInfo);
  [[nodiscard]] Tavrin::Result<im_proto::Response> rawGetFriendList(int32_t inboxType, int64_t cursor, int64_t limit,
                                                                    bool getTotalCount);
  [[nodiscard]] Tavrin::Result<im_proto::Response> rawGetFriendApplyList(int32_t inboxType, int64_t cursor,
                                                                         int64_t limit, bool getTotalCount,
                                                                         int32_t status);
  [[nodiscard]] Tavrin::Result<im_proto::Response> rawGetFriendReceiveApplyList(int32_t inboxType, int64_t cursor,
                                                                                int64_t limit, bool getTotalCount,
                                                                                int32_t status);
  [[nodiscard]] Tavrin::Result<im_proto::Response> rawGetReplyFriendApply(int32_t inboxType,
                                                                          const std::vector<int64_t>& userIds,
                                                                          int32_t attitude, const StringMap& ext);
  [[nodiscard]] Tavrin::Result<im_proto::Response> rawDeleteFriend(int32_t inboxType, int64_t userId);
  void rawFetchConversationAuditSwitch(int32_t inboxType, int64_t convShortId, int32_t convType,
                                       const ApiCallback& callback);
  void rawUpdateConversationAuditSwitch(int32_t inboxType, int64_t convShortId, int32_t convType, bool switchOn,
                                        const StringMap& unused, const ApiCallback& callback);
  void rawSendNewConversationApply(int32_t inboxType, int64_t convShortId, int32_t convType, const StringMap& bizExt,
                                   const ApiCallback& callback);
  void rawCheckConversationApply(int32_t inboxType, int64_t applyId, int32_t applyStatus, const StringMap& bizExt,
                                 const ApiCallback& callback);
  void rawFetchConversationApply(int32_t inboxType, int64_t userId, int64_t convShortId, int32_t convType,
                                 const ApiCallback& callback);
  void rawFetchConversationApplies(int32_t inboxType, int64_t cursor, int32_t limit, const ApiCallback& callback);
  void rawFetchLastApplyAndUnreadCount(int32_t inboxType, const ApiCallback& callback);
  void rawClearConversationAuditUnreadCount(int32_t inboxType, const ApiCallback& callback);

 private:
  // One HTTP request, ready to post.
  struct HttpPost {
    std::string url;
    std::map<std::string, std::string> headers;
    std::map<std::string, std::string> query;
    std::string body;
  };

  // The requester's function, called at most once whichever road ends its request (defined in the .cpp).
  class AnswerOnce;

  // Fills the envelope and serializes the request for its command's URL; empty when the command has no path.
  std::optional<HttpPost> preparePost_(im_proto::Request& req);
  static void processResp_(const std::shared_ptr<im_proto::Response>& resp, const std::string& error,
                           const AnswerOnce& answer, bool isWs, int32_t cmd);
  // The roads of the public request functions, each answering exactly once: a failure that leaves the request
  // unsent answers it at once, and one that the requester's own function throws is passed on.
  void httpRequest_(const std::shared_ptr<im_proto::Request>& req, const AnswerOnce& answer);
  void wsRequest_(const std::shared_ptr<im_proto::Request>& req, const AnswerOnce& answer);
  void requestWsFirst_(const std::shared_ptr<im_proto::Request>& req, const AnswerOnce& answer, int32_t attempt,
                       int32_t maxAttempts);
  [[nodiscard]] Tavrin::Result<void> httpRequestSync_(im_proto::Request& req, im_proto::Response& resp);
  // The common end of every blocking builder that answers with the response itself.
  [[nodiscard]] Tavrin::Result<im_proto::Response> sendForResult_(im_proto::Request& req);
  void fillEnvelope_(im_proto::Request& req, const ImOption& option);
  static std::map<std::string, std::string> commonHeaderOf_(const ImOption& option);
  // True once the context's release has begun: a long-connection-first request then ends at its first failure.
  bool contextReleased_() const;

  const std::map<int32_t, const char*> paths_;
  std::shared_ptr<WsClient> wsClient_;
  std::shared_ptr<HttpClient> httpClient_;
  std::atomic<int64_t> sequenceId_{10000};
};

}  // namespace wevra
