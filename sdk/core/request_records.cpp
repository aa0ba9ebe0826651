#include "sdk/core/request_records.h"

namespace wevra {

ReferencedMessageInfo toReferencedMessageInfo(const ImBiz::ReferencedMessageInfo& record) {
  return ReferencedMessageInfo{record.referencedmessageid(), record.hint(), record.rootmessageid(),
                               record.rootmessageconvindex()};
}

std::vector<PropertyContent> toPropertyContents(const ImBiz::ModifyMessagePropertyReq& record) {
  std::vector<PropertyContent> contents;
  contents.reserve(static_cast<size_t>(record.property_info_size()));
  for (const auto& entry : record.property_info()) {
    contents.push_back(PropertyContent{entry.operation(), entry.key(), entry.value(), entry.idempotentid()});
  }
  return contents;
}

std::vector<std::shared_ptr<BatchModifyLocalExtProps>> toBatchModifyLocalExtProps(
    const ImBiz::BatchModifyMsgLoaclExtReq& record) {
  std::vector<std::shared_ptr<BatchModifyLocalExtProps>> batch;
  batch.reserve(static_cast<size_t>(record.batchext_size()));
  for (const auto& entry : record.batchext()) {
    batch.push_back(std::make_shared<BatchModifyLocalExtProps>(
        BatchModifyLocalExtProps{entry.convid(), entry.clientid(), toStringMap(entry.ext())}));
  }
  return batch;
}

StringMap toStringMap(const google::protobuf::Map<std::string, std::string>& pairs) {
  return StringMap(pairs.begin(), pairs.end());
}

std::shared_ptr<StringMap> toSharedStringMap(const google::protobuf::Map<std::string, std::string>& pairs) {
  return std::make_shared<StringMap>(pairs.begin(), pairs.end());
}

}  // namespace wevra
