#pragma once
// Every command reports through one consoleUI: tagged message lines, titles, label/value rows,
// numbered steps, diagnostic lines and the download progress bar.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/writer.h"

namespace korvo {

class consoleUI {
 public:
  consoleUI(writer& out, writer& errOut);

  writer& out;
  writer& errOut;
  bool color = false;
  bool unicode = false;
  bool interactive = false;
  bool downloadFinished = false;

  template <typename... A>
  void info(std::string_view fmt, const A&... args) { tagged(out, "[..]", sformat(fmt, args...)); }
  template <typename... A>
  void success(std::string_view fmt, const A&... args) { tagged(out, "[OK]", sformat(fmt, args...)); }
  template <typename... A>
  void warn(std::string_view fmt, const A&... args) { tagged(errOut, "[!!]", sformat(fmt, args...)); }
  template <typename... A>
  void error(std::string_view fmt, const A&... args) { tagged(errOut, "[ER]", sformat(fmt, args...)); }

  void title(std::string_view text);
  // "  <label padded to 14 columns> <value>", the value in its default (%v) form.
  template <typename V>
  void row(std::string_view label, const V& value) { writeRow(label, sformat("%v", value)); }
  template <typename... A>
  void step(int index, int total, std::string_view fmt, const A&... args) {
    writeStep(index, total, sformat(fmt, args...));
  }
  // Level 0 pass, 1 warning, 2 failure; any other level writes nothing.
  void check(int level, std::string_view name, std::string_view detail);

  void beginDownload();
  // The progress callback of a download: redrawn in place on a console, else one completion line.
  void downloadProgress(int64_t current, int64_t total);

 private:
  static void tagged(writer& w, std::string_view tag, const std::string& message);
  void writeRow(std::string_view label, const std::string& value);
  void writeStep(int index, int total, const std::string& message);
};

consoleUI newConsoleUI(writer& out, writer& errOut);

// Terminal columns of the text: East Asian wide code points count two.
size_t displayWidth(std::string_view text);
// The text followed by the spaces it lacks of `width` columns; never cut.
std::string padDisplay(std::string_view text, size_t width);
// "512 B", "1.5 KiB" ... "1024.0 PiB": units of 1024.
std::string formatBytes(uint64_t count);
// A running time for people in Chinese days, hours and minutes; empty for a negative duration.
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace korvo
