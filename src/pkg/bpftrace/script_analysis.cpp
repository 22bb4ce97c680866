#include "pkg/bpftrace/script_analysis.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include "pkg/bpftrace/builtins.hpp"

namespace kestrix::bpftrace {
namespace {

// How deeply macros may call macros, and how many calls are read in all. bpftrace refuses
// recursion; a script that has some anyway, or macros that each call the next many times, must
// not keep the reading from ending.
constexpr int kMaxMacroDepth = 16;
constexpr int kMaxMacroExpansions = 10000;
constexpr size_t kNowhere = std::string_view::npos;
constexpr std::string_view kSignalProbe = "self:signal:SIGUSR1";

constexpr std::pair<std::string_view, Aggregation> kAggregations[] = {
    {"count", Aggregation::kCount},     {"sum", Aggregation::kSum},
    {"avg", Aggregation::kAvg},         {"min", Aggregation::kMin},
    {"max", Aggregation::kMax},         {"stats", Aggregation::kStats},
    {"hist", Aggregation::kHist},       {"lhist", Aggregation::kLhist},
    {"tseries", Aggregation::kTseries},
};
constexpr std::string_view kCompoundAssignments[] = {
    "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=", ">>="};
// Operators of more than one character, longest first, so that "==" is never taken for "=".
constexpr std::string_view kOperators[] = {"<<=", ">>=", "==", "!=", "<=", ">=", "+=", "-=",
                                           "*=",  "/=",  "%=", "&=", "|=", "^=", "++", "--",
                                           "&&",  "||",  "<<", ">>", "->", ".."};
// Words that open a C definition at the top of a script, such as the structs the tools declare
// for kernels without BTF: their braces and fields are neither probes nor variables.
constexpr std::string_view kCDefinitions[] = {"struct", "union", "enum", "typedef"};

template <size_t N>
bool OneOf(std::string_view word, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool IsIdentifierStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsIdentifierChar(char c) { return IsIdentifierStart(c) || (c >= '0' && c <= '9'); }

// ---- The text without comments ----

// The script's text twice, each as long as it: `code` with its comments and preprocessor lines
// blanked, `masked` with the insides of its string literals blanked too. Structure is read in
// `masked`, where a "{" or an "@" in a format string or a comment is nothing; key expressions
// are copied from `code`. An offset means the same place in both and in the text.
struct Texts {
  std::string code;
  std::string masked;
};

void BlankRange(std::string& s, size_t from, size_t to, char with) {
  for (size_t i = from; i < to && i < s.size(); ++i) {
    if (s[i] != '\n') s[i] = with;
  }
}

// Where the preprocessor line starting at `at` ends, with its continuation lines.
size_t PreprocessorEnd(std::string_view text, size_t at) {
  size_t end = text.find('\n', at);
  while (end != kNowhere) {
    size_t last = end;
    while (last > at && text[last - 1] == '\r') --last;
    if (last == at || text[last - 1] != '\\') return end;
    end = text.find('\n', end + 1);
  }
  return text.size();
}

// Where the string literal opening at `at` ends (just past its closing quote). A literal
// cannot span lines: an unterminated one ends at the line's end.
size_t StringEnd(std::string_view text, size_t at) {
  size_t i = at + 1;
  while (i < text.size() && text[i] != '"' && text[i] != '\n') i += text[i] == '\\' ? 2 : 1;
  return i < text.size() && text[i] == '"' ? i + 1 : std::min(i, text.size());
}

Texts Blank(std::string_view text) {
  Texts t{std::string(text), std::string(text)};
  bool lineStart = true;  // only blanks so far on this line: a "#" opens a preprocessor line
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    size_t end = i + 1;
    if (c == '\n') {
      lineStart = true;
    } else if (lineStart && c == '#') {
      end = PreprocessorEnd(text, i);
      BlankRange(t.code, i, end, ' ');
      BlankRange(t.masked, i, end, ' ');
    } else if (text.compare(i, 2, "//") == 0 || text.compare(i, 2, "/*") == 0) {
      const bool line = text[i + 1] == '/';
      end = line ? text.find('\n', i) : text.find("*/", i + 2);
      end = end == kNowhere ? text.size() : end + (line ? 0 : 2);
      BlankRange(t.code, i, end, ' ');
      BlankRange(t.masked, i, end, ' ');
    } else if (c == '"') {
      end = StringEnd(text, i);
      const size_t close = text[end - 1] == '"' && end - 1 > i ? end - 1 : end;
      BlankRange(t.masked, i + 1, close, 'x');
    }
    if (!IsBlank(c)) lineStart = false;
    i = end;
  }
  return t;
}

// ---- Tokens ----

enum class TokenKind { kIdentifier, kMap, kScalar, kNumber, kString, kPunct };

struct Token {
  TokenKind kind;
  std::string_view text;  // in the masked text: a map is "@name" or "@", a scalar "$name"
  size_t begin;
  size_t end;
};
using Tokens = std::vector<Token>;

Tokens Tokenize(std::string_view masked, size_t begin, size_t end) {
  Tokens tokens;
  for (size_t i = begin; i < end;) {
    const char c = masked[i];
    if (IsBlank(c)) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    TokenKind kind = TokenKind::kPunct;
    if (c == '@' || c == '$' || IsIdentifierChar(c)) {
      kind = c == '@'               ? TokenKind::kMap
             : c == '$'             ? TokenKind::kScalar
             : IsIdentifierStart(c) ? TokenKind::kIdentifier
                                    : TokenKind::kNumber;
      while (j < end && IsIdentifierChar(masked[j])) ++j;
    } else if (c == '"') {
      kind = TokenKind::kString;
      j = std::min(StringEnd(masked, i), end);
    } else {
      for (std::string_view op : kOperators) {
        if (masked.substr(i, std::min(op.size(), end - i)) == op) {
          j = i + op.size();
          break;
        }
      }
    }
    tokens.push_back({kind, masked.substr(i, j - i), i, j});
    i = j;
  }
  return tokens;
}

bool IsPunct(const Token& t, std::string_view text) {
  return t.kind == TokenKind::kPunct && t.text == text;
}
bool IsOpener(const Token& t) { return IsPunct(t, "(") || IsPunct(t, "[") || IsPunct(t, "{"); }
bool IsCloser(const Token& t) { return IsPunct(t, ")") || IsPunct(t, "]") || IsPunct(t, "}"); }
bool IsIncrement(const Token& t) { return IsPunct(t, "++") || IsPunct(t, "--"); }
bool IsMemberAccess(const Token& t) { return IsPunct(t, ".") || IsPunct(t, "->"); }

// The index of the bracket that closes the one at `open`, or `limit` when none does.
size_t Matching(const Tokens& t, size_t open, size_t limit) {
  int depth = 0;
  for (size_t i = open; i < limit; ++i) {
    if (IsOpener(t[i])) {
      ++depth;
    } else if (IsCloser(t[i]) && --depth == 0) {
      return i;
    }
  }
  return limit;
}

// The index of the first `text` in [from, limit) outside brackets, or `limit`.
size_t FindTopLevel(const Tokens& t, size_t from, size_t limit, std::string_view text) {
  int depth = 0;
  for (size_t i = from; i < limit; ++i) {
    if (depth == 0 && IsPunct(t[i], text)) return i;
    if (IsOpener(t[i])) ++depth;
    if (IsCloser(t[i])) --depth;
  }
  return limit;
}

// Where the expression starting at `from` ends: at the ";" that ends its statement, or at the
// bracket that closes the block or call it is in (the last statement of a block needs no ";").
size_t StatementEnd(const Tokens& t, size_t from) {
  int depth = 0;
  for (size_t i = from; i < t.size(); ++i) {
    if (IsOpener(t[i])) {
      ++depth;
    } else if (IsCloser(t[i])) {
      if (depth-- == 0) return i;
    } else if (depth == 0 && IsPunct(t[i], ";")) {
      return i;
    }
  }
  return t.size();
}

// [from, limit) cut at the commas outside brackets: a key's fields, a call's arguments.
std::vector<std::pair<size_t, size_t>> SplitAtCommas(const Tokens& t, size_t from, size_t limit) {
  std::vector<std::pair<size_t, size_t>> parts;
  while (from < limit) {
    const size_t comma = FindTopLevel(t, from, limit, ",");
    parts.emplace_back(from, comma);
    from = comma + 1;
  }
  return parts;
}

// ---- The top level: probes, macros, functions, declarations ----

struct Probe {
  std::vector<std::string> attachPoints;  // without blanks: "kprobe:vfs_read*", "BEGIN"
  size_t bodyBegin = 0;                   // just after the "{" that opens its body
  Tokens predicate;
  Tokens body;
};

struct Macro {
  std::vector<std::string> params;  // as written: "@paths", "ret", "$x"
  Tokens body;
};
using Macros = std::map<std::string, Macro, std::less<>>;

struct Script {
  std::vector<Probe> probes;
  std::vector<Tokens> functions;     // the bodies of "fn" definitions
  std::vector<Tokens> declarations;  // top-level statements: "let @x = lruhash(100);"
  Macros macros;
};

// Cuts the masked text into what a script holds at its top level. Each step returns the offset
// just past what it read.
class TopLevelReader {
 public:
  explicit TopLevelReader(const Texts& texts) : code_(texts.code), m_(texts.masked) {}

