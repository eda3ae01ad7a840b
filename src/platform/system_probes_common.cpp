#include <charconv>

#include "base/format.h"
#include "platform/system_probes.h"

namespace korvo {
namespace {

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <typename T>
std::optional<T> parseNumber(std::string_view text, int base = 10) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Calls `visit` with each line (without its line feed) until it returns true.
template <typename F>
void eachLine(std::string_view bytes, F visit) {
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    std::string_view line = bytes.substr(0, nl);
    if (visit(line)) return;
    if (nl == std::string_view::npos) return;
    bytes.remove_prefix(nl + 1);
  }
}

void putLE32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

Error checkTCPTableSize(uint64_t size) {
  if (size < 4 || size > kMaxTCPTableBytes) return errorf("Windows TCP 监听表大小异常: %d", size);
  return {};
}

std::string encodeTCPListenerTable(const tcpTableLayout& layout, const std::vector<tcpListenerRow>& rows) {
  std::string out(4 + rows.size() * static_cast<size_t>(layout.rowSize), '\0');
  putLE32(out, 0, static_cast<uint32_t>(rows.size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    size_t row = 4 + i * static_cast<size_t>(layout.rowSize);
    out[row + layout.portOffset] = static_cast<char>(rows[i].port >> 8);
    out[row + layout.portOffset + 1] = static_cast<char>(rows[i].port & 0xFF);
    putLE32(out, row + static_cast<size_t>(layout.pidOffset), rows[i].pid);
  }
  return out;
}

std::vector<procNetListener> parseProcNetTCPListeners(std::string_view bytes) {
  std::vector<procNetListener> out;
  eachLine(bytes, [&](std::string_view line) {
    auto f = fields(line);
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
    if (f.size() < 10 || f[3] != "0A") return false;
    size_t colon = f[1].rfind(':');
    if (colon == std::string_view::npos) return false;
    auto port = parseNumber<uint16_t>(f[1].substr(colon + 1), 16);
    auto inode = parseNumber<uint64_t>(f[9]);
    if (port && inode) out.push_back({*port, *inode});
    return false;
  });
  return out;
}

std::optional<char> parseProcStatState(std::string_view bytes) {
  size_t close = bytes.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  auto f = fields(bytes.substr(close + 1));
  if (f.empty() || f[0].size() != 1) return std::nullopt;
  return f[0][0];
}

std::optional<uint64_t> parseProcStatStartTicks(std::string_view bytes) {
  // The command name in parentheses may itself hold spaces and parentheses: fields follow the last ')'.
  size_t close = bytes.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  auto f = fields(bytes.substr(close + 1));
  constexpr size_t kStartTimeAfterName = 22 - 3;  // field 22, counting the state (field 3) as 0
  if (f.size() <= kStartTimeAfterName) return std::nullopt;
  std::string_view value = f[kStartTimeAfterName];
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
  return parseNumber<uint64_t>(value);
}

std::optional<uint64_t> parseProcStatusRSS(std::string_view bytes) {
  std::optional<uint64_t> out;
  eachLine(bytes, [&](std::string_view line) {
    if (line.rfind("VmRSS:", 0) != 0) return false;
    auto f = fields(line.substr(6));
    if (f.size() == 2 && f[1] == "kB") {
      if (auto kib = parseNumber<uint64_t>(f[0])) out = *kib * 1024;
    }
    return true;
  });
  return out;
}

std::optional<int64_t> parseProcStatBootTime(std::string_view bytes) {
  std::optional<int64_t> out;
  eachLine(bytes, [&](std::string_view line) {
    auto f = fields(line);
    if (f.size() != 2 || f[0] != "btime") return false;
    out = parseNumber<int64_t>(f[1]);
    return true;
  });
  return out;
}

}  // namespace korvo
