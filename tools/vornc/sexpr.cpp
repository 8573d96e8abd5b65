// The reader: comments, lists, symbols and the literal syntax of integers, characters, strings
// and floats.
#include "sexpr.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

namespace vornc {

// Turns source text into a list of nested expressions, each carrying its start and end positions.
// The reader is a recursive-descent parser with a single shared cursor: `read` skips blanks, picks
// a form by its first character and calls itself for list items. Atoms are gathered whole up to a
// delimiter, then sorted into numbers and symbols. The first error throws a compile_error, so no
// partial result is returned.
std::string compile_error::format() const {
  return (where.file ? *where.file : std::string("<input>")) + ":" + std::to_string(where.line) +
         ":" + std::to_string(where.column) + ": " + what();
}

namespace {

// The 31-bit signed range, -1073741824 to 1073741823.
constexpr int64_t min_int = -(int64_t(1) << 30), max_int = (int64_t(1) << 30) - 1;

struct reader {
  const std::string *file;
  const std::string &text;
  position pos;

  reader(const std::string *f, const std::string &t) : file(f), text(t) { pos.file = f; }

  bool at_end() const { return size_t(pos.offset) >= text.size(); }
  // The '\0' given at the end counts as a delimiter, so loops that gather an atom stop there
  // without their own end test.
  char peek() const { return at_end() ? '\0' : text[pos.offset]; }
  char advance() {
    char c = text[pos.offset++];
    if (c == '\n') {
      pos.line++;
      pos.column = 1;
      pos.line_start = pos.offset;
    } else {
      pos.column++;
    }
    return c;
  }
  [[noreturn]] void fail(const position &p, const std::string &m) { throw compile_error(p, m); }

  void skip_blank() {
    while (!at_end()) {
      char c = peek();
      if (c == ';') {
        while (!at_end() && peek() != '\n') advance();
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        advance();
      } else {
        break;
      }
    }
  }

  static bool delimiter(char c) {
    return c == '\0' || c == '(' || c == ')' || c == '"' || c == ';' || c == ' ' || c == '\t' ||
           c == '\n' || c == '\r';
  }

  // Lists currently open; the limit bounds the recursion of `read`.
  int depth = 0;

  sexp read() {
    skip_blank();
    if (at_end()) fail(pos, "unexpected end of file");
    sexp s;
    s.start = pos;
    char c = peek();
    if (c == '(') {
      if (++depth > max_nesting)
        fail(pos, "lists nested too deeply (more than " + std::to_string(max_nesting) + " levels)");
      advance();
      s.kind = sexp_kind::list;
      for (;;) {
        skip_blank();
        if (at_end()) fail(s.start, "unclosed parenthesis");
        if (peek() == ')') break;
        s.items.push_back(read());
      }
      advance();
      depth--;
    } else if (c == ')') {
      fail(pos, "unexpected ')'");
    } else if (c == '"') {
      read_string(s);
    } else if (c == '#' && pos.offset + 1 < int(text.size()) && text[pos.offset + 1] == '\\') {
      // A # with no backslash after it goes to read_atom instead, so #t becomes a symbol.
      read_character(s);
    } else {
      read_atom(s);
    }
    s.end = pos;
    return s;
  }

  // Called with the backslash already consumed; `at` is its position, used for errors.
  int escape(const position &at) {
    if (at_end()) fail(at, "unterminated string");
    char c = advance();
    switch (c) {
    case 'n': return '\n';
    case 't': return '\t';
    case 'r': return '\r';
    case 'b': return '\b';
    case '0': return '\0';
    case '\\': return '\\';
    case '"': return '"';
    case '\'': return '\'';
    case 'x': {
      int v = 0;
      for (int i = 0; i < 2; i++) {
        char h = at_end() ? '\0' : advance();
        // `h | 32` lowers a letter's case: 'F' becomes 'f', giving 15.
        int d = std::isxdigit(static_cast<unsigned char>(h))
                    ? (std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (h | 32) - 'a' + 10)
                    : -1;
        if (d < 0) fail(at, "bad \\x escape: two hexadecimal digits expected");
        v = v * 16 + d;
      }
      return v;
    }
    default: fail(at, std::string("unknown escape \\") + c);
    }
  }

  void read_string(sexp &s) {
    s.kind = sexp_kind::string;
    advance();
    for (;;) {
      if (at_end()) fail(s.start, "unterminated string");
      position at = pos;
      char c = advance();
      if (c == '"') break;
      s.text += c == '\\' ? char(escape(at)) : c;
      s.characters.push_back(at);
    }
  }

