/*
 * Cuts a stream of byte chunks into lines. readLine serves a line from the pending bytes if it can
 * and otherwise asks the source for more; standard input and in-memory text differ only in their
 * source and in how they answer fromTerminal.
 */
#include "console/linereader.h"

#include "base/secret.h"
#include "platform/stdio.h"
#include "platform/terminal.h"

namespace korvo {

bufferedLineReader::bufferedLineReader(byteSource source, size_t bufferSize, bool secret)
    : source_(std::move(source)), bufferSize_(bufferSize > 0 ? bufferSize : 1), secret_(secret) {
  // Room for a typed line up front: a growing buffer would leave copies behind in freed memory.
  if (secret_) pending_.reserve(bufferSize_ * 2);
}

bufferedLineReader::~bufferedLineReader() {
  if (secret_) wipeSecret(pending_);
}

lineResult bufferedLineReader::readLine() {
  // Bytes already searched are not scanned again after a new chunk. With chunks of 4, "ab\ncd"
  // first gives "ab\n" and keeps "c"; the next call adds "d" and returns "cd" with the end of
  // input.
  size_t searched = 0;
  for (;;) {
    size_t lf = pending_.find('\n', searched);
    if (lf != std::string::npos) {
      lineResult line{pending_.substr(0, lf + 1), Error()};
      pending_.erase(0, lf + 1);
      return line;
    }
    searched = pending_.size();
    auto chunk = source_(bufferSize_);
    if (!chunk || chunk->empty()) {
      lineResult partial{std::move(pending_), chunk ? Error::endOfInput() : chunk.error()};
      // A moved-from string has unspecified content, so it is cleared before a later call.
      pending_.clear();
      return partial;
    }
    pending_ += *chunk;
    if (secret_) wipeSecret(*chunk);
  }
}

namespace {

class standardInputReader : public bufferedLineReader {
 public:
  standardInputReader()
      : bufferedLineReader([](size_t max) { return readStandardInput(max); }),
        terminal_(terminalAttached(standardStream::input)) {}
  bool fromTerminal() const override { return terminal_; }

 private:
  bool terminal_;
};

}  // namespace

std::unique_ptr<lineReader> newStandardInputReader() { return std::make_unique<standardInputReader>(); }

// The position sits in shared state because the source is copyable and its copies must advance
// together.
stringLineReader::stringLineReader(std::string input, Error failure, size_t chunk)
    : bufferedLineReader(sourceOf(std::make_shared<state>(state{std::move(input), 0, std::move(failure)}), chunk),
                         chunk) {}

byteSource stringLineReader::sourceOf(std::shared_ptr<state> s, size_t chunk) {
  return [s, chunk](size_t max) -> Result<std::string> {
    if (s->at >= s->input.size()) {
      if (s->failure) return fail(s->failure);
      return std::string();
    }
    size_t n = std::min({max, chunk, s->input.size() - s->at});
    std::string part = s->input.substr(s->at, n);
    s->at += n;
    return part;
  };
}

}  // namespace korvo