  Script Read() {
    for (size_t p = SkipSpace(0); p < m_.size(); p = SkipSpace(p)) {
      if (m_[p] == ';' || m_[p] == '}') {
        ++p;
        continue;
      }
      const std::string_view word = WordAt(p);
      const size_t after = SkipSpace(p + word.size());
      const bool named = after < m_.size() && IsIdentifierStart(m_[after]);
      if (word == "config" && after < m_.size() && m_[after] == '=') {
        p = BlockEnd(m_.find('{', after));
      } else if ((word == "macro" || word == "fn") && named) {
        p = ReadDefinition(after, word == "macro");
      } else if (OneOf(word, kCDefinitions)) {
        p = SkipCDefinition(p);
      } else {
        p = ReadProbeOrDeclaration(p);
      }
    }
    return std::move(script_);
  }

 private:
  size_t SkipSpace(size_t p) const {
    while (p < m_.size() && IsBlank(m_[p])) ++p;
    return p;
  }

  std::string_view WordAt(size_t p) const {
    size_t end = p;
    while (end < m_.size() && IsIdentifierChar(m_[end])) ++end;
    return std::string_view(m_).substr(p, end - p);
  }

  // The offset of the "}" that closes the "{" at `open`, or the end of the text.
  size_t CloseOf(size_t open) const {
    int depth = 0;
    for (size_t i = open; i < m_.size(); ++i) {
      if (m_[i] == '{') ++depth;
      if (m_[i] == '}' && --depth == 0) return i;
    }
    return m_.size();
  }
  size_t BlockEnd(size_t open) const {
    return open >= m_.size() ? m_.size() : std::min(CloseOf(open) + 1, m_.size());
  }

