// The assembler: a lexer for one line at a time and a parser of labels, instructions,
// directives and constant values, emitting into a module.
#include "assembler.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unordered_map>

namespace vorntool {

namespace {

enum class tok { ident, directive, integer, floating, string, punct };

struct token {
  tok kind;
  std::string text;         // identifier, directive name, punctuation, or string contents
  // Held without its sign, so that 9223372036854775808 fits and can still become the smallest
  // int64 when negative is set.
  uint64_t magnitude = 0;   // integer
  bool negative = false;    // integer
  double number = 0;        // floating
  int column = 0;
};

// The casts matter because the character tests are undefined for negative char values, which bytes
// above 127 can be.
bool ident_start(char c) { return std::isalpha((unsigned char)c) || c == '_'; }
// Dots and quotes may follow the first character, so a dotted name such as "Unix.Unix_error" is
// one token.
bool ident_char(char c) { return std::isalnum((unsigned char)c) || c == '_' || c == '.' || c == '\''; }

class lexer {
public:
  // Only a reference to the line is kept, so the line must outlive the lexer.
  lexer(const std::string &line, source_pos where) : s_(line), where_(std::move(where)) {}

  std::vector<token> tokens() {
    std::vector<token> out;
    while (i_ < s_.size()) {
      char c = s_[i_];
      // A comment runs to the end of the line. A semicolon inside a string never gets here,
      // because string() consumes the whole literal.
      if (c == ';') break;
      // The carriage return is skipped because assemble_file reads in binary mode and std::getline
      // removes only the line feed.
      if (c == ' ' || c == '\t' || c == '\r') {
        i_++;
        continue;
      }
      int column = (int)i_ + 1;
      token t = next(c);
      t.column = column;
      out.push_back(std::move(t));
    }
    return out;
  }

private:
  // Takes an index from 0 and reports a column from 1.
  [[noreturn]] void fail(size_t at, const std::string &what) const {
    source_pos p = where_;
    p.column = (int)at + 1;
    throw tool_error(p, what);
  }

  token next(char c) {
    // A sign belongs to a number only if a digit follows directly. "-1" is one integer, while
    // "-inf" becomes the punctuation "-" and an identifier, which the parser joins later.
    bool signed_number = (c == '-' || c == '+') && i_ + 1 < s_.size() && std::isdigit((unsigned char)s_[i_ + 1]);
    if (std::isdigit((unsigned char)c) || signed_number) return number();
    if (c == '"') return string();
    if (c == '.' && i_ + 1 < s_.size() && ident_start(s_[i_ + 1])) {
      // The dot is dropped, so directive names are compared without it.
      i_++;
      token t = identifier();
      t.kind = tok::directive;
      return t;
    }
    if (ident_start(c)) return identifier();
    // The two-character brackets are tried first, or "[|" would be split into "[" and "|" and a
    // float array would look like a list.
    for (const char *two : {"[|", "|]"})
      if (s_.compare(i_, 2, two) == 0) {
        i_ += 2;
        return {tok::punct, two};
      }
    if (std::string(":,|{}()[]$#-").find(c) != std::string::npos) {
      i_++;
      return {tok::punct, std::string(1, c)};
    }
    fail(i_, std::string("unexpected character '") + c + "'");
  }

  token identifier() {
    size_t start = i_;
    while (i_ < s_.size() && ident_char(s_[i_])) i_++;
    return {tok::ident, s_.substr(start, i_ - start)};
  }

