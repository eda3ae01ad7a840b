#include "base/redact.h"

#include <array>

#include "base/casefold.h"
#include "base/url.h"
#include "base/utf8.h"

namespace korvo {
namespace {

constexpr std::array<std::string_view, 4> kSecretWords = {"password", "token", "secret", "authorization"};

bool containsSecretWord(std::string_view folded) {
  for (auto word : kSecretWords)
    if (folded.find(word) != std::string_view::npos) return true;
  return false;
}

// White space that ends a URL in a message.
bool urlStop(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '"' || c == '\''; }
bool valueStop(char c) { return c == ' ' || c == ',' || c == ';'; }
bool posixSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Replaces every "https?://" followed by at least one character up to white space or a quote.
std::string reduceURLs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t h = text.find("http", i);
    if (h == std::string_view::npos) break;
    size_t rest = std::string_view::npos;
    if (text.substr(h, 7) == "http://") rest = h + 7;
    else if (text.substr(h, 8) == "https://") rest = h + 8;
    size_t end = rest;
    if (rest != std::string_view::npos)
      while (end < text.size() && !urlStop(text[end])) ++end;
    if (rest == std::string_view::npos || end == rest) {
      out.append(text.substr(i, h + 1 - i));
      i = h + 1;
      continue;
    }
    out.append(text.substr(i, h - i));
    out += sanitizeURL(text.substr(h, end - h));
    i = end;
  }
  out.append(text.substr(i));
  return out;
}

size_t valueEnd(std::string_view text, size_t at) {
  while (at < text.size() && !valueStop(text[at])) ++at;
  return at;
}

bool authScheme(std::string_view word) {
  for (char c : word)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

// The end of `word` matched at `at` with letters compared by simple case folding, or npos.
size_t matchFolded(std::string_view text, size_t at, std::string_view word) {
  for (char letter : word) {
    auto [rune, length] = decodeUtf8(text.substr(at));
    if (length == 0 || rune == kInvalidRune || foldRune(rune) != static_cast<char32_t>(letter))
      return std::string_view::npos;
    at += length;
  }
  return at;
}

// At `at`: keyword, then "=" or ":" with optional white space, then a value up to a space, comma
// or semicolon. Returns (end of the kept prefix, end of the value), or npos when nothing matches.
std::pair<size_t, size_t> matchSecret(std::string_view text, size_t at) {
  constexpr auto none = std::make_pair(std::string_view::npos, std::string_view::npos);
  size_t after = std::string_view::npos;
  std::string_view keyword;
  for (auto word : kSecretWords) {
    after = matchFolded(text, at, word);
    if (after != std::string_view::npos) {
      keyword = word;
      break;
    }
  }
  if (after == std::string_view::npos || after >= text.size()) return none;
  size_t valueAt = std::string_view::npos;
  if (text[after] == '=') {
    if (after + 1 < text.size() && !valueStop(text[after + 1])) valueAt = after + 1;
  } else if (text[after] == ':') {
    size_t spaces = after + 1;
    while (spaces < text.size() && posixSpace(text[spaces])) ++spaces;
    // The white space is greedy but gives characters back when the value would be empty, as a
    // backtracking matcher would: a tab can be the value, a space cannot.
    for (size_t p = spaces + 1; p-- > after + 1;) {
      if (p < text.size() && !valueStop(text[p])) {
        valueAt = p;
        break;
      }
    }
  }
  if (valueAt == std::string_view::npos) return none;
  size_t end = valueEnd(text, valueAt);
  // "Authorization: Bearer <token>": the scheme alone is no secret, the word after it is.
  if (keyword == "authorization" && authScheme(text.substr(valueAt, end - valueAt))) {
    size_t next = end;
    while (next < text.size() && text[next] == ' ') ++next;
    if (next > end && next < text.size() && !valueStop(text[next])) end = valueEnd(text, next);
  }
  return {valueAt, end};
}

std::string hideSecrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (size_t i = 0; i < text.size();) {
    auto [valueAt, end] = matchSecret(text, i);
    if (valueAt == std::string_view::npos) {
      ++i;
      continue;
    }
    out.append(text.substr(copied, valueAt - copied));
    out += "[REDACTED]";
    copied = i = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string sanitizeURL(std::string_view text) {
  auto url = parseURL(text);
  if (!url || url->host.empty()) return "[REDACTED_URL]";
  return url->scheme + "://" + url->host + url->escapedPath();
}

std::string redactText(std::string_view text) { return hideSecrets(reduceURLs(text)); }

namespace {
// Simple case folding leaves the dotted capital I alone; lower-casing makes it an "i", so
// "AUTHORİZATION" is still a keyword.
std::string lowerForMatch(std::string_view arg) {
  std::string folded = foldCase(arg);
  for (size_t at = folded.find("\xc4\xb0"); at != std::string::npos; at = folded.find("\xc4\xb0", at))
    folded.replace(at, 2, "i");
  return folded;
}

// "-pSECRET": the short password option with its value attached, in either letter case.
bool attachedShortPassword(std::string_view arg) {
  return arg.size() > 2 && arg[0] == '-' && (arg[1] == 'p' || arg[1] == 'P');
}
}  // namespace

std::vector<std::string> sanitizeArgList(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool hideNext = false;
  for (const std::string& arg : args) {
    if (hideNext) {
      out.emplace_back("[REDACTED]");
      hideNext = false;
      continue;
    }
    std::string lower = lowerForMatch(arg);
    if (arg.find("://") != std::string::npos) {
      out.push_back(sanitizeURL(arg));
    } else if (attachedShortPassword(arg)) {
      out.push_back(arg.substr(0, 2) + "[REDACTED]");
    } else if (lower.find('=') != std::string::npos && containsSecretWord(lower)) {
      out.push_back(arg.substr(0, arg.find('=')) + "=[REDACTED]");
    } else {
      out.push_back(arg);
      hideNext = lower == "--password" || lower == "-p" || lower.find("token") != std::string::npos ||
                 lower.find("secret") != std::string::npos || lower.find("authorization") != std::string::npos;
    }
  }
  return out;
}

std::string joinArgs(std::span<const std::string> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out;
}

std::string sanitizeArgs(const std::vector<std::string>& args) { return joinArgs(sanitizeArgList(args)); }

std::string safeLogValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto [rune, length] = decodeUtf8(text.substr(i));
    if (rune == kInvalidRune) {
      out.push_back(text[i]);
      i += 1;
      continue;
    }
    // Line breaks and other white space would split the field or the line itself.
    if (isSpaceRune(rune) || rune < 0x20 || rune == 0x7F || (rune >= 0x80 && rune <= 0x9F)) out += '_';
    else if (rune != '"') out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

}  // namespace korvo