  // "macro name(params) { body }" or "fn name(params): type { body }", from the name on.
  size_t ReadDefinition(size_t p, bool macro) {
    const std::string_view name = WordAt(p);
    size_t open = m_.find_first_of("({", p + name.size());
    if (open == kNowhere) return m_.size();
    std::vector<std::string> params;
    if (m_[open] == '(') {
      const size_t close = std::min(m_.find(')', open), m_.size());
      const Tokens list = Tokenize(m_, open + 1, close);
      for (auto [from, to] : SplitAtCommas(list, 0, list.size())) {
        if (from < to) {
          params.emplace_back(code_.substr(list[from].begin, list[to - 1].end - list[from].begin));
        }
      }
      open = m_.find('{', close);
      if (open == kNowhere) return m_.size();
    }
    const size_t close = CloseOf(open);
    Tokens body = Tokenize(m_, open + 1, close);
    if (macro) {
      script_.macros[std::string(name)] = Macro{std::move(params), std::move(body)};
    } else {
      script_.functions.push_back(std::move(body));
    }
    return std::min(close + 1, m_.size());
  }

  // A C definition ends at the ";" after its braces.
  size_t SkipCDefinition(size_t p) const {
    int depth = 0;
    for (; p < m_.size(); ++p) {
      if (m_[p] == '{') ++depth;
      if (m_[p] == '}') --depth;
      if (m_[p] == ';' && depth <= 0) return p + 1;
    }
    return p;
  }