  void read_character(sexp &s) {
    s.kind = sexp_kind::character;
    advance();
    advance();
    std::string name;
    if (at_end()) fail(s.start, "character expected after #\\");
    // The first character is taken even if it is a delimiter, so that #\( and #\; can be written.
    name += advance();
    while (!delimiter(peek())) name += advance();
    static const struct { const char *name; int code; } names[] = {
        {"space", ' '}, {"newline", '\n'}, {"tab", '\t'}, {"return", '\r'}, {"nul", 0}};
    // Comes before the hexadecimal form, so #\x alone is the letter x while #\x41 is 65.
    if (name.size() == 1) {
      s.integer = static_cast<unsigned char>(name[0]);
      return;
    }
    for (auto &n : names)
      if (name == n.name) {
        s.integer = n.code;
        return;
      }
    if (name.size() == 3 && name[0] == 'x' && std::isxdigit(static_cast<unsigned char>(name[1])) &&
        std::isxdigit(static_cast<unsigned char>(name[2]))) {
      s.integer = std::strtol(name.c_str() + 1, nullptr, 16);
      return;
    }
    fail(s.start, "unknown character name #\\" + name);
  }

  void read_atom(sexp &s) {
    std::string word;
    while (!delimiter(peek())) word += advance();
    // Only a NUL byte in the text gets here, as `read` handles the other delimiters.
    if (word.empty()) fail(s.start, "unexpected character");
    // A sign starts a number only when a digit follows; - and -> are symbols.
    size_t i = (word[0] == '-' || word[0] == '+') ? 1 : 0;
    if (i < word.size() && std::isdigit(static_cast<unsigned char>(word[i]))) {
      number(s, word);
      return;
    }
    s.kind = sexp_kind::symbol;
    s.text = word;
  }

  void number(sexp &s, const std::string &word) {
    bool negative = word[0] == '-';
    size_t i = (word[0] == '-' || word[0] == '+') ? 1 : 0;
    bool hex = word.size() > i + 2 && word[i] == '0' && (word[i + 1] == 'x' || word[i + 1] == 'X');
    bool octal = word.size() > i + 2 && word[i] == '0' && word[i + 1] == 'o';
    // Hexadecimal is excluded because e is one of its digits: 0x1e is 30, not a float.
    if (!hex && !octal && word.find_first_of(".eE") != std::string::npos) {
      char *end = nullptr;
      s.floating = std::strtod(word.c_str(), &end);
      // Rejects trailing characters, as in 1.5x, and overflow to infinity, as in 1e999.
      if (*end != '\0' || !std::isfinite(s.floating)) fail(s.start, "malformed float " + word);
      s.kind = sexp_kind::floating;
      return;
    }
    int base = hex ? 16 : octal ? 8 : 10;
    size_t j = hex || octal ? i + 2 : i;
    if (j >= word.size()) fail(s.start, "malformed integer " + word);
    int64_t v = 0;
    for (; j < word.size(); j++) {
      char c = word[j];
      int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
              : (hex && std::isxdigit(static_cast<unsigned char>(c))) ? (c | 32) - 'a' + 10
                                                                       : -1;
      // Catches 8 and 9 in octal.
      if (d >= base) d = -1;
      if (d < 0) fail(s.start, "malformed integer " + word);
      v = v * base + d;
      // Tested after each digit so that a long literal cannot overflow v; the exact range is
      // checked below.
      if (v > (int64_t(1) << 31)) fail(s.start, "integer literal out of range: " + word);
    }
    // Negated before the range check, since -1073741824 is valid but its magnitude exceeds
    // max_int.
    if (negative) v = -v;
    // Hexadecimal literals may spell any 31-bit pattern; decimal ones must fit.
    if (hex && !negative && v <= (int64_t(1) << 31) - 1 && v > max_int) v -= int64_t(1) << 31;
    // By now 0x7FFFFFFF has wrapped to -1 and 0x40000000 to min_int, while 0x80000000 was left
    // alone and fails here.
    if (v < min_int || v > max_int) fail(s.start, "integer literal out of range: " + word);
    s.kind = sexp_kind::integer;
    s.integer = v;
  }
};

} // namespace

// Positions in the result keep the `file` pointer, so the string must outlive them.
std::vector<sexp> read_source(const std::string *file, const std::string &text) {
  reader r(file, text);
  std::vector<sexp> out;
  for (;;) {
    // Trailing blanks and comments must go first, because `read` treats the end of text as an
    // error.
    r.skip_blank();
    if (r.at_end()) break;
    out.push_back(r.read());
  }
  return out;
}

} // namespace vornc
