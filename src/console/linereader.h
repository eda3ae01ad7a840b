#pragma once
// Line-at-a-time input for the prompts. The menus share one reader over standard input; tests
// hand the prompts in-memory input instead.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace korvo {

// Text read together with the error that ended the read: input that ends before a line feed
// still hands over what was read.
struct lineResult {
  std::string text;
  Error error;
};

class lineReader {
 public:
  virtual ~lineReader() = default;
  // Everything up to and including the next line feed. When the input ends or fails first, the
  // text read so far comes with the error (Error::endOfInput() at the end).
  virtual lineResult readLine() = 0;
  // Whether a person answers at a terminal: a question that cannot be asked is refused instead.
  virtual bool fromTerminal() const { return false; }
};

// A source of bytes: at most `max` of them per call; empty at the end of input.
using byteSource = std::function<Result<std::string>(size_t max)>;

// Reads through a buffer of `bufferSize` bytes; a longer line is still returned whole. A reader
// for secret input overwrites every chunk it took in and what it still holds when it goes.
class bufferedLineReader : public lineReader {
 public:
  explicit bufferedLineReader(byteSource source, size_t bufferSize = 4096, bool secret = false);
  ~bufferedLineReader() override;
  bufferedLineReader(const bufferedLineReader&) = delete;
  bufferedLineReader& operator=(const bufferedLineReader&) = delete;
  lineResult readLine() override;

 private:
  byteSource source_;
  size_t bufferSize_;
  bool secret_;
  std::string pending_;
};

// Standard input as text: on a Windows console read as Unicode and handed on as UTF-8. It answers
// fromTerminal with whether standard input is a console.
std::unique_ptr<lineReader> newStandardInputReader();

// In-memory input: the text, then on every later read `failure` (the end of input when empty).
class stringLineReader : public bufferedLineReader {
 public:
  explicit stringLineReader(std::string input, Error failure = Error(), size_t chunk = 4096);
  bool fromTerminal() const override { return terminal; }

  // Tests set it to play a person at a terminal.
  bool terminal = false;

 private:
  struct state {
    std::string input;
    size_t at = 0;
    Error failure;
  };
  static byteSource sourceOf(std::shared_ptr<state> s, size_t chunk);
};

}  // namespace korvo
