#pragma once
// SharedNotification: one notification as every connection sends it. Copies
// share the notification and its text; the text is written once, by whoever
// asks first. A broadcast to many clients then neither copies the value nor
// writes the text once per client.

#include "protocol/rpc.hpp"

#include <memory>
#include <mutex>
#include <string>

namespace zav_protocol::rpc {

class SharedNotification {
 public:
  // Implicit: senders hand over plain notifications.
  SharedNotification(RpcNotification notification);

  const RpcNotification& operator*() const { return m_shared->notification; }
  const RpcNotification* operator->() const { return &m_shared->notification; }

  // The compact text (`RpcNotification::to_text`); empty when it cannot be
  // written. Safe from any thread.
  const std::string& text() const;

 private:
  struct Shared {
    RpcNotification notification;
    std::once_flag written;
    std::string text;
  };
  std::shared_ptr<Shared> m_shared;
};

}  // namespace zav_protocol::rpc
