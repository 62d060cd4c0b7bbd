/*
 * Answers which models a harness offers, as ids with a label, a group and a context window. list
 * picks the source by harness: a fixed table, a cache file on disk, or the output of the pi or agy
 * program. Program answers are kept in ModelSlots for a while, each slot under its own mutex; the
 * files are read again on each request. A file or line that cannot be used gives fewer entries,
 * while a program that fails to start or runs too long gives an error. What list returns has
 * passed through without_copilot.
 */
#include "zavd/models/models.hpp"

#include "protocol/json_value.hpp"
#include "zav_core/paths.hpp"
#include "zav_core/utf8.hpp"
#include "zav_import/hermes.hpp"
#include "zavd/drivers/programs.hpp"
#include "zavd/process/process.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>

namespace zavd::models {

namespace {

namespace fs = std::filesystem;
namespace json = zav_protocol::json;
using zav_core::Error;
using zav_core::Result;
using zav_protocol::types::Harness;

// Spelled out because std::isspace depends on the locale and is undefined for negative char
// values.
bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Returns a view into `text`, so the text must outlive the result.
std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_ascii_space(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// The file parsed as JSON, or null when it is missing, unreadable or not JSON.
json::Value read_json_file(const fs::path& path) {
  std::error_code ec;
  // The error_code form does not throw; a missing path or a folder ends here as null.
  if (!fs::is_regular_file(path, ec)) {
    return nullptr;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // Catches a file that could not be opened. An empty file passes this test and becomes null
  // through the failed parse below.
  if (!in) {
    return nullptr;
  }
  // The last argument turns parse exceptions off; broken JSON comes back as a discarded value,
  // which is mapped to null.
  json::Value parsed = json::Value::parse(std::move(text).str(), nullptr, false);
  return parsed.is_discarded() ? json::Value() : parsed;
}

// The lines of a program's output, "\r\n" read as "\n".
std::vector<std::string_view> output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    if (newline == std::string_view::npos) {
      text = {};
    } else {
      text.remove_prefix(newline + 1);
      // A '\r' is removed when a newline followed it, so "a\r\nb" gives "a" and "b", but one at
      // the very end of the output stays. Empty lines inside the text are kept, and a final
      // newline adds no extra line. The views point into `text`.
      if (line.ends_with('\r')) {
        line.remove_suffix(1);
      }
    }
    lines.push_back(line);
  }
  return lines;
}

// Gives the readable label of a known provider key, else the key itself. The result may therefore
// borrow from `key`, so hermes_models copies it into a string.
std::string_view hermes_group(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> k_labels = {{
      {"copilot", "GitHub Copilot"},
      {"anthropic", "Anthropic API"},
      {"openai-codex", "ChatGPT"},
      {"claude-subscription-directsdk-experimental", "Claude subscription (experimental)"},
  }};
  for (const auto& [provider, label] : k_labels) {
    if (provider == key) {
      return label;
    }
  }
  return key;
}

// A slot's list while it is younger than 600 whole seconds.
std::optional<std::vector<ModelChoice>> fresh(std::mutex& mutex,
                                              const std::optional<ModelSlots::Slot>& slot,
                                              std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex);
  // The cast drops fractions: 599.9 seconds count as 599 and are still fresh, 600 are not. The
  // list is copied while the lock is held, so a store at the same moment cannot change it halfway.
  if (slot &&
      std::chrono::duration_cast<std::chrono::seconds>(now - slot->fetched) < k_list_fresh) {
    return slot->list;
  }
  return std::nullopt;
}

void store(std::mutex& mutex, std::optional<ModelSlots::Slot>& slot,
           std::chrono::steady_clock::time_point now, std::vector<ModelChoice> list) {
  // Held for the assignment alone, not while a program runs. Two requests that both find a stale
  // slot therefore each run the program, and the later store wins.
  std::lock_guard lock(mutex);
  slot = ModelSlots::Slot{now, std::move(list)};
}

// Runs `program` with `arg` on the pool: its standard output as text, none
// when it is not installed, or the failure to start or to finish in time.
boost::asio::awaitable<Result<std::optional<std::string>>> run_program(
    const Sources& sources, std::string_view program, std::string arg, process::Stdio in,
    std::chrono::milliseconds limit) {
  const auto found = drivers::find_program(sources.env, program);
  // A missing program is a success holding an empty optional, which the callers turn into an empty
  // list; an error would fail the whole request.
  if (!found) {
    co_return std::optional<std::string>();
  }
  process::Command command;
  command.program = *found;
  command.args = {std::move(arg)};
  command.in = in;
  const zav_core::Environment& env = sources.env;
  // The job owns the command but only refers to the environment, which must stay alive until the
  // pool has run it; awaiting the run below is what ensures that the coroutine does not end first.
  // It is mutable because it moves the command out, so it can run once.
  auto job = [command = std::move(command), &env, limit]() mutable {
    return process::run_captured(std::move(command), env, limit);
  };
  auto ran = co_await sources.pool.run(std::move(job));
  if (!ran.ok()) {
    co_return std::move(ran).error();
  }
  // Whatever was printed before the time limit is dropped, so a half-written list is not taken for
  // a full one.
  if (ran->timed_out) {
    co_return Error("deadline has elapsed");
  }
  co_return std::optional<std::string>(zav_core::utf8::lossy(ran->out));
}

boost::asio::awaitable<Result<std::vector<ModelChoice>>> pi_models(const Sources& sources) {
  ModelSlots& slots = sources.slots;
  if (auto cached = fresh(slots.pi_mutex, slots.pi, sources.clock.monotonic())) {
    co_return std::move(*cached);
  }
  auto output = co_await run_program(sources, "pi", "--list-models", process::Stdio::inherit,
                                     sources.pi_limit);
  if (!output.ok()) {
    co_return std::move(output).error();
  }
  // Not stored, so a pi installed later shows up at the next request instead of after the slot
  // expires.
  if (!*output) {
    co_return std::vector<ModelChoice>();
  }
  std::vector<ModelChoice> list = parse_model_list(**output);
  // The clock is read again, so the list's age counts from the end of the run. Unlike in
  // agy_models, an empty list is stored too.
  store(slots.pi_mutex, slots.pi, sources.clock.monotonic(), list);
  co_return list;
}

boost::asio::awaitable<Result<std::vector<ModelChoice>>> agy_models(const Sources& sources) {
  ModelSlots& slots = sources.slots;
  if (auto cached = fresh(slots.agy_mutex, slots.agy, sources.clock.monotonic())) {
    co_return std::move(*cached);
  }
  auto output =
      co_await run_program(sources, "agy", "models", process::Stdio::null, sources.agy_limit);
  if (!output.ok()) {
    co_return std::move(output).error();
  }
  std::vector<ModelChoice> list;
  if (!*output) {
    co_return list;
  }
  for (const std::string_view line : output_lines(**output)) {
    // Lines without a tab, such as notices, give none and are skipped.
    if (auto choice = parse_agy_line(line)) {
      list.push_back(std::move(*choice));
    }
  }
  // An empty answer is not kept, so the next request asks agy again.
  if (!list.empty()) {
    store(slots.agy_mutex, slots.agy, sources.clock.monotonic(), list);
  }
  co_return list;
}

}  // namespace