  // Reads a decimal or hexadecimal integer or a decimal float. The sign is stripped for integers,
  // but strtod starts at the sign and applies it itself.
  token number() {
    size_t start = i_;
    token t{tok::integer, ""};
    if (s_[i_] == '-' || s_[i_] == '+') t.negative = s_[i_++] == '-';
    size_t digits = i_;
    int base = 10;
    // Moving digits past the prefix lets the test below reject a bare "0x", which leaves nothing
    // between digits and i_.
    if (s_.compare(i_, 2, "0x") == 0 || s_.compare(i_, 2, "0X") == 0) base = 16, i_ += 2, digits = i_;
    while (i_ < s_.size() && std::isxdigit((unsigned char)s_[i_]) && (base == 16 || std::isdigit((unsigned char)s_[i_]))) i_++;
    // Hexadecimal is excluded because "e" is a digit there: 0x1e5 is an integer, 1e5 a float.
    bool fraction = base == 10 && i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E');
    if (fraction) {
      char *end = nullptr;
      t.kind = tok::floating;
      t.number = std::strtod(s_.c_str() + start, &end);
      // Scanning resumes where strtod stopped. For "1e" that is at the "e", which the check after
      // this branch then rejects.
      i_ = (size_t)(end - s_.c_str());
    } else {
      auto r = std::from_chars(s_.data() + digits, s_.data() + i_, t.magnitude, base);
      if (digits == i_) fail(start, "malformed number");
      if (r.ec == std::errc::result_out_of_range) fail(start, "number too large");
    }
    // Without this check "12ab" would be read as a number followed by a name.
    if (i_ < s_.size() && ident_char(s_[i_])) fail(start, "malformed number");
    t.text = s_.substr(start, i_ - start);
    return t;
  }

  // Returns the contents with escapes decoded and the quotes removed. Errors about a missing end
  // point to the opening quote.
  token string() {
    size_t start = i_++;
    std::string value;
    for (;;) {
      if (i_ >= s_.size()) fail(start, "unterminated string");
      char c = s_[i_++];
      if (c == '"') break;
      if (c != '\\') {
        value += c;
        continue;
      }
      if (i_ >= s_.size()) fail(start, "unterminated string");
      char e = s_[i_++];
      switch (e) {
      case 'n': value += '\n'; break;
      case 't': value += '\t'; break;
      case 'r': value += '\r'; break;
      case '0': value += '\0'; break;
      case '\\': case '"': case '\'': value += e; break;
      case 'x': {
        unsigned v = 0;
        // The end is clamped to the line, so a short escape cannot read past it. Both digits must
        // be consumed: "\x4g" stops after one and fails, with the error placed on the backslash.
        auto r = std::from_chars(s_.data() + i_, s_.data() + std::min(i_ + 2, s_.size()), v, 16);
        if (r.ptr != s_.data() + i_ + 2) fail(i_ - 2, "\\x needs two hexadecimal digits");
        value += (char)v;
        i_ += 2;
        break;
      }
      default: fail(i_ - 2, std::string("unknown escape '\\") + e + "'");
      }
    }
    return {tok::string, value};
  }

  const std::string &s_;
  source_pos where_;
  size_t i_ = 0;
};

// Holds the state of one source: the module being built, the labels seen so far, and the current
// line's tokens with a cursor into them. run() moves the module out, so an object serves for one
// run.
class assembler {
public:
  assembler(const std::string &file, diagnostics &diags) : file_(file), diags_(diags), m_(stem(file)) {}

  module run(const std::string &text) {
    std::istringstream in(text);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      number++;
      try {
        source_pos where{file_, number, 1};
        tokens_ = lexer(line, where).tokens();
        i_ = 0;
        line_ = number;
        statement();
      } catch (const tool_error &e) {
        for (const auto &d : e.diagnostics) diags_.error(d.pos, d.message);
      }
    }
    // This waits until the last line because a label may be used before the line that places it.
    m_.finish(diags_);
    return std::move(m_);
  }

private:
  // "lib/foo.bar.s" gives "foo.bar", and a name whose only dot comes first, such as ".s", is kept
  // whole.
  static std::string stem(const std::string &path) {
    size_t slash = path.find_last_of("/\\");
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = base.rfind('.');
    return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
  }

