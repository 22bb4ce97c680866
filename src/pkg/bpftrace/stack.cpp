#include "pkg/bpftrace/stack.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

namespace kestrix::bpftrace {
namespace {

// A line break as a key's text holds it: the character, or (0.23) the two characters "\n".
constexpr std::string_view kBreak = "\n";
constexpr std::string_view kEscapedBreak = "\\n";
// The widest address each side prints, in hex digits: the kernel's half of a 64-bit address
// space is at the top, and user space on x86-64 and arm64 fits in 48 bits.
constexpr size_t kKernelAddressDigits = 16;
constexpr size_t kUserAddressDigits = 12;

bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool DecimalDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

bool AllHex(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsHexDigit);
}

bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), DecimalDigit);
}

bool IntegerText(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  return AllDigits(text);
}

std::optional<uint64_t> Unsigned(std::string_view text, int base) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The line break a stack's text begins with; empty where it begins with none.
std::string_view BreakAt(std::string_view text) {
  if (text.starts_with(kBreak)) return kBreak;
  if (text.starts_with(kEscapedBreak)) return kEscapedBreak;
  return {};
}

// "do_syscall_64+677": the symbol and its offset; a text with no offset is a symbol whole.
void ReadSymbol(std::string_view text, Frame& frame) {
  if (text.starts_with("0x")) {
    if (std::optional<uint64_t> address = Unsigned(text.substr(2), 16)) {
      frame.address = *address;
      return;
    }
  }
  size_t plus = text.rfind('+');
  if (plus != std::string_view::npos && plus > 0) {
    if (std::optional<uint64_t> offset = Unsigned(text.substr(plus + 1), 10)) {
      frame.function = std::string(text.substr(0, plus));
      frame.offset = *offset;
      return;
    }
  }
  frame.function = std::string(text);
}

// Whether `text` is what perf mode prints before a frame's module: a symbol with its offset,
// or an unknown symbol's address.
bool SymbolBeforeModule(std::string_view text) {
  if (text.starts_with("0x")) return AllHex(text.substr(2));
  size_t plus = text.rfind('+');
  return plus != std::string_view::npos && plus > 0 && AllDigits(text.substr(plus + 1));
}

// Perf mode, after the tab: the address, the symbol and, for user frames, "(module)". 0.17
// puts a blank between the three; 0.27.1 none, so there the address ends where an unknown
// symbol's "0x" begins, or after as many digits as an address of its side has at most (a
// shorter address followed by a symbol that begins with a hex letter cannot be told apart).
void ReadPerfFrame(std::string_view text, StackOf of, Frame& frame) {
  size_t digits = 0;
  while (digits < text.size() && IsHexDigit(text[digits])) ++digits;
  size_t width = digits;
  if (digits < text.size() && text[digits] != ' ') {
    // An unknown symbol is "0x" and the address again.
    if (text[digits] == 'x' && digits >= 2 && text[digits - 1] == '0' &&
        text.substr(digits + 1).starts_with(text.substr(0, digits - 1))) {
      width = digits - 1;
    } else {
      width = std::min(digits, of == StackOf::kKernel ? kKernelAddressDigits : kUserAddressDigits);
    }
  }
  std::optional<uint64_t> address = Unsigned(text.substr(0, width), 16);
  if (width == 0 || !address) {
    ReadSymbol(text, frame);
    return;
  }
  frame.address = *address;
  std::string_view rest = text.substr(width);
  if (rest.starts_with(' ')) rest.remove_prefix(1);
  if (rest.ends_with(')')) {
    for (size_t open = rest.find('('); open != std::string_view::npos;
         open = rest.find('(', open + 1)) {
      std::string_view symbol = rest.substr(0, open);
      if (symbol.ends_with(' ')) symbol.remove_suffix(1);
      if (!SymbolBeforeModule(symbol)) continue;
      std::string_view module = rest.substr(open + 1, rest.size() - open - 2);
      if (module != "[unknown]") frame.module = std::string(module);
      rest = symbol;
      break;
    }
  }
  uint64_t printed = frame.address;
  ReadSymbol(rest, frame);
  frame.address = printed;  // an unknown symbol is the same address again
}

// build_id mode: the build ID and the offset in its module, "<hex>0x<hex>".
bool ReadBuildIdFrame(std::string_view text, Frame& frame) {
  size_t x = text.find('x');
  if (x == std::string_view::npos || x < 2 || text[x - 1] != '0') return false;
  std::string_view id = text.substr(0, x - 1);
  std::optional<uint64_t> offset = Unsigned(text.substr(x + 1), 16);
  if (!AllHex(id) || !offset) return false;
  frame.buildId = std::string(id);
  frame.address = *offset;
  return true;
}

