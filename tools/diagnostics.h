// Errors of the toolchain: diagnostics "file:line:column: message", collected so that one run
// reports every error it finds, and thrown together when a phase ends.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace vorntool {

struct source_pos {
  std::string file;
  int line = 0;    // from 1; 0 when unknown
  int column = 0;  // from 1
};

struct diagnostic {
  source_pos pos;
  std::string message;
  std::string str() const;  // "file:line:column: message", or the message alone without a file
};

// One or more diagnostics; what() is their text, one per line.
struct tool_error : std::runtime_error {
  std::vector<diagnostic> diagnostics;
  explicit tool_error(std::vector<diagnostic> ds);
  tool_error(const source_pos &pos, const std::string &message);
};

// Malformed binary input: what is wrong and the byte offset where it was found.
struct format_error : std::runtime_error {
  size_t offset;
  format_error(size_t offset, const std::string &what) : std::runtime_error(what), offset(offset) {}
};

class diagnostics {
public:
  void error(const source_pos &pos, const std::string &message) { list_.push_back({pos, message}); }
  bool empty() const { return list_.empty(); }
  // Throws every diagnostic collected so far, if there is any.
  void check() const {
    if (!list_.empty()) throw tool_error(list_);
  }

private:
  std::vector<diagnostic> list_;
};

} // namespace vorntool
