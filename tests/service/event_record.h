#pragma once
// The event log as tests see it on every target: what the context's writer was handed, and the
// text Event Viewer makes of an entry with the message table of service/events.mc.
#include <cstdint>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "frame/app.h"
#include "platform/event_log.h"
#include "support/test_support.h"

namespace korvo::test {

class eventRecorder {
 public:
  // Records what `a` reports from now on, from any thread.
  void attach(app& a) {
    a.reportEvent = [this](const std::string& source, const eventEntry& entry) -> Error {
      std::lock_guard lock(mu_);
      sources_.push_back(source);
      entries_.push_back(entry);
      return {};
    };
  }
  std::vector<eventEntry> entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  std::vector<std::string> sources() {
    std::lock_guard lock(mu_);
    return sources_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
    sources_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<eventEntry> entries_;
  std::vector<std::string> sources_;
};

// Message ID -> wording, read from the .mc file the Windows build compiles.
inline std::map<uint32_t, std::string> eventMessages() {
  std::istringstream mc(readText(hostPath(std::string(KORVO_TEST_FIXTURES) + "/../../src/service/events.mc")));
  std::map<uint32_t, std::string> messages;
  std::string line;
  uint32_t id = 0;
  bool inText = false;
  std::string text;
  while (std::getline(mc, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (inText) {
      if (line == ".") {
        messages[id] = text;
        inText = false;
      } else {
        text += text.empty() ? line : "\n" + line;
      }
    } else if (line.starts_with("MessageId=")) {
      id = static_cast<uint32_t>(std::stoul(line.substr(10)));
    } else if (line.starts_with("Language=")) {
      inText = true;
      text.clear();
    }
  }
  return messages;
}

// The entry as Event Viewer shows it: %n replaced by the n-th insertion string. An unknown ID, a
// %n without its string or a string left unused gives a text that says so.
inline std::string eventText(const eventEntry& entry) {
  static const std::map<uint32_t, std::string> messages = eventMessages();
  auto found = messages.find(entry.id);
  if (found == messages.end()) return "<no message " + std::to_string(entry.id) + ">";
  const std::string& wording = found->second;
  std::string out;
  std::vector<bool> used(entry.strings.size());
  for (size_t i = 0; i < wording.size(); ++i) {
    if (wording[i] == '%' && i + 1 < wording.size() && wording[i + 1] >= '1' && wording[i + 1] <= '9') {
      size_t n = static_cast<size_t>(wording[++i] - '1');
      if (n >= entry.strings.size()) return "<missing %" + std::to_string(n + 1) + " in " + wording + ">";
      out += entry.strings[n];
      used[n] = true;
    } else {
      out += wording[i];
    }
  }
  for (bool u : used)
    if (!u) return "<unused insertion string in " + wording + ">";
  return out;
}

// What the recorder holds, each entry as "<type> <id> <text>", for one comparison per test.
inline std::vector<std::string> eventLines(const std::vector<eventEntry>& entries) {
  std::vector<std::string> lines;
  for (const eventEntry& e : entries) {
    const char* type = e.type == eventType::error ? "error" : e.type == eventType::warning ? "warning" : "information";
    lines.push_back(std::string(type) + " " + std::to_string(e.id) + " " + eventText(e));
  }
  return lines;
}

}  // namespace korvo::test
