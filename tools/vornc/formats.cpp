#include "formats.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vornc {

namespace {

constexpr int max_field = 999;  // the largest width or precision the formatters take

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A run of digits from i (possibly empty) as *n, at most max_field; i moves past all of them.
bool field(const std::string &f, size_t &i, int *n) {
  *n = 0;
  for (; i < f.size() && is_digit(f[i]); i++) *n = std::min(*n * 10 + (f[i] - '0'), max_field + 1);
  return *n <= max_field;
}

const char *argument_type(char letter) {
  if (letter != 0 && strchr("diuxXo", letter)) return "int";
  if (letter != 0 && strchr("fFeEgGaA", letter)) return "float";
  if (letter == 's') return "string";
  if (letter == 'c') return "char";
  if (letter == 'b') return "bool";
  return nullptr;
}

// Text of the format for a message: control and non-ASCII bytes as \xHH.
std::string shown(const std::string &text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f) {
      out += char(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The conversion starting at f[start] = '%', ending at `end`.
format_piece conversion(const std::string &f, size_t start, size_t &end) {
  auto bad = [&](const std::string &why) {
    throw format_error(start, "bad conversion " + shown(f.substr(start, end - start)) +
                             " in the format: " + why);
  };
  format_piece c;
  std::string flags;
  end = start + 1;
  for (; end < f.size() && f[end] && strchr("-0+ #", f[end]); end++) {
    if (flags.find(f[end]) != std::string::npos) {
      end++;
      bad(std::string("the flag ") + f[end - 1] + " is repeated");
    }
    flags += f[end];
  }
  if (!field(f, end, &c.width)) bad("a width is at most 999");
  bool precision = false;
  if (end < f.size() && f[end] == '.') {
    end++;
    precision = true;
    int digits;
    if (!field(f, end, &digits)) bad("a precision is at most 999");
  }
  if (end == f.size()) bad("the format ends before its conversion letter");
  c.letter = f[end++];
  c.type = argument_type(c.letter);
  if (!c.type)
    bad("'" + shown(std::string(1, c.letter)) +
        "' is not a conversion (d i u x X o f F e E g G a A s c b, or %% for a percent sign)");
  if (strchr("sbc", c.letter)) {
    if (precision) bad(std::string("%") + c.letter + " takes no precision");
    if (flags.find_first_not_of('-') != std::string::npos)
      bad(std::string("%") + c.letter + " takes no flag but -");
  } else if (strchr("diu", c.letter) && flags.find('#') != std::string::npos) {
    bad("the flag # is only for %o %x %X and floats");
  }
  c.left = flags.find('-') != std::string::npos;
  c.text = f.substr(start, end - start);
  if (c.letter == 'i') c.text.back() = 'd';
  return c;
}

}  // namespace

std::vector<format_piece> format_pieces(const std::string &format) {
  std::vector<format_piece> pieces;
  auto text = [&](const std::string &t) {
    if (pieces.empty() || pieces.back().type) pieces.emplace_back();
    pieces.back().text += t;
  };
  for (size_t i = 0; i < format.size();) {
    if (format[i] != '%') {
      text(format.substr(i++, 1));
    } else if (i + 1 < format.size() && format[i + 1] == '%') {
      text("%");
      i += 2;
    } else {
      size_t end;
      pieces.push_back(conversion(format, i, end));
      i = end;
    }
  }
  return pieces;
}

} // namespace vornc
