// The host events raised by the rest of the library: each copies its arguments on the raising thread
// and builds its payload on the callback thread.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/wire_format_lite.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "im_api.pb.h"
#include "sdk/core/logger_manager.h"
#include "sdk/event/conversation_source.h"
#include "sdk/event/event_bus.h"
#include "sdk/event/pb_convert.h"
#include "sdk/model/contact.h"
#include "sdk/model/conversation.h"
#include "sdk/model/message.h"
#include "sdk/model/participant.h"
#include "sdk/utils/time_utils.h"
#include "sdk/utils/utf8_text.h"

namespace wevra {

namespace {

// A list raised as an event, held once for every copy of its task on the way to the callback thread: there
// the task takes the list over, so its reference to each record is the only one the event holds, and
// dropping it once the record is converted frees a record nobody else holds.
template <typename Record>
using SharedList = std::shared_ptr<std::vector<std::shared_ptr<Record>>>;

template <typename Record>
SharedList<Record> shareList(std::vector<std::shared_ptr<Record>> records) {
  return std::make_shared<std::vector<std::shared_ptr<Record>>>(std::move(records));
}

template <typename Record>
std::vector<std::shared_ptr<Record>> takeList(const SharedList<Record>& list) {
  return std::exchange(*list, {});
}

// Appends one entry of a repeated message field as serializing the field writes it: tag, length, bytes.
void appendEntry(std::string& out, int fieldNumber, const google::protobuf::MessageLite& entry) {
  using google::protobuf::internal::WireFormatLite;
  using google::protobuf::io::CodedOutputStream;
  const uint32_t tag = WireFormatLite::MakeTag(fieldNumber, WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
  const size_t size = entry.ByteSizeLong();
  const size_t start = out.size();
  out.resize(start + CodedOutputStream::VarintSize32(tag) + CodedOutputStream::VarintSize64(size) + size);
  auto* at = reinterpret_cast<uint8_t*>(out.data() + start);
  at = CodedOutputStream::WriteVarint32ToArray(tag, at);
  at = CodedOutputStream::WriteVarint64ToArray(size, at);
  (void)entry.SerializeWithCachedSizesToArray(at);
}

// The wire bytes of a GetContactListResp of these contacts, each record dropped as soon as it is written:
// the model records, the host's records and the bytes are never all whole at once, which for a long list of
// small contacts would cost many times the list. Each entry is made well-formed UTF-8 as the whole
// notification would be; a null contact leaves an empty entry, as it always did.
std::string contactListBytes(std::vector<std::shared_ptr<Contact>> contacts) {
  std::string bytes;
  ImBiz::Contact entry;
  for (std::shared_ptr<Contact>& contact : contacts) {
    entry.Clear();
    (void)convert(contact, &entry);
    contact.reset();
    makeTextFieldsValidUtf8(entry);
    appendEntry(bytes, ImBiz::GetContactListResp::kContactsFieldNumber, entry);
  }
  return bytes;
}

}  // namespace

std::shared_ptr<Conversation> CoreEventbus::freshConversation_(const std::string& convId) const {
  if (auto source = resolve<IConversationSource>(ServiceIdentity::kOperateManager)) {
    return source->getCopyConversation(convId);
  }
  return nullptr;
}

bool CoreEventbus::isVisible_(const std::shared_ptr<MessageObj>& message, const std::string& scene) const {
  CoreCtx* ctx = getContext_();
  return ctx != nullptr && ctx->messageIsVisible(message, scene);
}

void CoreEventbus::raiseMessageEvent_(ImBiz::ImSDKEventType type, std::shared_ptr<MessageObj> message,
                                      const char* scene) {
  postMessageEvent_([this, type, message = std::move(message), scene] {
    // An empty scene: the event is not filtered.
    if (scene != nullptr && !isVisible_(message, scene)) {
      return;
    }
    auto record = std::make_unique<ImBiz::OnMessageResp>();
    (void)convert(message, record->mutable_message());
    onEventCallback_(type,
                     [&record](ImBiz::ImCallbackResp* resp) { resp->set_allocated_messageresp(record.release()); });
  });
}

void CoreEventbus::raiseConversationEvent_(ImBiz::ImSDKEventType type, std::string convId) {
  postCallback([this, type, convId = std::move(convId)] {
    std::shared_ptr<Conversation> copy = freshConversation_(convId);
    if (!copy) {
      return;
    }
    auto record = std::make_unique<ImBiz::OnConversationResp>();
    (void)convert(copy, record->mutable_conversation());
    onEventCallback_(
        type, [&record](ImBiz::ImCallbackResp* resp) { resp->set_allocated_conversationresp(record.release()); });
  });
}

void CoreEventbus::raiseLoadedConversation_(ImBiz::ImSDKEventType type,
                                            const std::shared_ptr<Conversation>& conversation) {
  if (!conversation) {
    return;
  }
  postCallback([this, type, conversation] {
    auto record = std::make_unique<ImBiz::OnConversationResp>();
    (void)convert(conversation, record->mutable_conversation());
    onEventCallback_(
        type, [&record](ImBiz::ImCallbackResp* resp) { resp->set_allocated_conversationresp(record.release()); });
  });
}

void CoreEventbus::raiseMembers_(ImBiz::ImSDKEventType type, const char* logLine, std::string convId,
                                 std::vector<Participant> members) {
  postCallback([this, type, logLine, convId = std::move(convId), members = std::move(members)] {
    LoggerManager::get_instance().debug(logLine, convId);
    auto record = std::make_unique<ImBiz::ConversationMemberListResp>();
    record->set_convid(convId);
    for (const Participant& member : members) {
      convert(record->add_members(), member);
    }
    onEventCallback_(type, [&record](ImBiz::ImCallbackResp* resp) {
      resp->set_allocated_conversationmemberlistresp(record.release());
    });
  });
}

void CoreEventbus::onContactsUpdate(std::vector<std::shared_ptr<Contact>> contacts) {
  postCallback([this, list = shareList(std::move(contacts))] {
    std::string bytes = contactListBytes(takeList(list));
    onEventCallback_(ImBiz::onContactsUpdate, [&bytes](ImBiz::ImCallbackResp* resp) {
      // Handed over as the bytes of the payload's contact-list member: with no other member set, the
      // notification serializes to exactly what setting that member would give, without a second copy of
      // the list as records.
      google::protobuf::UnknownFieldSet* fields = resp->GetReflection()->MutableUnknownFields(resp);
      fields->AddLengthDelimited(ImBiz::ImCallbackResp::kContactListRespFieldNumber)->swap(bytes);
    });
  });
}

void CoreEventbus::onUpdateMessage(std::shared_ptr<MessageObj> message) {
  raiseMessageEvent_(ImBiz::onUpsertMessage, std::move(message), "onUpdateMessage");
}

// The host learns of the deletion of every message, also of those it was never shown.
void CoreEventbus::onDeleteMessage(std::shared_ptr<MessageObj> message) {
  raiseMessageEvent_(ImBiz::onDeleteMessage, std::move(message), nullptr);
}

void CoreEventbus::onNewMessage(std::shared_ptr<MessageObj> message) {
  raiseMessageEvent_(ImBiz::onNewMessage, std::move(message), "onNewMessage");
}

void CoreEventbus::onDeleteConversationResp(std::string convId) {
  postCallback([this, convId = std::move(convId)] {
    auto record = std::make_unique<ImBiz::OnDeleteConversationResp>();
    record->set_convid(convId);
    onEventCallback_(ImBiz::onDeleteConversation, [&record](ImBiz::ImCallbackResp* resp) {
      resp->set_allocated_deleteconversationresp(record.release());
    });
  });
}

void CoreEventbus::onCreateConversation(std::string convId) {
  raiseConversationEvent_(ImBiz::onCreatConversationCallback, std::move(convId));
}

void CoreEventbus::onUpdateConversation(std::string convId) {
  LoggerManager::get_instance().debug("CoreEventbus::onUpdateConversation, convId: {}", convId);
  raiseConversationEvent_(ImBiz::onUpdateConversationCallback, std::move(convId));
}

void CoreEventbus::onUpdateConversationMember(std::string convId, std::vector<Participant> members) {
  raiseMembers_(ImBiz::onUpdateConversationMemberCallback, "CoreEventbus::onUpdateConversationMember, convId: {}",
                std::move(convId), std::move(members));
}

void CoreEventbus::onAddConversationMember(std::string convId, std::vector<Participant> members) {
  raiseMembers_(ImBiz::onAddConversationMembers, "CoreEventbus::onAddConversationMember, convId: {}", std::move(convId),
                std::move(members));
}

void CoreEventbus::onRemoveConversationMembers(std::string convId, std::vector<int64_t> userIds) {
  postCallback([this, convId = std::move(convId), userIds = std::move(userIds)] {
    LoggerManager::get_instance().debug("CoreEventbus::onRemoveConversationMembers, convId: {}", convId);
    auto record = std::make_unique<ImBiz::OnRemoveMembers>();
    record->set_convid(convId);
    for (int64_t userId : userIds) {
      record->add_members(userId);
    }
    onEventCallback_(ImBiz::onRemoveConversationMembers,
                     [&record](ImBiz::ImCallbackResp* resp) { resp->set_allocated_onremovemembers(record.release()); });
  });
}

void CoreEventbus::onUpdateConversationMinIndex(std::string convId, int64_t minIndex) {
  postCallback([this, convId = std::move(convId), minIndex] {
    auto record = std::make_unique<ImBiz::OnUpdateConversationMinIndexResp>();
    record->set_convid(convId);
    record->set_minindex(minIndex);
    onEventCallback_(ImBiz::onUpdateConversationMinIndex, [&record](ImBiz::ImCallbackResp* resp) {
      resp->set_allocated_updateconversationminindexresp(record.release());
    });
  });
}

void CoreEventbus::onBatchUpdateMessages(std::vector<std::shared_ptr<MessageObj>> messages) {
  LoggerManager::get_instance().debug("CoreEventbug::onBatchUpdateMessages");
  postCallback([this, list = shareList(std::move(messages))] {
    auto record = std::make_unique<ImBiz::GetLatestMessageListResp>();
    for (std::shared_ptr<MessageObj>& message : takeList(list)) {
      // Empty entries (messages no longer stored) are skipped without a log line.
      if (message && isVisible_(message, "onBatchUpdateMessages")) {
        (void)convert(message, record->add_messages());
      }
      message.reset();
    }
    onEventCallback_(ImBiz::onBatchUpdateMessages, [&record](ImBiz::ImCallbackResp* resp) {
      resp->set_allocated_latestmessagelistresp(record.release());
    });
  });
}

void CoreEventbus::onUpdateTotalUnreadCountInfo(int64_t total, std::unordered_map<std::string, UnreadInfo> infos) {
  postCallback([this, total, infos = std::move(infos)] {
    auto record = std::make_unique<ImBiz::OnUpdateTotalUnreadCountInfoResp>();
    record->set_totalunreadcount(total);
    for (const auto& [key, info] : infos) {
      // The entry's own id, not the map key.
      ImBiz::UnreadInfo* entry = record->add_data();
      entry->set_convid(info.convId);
      entry->set_sortorder(info.sortOrder);
      entry->set_unreadcount(info.unreadCount);
      entry->set_needdowngrade(info.needDowngrade);
    }
    onEventCallback_(ImBiz::onUpdateTotalUnreadCountInfo, [&record](ImBiz::ImCallbackResp* resp) {
      resp->set_allocated_updatetotalunreadcountinforesp(record.release());
    });
  });
}

void CoreEventbus::onFirstLoadConversations(std::vector<std::shared_ptr<Conversation>> conversations) {
  std::call_once(firstLoadOnce_,
                 [this] { onTimeMeasure("sdkStartFFICall", std::to_string(time_utils::millisec_since_epoch())); });
  postCallback([this, list = shareList(std::move(conversations))] {
    auto record = std::make_unique<ImBiz::ConversationLoadResp>();
    // One entry per conversation, in order, as convert() of the whole list writes them.
    for (std::shared_ptr<Conversation>& conversation : takeList(list)) {
      (void)convert(conversation, record->add_conversations());
      conversation.reset();
    }
    onEventCallback_(ImBiz::onFirstLoadConversations, [&record](ImBiz::ImCallbackResp* resp) {
      resp->set_allocated_conversationloadresp(record.release());
    });
  });
}

void CoreEventbus::onBatchUpdateConvMsg(ConvMsgMap convMsgs, std::vector<std::string> deletedMsgs) {
  postMessageEvent_([this, convMsgs = std::move(convMsgs), deletedMsgs = std::move(deletedMsgs)] {
    auto record = std::make_unique<ImBiz::BatchUpdateConvMsg>();
    for (const std::string& id : deletedMsgs) {
      record->add_deletedmsgs(id);
    }
    for (const auto& [convId, messages] : convMsgs) {
      std::shared_ptr<Conversation> copy = freshConversation_(convId);
      if (!copy) {
        LoggerManager::get_instance().info("CoreEventbus::onBatchUpdateConvMsg, no local conv : {}", convId);
        continue;
      }
      ImBiz::ConversationMessage* entry = record->add_convmsgs();
      (void)convert(copy, entry->mutable_conversation());
      for (const auto& [clientId, message] : messages) {
        if (message && isVisible_(message, "onBatchUpdateConvMsg")) {
          (void)convert(message, entry->add_messages());
        }
      }
    }
    onEventCallback_(ImBiz::onBatchUpdateConvMsg, [&record](ImBiz::ImCallbackResp* resp) {
      resp->set_allocated_batchupdateconvmsgresp(record.release());
    });
  });
}

void CoreEventbus::onConversationReadIndexChange(ImBiz::ConversationReadIndexChangeResp* resp) {
  // Owned by the task from here on, so a dropped task frees it too.
  std::shared_ptr<ImBiz::ConversationReadIndexChangeResp> owned(resp);
  postCallback([this, owned] {
    onEventCallback_(ImBiz::onConversaationReadStatusChange, [&owned](ImBiz::ImCallbackResp* payload) {
      auto record = std::make_unique<ImBiz::ConversationReadIndexChangeResp>();
      record->Swap(owned.get());
      payload->set_allocated_conversationreadindexchangeresp(record.release());
    });
  });
}

void CoreEventbus::onLoadFoldConversation(const std::shared_ptr<Conversation>& conversation) {
  raiseLoadedConversation_(ImBiz::onLoadFoldConversation, conversation);
}

void CoreEventbus::onLoadLastStrangerConversation(const std::shared_ptr<Conversation>& conversation) {
  raiseLoadedConversation_(ImBiz::onLoadLastStrangerConversation, conversation);
}

void CoreEventbus::onBatchDeleteConversations(std::vector<std::string> convIds) {
  if (convIds.empty()) {
    return;
  }
  postCallback([this, convIds = std::move(convIds)] {
    auto record = std::make_unique<ImBiz::OnBatchDeleteConversationsResp>();
    for (const std::string& id : convIds) {
      record->add_convids(id);
    }
    onEventCallback_(ImBiz::onBatchDeleteConversations, [&record](ImBiz::ImCallbackResp* resp) {
      resp->set_allocated_batchdeleteconversationsresp(record.release());
    });
  });
}

void CoreEventbus::onUpdateAuditUnread(const im_proto::GetConversationAuditUnreadResponseBody& body) {
  auto shared = std::make_shared<im_proto::GetConversationAuditUnreadResponseBody>(body);
  postCallback([this, shared] {
    auto record = std::make_unique<im_proto::GetConversationAuditUnreadResponseBody>(*shared);
    onEventCallback_(ImBiz::onUpdateAuditUnread, [&record](ImBiz::ImCallbackResp* resp) {
      resp->set_allocated_getauditunreadresp(record.release());
    });
  });
}

}  // namespace wevra