  // A probe's header runs to the "{" of its body: attach points, then maybe a predicate between
  // slashes. The predicate's first slash follows a blank, where a path's slash follows ":".
  // What ends at a ";" before any "{" is a top-level statement.
  size_t ReadProbeOrDeclaration(size_t p) {
    const size_t open = m_.find_first_of("{;", p);
    if (open == kNowhere || m_[open] == ';') {
      const size_t end = std::min(open, m_.size());
      script_.declarations.push_back(Tokenize(m_, p, end));
      return std::min(end + 1, m_.size());
    }
    size_t slash = p + 1;
    while (slash < open && !(m_[slash] == '/' && IsBlank(m_[slash - 1]))) ++slash;
    Probe probe;
    probe.attachPoints = AttachPoints(p, std::min(slash, open));
    if (slash < open) {
      const size_t last = m_.rfind('/', open - 1);
      probe.predicate = Tokenize(m_, slash + 1, last > slash ? last : open);
    }
    const size_t close = CloseOf(open);
    probe.bodyBegin = open + 1;
    probe.body = Tokenize(m_, open + 1, close);
    script_.probes.push_back(std::move(probe));
    return std::min(close + 1, m_.size());
  }

  std::vector<std::string> AttachPoints(size_t from, size_t to) const {
    std::vector<std::string> points(1);
    for (size_t i = from; i < to; ++i) {
      if (m_[i] == ',') {
        points.emplace_back();
      } else if (!IsBlank(m_[i])) {
        points.back() += code_[i];
      }
    }
    std::erase_if(points, [](const std::string& point) { return point.empty(); });
    return points;
  }