  // Positions and errors.
  source_pos at(const token &t) const { return {file_, line_, t.column}; }
  // At the end of the line there is no token to point to, so the position falls after the last
  // one, or in column 1 on an empty line.
  source_pos here() const {
    if (i_ < tokens_.size()) return at(tokens_[i_]);
    int column = tokens_.empty() ? 1 : tokens_.back().column + (int)tokens_.back().text.size();
    return {file_, line_, column};
  }
  [[noreturn]] void fail(const source_pos &p, const std::string &what) const { throw tool_error(p, what); }

  // Tokens.
  bool done() const { return i_ >= tokens_.size(); }
  bool is_punct(const char *p) const { return !done() && tokens_[i_].kind == tok::punct && tokens_[i_].text == p; }
  bool accept(const char *p) {
    if (!is_punct(p)) return false;
    i_++;
    return true;
  }
  void expect(const char *p) {
    if (!accept(p)) fail(here(), std::string("expected '") + p + "'");
  }
  // The reference points into tokens_ and stays valid until the next line replaces them.
  const token &expect_kind(tok kind, const char *what) {
    if (done() || tokens_[i_].kind != kind) fail(here(), std::string("expected ") + what);
    return tokens_[i_++];
  }
  void expect_end() {
    if (!done()) fail(here(), "unexpected '" + tokens_[i_].text + "' at the end of the line");
  }

  // One line: an optional label, then a directive or an instruction.
  void statement() {
    // A label needs both the name and the colon, so a lone identifier is taken as a mnemonic. A
    // line may hold just a label.
    if (tokens_.size() >= 2 && tokens_[0].kind == tok::ident && tokens_[1].kind == tok::punct &&
        tokens_[1].text == ":") {
      m_.place(label_named(tokens_[0].text), at(tokens_[0]));
      i_ = 2;
    }
    if (done()) return;
    const token &t = tokens_[i_];
    if (t.kind == tok::directive) directive();
    else if (t.kind == tok::ident) instruction();
    else fail(at(t), "expected an instruction, a label or a directive");
  }

  // The first mention creates the label, whether it is a use or a definition. A forward jump and
  // the later definition therefore share one label.
  label label_named(const std::string &name) {
    auto it = labels_.find(name);
    if (it != labels_.end()) return it->second;
    label l = m_.new_label(name);
    labels_.emplace(name, l);
    return l;
  }

  // Integers.
  // The token's integer, saturated to the int64 range (callers check their own range).
  static int64_t value_of(const token &t) {
    // Limiting the magnitude first means the negation below cannot overflow.
    int64_t m = (int64_t)std::min<uint64_t>(t.magnitude, (uint64_t)INT64_MAX);
    return t.negative ? -m : m;
  }
  int64_t integer(int64_t lo, int64_t hi, const char *what) {
    const token &t = expect_kind(tok::integer, what);
    int64_t v = value_of(t);
    // The magnitude is tested as well, since the saturated value no longer shows that the number
    // was too large.
    if (t.magnitude > (uint64_t)INT64_MAX || v < lo || v > hi) fail(at(t), std::string(what) + " out of range");
    return v;
  }

  // Instructions.
  using group = std::pair<size_t, size_t>;  // token range of one operand

  // Splits the tokens from `from` up to but not including `to` at commas. An empty range gives no
  // operands.
  std::vector<group> operand_groups(size_t from, size_t to) {
    std::vector<group> groups;
    if (from == to) return groups;
    size_t start = from;
    for (size_t k = from; k <= to; k++)
      if (k == to || (tokens_[k].kind == tok::punct && tokens_[k].text == ",")) {
        if (k == start) fail(at(tokens_[k < to ? k : k - 1]), "missing operand");
        groups.push_back({start, k});
        start = k + 1;
      }
    return groups;
  }

  static const char *kind_text(operand_kind kind) {
    switch (kind) {
    case operand_kind::count: case operand_kind::integer: case operand_kind::tag: return "an integer";
    case operand_kind::offset: return "a label";
    case operand_kind::primitive: return "a primitive name";
    case operand_kind::global: return "a global name";
    }
    return "?";
  }

