// The reader: source text to S-expressions that remember where they came from.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vornc {

// A point in a source file: 1-based line and column, 0-based byte offset, and the offset of the
// first byte of its line (what debug events record).
struct position {
  const std::string *file = nullptr;
  int line = 1;
  int column = 1;
  int offset = 0;
  int line_start = 0;
};

// Every diagnostic of the compiler: printed as "file:line:column: message".
struct compile_error : std::runtime_error {
  position where;
  compile_error(const position &p, const std::string &message)
      : std::runtime_error(message), where(p) {}
  std::string format() const;
};

enum class sexp_kind { list, symbol, integer, character, string, floating };

struct sexp {
  sexp_kind kind;
  position start, end;  // end is one past the last character
  std::string text;     // symbol name, string contents
  int64_t integer = 0;  // integer and character values
  double floating = 0;
  std::vector<sexp> items;
  std::vector<position> characters;  // strings: where each byte of `text` is written (its escape)

  bool is_symbol(const char *name) const { return kind == sexp_kind::symbol && text == name; }
  bool is_list() const { return kind == sexp_kind::list; }
};

// How deeply lists may nest, and how deep a resolved expression may be (operators with many
// operands fold into deeper trees): the compiler's phases recurse along that depth.
inline constexpr int max_nesting = 500;
inline constexpr int max_expression_depth = 500;

// Reads every S-expression of a source file. `file` must outlive the result.
std::vector<sexp> read_source(const std::string *file, const std::string &text);

} // namespace vornc