// One frame's line; none for the frame of address 0 that ends some stacks.
std::optional<Frame> ReadFrame(std::string_view line, StackOf of) {
  Frame frame;
  frame.kernel = of == StackOf::kKernel;
  while (line.starts_with(' ')) line.remove_prefix(1);
  if (line.starts_with('\t')) {
    ReadPerfFrame(line.substr(1), of, frame);
  } else if (line.starts_with("\\t")) {
    ReadPerfFrame(line.substr(2), of, frame);
  } else if (std::optional<uint64_t> raw = AllHex(line) ? Unsigned(line, 16) : std::nullopt) {
    // Raw mode. No symbol is mistaken for it: the other modes print a symbol with its offset,
    // so one made of hex letters alone comes as "add+4".
    frame.address = *raw;
  } else if (!ReadBuildIdFrame(line, frame)) {
    ReadSymbol(line, frame);
  }
  if (frame.function.empty() && frame.buildId.empty() && frame.address == 0) return std::nullopt;
  return frame;
}

// One comma-separated piece of a key: a whole stack, or text between commas.
struct Piece {
  std::string_view text;
  bool stack = false;
};

// Where the stack that begins at `begin` (at its first line break) ends: after the line break
// that the key's end or a comma follows. npos where no line break is followed so.
size_t StackEnd(std::string_view key, size_t begin, std::string_view brk) {
  for (size_t at = begin;;) {
    size_t after = at + brk.size();
    if (after == key.size() || key[after] == ',') return after;
    at = key.find(brk, after);
    if (at == std::string_view::npos) return std::string_view::npos;
  }
}

// The key's pieces; false where a stack has no end.
bool Pieces(std::string_view key, std::vector<Piece>& pieces) {
  for (size_t at = 0;;) {
    size_t end;
    bool stack = false;
    if (std::string_view brk = BreakAt(key.substr(at)); !brk.empty()) {
      end = StackEnd(key, at, brk);
      if (end == std::string_view::npos) return false;
      stack = true;
    } else {
      end = std::min(key.find(',', at), key.size());
    }
    pieces.push_back({key.substr(at, end - at), stack});
    if (end == key.size()) return true;
    at = end + 1;
  }
}

}  // namespace

errors::Result<Stack> ParseStack(std::string_view text, StackOf of) {
  Stack stack;
  if (text.empty()) return stack;
  std::string_view brk = BreakAt(text);
  if (brk.empty() || !text.ends_with(brk)) {
    return errors::Errorf(errors::Code::kInvalid,
                          "not a stack: it does not begin and end with a line break");
  }
  std::string_view body = text.substr(brk.size());
  while (!body.empty()) {
    size_t end = body.find(brk);
    if (std::optional<Frame> frame = ReadFrame(body.substr(0, end), of)) {
      stack.frames.push_back(std::move(*frame));
    }
    body.remove_prefix(end + brk.size());
  }
  return stack;
}

bool SplitStackKey(std::string_view key, std::span<const StackKeyField> fields,
                   std::vector<std::string_view>& parts) {
  parts.clear();
  std::vector<Piece> pieces;
  if (fields.empty() || !Pieces(key, pieces)) return false;
  const size_t k = fields.size();
  const size_t n = pieces.size();
  if (n < k) return false;
  auto fits = [&](size_t field, size_t from, size_t to) {
    const StackKeyField& f = fields[field];
    if (f.stack) return to == from + 1 && (pieces[from].stack || pieces[from].text.empty());
    if (std::any_of(pieces.begin() + from, pieces.begin() + to,
                    [](const Piece& p) { return p.stack; })) {
      return false;
    }
    return f.kind != KeyField::kNumber || (to == from + 1 && IntegerText(pieces[from].text));
  };
  std::vector<std::string_view> texts;
  texts.reserve(n);
  for (const Piece& p : pieces) texts.push_back(p.text);
  return SplitOneWay(texts, k, fits, parts);
}

std::optional<StackOf> StackExpression(std::string_view expression) {
  for (auto [name, of] : {std::pair<std::string_view, StackOf>{"kstack", StackOf::kKernel},
                          std::pair<std::string_view, StackOf>{"ustack", StackOf::kUser}}) {
    if (!expression.starts_with(name)) continue;
    std::string_view rest = expression.substr(name.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (rest.empty() || (rest.front() == '(' && rest.back() == ')')) return of;
  }
  return std::nullopt;
}

}  // namespace kestrix::bpftrace