  // Checks one operand against the kind its instruction wants. An identifier becomes a label,
  // primitive or global reference according to that kind, not its spelling.
  operand parse_operand(group g, operand_kind kind, int index, const char *mnemonic) {
    const token &first = tokens_[g.first];
    source_pos p = at(first);
    size_t n = g.second - g.first;
    std::string wrong = "operand " + std::to_string(index) + " of " + mnemonic + " must be " + kind_text(kind);
    bool numeric = kind == operand_kind::count || kind == operand_kind::integer || kind == operand_kind::tag;
    // "#n" gives the raw word of any operand.
    if (n == 2 && first.kind == tok::punct && first.text == "#" && tokens_[g.first + 1].kind == tok::integer)
      return raw(tokens_[g.first + 1]);
    if (n != 1) fail(p, wrong);
    if (numeric) {
      if (first.kind != tok::integer) fail(p, wrong);
      return raw(first);
    }
    if (first.kind != tok::ident) fail(p, wrong);
    switch (kind) {
    case operand_kind::offset: return operand::to(label_named(first.text), p);
    case operand_kind::primitive: return operand::prim(first.text, p);
    default: return operand::global(first.text, p);
    }
  }

  operand raw(const token &t) {
    int64_t v = value_of(t);
    if (t.magnitude > (uint64_t)INT64_MAX) fail(at(t), "operand does not fit in a 32-bit word");
    return operand::imm(v, at(t));
  }

  void instruction() {
    const token &mn = tokens_[i_++];
    source_pos p = at(mn);
    auto op = opcode_by_name(mn.text);
    if (!op) fail(p, "unknown mnemonic '" + mn.text + "'");
    const opcode_info &oi = info(*op);
    // SWITCH leaves before the split at commas, which would take "L2 | L3" for a single operand.
    if (oi.shape == operand_shape::switch_) return switch_instruction(p);
    auto groups = operand_groups(i_, tokens_.size());
    // The number of functions varies, so this shape must skip the fixed count check below.
    if (oi.shape == operand_shape::closurerec) return closurerec_instruction(groups, p);
    if ((int)groups.size() != oi.leading)
      fail(p, std::string(oi.name) + " takes " + std::to_string(oi.leading) + " operand" +
                  (oi.leading == 1 ? "" : "s") + ", got " + std::to_string(groups.size()));
    std::vector<operand> ops;
    // The count check above keeps k below oi.leading when the kinds are read.
    for (size_t k = 0; k < groups.size(); k++) ops.push_back(parse_operand(groups[k], oi.kinds[k], (int)k + 1, oi.name));
    m_.emit(*op, ops, p);
  }

  void switch_instruction(const source_pos &p) {
    // The token count stands for "no bar found yet", as no token has that index.
    size_t bar = tokens_.size();
    for (size_t k = i_; k < tokens_.size(); k++)
      if (tokens_[k].kind == tok::punct && tokens_[k].text == "|") {
        if (bar != tokens_.size()) fail(at(tokens_[k]), "SWITCH has one '|'");
        bar = k;
      }
    if (bar == tokens_.size()) fail(p, "SWITCH needs '|' between its integer cases and its tag cases");
    std::vector<operand> ints, tags;
    int index = 1;
    // The operand number runs on across the bar, so in "L1, L2 | L3" a bad L3 is reported as
    // operand 3. Either side may be empty.
    for (group g : operand_groups(i_, bar)) ints.push_back(parse_operand(g, operand_kind::offset, index++, "SWITCH"));
    for (group g : operand_groups(bar + 1, tokens_.size())) tags.push_back(parse_operand(g, operand_kind::offset, index++, "SWITCH"));
    m_.emit_switch(ints, tags, p);
  }