  std::string_view code_;
  std::string_view m_;
  Script script_;
};

bool AtExit(const Probe& probe) {
  return !probe.attachPoints.empty() &&
         std::all_of(probe.attachPoints.begin(), probe.attachPoints.end(),
                     [](const std::string& point) { return point == "END" || point == "end"; });
}

bool IsBegin(const Probe& probe) {
  return probe.attachPoints.size() == 1 &&
         (probe.attachPoints[0] == "BEGIN" || probe.attachPoints[0] == "begin");
}

// ---- Values ----

using Names = std::set<std::string, std::less<>>;

std::optional<Aggregation> AggregationCalled(const Tokens& t, size_t from, size_t to) {
  if (to < from + 3 || t[from].kind != TokenKind::kIdentifier || !IsPunct(t[from + 1], "(") ||
      Matching(t, from + 1, to) != to - 1) {
    return std::nullopt;
  }
  for (auto [name, aggregation] : kAggregations) {
    if (t[from].text == name) return aggregation;
  }
  return std::nullopt;
}

// Whether the value written at [from, to) is text, a stack, a tuple or a record rather than a
// number, as far as the way it is written tells. `textScalars` are the scalars given such a
// value earlier in the same body.
bool IsTextValue(const Tokens& t, size_t from, size_t to, const Names& textScalars) {
  if (from >= to) return false;
  // A conditional's value is one of its branches.
  if (const size_t question = FindTopLevel(t, from, to, "?"); question < to) {
    const size_t colon = FindTopLevel(t, question + 1, to, ":");
    return IsTextValue(t, question + 1, colon, textScalars) ||
           IsTextValue(t, std::min(colon + 1, to), to, textScalars);
  }
  const Token& head = t[from];
  size_t headEnd = from + 1;  // a value is text when its text-valued head is all of it
  bool text = false;
  if (head.kind == TokenKind::kString) {
    text = true;
  } else if (head.kind == TokenKind::kScalar) {
    text = textScalars.contains(head.text);
  } else if (head.kind == TokenKind::kIdentifier) {
    const bool call = from + 1 < to && IsPunct(t[from + 1], "(");
    if (call) headEnd = Matching(t, from + 1, to) + 1;
    text = IsTextBuiltin(head.text) || (call && IsTextFunction(head.text));
  } else if (IsPunct(head, "(")) {
    // "(a, b)" and "(x=1, y=2)" are tuple and record literals; "(uint64)x" is a cast.
    const size_t close = Matching(t, from, to);
    headEnd = close + 1;
    text = close < to && (FindTopLevel(t, from + 1, close, ",") < close ||
                          FindTopLevel(t, from + 1, close, "=") < close ||
                          IsTextValue(t, from + 1, close, textScalars));
  }
  return text && headEnd == to;
}

// ---- What the code does with each variable ----

struct Facts {
  bool keyed = false;
  bool writtenWithoutKey = false;
  std::vector<std::string> assignedKey;  // the key at its first keyed assignment
  size_t assignedKeyAt = kNowhere;
  std::vector<std::string> usedKey;  // the key at its first other keyed use
  size_t usedKeyAt = kNowhere;
  std::optional<Aggregation> aggregation;
  bool assigned = false;
  bool textValue = false;
  bool reset = false;
  bool deleted = false;
};

// What is done to a map at one place: nothing, an aggregation, or a plain value.
struct MapWrite {
  enum Kind { kNone, kAggregation, kPlain } kind = kNone;
  Aggregation aggregation = Aggregation::kNone;
  bool text = false;
};

// Where a stretch of code runs, as far as its variables are concerned.
struct Place {
  bool atExit = false;           // in an END probe: what is cleared there no scrape sees
  const Macro* macro = nullptr;  // the macro whose body this is
  // The maps its "@" parameters were given; none (null) when it is read on its own.
  const std::map<std::string, std::string, std::less<>>* mapArguments = nullptr;
  int depth = 0;  // macros being expanded around it
};

// Reads bodies of code and gathers, for each variable they name, what they do with it.
class VariableReader {
 public:
  VariableReader(std::string_view code, const Macros& macros) : code_(code), macros_(macros) {}

  void Read(const Tokens& t, const Place& place) {
    Names textScalars;
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i].kind == TokenKind::kMap) {
        ReadMap(t, i, place, textScalars);
      } else if (t[i].kind == TokenKind::kScalar && i + 1 < t.size() && IsPunct(t[i + 1], "=")) {
        const size_t end = StatementEnd(t, i + 2);
        if (IsTextValue(t, i + 2, end, textScalars)) {
          textScalars.emplace(t[i].text);
        } else if (auto it = textScalars.find(t[i].text); it != textScalars.end()) {
          textScalars.erase(it);
        }
      } else if (t[i].kind == TokenKind::kIdentifier && macros_.contains(t[i].text) &&
                 !(i > 0 && IsMemberAccess(t[i - 1]))) {
        Expand(t, i, place);
      }
    }
  }

  // Names the maps of a top-level declaration, which gives them no value.
  void Name(const Tokens& t) {
    for (const Token& token : t) {
      if (token.kind == TokenKind::kMap) facts_[std::string(token.text.substr(1))];
    }
  }

  // A macro no code calls is read as a body of its own, outside END; the maps its parameters
  // stand for are none.
  void ReadUncalledMacros() {
    std::vector<const Macro*> uncalled;
    for (const auto& [name, macro] : macros_) {
      if (!called_.contains(name)) uncalled.push_back(&macro);
    }
    for (const Macro* macro : uncalled) Read(macro->body, Place{.macro = macro, .depth = 1});
  }

  std::vector<ScriptVariable> Variables() const;

 private:
  void ReadMap(const Tokens& t, size_t i, const Place& place, const Names& textScalars);
  void Expand(const Tokens& t, size_t i, const Place& place);
  std::optional<std::string> Resolve(const Token& map, const Place& place) const;
  std::vector<std::string> KeyFields(const Tokens& t, size_t from, size_t to) const;
  MapWrite WriteAt(const Tokens& t, size_t i, size_t next, const Names& textScalars) const;

  std::string_view code_;
  const Macros& macros_;
  Names called_;
  int expansions_ = 0;
  std::map<std::string, Facts> facts_;
};

