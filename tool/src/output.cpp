#include "output.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

namespace rustload {

bool stderr_is_terminal() {
  static const bool terminal = isatty(STDERR_FILENO) == 1 && getenv("NO_COLOR") == nullptr;
  return terminal;
}

namespace {

using Clock = std::chrono::steady_clock;

// What the ticker knows: when standard error last had a line, and the step last named.
struct Said {
  std::mutex mutex;
  std::condition_variable stop;
  Clock::time_point last = Clock::now();
  std::string step;  // "   Unpacking rustc-web_....deb (71.2 MB)"
  Clock::time_point step_since = Clock::now();
  int tickers = 0;
  std::thread thread;
};
Said& said() {
  static Said state;
  return state;
}

// One write per line, so that lines from runs beside each other do not interleave.
void say(std::string_view colour, std::string_view label, std::string_view message) {
  std::string line;
  if (stderr_is_terminal())
    line = fmt::format("\x1b[{}m{}\x1b[0m{}\n", colour, label, message);
  else
    line = fmt::format("{}{}\n", label, message);
  fputs(line.c_str(), stderr);
  fflush(stderr);
  heard_on_stderr();
}

const auto quiet_for = std::chrono::seconds(6);

void tick() {
  Said& state = said();
  std::unique_lock<std::mutex> lock(state.mutex);
  while (state.tickers > 0) {
    state.stop.wait_for(lock, std::chrono::seconds(1));
    const Clock::time_point now = Clock::now();
    if (state.tickers == 0 || state.step.empty() || now - state.last < quiet_for) continue;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - state.step_since).count();
    const std::string line = fmt::format("{} ... {} s\n", state.step, seconds);
    fputs(line.c_str(), stderr);
    fflush(stderr);
    state.last = now;
  }
}

}  // namespace

void heard_on_stderr() {
  Said& state = said();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.last = Clock::now();
}

QuietTicker::QuietTicker(std::string_view what) {
  Said& state = said();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.step = fmt::format("{:>12} {}", "Making", what);
  state.step_since = Clock::now();
  if (state.tickers++ == 0) {
    if (state.thread.joinable()) state.thread.join();
    state.thread = std::thread(tick);
  }
}

QuietTicker::~QuietTicker() {
  Said& state = said();
  std::thread ended;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (--state.tickers > 0) return;
    ended = std::move(state.thread);
  }
  state.stop.notify_all();
  if (ended.joinable()) ended.join();
}

void add_message_format_option(CLI::App* sub, MessageFormat& format) {
  sub->add_option("--message-format", format, "human (sentences) or json (one JSON object a line, the last the result)")
      ->transform(CLI::CheckedTransformer(std::map<std::string, MessageFormat>{{"human", MessageFormat::human},
                                                                               {"json", MessageFormat::json}}))
      ->option_text("human|json");
}

namespace {
bool result_written = false;  // a "...-result" message: the last line, also when the verdict is no
}

void json_message(const nlohmann::json& message) {
  const std::string reason = message.value("reason", "");
  if (reason.size() > 7 && reason.compare(reason.size() - 7, 7, "-result") == 0) result_written = true;
  // Text from a device may not be UTF-8: such bytes become U+FFFD rather than an exception.
  const std::string line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  fputs(line.c_str(), stdout);
  fflush(stdout);
}

int with_json_failures(MessageFormat format, const std::function<int()>& body) {
  try {
    return body();
  } catch (const Failure& failure) {
    if (format == MessageFormat::json && !result_written)
      json_message({{"reason", "error"}, {"status", failure.status}, {"message", failure.what()}});
    throw;
  }
}

void status(std::string_view verb, std::string_view what) {
  {
    Said& state = said();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.step = fmt::format("{:>12} {}", verb, what);
    state.step_since = Clock::now();
  }
  say("1;32", fmt::format("{:>12} ", verb), what);
}
void note(std::string_view message) { say("1;36", "note: ", message); }
void warning(std::string_view message) { say("1;33", "warning: ", message); }
void error(std::string_view message) { say("1;31", "error: ", message); }

std::string printable(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    // UTF-8 sequences are kept whole when they are well formed and not C1 controls.
    if (byte >= 0x80) {
      size_t length = byte >= 0xF0 && byte <= 0xF4 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 && byte < 0xE0 ? 2 : 0;
      bool whole = length > 0 && i + length <= text.size();
      for (size_t k = 1; whole && k < length; ++k)
        whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
      // U+0080..U+009F, the C1 controls, are 0xC2 0x80..0x9F.
      if (whole && !(byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0)) {
        shown.append(text.substr(i, length));
        i += length - 1;
        continue;
      }
      shown += fmt::format("\\x{:02x}", byte);
    } else if (byte < 0x20 || byte == 0x7F) {
      shown += fmt::format("\\x{:02x}", byte);
    } else {
      shown += static_cast<char>(byte);
    }
  }
  return shown;
}

}  // namespace rustload