  void closurerec_instruction(const std::vector<group> &groups, const source_pos &p) {
    if (groups.size() < 2) fail(p, "CLOSUREREC takes the number of variables and at least one function label");
    operand nvars = parse_operand(groups[0], operand_kind::count, 1, "CLOSUREREC");
    std::vector<operand> functions;
    for (size_t k = 1; k < groups.size(); k++) functions.push_back(parse_operand(groups[k], operand_kind::offset, (int)k + 1, "CLOSUREREC"));
    // The comparison is unsigned, so a negative count is caught too: -1 as a 32-bit word is
    // 4294967295, above 2147483647.
    if (nvars.word > (uint32_t)INT32_MAX) fail(nvars.pos, "operand 1 of CLOSUREREC must be a non-negative integer");
    m_.emit_closurerec(nvars.word, functions, p);
  }

  // Directives.
  void directive() {
    const token &d = tokens_[i_++];
    source_pos p = at(d);
    const std::string &name = d.text;
    if (name == "module") {
      if (named_) fail(p, "the module is already named");
      named_ = true;
      m_.rename(expect_kind(tok::ident, "a module name").text);
    } else if (name == "primitive") {
      const token &t = expect_kind(tok::ident, "a primitive name");
      m_.declare_primitive(t.text, at(t));
    } else if (name == "global") {
      const token &t = expect_kind(tok::ident, "a global name");
      m_.define_global(t.text, at(t));
    } else if (name == "const") {
      const token &t = expect_kind(tok::ident, "a constant name");
      // The value is parsed before the name is defined, so a constant can refer only to names
      // defined earlier and not to itself.
      data v = value();
      // Checked before the definition, so a line with trailing tokens defines nothing.
      expect_end();
      m_.define_constant(t.text, v, at(t));
    } else if (name == "exception") {
      const token &t = expect_kind(tok::ident, "an exception name");
      std::string shown = t.text;
      if (!done()) shown = expect_kind(tok::string, "the exception's printed name").text;
      m_.define_exception(t.text, shown, at(t));
    } else if (name == "loc") {
      loc();
    } else if (name == "word") {
      // The range covers signed and unsigned spellings: -1 and 0xFFFFFFFF give the same word.
      m_.word((uint32_t)integer(INT32_MIN, UINT32_MAX, "a 32-bit word"));
    } else {
      fail(p, "unknown directive '." + name + "'");
    }
    expect_end();
  }

  // .loc "file" LINE:COLUMN LINE:COLUMN ["definition"]
  void loc() {
    std::string file = expect_kind(tok::string, "a file name").text;
    auto pos = [&] {
      int line = (int)integer(1, max_immediate, "a line number");
      expect(":");
      int column = (int)integer(0, max_immediate, "a column");
      return position{file, line, 0, column};
    };
    // The declarators are initialised from left to right, so the first pair on the line is the
    // start.
    position start = pos(), end = pos();
    // The default is the module's name at this point, so a .module directive counts only if it
    // came earlier.
    std::string defname = m_.name();
    if (!done()) defname = expect_kind(tok::string, "a definition name").text;
    m_.event(start, end, defname);
  }

  // Constant values.
  data value() {
    if (done()) fail(here(), "expected a value");
    const token &t = tokens_[i_];
    source_pos p = at(t);
    switch (t.kind) {
    case tok::integer: {
      int64_t v = integer(min_immediate, max_immediate, "integer");
      return make_int((int32_t)v);
    }
    case tok::floating: i_++; return make_float(t.number);
    case tok::string: i_++; return make_string(t.text);
    case tok::ident: return named_value();
    case tok::directive: break;
    case tok::punct:
      if (accept("{")) return block();
      if (accept("[|")) return float_array();
      if (accept("[")) return list();
      if (accept("$")) return reference();
      // The minus is only looked at here, because number() has to consume it itself.
      if (is_punct("-")) return make_float(number());
      break;
    }
    fail(p, "expected a value");
  }

