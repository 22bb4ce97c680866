/*
 * Sorts key expressions into kinds by their spelling alone, and cuts a printed key back into one
 * text per field. The kinds from KindOfKeyExpression are what SplitKey takes as `fields`; there
 * only kNumber narrows a split, while kText and kUnknown both accept any run of pieces.
 */
#include "pkg/bpftrace/key_fields.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "pkg/bpftrace/builtins.hpp"

namespace kestrix::bpftrace {
namespace {

bool Identifier(std::string_view text) {
  if (text.empty() || std::isdigit(static_cast<unsigned char>(text.front()))) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

// Checks form, not range: "-5" passes, while "+5" and a lone "-" fail.
bool Integer(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c));
  });
}

// Whether `word` is an argument register: arg0, sarg3...
bool Argument(std::string_view word) {
  for (std::string_view prefix : {"arg", "sarg"}) {
    // Integer would also accept "arg-1", but the caller has already checked Identifier, which
    // rules out the minus.
    if (word.starts_with(prefix) && Integer(word.substr(prefix.size()))) return true;
  }
  return false;
}

}  // namespace

KeyField KindOfKeyExpression(std::string_view expression) {
  if (expression.empty()) return KeyField::kUnknown;
  if (expression.front() == '"') return KeyField::kText;
  if (Integer(expression)) return KeyField::kNumber;
  if (Identifier(expression)) {
    if (IsTextBuiltin(expression)) return KeyField::kText;
    if (IsNumberBuiltin(expression) || Argument(expression)) return KeyField::kNumber;
    return KeyField::kUnknown;
  }
  // A call: the function's name says what it gives.
  size_t paren = expression.find('(');
  if (paren != std::string_view::npos && expression.back() == ')' &&
      Identifier(expression.substr(0, paren)) && IsTextFunction(expression.substr(0, paren))) {
    return KeyField::kText;
  }
  return KeyField::kUnknown;
}

bool SplitKey(std::string_view key, std::span<const KeyField> fields,
              std::vector<std::string_view>& parts) {
  parts.clear();
  if (fields.empty()) return false;
  // The key's comma-separated pieces.
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    size_t comma = key.find(',', start);
    // At the last piece `comma` is npos, and substr cuts the oversized count at the key's end. An
    // empty key gives one empty piece.
    pieces.push_back(key.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  const size_t k = fields.size();
  const size_t n = pieces.size();
  if (n < k) return false;
  auto fits = [&](size_t field, size_t from, size_t to) {
    return fields[field] != KeyField::kNumber || (to == from + 1 && Integer(pieces[from]));
  };
  // Most keys hold no comma but those between their fields: one piece each.
  if (n == k) {
    // Each field needs at least one piece, so with equal counts this is the only possible split.
    for (size_t i = 0; i < k; ++i) {
      if (!fits(i, i, i + 1)) return false;
    }
    parts = std::move(pieces);
    return true;
  }
  // For a text and a number field, "a,7,8" gives "a,7" and "8", as the number takes exactly one
  // piece.
  return SplitOneWay(pieces, k, fits, parts);
}

}  // namespace kestrix::bpftrace