void VariableReader::ReadMap(const Tokens& t, size_t i, const Place& place,
                             const Names& textScalars) {
  const std::optional<std::string> name = Resolve(t[i], place);
  if (!name) return;
  Facts& facts = facts_[*name];
  size_t next = i + 1;
  std::optional<std::vector<std::string>> key;
  if (next < t.size() && IsPunct(t[next], "[")) {
    const size_t close = Matching(t, next, t.size());
    key = KeyFields(t, next + 1, close);
    next = close + 1;
  }
  const MapWrite write = WriteAt(t, i, next, textScalars);
  if (write.kind == MapWrite::kAggregation) {
    facts.aggregation = !facts.aggregation || *facts.aggregation == write.aggregation
                            ? write.aggregation
                            : Aggregation::kOther;
  } else if (write.kind == MapWrite::kPlain) {
    facts.assigned = true;
    facts.textValue = facts.textValue || write.text;
  }
  if (write.kind != MapWrite::kNone && !key) facts.writtenWithoutKey = true;
  if (key) {
    facts.keyed = true;
    const bool assignment = write.kind != MapWrite::kNone;
    size_t& at = assignment ? facts.assignedKeyAt : facts.usedKeyAt;
    if (t[i].begin < at) {
      at = t[i].begin;
      (assignment ? facts.assignedKey : facts.usedKey) = std::move(*key);
    }
  }
  // delete(@x[k]), delete(@x, k), clear(@x), zero(@x): the map is the call's first argument.
  if (place.atExit || i < 2 || !IsPunct(t[i - 1], "(") || t[i - 2].kind != TokenKind::kIdentifier ||
      (i >= 3 && IsMemberAccess(t[i - 3]))) {
    return;
  }
  if (t[i - 2].text == "delete") facts.deleted = true;
  if (t[i - 2].text == "clear" || t[i - 2].text == "zero") facts.reset = true;
}

MapWrite VariableReader::WriteAt(const Tokens& t, size_t i, size_t next,
                                 const Names& textScalars) const {
  if (i > 0 && IsIncrement(t[i - 1])) return {MapWrite::kPlain};
  if (next >= t.size()) return {};
  if (IsPunct(t[next], "=")) {
    const size_t end = StatementEnd(t, next + 1);
    if (std::optional<Aggregation> aggregation = AggregationCalled(t, next + 1, end)) {
      return {MapWrite::kAggregation, *aggregation};
    }
    return {MapWrite::kPlain, Aggregation::kNone, IsTextValue(t, next + 1, end, textScalars)};
  }
  if (IsIncrement(t[next]) ||
      (t[next].kind == TokenKind::kPunct && OneOf(t[next].text, kCompoundAssignments))) {
    return {MapWrite::kPlain};
  }
  return {};
}