// Guesses the window in tokens from the model's name; none means unknown.
std::optional<uint64_t> context_window(std::string_view model) {
  std::string id(model);
  for (char& c : id) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  // Must come before the name tests: a "claude" id with "[1m]" would otherwise get 200,000, and
  // "opus[1m]", which equals none of the short names, would get none.
  if (id.find("[1m]") != std::string::npos) {
    return 1'000'000;
  }
  if (id.starts_with("gemini")) {
    return 1'048'576;
  }
  // The short names must match in full, while "claude" is matched as a prefix.
  if (id.starts_with("claude") || id == "opus" || id == "haiku" || id == "fable" ||
      id == "sonnet") {
    return 200'000;
  }
  if (id.starts_with("gpt-oss")) {
    return 131'072;
  }
  return std::nullopt;
}

// Matches prefixes with their case, unlike context_window, which lowers the id first.
std::string provider_of(std::string_view id) {
  if (id.starts_with("gemini")) {
    return "google";
  }
  if (id.starts_with("claude")) {
    return "anthropic";
  }
  if (id.starts_with("gpt")) {
    return "openai";
  }
  return "other";
}

// Splits the text into runs of ASCII letters and digits and compares whole words without regard to
// case. "github-copilot" and "GitHub Copilot" match, "copilots" does not.
bool mentions_copilot(std::string_view text) {
  constexpr std::string_view k_word = "copilot";
  auto is_word_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  size_t i = 0;
  while (i < text.size()) {
    if (!is_word_char(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && is_word_char(text[end])) {
      ++end;
    }
    const std::string_view word = text.substr(i, end - i);
    // The size test comes first, so std::equal cannot read past the end of k_word.
    if (word.size() == k_word.size() &&
        std::equal(word.begin(), word.end(), k_word.begin(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        })) {
      return true;
    }
    // `end` is past `i` here, so the loop moves on by at least one character.
    i = end;
  }
  return false;
}

std::vector<ModelChoice> claude_models() {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> k_models = {{
      {"fable", "Fable (latest)"},
      {"opus", "Opus (latest)"},
      {"opus[1m]", "Opus, 1M context"},
      {"sonnet", "Sonnet (latest)"},
      {"sonnet[1m]", "Sonnet, 1M context"},
      {"haiku", "Haiku (latest)"},
  }};
  std::vector<ModelChoice> out;
  for (const auto& [id, label] : k_models) {
    ModelChoice choice;
    choice.id = std::string(id);
    choice.label = std::string(label);
    choice.group = "anthropic";
    // Gives 1,000,000 for the two "[1m]" ids and 200,000 for the other four.
    choice.context = context_window(id);
    out.push_back(std::move(choice));
  }
  return out;
}

std::vector<ModelChoice> codex_models(const zav_core::Environment& env) {
  const auto codex_home = env.get("CODEX_HOME");
  // CODEX_HOME stands for the whole ".codex" folder, so nothing is appended to it but the file
  // name.
  const fs::path home =
      codex_home ? fs::path(*codex_home) : zav_core::paths::home_dir(env) / ".codex";
  const json::Value cache = read_json_file(home / "models_cache.json");
  std::vector<ModelChoice> out;
  if (!cache.is_object()) {
    return out;
  }
  const auto models = cache.find("models");
  if (models == cache.end() || !models->is_array()) {
    return out;
  }
  for (const json::Value& entry : *models) {
    // A malformed entry is skipped by itself; the good ones around it are still listed.
    if (!entry.is_object()) {
      continue;
    }
    const auto slug = entry.find("slug");
    if (slug == entry.end() || !slug->is_string()) {
      continue;
    }
    const std::string& id = slug->get_ref<const std::string&>();
    // Matched anywhere in the slug, so such a model is left out whatever comes before or after
    // that part.
    if (id.find("auto-review") != std::string::npos) {
      continue;
    }
    ModelChoice choice;
    choice.id = id;
    const auto label = entry.find("display_name");
    // The slug doubles as the label when there is no display name.
    choice.label = label != entry.end() && label->is_string() ? label->get<std::string>() : id;
    choice.group = "openai";
    // Only a plain non-negative integer; the reader keeps those unsigned.
    if (const auto window = entry.find("context_window");
        window != entry.end() && window->is_number_unsigned()) {
      choice.context = window->get<uint64_t>();
    }
    out.push_back(std::move(choice));
  }
  return out;
}

std::vector<ModelChoice> hermes_models(const zav_core::Environment& env,
                                       const std::optional<std::string>& profile, int64_t now_ms) {
  // No profile, an empty one and "default" mean the same: the cache directly in ".hermes". A
  // profile "work" reads ".hermes/profiles/work" instead.
  const bool named = profile && !profile->empty() && *profile != "default";
  fs::path folder = zav_core::paths::home_dir(env) / ".hermes";
  if (named) {
    folder = folder / "profiles" / *profile;
  }
  const json::Value cache = read_json_file(folder / "provider_models_cache.json");
  std::vector<ModelChoice> out;
  if (!cache.is_object()) {
    return out;
  }
  // One hour back, in milliseconds, and not below 0 when the clock stands within an hour of the
  // epoch.
  const int64_t since = std::max<int64_t>(now_ms - 3'600'000, 0);
  const auto rejected =
      zav_import::hermes::rejected_models(named ? *profile : std::string("default"), since, env);
  // Object members come in byte order of their keys.
  for (const auto& [key, value] : cache.items()) {
    if (!value.is_object()) {
      continue;
    }
    // Skips the provider with its whole model list; a value other than true leaves it in.
    if (const auto fallback = value.find("fallback");
        fallback != value.end() && *fallback == json::Value(true)) {
      continue;
    }
    const auto models = value.find("models");
    if (models == value.end() || !models->is_array()) {
      continue;
    }
    const std::string group(hermes_group(key));
    for (const json::Value& model : *models) {
      if (!model.is_string()) {
        continue;
      }
      const std::string& name = model.get_ref<const std::string&>();
      ModelChoice choice;
      // The id keeps the raw key, while label and group use the readable name. Key "openai-codex"
      // with model "m1" gives id "openai-codex:m1", label "m1 · ChatGPT" and group "ChatGPT".
      choice.id = fmt::format("{}:{}", key, name);
      choice.label = fmt::format("{} \u00b7 {}", name, group);
      choice.group = group;
      out.push_back(std::move(choice));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const ModelChoice& a, const ModelChoice& b) {
    // Dereferencing the groups relies on the loop above, which sets one on each choice. A choice
    // added without a group would break this comparison.
    return std::tie(*a.group, a.label) < std::tie(*b.group, b.label);
  });
  // If the rejected models could not be read, the list stays whole instead of failing. The set is
  // searched by full id, in the "key:model" form built above.
  if (rejected.ok()) {
    std::erase_if(out, [&](const ModelChoice& choice) { return rejected->contains(choice.id); });
  }
  return out;
}

std::optional<ModelChoice> parse_model_line(std::string_view line) {
  const std::vector<std::string_view> fields = zav_core::utf8::words(line);
  // Provider and model are the least a line needs; a third field, the context size, is optional.
  if (fields.size() < 2) {
    return std::nullopt;
  }
  ModelChoice choice;
  // "openai m1 200K" gives id "openai/m1", label "m1", group "openai" and a context of 200,000.
  choice.id = fmt::format("{}/{}", fields[0], fields[1]);
  choice.label = std::string(fields[1]);
  choice.group = std::string(fields[0]);
  if (fields.size() < 3) {
    return choice;
  }
  std::string_view context = trim_ascii(fields[2]);
  // The suffixes are decimal: K is 1,000, not 1,024. "1.5M" becomes 1,500,000.
  double factor = 1;
  if (context.ends_with('K') || context.ends_with('k')) {
    factor = 1'000;
    context.remove_suffix(1);
  } else if (context.ends_with('M') || context.ends_with('m')) {
    factor = 1'000'000;
    context.remove_suffix(1);
  }
  // A lone "K" has no number left. Here and in the checks below, a size that cannot be read leaves
  // the context unset but keeps the model.
  if (context.empty()) {
    return choice;
  }
  // strtod would also take hex, "inf" and leading blanks; a decimal number
  // is what pi prints.
  const std::string text(context);
  if (text.find_first_not_of("0123456789.+-eE") != std::string::npos) {
    return choice;
  }
  char* end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  // The number must use up the whole text. "1.2.3" passes the character test, but strtod stops
  // after "1.2", so no context is set.
  if (end != text.c_str() + text.size()) {
    return choice;
  }
  const double tokens = number * factor;
  // Casting a negative or NaN double to an unsigned type is undefined, so those are caught before
  // the cast; "-5" becomes 0.
  if (std::isnan(tokens) || tokens <= 0) {
    choice.context = 0;
  } else if (tokens >= static_cast<double>(std::numeric_limits<uint64_t>::max())) {
    // As a double the largest uint64_t rounds up to 2^64, so the >= test catches each value the
    // cast could not hold. "1e999" turns into infinity and ends up here.
    choice.context = std::numeric_limits<uint64_t>::max();
  } else {
    // Fractions of a token are dropped.
    choice.context = static_cast<uint64_t>(tokens);
  }
  return choice;
}

std::vector<ModelChoice> parse_model_list(std::string_view output) {
  std::vector<ModelChoice> out;
  // Lines up to and including the first that begins with "provider", after leading blanks, are
  // skipped, so messages printed before the table do not become models. Without such a header the
  // list is empty.
  bool header_seen = false;
  for (const std::string_view line : output_lines(output)) {
    if (!header_seen) {
      std::string_view rest = line;
      while (!rest.empty() && is_ascii_space(rest.front())) {
        rest.remove_prefix(1);
      }
      header_seen = rest.starts_with("provider");
      continue;
    }
    if (auto choice = parse_model_line(line)) {
      out.push_back(std::move(*choice));
    }
  }
  return out;
}

std::optional<ModelChoice> parse_agy_line(std::string_view line) {
  // The first tab separates id from label; later tabs stay in the label. "gemini-a", a tab and
  // "Gemini A" give group "google" and a context of 1,048,576.
  const size_t tab = line.find('\t');
  if (tab == std::string_view::npos) {
    return std::nullopt;
  }
  ModelChoice choice;
  choice.id = std::string(zav_core::utf8::trim(line.substr(0, tab)));
  choice.label = std::string(zav_core::utf8::trim(line.substr(tab + 1)));
  choice.group = provider_of(choice.id);
  choice.context = context_window(choice.id);
  return choice;
}

std::vector<ModelChoice> without_copilot(std::vector<ModelChoice> list) {
  std::erase_if(list, [](const ModelChoice& choice) {
    const std::string_view id = choice.id;
    // The provider is what comes before the first ':' or '/', as in the ids built for hermes and
    // pi. An id with neither is tested whole, because substr then takes the full text. A model
    // name after the separator is not tested.
    const std::string_view provider = id.substr(0, id.find_first_of(":/"));
    return mentions_copilot(provider) || (choice.group && mentions_copilot(*choice.group));
  });
  return list;
}

ModelSlots& process_slots() {
  // Built at the first call, which the language makes safe across threads, and then shared by the
  // whole process. The mutexes inside the slots guard their contents.
  static ModelSlots slots;
  return slots;
}

// `sources` and `profile` are taken by value, so they live in this coroutine's frame while
// pi_models and agy_models, which hold a reference to `sources`, are suspended.
boost::asio::awaitable<Result<std::vector<ModelChoice>>> list(Sources sources, Harness harness,
                                                              std::optional<std::string> profile) {
  std::vector<ModelChoice> out;
  switch (harness) {
    case Harness::claude:
      out = claude_models();
      break;
    case Harness::codex:
      out = codex_models(sources.env);
      break;
    case Harness::hermes:
      out = hermes_models(sources.env, profile, sources.clock.wall_ms());
      break;
    case Harness::pi: {
      auto listed = co_await pi_models(sources);
      if (!listed.ok()) {
        co_return std::move(listed).error();
      }
      out = std::move(listed).value();
      break;
    }
    case Harness::antigravity: {
      auto listed = co_await agy_models(sources);
      if (!listed.ok()) {
        co_return std::move(listed).error();
      }
      out = std::move(listed).value();
      break;
    }
    // No list is known for these harnesses; they give an empty list, not an error.
    case Harness::gemini:
    case Harness::cursor:
    case Harness::shell:
      break;
  }
  // The one exit for lists, so a new source added to the switch is filtered as well.
  co_return without_copilot(std::move(out));
}

}  // namespace zavd::models
