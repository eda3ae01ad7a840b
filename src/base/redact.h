#pragma once
// Redaction for the operation log: nothing secret in an argument or a message reaches the file.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvo {

// The arguments, each redacted, joined by single spaces. An option naming a password, token,
// secret or authorization hides the argument after it; name=value pairs keep only the name, and
// "-pSECRET" (the short password option with its value attached) only "-p".
std::string sanitizeArgs(const std::vector<std::string>& args);
// The same redaction, one text per argument.
std::vector<std::string> sanitizeArgList(const std::vector<std::string>& args);
// Texts joined by single spaces.
std::string joinArgs(std::span<const std::string> args);
// Scheme, "://", host with port and escaped path; user information, query and fragment dropped.
// Anything that does not parse as a URL with a host is "[REDACTED_URL]".
std::string sanitizeURL(std::string_view text);
// URLs reduced as above and the values after "password=", "token: " and the like replaced.
// A single linear pass each, so megabyte messages cost no more than their length.
std::string redactText(std::string_view text);
// One word for a log field: white space and control characters become "_", double quotes go.
std::string safeLogValue(std::string_view text);

}  // namespace korvo
