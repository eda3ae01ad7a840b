#pragma once
// Letter case compared the way Unicode's simple case folding says: one code point folds to one,
// so "Ä" equals "ä" and lengths never change.
#include <string>
#include <string_view>

namespace korvo {

char32_t foldRune(char32_t rune);
// Every code point folded; bytes that are not valid UTF-8 are kept as they are.
std::string foldCase(std::string_view text);
// Equal after folding both sides; invalid bytes only equal the same bytes.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace korvo
