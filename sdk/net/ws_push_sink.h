#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace im_proto {
class Response;
}  // namespace im_proto

namespace wevra {

// What the long connection hands to the services above the transport. Each interface is implemented by
// the service registered under the identity named beside it, next to IWithContext; WsClient looks the
// service up at the moment of use and skips the step when nothing implementing the interface is registered.

// ServiceIdentity::kReceiveMessageManager. Called on the receive-message pool, never on the network thread.
class WsPushSink {
 public:
  // The most pushes one receive job hands over at once.
  static constexpr size_t kPushBurstBound = 200;

  virtual ~WsPushSink() = default;
  // A pushed IM response (sequence id 0 or unset); the sink owns it from here on.
  virtual void onNewMessageFromPush(std::shared_ptr<im_proto::Response> response) = 0;
  // The pushes that were waiting together when a receive job started, in arrival order (one or more, at
  // most kPushBurstBound). A sink that stores them together says so by overriding this; otherwise they
  // go one by one.
  virtual void onNewMessagesFromPush(std::vector<std::shared_ptr<im_proto::Response>> responses) {
    for (auto& response : responses) {
      onNewMessageFromPush(std::move(response));
    }
  }
};

// ServiceIdentity::kContactManager. Called on the network executor thread: must return at once.
class WsRelationSink {
 public:
  virtual ~WsRelationSink() = default;
  // The payload of a business frame, exactly as it arrived (never inflated).
  virtual void fetchRelationFromWebsocket(const std::string& payload) = 0;
};

// ServiceIdentity::kGroupMemberManager and ServiceIdentity::kPullManager, each told in that order. Called on
// the network executor thread: must return at once.
class WsConnectStateSink {
 public:
  virtual ~WsConnectStateSink() = default;
  // The network library's connection-state number, passed on unchanged.
  virtual void onWsConnectStatusChange(int32_t state) = 0;
};

// ServiceIdentity::kCoreEventbus. Called on the network executor thread: must return at once (post the
// host notification).
class WsEventSink {
 public:
  virtual ~WsEventSink() = default;
  virtual void onWsConnectStatusChange(int32_t state) = 0;
  // The serialized ImBiz::QuorlaneMessage of a frame that is neither an IM nor a business frame.
  virtual void onReceiveQuorlaneMessage(const std::string& quorlaneMessage) = 0;
};

}  // namespace wevra
