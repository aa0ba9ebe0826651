#pragma once
// Host calls by the service they reach. The switch of cppffi.cpp handles the calls of the context's own
// operations and hands every other type to these in turn; each returns false for a type it does not
// handle, so a group joins the dispatch without touching another group's rows.
#include <cstdint>
#include <memory>

#include "imbiz.pb.h"

namespace wevra {

class CoreCtx;

// The member of the call's data that belongs to the type, or an empty record of its type: a handler
// never fails for want of a record.
template <class Record>
const Record& member(const ImBiz::ImCallData& data, ImBiz::ImCallData::DataCase expected,
                     const Record& (ImBiz::ImCallData::*get)() const) {
  return data.data_case() == expected ? (data.*get)() : Record::default_instance();
}

// The info line "ffi::<name>" that every request adapter but the contact save writes before it calls
// its operation.
void logAdapterCall(const char* name);

// Conversations, their lists and boxes, join applications and audits.
bool dispatchConversationCall(const std::shared_ptr<CoreCtx>& ctx, int32_t type, int64_t reqId,
                              const ImBiz::ImCallData& data);
// Group members and read receipts.
bool dispatchMemberCall(const std::shared_ptr<CoreCtx>& ctx, int32_t type, int64_t reqId,
                        const ImBiz::ImCallData& data);
// Unread counts and mark-read.
bool dispatchReadCall(const std::shared_ptr<CoreCtx>& ctx, int32_t type, int64_t reqId,
                      const ImBiz::ImCallData& data);

}  // namespace wevra
