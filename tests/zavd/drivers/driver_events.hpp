#pragma once
// Driver events as one line of text each, so that tests compare whole event
// lists in one readable assertion: "SessionId claude:abc", "Item system
// Model: x", "Partial assistant Hello", "TurnEnded cut", "Question {json}".

#include "zavd/drivers/driver.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// A namespace of their own: other driver tests have a `describe` of their
// own, and inline functions of one name must be one function.
namespace zav_test::event_text {

inline std::string item_text(const zav_protocol::live::TranscriptItem& item) {
  using Item = zav_protocol::live::TranscriptItem;
  const std::string_view kind = Item::kind_names[item.body.index()];
  std::string text;
  if (const auto* body = std::get_if<Item::System>(&item.body)) {
    text = body->text;
  } else if (const auto* user = std::get_if<Item::User>(&item.body)) {
    text = user->text;
  } else if (const auto* assistant = std::get_if<Item::Assistant>(&item.body)) {
    text = assistant->text;
  } else if (const auto* thinking = std::get_if<Item::Thinking>(&item.body)) {
    text = thinking->text;
  } else if (const auto* call = std::get_if<Item::ToolCall>(&item.body)) {
    text = call->name;
  } else if (const auto* result = std::get_if<Item::ToolResult>(&item.body)) {
    text = result->output;
  }
  return fmt::format("{} {}", kind, text);
}

inline std::string describe(const zavd::drivers::DriverEvent& event) {
  namespace ev = zavd::drivers::event;
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ev::SessionId>) {
          return "SessionId " + e.key;
        } else if constexpr (std::is_same_v<T, ev::TurnStarted>) {
          return "TurnStarted";
        } else if constexpr (std::is_same_v<T, ev::Item>) {
          return "Item " + item_text(e.item);
        } else if constexpr (std::is_same_v<T, ev::Partial>) {
          return fmt::format("Partial {} {}", e.kind.wire_name(), e.text);
        } else if constexpr (std::is_same_v<T, ev::TurnEnded>) {
          return e.no_dequeue ? "TurnEnded cut" : "TurnEnded";
        } else if constexpr (std::is_same_v<T, ev::TurnError>) {
          return "TurnError " + e.text;
        } else if constexpr (std::is_same_v<T, ev::Commands>) {
          std::string names;
          for (const auto& command : e.list) {
            names += " " + command.name;
          }
          return "Commands " + e.key + names;
        } else if constexpr (std::is_same_v<T, ev::Question>) {
          return "Question " + e.question.to_value().dump();
        } else if constexpr (std::is_same_v<T, ev::Grants>) {
          return "Grants " + e.grants.to_store();
        } else if constexpr (std::is_same_v<T, ev::QuestionDone>) {
          return "QuestionDone " + e.id;
        } else if constexpr (std::is_same_v<T, ev::Exited>) {
          return "Exited " + e.reason.value_or("-");
        } else {
          return "other";
        }
      },
      event);
}

inline std::vector<std::string> describe(const std::vector<zavd::drivers::DriverEvent>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) {
    out.push_back(describe(event));
  }
  return out;
}

// The events of a running driver up to and including the first whose text
// starts with `last`; a test failure when none comes within `wait`.
inline std::vector<std::string> events_until(zavd::drivers::DriverHandle& handle,
                                             std::string_view last,
                                             std::chrono::seconds wait = std::chrono::seconds(10)) {
  std::vector<std::string> seen;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto event = handle.events->try_recv()) {
      seen.push_back(describe(*event));
      if (seen.back().starts_with(last)) {
        return seen;
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ADD_FAILURE() << "no event " << last << " after: " << ::testing::PrintToString(seen);
  return seen;
}

}  // namespace zav_test::event_text