// A macro's body is read where it is called, in the caller's place, with its "@" parameters
// standing for the maps the call gives them.
void VariableReader::Expand(const Tokens& t, size_t i, const Place& place) {
  const auto found = macros_.find(t[i].text);
  called_.emplace(found->first);
  if (place.depth >= kMaxMacroDepth || expansions_ >= kMaxMacroExpansions) return;
  ++expansions_;
  const Macro& macro = found->second;
  std::map<std::string, std::string, std::less<>> arguments;
  if (i + 1 < t.size() && IsPunct(t[i + 1], "(")) {
    const auto args = SplitAtCommas(t, i + 2, Matching(t, i + 1, t.size()));
    for (size_t k = 0; k < args.size() && k < macro.params.size(); ++k) {
      const auto [from, to] = args[k];
      if (!macro.params[k].starts_with('@') || to != from + 1 || t[from].kind != TokenKind::kMap) {
        continue;
      }
      if (std::optional<std::string> map = Resolve(t[from], place)) {
        arguments[macro.params[k]] = *map;
      }
    }
  }
  Read(macro.body, Place{place.atExit, &macro, &arguments, place.depth + 1});
}

// The variable a map token names: in a macro, a "@" parameter names the map it was given.
std::optional<std::string> VariableReader::Resolve(const Token& map, const Place& place) const {
  if (place.macro != nullptr && std::find(place.macro->params.begin(), place.macro->params.end(),
                                          map.text) != place.macro->params.end()) {
    if (place.mapArguments == nullptr) return std::nullopt;
    const auto it = place.mapArguments->find(map.text);
    if (it == place.mapArguments->end()) return std::nullopt;
    return it->second;
  }
  return std::string(map.text.substr(1));
}

// The key's expressions as written, comments left out and blanks shortened to one space.
std::vector<std::string> VariableReader::KeyFields(const Tokens& t, size_t from, size_t to) const {
  std::vector<std::string> fields;
  for (auto [first, last] : SplitAtCommas(t, from, std::min(to, t.size()))) {
    if (first >= last) continue;
    std::string field;
    for (char c : code_.substr(t[first].begin, t[last - 1].end - t[first].begin)) {
      if (!IsBlank(c)) {
        field += c;
      } else if (!field.empty() && field.back() != ' ') {
        field += ' ';
      }
    }
    fields.push_back(std::move(field));
  }
  return fields;
}

std::vector<ScriptVariable> VariableReader::Variables() const {
  std::vector<ScriptVariable> variables;
  for (const auto& [name, facts] : facts_) {
    ScriptVariable& v = variables.emplace_back();
    v.name = name;
    v.keyed = facts.keyed;
    v.writtenWithoutKey = facts.writtenWithoutKey;
    v.keyFields = facts.assignedKeyAt != kNowhere ? facts.assignedKey : facts.usedKey;
    v.aggregation = facts.aggregation.value_or(Aggregation::kNone);
    v.assigned = facts.assigned;
    v.textValue = facts.textValue;
    v.reset = facts.reset;
    v.deleted = facts.deleted;
  }
  return variables;
}

}  // namespace

const ScriptVariable* ScriptAnalysis::Find(std::string_view name) const {
  const auto it = std::lower_bound(
      variables.begin(), variables.end(), name,
      [](const ScriptVariable& v, std::string_view wanted) { return v.name < wanted; });
  return it != variables.end() && it->name == name ? &*it : nullptr;
}

ScriptAnalysis AnalyzeScript(std::string_view text) {
  const Texts texts = Blank(text);
  const Script script = TopLevelReader(texts).Read();
  ScriptAnalysis analysis;
  VariableReader reader(texts.code, script.macros);
  for (const Probe& probe : script.probes) {
    const Place place{.atExit = AtExit(probe)};
    reader.Read(probe.predicate, place);
    reader.Read(probe.body, place);
    if (IsBegin(probe) && !analysis.beginBody) analysis.beginBody = probe.bodyBegin;
    const auto& points = probe.attachPoints;
    if (std::find(points.begin(), points.end(), kSignalProbe) != points.end()) {
      analysis.signalProbe = true;
    }
  }
  for (const Tokens& body : script.functions) reader.Read(body, Place{});
  for (const Tokens& declaration : script.declarations) reader.Name(declaration);
  reader.ReadUncalledMacros();
  analysis.variables = reader.Variables();
  return analysis;
}

}  // namespace kestrix::bpftrace
