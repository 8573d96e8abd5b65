// Reading the inline expectations of program tests and checking a run against them.
#include "program_test.h"

#include <charconv>
#include <sstream>

#include "data_text.h"
#include "diagnostics.h"

namespace vorntool {

namespace {

// Text with the escapes \n \t \r \\ and \xHH.
std::string unescape(const std::string &s, const source_pos &pos) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    // Steps onto the character after the backslash, so the switch below reads inside the text.
    if (++i == s.size()) throw tool_error(pos, "a backslash ends the text");
    switch (s[i]) {
    case 'n': out += '\n'; break;
    case 't': out += '\t'; break;
    case 'r': out += '\r'; break;
    case '\\': out += '\\'; break;
    case 'x': {
      unsigned v = 0;
      // Takes at most two digits and stays within the text. For \x41 alone, i is 1 and the size 4:
      // characters 2 and 3 are read, v becomes 65 and 'A' is appended. A short \x4 fails the size
      // test, and \x4g fails because parsing stops before the end.
      auto r = std::from_chars(s.data() + i + 1, s.data() + std::min(i + 3, s.size()), v, 16);
      if (r.ptr != s.data() + std::min(i + 3, s.size()) || i + 3 > s.size())
        throw tool_error(pos, "\\x needs two hexadecimal digits");
      out += (char)v;
      i += 2;
      break;
    }
    default: throw tool_error(pos, std::string("unknown escape '\\") + s[i] + "'");
    }
  }
  return out;
}

} // namespace

program_expectations read_expectations(const std::string &text, const std::string &file) {
  program_expectations e;
  std::istringstream in(text);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    number++;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t semi = line.find_first_not_of(" \t");
    if (semi == std::string::npos || line[semi] != ';') continue;
    size_t key = line.find_first_not_of(" \t;", semi);
    if (key == std::string::npos) continue;
    size_t colon = line.find(':', key);
    std::string word = line.substr(key, colon == std::string::npos ? std::string::npos : colon - key);
    bool keyword = word == "args" || word == "env" || word == "absent-prims" ||
                   word.rfind("expect", 0) == 0 || word.rfind("stdin", 0) == 0;
    if (!keyword || word.find_first_of(" \t") != std::string::npos || colon == std::string::npos) continue;
    source_pos pos{file, number, (int)key + 1};
    std::string rest = line.substr(colon + 1);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    if (word == "expect") e.out += rest + "\n";
    else if (word == "expect-text") e.out += unescape(rest, pos);
    else if (word == "expect-stderr") e.err += rest + "\n";
    else if (word == "expect-stderr-text") e.err += unescape(rest, pos);
    else if (word == "stdin") e.input += rest + "\n";
    else if (word == "stdin-text") e.input += unescape(rest, pos);
    else if (word == "expect-status") {
      if (rest == "abnormal") {
        e.abnormal = true;
      } else {
        int v = -1;
        auto r = std::from_chars(rest.data(), rest.data() + rest.size(), v);
        if (r.ec != std::errc() || r.ptr != rest.data() + rest.size() || v < 0 || v > 255)
          throw tool_error(pos, "expect-status takes a status 0-255 or 'abnormal'");
        e.status = v;
      }
    } else if (word == "args") {
      std::istringstream words(rest);
      for (std::string a; words >> a;) e.args.push_back(unescape(a, pos));
    } else if (word == "absent-prims") {
      std::istringstream names(rest);
      for (std::string n; names >> n;) e.absent_prims.push_back(n);
    } else if (word == "env") {
      size_t eq = rest.find('=');
      if (eq == std::string::npos || eq == 0) throw tool_error(pos, "env takes NAME=VALUE");
      e.env.push_back({rest.substr(0, eq), unescape(rest.substr(eq + 1), pos)});
    } else {
      throw tool_error(pos, "unknown expectation '" + word + "'");
    }
  }
  return e;
}

std::string compare_outcome(const program_expectations &expected, const program_outcome &actual) {
  std::string diffs;
  if (expected.abnormal != actual.abnormal || (!expected.abnormal && expected.status != actual.status)) {
    // An abnormal end names its status too (128 + a signal's number, or what the emulator gave),
    // which tells a crash from an abort.
    std::string got = "status " + std::to_string(actual.status);
    if (actual.abnormal) got = "abnormal termination (" + got + ")";
    diffs += "expected " + (expected.abnormal ? std::string("abnormal termination")
                                              : "status " + std::to_string(expected.status)) +
             ", got " + got + "\n";
  }
  if (expected.out != actual.out)
    diffs += "standard output: expected " + quoted(expected.out) + "\n                    got " + quoted(actual.out) + "\n";
  if (expected.err != actual.err)
    diffs += "standard error: expected " + quoted(expected.err) + "\n                   got " + quoted(actual.err) + "\n";
  return diffs;
}

} // namespace vorntool
