/*
 * Turns reports into terminal text: tagged message lines, padded rows and a progress bar. The
 * templates in the header format their arguments and hand the result to tagged, writeRow or
 * writeStep here. Both writers are held by reference and must outlive the consoleUI. The code here
 * changes only downloadFinished, so beginDownload has to precede each download after the first.
 */
#include "console/ui.h"

#include "base/utf8.h"

namespace korvo {

consoleUI::consoleUI(writer& o, writer& e) : out(o), errOut(e), interactive(o.isConsole()) {}

consoleUI newConsoleUI(writer& out, writer& errOut) { return consoleUI(out, errOut); }

void consoleUI::tagged(writer& w, std::string_view tag, const std::string& message) {
  std::string line(tag);
  line += " ";
  line += message;
  line += "\n";
  w.write(line);
}

void consoleUI::title(std::string_view text) {
  std::string block = "\n";
  block += text;
  block += "\n";
  block += std::string(40, '-');
  block += "\n";
  out.write(block);
}

void consoleUI::writeRow(std::string_view label, const std::string& value) {
  out.write("  " + padDisplay(label, 14) + " " + value + "\n");
}

void consoleUI::writeStep(int index, int total, const std::string& message) {
  out.write(sformat("[%d/%d] %s\n", index, total, message));
}

// The padded name and the detail go in as arguments, not as the format, so a percent sign in them
// is not taken for a placeholder.
void consoleUI::check(int level, std::string_view name, std::string_view detail) {
  std::string padded = padDisplay(name, 16);
  switch (level) {
    case 0: success("%s %s", padded, detail); break;
    case 1: warn("%s %s", padded, detail); break;
    case 2: error("%s %s", padded, detail); break;
    default: break;
  }
}

void consoleUI::beginDownload() { downloadFinished = false; }

void consoleUI::downloadProgress(int64_t current, int64_t total) {
  // A total of zero cannot be divided by. Calls after completion are dropped, so the final line
  // appears once per download.
  if (total <= 0 || downloadFinished) return;
  if (!interactive) {
    if (current < total) return;
    success("下载完成（%s）", formatBytes(static_cast<uint64_t>(total)));
    downloadFinished = true;
    return;
  }
  constexpr int64_t cells = 24;
  // A negative count (never sent by the download) draws an empty bar rather than a negative one.
  int64_t percent = (current > 0 ? current : 0) * 100 / total;
  int64_t filled = percent * cells / 100;
  // More bytes than the total would make `cells - filled` negative and its cast to size_t
  // enormous. At 512 of 1024 bytes percent is 50 and 12 cells are filled.
  if (filled > cells) filled = cells;
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(cells - filled), '-');
  out.write(sformat("\r    %s %3d%%  %s/%s", bar, percent, formatBytes(static_cast<uint64_t>(current > 0 ? current : 0)),
                    formatBytes(static_cast<uint64_t>(total))));
  if (current >= total) {
    downloadFinished = true;
    out.write("\n");
  }
}

namespace {

struct runeRange {
  char32_t from, to;
};

constexpr runeRange kWideRanges[] = {
    {0x1100, 0x115F}, {0x2329, 0x232A}, {0x2E80, 0xA4CF}, {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF}, {0xFE10, 0xFE6F}, {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6},
};

bool wideRune(char32_t r) {
  for (const auto& range : kWideRanges)
    if (r >= range.from && r <= range.to) return true;
  return false;
}

}  // namespace

// Bytes that do not decode count one column. The loop needs decodeUtf8 to report a length of at
// least 1 for text that is not empty.
size_t displayWidth(std::string_view text) {
  size_t columns = 0;
  while (!text.empty()) {
    auto [rune, length] = decodeUtf8(text);
    columns += (rune != kInvalidRune && wideRune(rune)) ? 2 : 1;
    text.remove_prefix(length);
  }
  return columns;
}

// Padding goes by columns, not bytes: "端口" has 6 bytes but 4 columns, so width 14 adds 10 spaces.
std::string padDisplay(std::string_view text, size_t width) {
  std::string out(text);
  size_t columns = displayWidth(text);
  if (columns < width) out.append(width - columns, ' ');
  return out;
}

std::string formatBytes(uint64_t count) {
  if (count < 1024) return sformat("%d B", count);
  uint64_t divisor = 1024;
  uint64_t value = count / 1024;
  int index = 0;
  // Whole-number division picks the unit and the full count gives the decimals: 1536 leaves value
  // 1 and prints 1.5 KiB.
  while (value >= 1024 && index < 4) {
    value /= 1024;
    divisor *= 1024;
    ++index;
  }
  return sformat("%.1f %ciB", static_cast<double>(count) / static_cast<double>(divisor), "KMGTPE"[index]);
}

std::string formatDuration(std::chrono::nanoseconds d) {
  if (d.count() < 0) return {};
  int64_t hours = std::chrono::duration_cast<std::chrono::hours>(d).count();
  int64_t days = hours / 24;
  int64_t hours24 = hours % 24;
  // Cut, not rounded: 90,059 seconds are 1500 whole minutes, shown as 1天 1小时 0分钟.
  int64_t minutes60 = std::chrono::duration_cast<std::chrono::minutes>(d).count() % 60;
  if (days >= 1) return sformat("%d天 %d小时 %d分钟", days, hours24, minutes60);
  if (hours24 >= 1) return sformat("%d小时 %d分钟", hours24, minutes60);
  return sformat("%d分钟", minutes60);
}

}  // namespace korvo