  data named_value() {
    const token &t = tokens_[i_++];
    if (t.text == "inf") return make_float(INFINITY);
    if (t.text == "nan") return make_float(NAN);
    if (t.text == "int32") return make_int32((int32_t)integer(INT32_MIN, INT32_MAX, "int32"));
    if (t.text == "nativeint") return make_nativeint((int32_t)integer(INT32_MIN, INT32_MAX, "nativeint"));
    if (t.text == "int64") {
      const token &n = expect_kind(tok::integer, "int64");
      // The negative side reaches one further: -9223372036854775808 is valid, the same number
      // without its sign is not.
      bool fits = n.negative ? n.magnitude <= (uint64_t)INT64_MAX + 1 : n.magnitude <= (uint64_t)INT64_MAX;
      if (!fits) fail(at(n), "int64 out of range");
      // Negating the unsigned magnitude wraps without overflow, so 2^63 becomes the smallest
      // int64.
      return make_int64(n.negative ? (int64_t)(0 - n.magnitude) : (int64_t)n.magnitude);
    }
    fail(at(t), "unknown value '" + t.text + "'");
  }

  // The form is "{tag: value, ...}", and "{0:}" is a block without fields.
  data block() {
    int64_t tag = integer(0, forward_tag, "block tag");
    expect(":");
    std::vector<data> fields;
    if (!accept("}")) {
      do fields.push_back(value());
      while (accept(","));
      expect("}");
    }
    return make_block((uint8_t)tag, std::move(fields));
  }

  data float_array() {
    std::vector<double> xs;
    // The lexer splits "[||]" into the opening and the closing bracket, which makes the empty
    // array.
    if (accept("|]")) return make_float_array(xs);
    do xs.push_back(number());
    while (accept(","));
    expect("|]");
    return make_float_array(std::move(xs));
  }

  // An element of a float array: an integer, a float, inf, -inf or nan.
  double number() {
    if (done()) fail(here(), "expected a number");
    const token &t = tokens_[i_];
    if (t.kind == tok::integer || t.kind == tok::floating) {
      i_++;
      return t.kind == tok::integer ? (double)value_of(t) : t.number;
    }
    if (t.kind == tok::ident && (t.text == "inf" || t.text == "nan")) {
      i_++;
      return t.text == "inf" ? INFINITY : NAN;
    }
    // A minus that reaches this point stands apart from any digits, so only "-inf" is accepted;
    // "-nan" is an error at the minus.
    if (accept("-")) {
      const token &w = expect_kind(tok::ident, "a number");
      if (w.text == "inf") return -INFINITY;
    }
    fail(at(t), "expected a number");
  }

  data list() {
    std::vector<data> items;
    if (!accept("]")) {
      do items.push_back(value());
      while (accept(","));
      expect("]");
    }
    return make_list(items);
  }

  // Yields the initial value of a slot that is already defined. Exceptions are refused because
  // they have no such value until linking.
  data reference() {
    const token &t = expect_kind(tok::ident, "a constant name");
    auto slot = m_.slot_named(t.text);
    if (!slot) fail(at(t), "undefined constant '" + t.text + "'");
    const global_slot &s = m_.slots()[*slot];
    if (!s.exception.empty()) fail(at(t), "'" + t.text + "' is an exception, made by the linker");
    return s.init;
  }

  std::string file_;
  diagnostics &diags_;
  module m_;
  std::unordered_map<std::string, label> labels_;
  std::vector<token> tokens_;
  size_t i_ = 0;
  int line_ = 0;
  bool named_ = false;
};

} // namespace

module assemble(const std::string &text, const std::string &file, diagnostics &diags) {
  // A new assembler for each source keeps its labels apart from those of other sources.
  return assembler(file, diags).run(text);
}

module assemble_file(const std::string &path, diagnostics &diags) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    diags.error({path, 0, 0}, "cannot read the file");
    return module("");
  }
  std::ostringstream text;
  text << in.rdbuf();
  return assemble(text.str(), path, diags);
}

} // namespace vorntool
