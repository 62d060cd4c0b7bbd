/*
 * Turns live-session records into JSON objects and reads a goal status from text. Each to_value
 * builds a new object and leaves the record as it was, with many fields converted by value_of. The
 * two records with a variant body, TranscriptItem and LiveEvent, first let std::visit build the
 * object for the alternative held and then add the common fields. Keys come out in byte order,
 * whatever order the lists here have.
 */
#include "protocol/live.hpp"

#include "protocol/records.hpp"

#include <string>

namespace zav_protocol::live {

// Case and every '-' or '_' are dropped before the comparison, so "usageLimited", "usage_limited"
// and "Usage-Limited" all match "usagelimited". The whole folded text has to match; an empty text
// or an unknown name gives nullopt.
std::optional<GoalStatus> GoalStatus::parse(std::string_view text) {
  // The wire names with their separators already dropped, in declared order.
  static constexpr std::array<std::string_view, 6> k_folded = {
      "active", "paused", "blocked", "usagelimited", "budgetlimited", "complete"};
  std::string folded;
  folded.reserve(text.size());
  for (char c : text) {
    if (c == '-' || c == '_') {
      continue;
    }
    // Only ASCII capitals: a locale-aware tolower could fold other bytes.
    folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  for (size_t i = 0; i < k_folded.size(); ++i) {
    if (k_folded[i] == folded) {
      // The index found in k_folded selects from all, so both lists must keep the same order.
      return GoalStatus(all[i]);
    }
  }
  return std::nullopt;
}

using json::Value;
using types::value_of;

namespace {

// Visitor overload set.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduction guide: lets Overloaded{...} take its base types from the lambdas it is given.
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

Value Question::to_value() const {
  // Value::object fixes the kind, where a bare brace list would leave nlohmann::json to infer
  // array or object from its shape.
  return Value::object({{"id", id},
                        {"kind", value_of(kind)},
                        {"title", title},
                        {"message", value_of(message)},
                        {"options", value_of(options)},
                        {"placeholder", value_of(placeholder)},
                        {"prefill", value_of(prefill)}});
}

Value Goal::to_value() const {
  return Value::object({{"objective", objective},
                        {"status", value_of(status)},
                        {"tokensUsed", tokens_used},
                        {"tokenBudget", value_of(token_budget)},
                        {"timeUsedSeconds", time_used_seconds}});
}

Value LiveStatus::to_value() const {
  return Value::object({{"threadId", thread_id},
                        {"status", value_of(status)},
                        {"owner", value_of(owner)},
                        {"terminalId", value_of(terminal_id)},
                        {"queued", value_of(queued)},
                        {"error", value_of(error)},
                        {"questions", value_of(questions)},
                        {"goal", value_of(goal)}});
}

Value ContextUsage::to_value() const {
  return Value::object({{"used", used}, {"window", value_of(window)}, {"model", value_of(model)}});
}

Value TranscriptItem::to_value() const {
  // Each alternative of body needs a matching lambda, or the visit does not compile, and all of
  // them must return the same type.
  Value out = std::visit(
      Overloaded{
          [](const User& v) {
            return Value::object({{"text", v.text}});
          },
          [](const Assistant& v) {
            return Value::object({{"text", v.text}, {"model", value_of(v.model)}});
          },
          [](const Thinking& v) {
            return Value::object({{"text", v.text}});
          },
          [](const ToolCall& v) {
            return Value::object(
                {{"callId", value_of(v.call_id)}, {"name", v.name}, {"input", v.input}});
          },
          [](const ToolResult& v) {
            return Value::object(
                {{"callId", value_of(v.call_id)}, {"output", v.output}, {"isError", v.is_error}});
          },
          [](const System& v) {
            return Value::object({{"text", v.text}});
          },
      },
      body);
  // Set on the finished object, so these fields are there for every alternative: a User item ends
  // up with kind, text and ts.
  out["kind"] = std::string(kind());
  out["ts"] = value_of(ts);
  return out;
}

Value TranscriptPage::to_value() const {
  return Value::object({{"items", value_of(items)}, {"total", total}, {"offset", offset}});
}

Value LiveEvent::to_value() const {
  Value out = std::visit(
      Overloaded{
          [](const State& v) {
            return Value::object({{"live", v.live.to_value()}});
          },
          [](const Item& v) {
            return Value::object({{"threadId", v.thread_id}, {"item", v.item.to_value()}});
          },
          [](const Partial& v) {
            return Value::object(
                {{"threadId", v.thread_id}, {"kind", value_of(v.kind)}, {"text", v.text}});
          },
          [](const TranscriptChanged& v) {
            return Value::object({{"threadId", v.thread_id}});
          },
      },
      body);
  // The tag is stored under "type", so a Partial keeps its own "kind" beside it, and an Item's
  // nested object has its own kind one level down.
  out["type"] = std::string(type());
  return out;
}

Value Attachment::to_value() const {
  return Value::object(
      {{"id", id}, {"name", name}, {"mime", value_of(mime)}, {"size", size}, {"path", path}});
}

Value SessionHolder::to_value() const {
  return Value::object({{"pid", pid}, {"app", value_of(app)}, {"command", command}});
}

Value CloseElsewhereResult::to_value() const {
  return Value::object({{"closed", closed}, {"remaining", value_of(remaining)}});
}

}  // namespace zav_protocol::live
