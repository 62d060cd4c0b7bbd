/*
 * Keeps a notification in state shared by its copies and writes its text on the first request.
 */
#include "protocol/shared_notification.hpp"

#include <exception>
#include <utility>

namespace zav_protocol::rpc {

SharedNotification::SharedNotification(RpcNotification notification)
    : m_shared(std::make_shared<Shared>()) {
  m_shared->notification = std::move(notification);
}

const std::string& SharedNotification::text() const {
  Shared& shared = *m_shared;
  std::call_once(shared.written, [&shared] {
    // An exception leaving call_once would keep the flag unset and make the next caller try again;
    // caught here, a failure is final.
    try {
      shared.text = shared.notification.to_text();
    } catch (const std::exception&) {
      shared.text.clear();
    }
  });
  return shared.text;
}

}  // namespace zav_protocol::rpc
