// Printing values, without recursion so that any graph (deep or cyclic) prints.
#include "data_text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vorntool {

std::string quoted(const std::string &bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    switch (c) {
    case '\\': out += "\\\\"; break;
    case '"': out += "\\\""; break;
    case '\n': out += "\\n"; break;
    case '\t': out += "\\t"; break;
    case '\r': out += "\\r"; break;
    default:
      if (c < 0x20 || c >= 0x7F) {
        char buf[8];
        snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
      } else {
        out += (char)c;
      }
    }
  }
  return out + "\"";
}

std::string float_text(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buf[40];
  for (int precision = 1; precision <= 17; precision++) {
    snprintf(buf, sizeof buf, "%.*g", precision, x);
    if (std::strtod(buf, nullptr) == x) break;
  }
  std::string s = buf;
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

namespace {

static int64_t signed_be(const std::string &bytes, size_t from, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) v = (v << 8) | (uint8_t)bytes[from + i];
  uint64_t bit = 1ull << (8 * n - 1);
  return (int64_t)((v ^ bit) - bit);
}

static std::string custom_text(const data_node &c) {
  const std::string &b = c.bytes;
  if (c.fixed_length && c.identifier == "_i" && b.size() == 4) return "int32 " + std::to_string(signed_be(b, 0, 4));
  if (c.fixed_length && c.identifier == "_j" && b.size() == 8) return "int64 " + std::to_string(signed_be(b, 0, 8));
  if (c.fixed_length && c.identifier == "_n" && b.size() == 5 && b[0] == 1)
    return "nativeint " + std::to_string(signed_be(b, 1, 4));
  return "custom(" + quoted(c.identifier) + ", " + std::to_string(c.size_32) + ", " +
         std::to_string(c.size_64) + ", " + quoted(b) + (c.fixed_length ? ", fixed)" : ")");
}

class printer {
public:
  std::string print(const data &root) {
    count_references(root.get());
    tasks_.push_back({root.get(), ""});
    while (!tasks_.empty()) {
      task t = std::move(tasks_.back());
      tasks_.pop_back();
      if (t.node) node(t.node);
      else out_ += t.text;
    }
    return out_;
  }

private:
  struct task {  // a node to print, or text when node is null
    const data_node *node;
    std::string text;
  };

  static bool has_identity(const data_node *n) {
    return n->kind != data_kind::integer && n->kind != data_kind::code_pointer &&
           !(n->kind == data_kind::block && n->fields.empty());
  }

  void count_references(const data_node *root) {
    std::vector<const data_node *> todo{root};
    refs_[root] = 1;
    while (!todo.empty()) {
      const data_node *n = todo.back();
      todo.pop_back();
      for (const data &f : n->fields)
        if (refs_[f.get()]++ == 0) todo.push_back(f.get());
    }
  }

  bool shared(const data_node *n) const { return has_identity(n) && refs_.at(n) > 1; }

  // The cells of a list starting at n, when n is one whose cells after the first are not
  // shared and whose end is the empty list.
  // A failed search marks the cells it went through, which would fail the same way, so that
  // printing a long improper list stays linear.
  std::vector<const data_node *> list_cells(const data_node *n) {
    std::vector<const data_node *> cells;
    for (const data_node *c = n;; c = c->fields[1].get()) {
      if (c->kind == data_kind::integer && c->integer == 0) return cells;
      bool cell = c->kind == data_kind::block && c->tag == 0 && c->fields.size() == 2;
      if (!cell || (c != n && shared(c)) || not_list_.count(c) || (c == n && !cells.empty())) {
        not_list_.insert(cells.begin(), cells.end());
        return {};
      }
      cells.push_back(c);
    }
  }

  void push_fields(const std::vector<const data_node *> &items, const std::string &close) {
    tasks_.push_back({nullptr, close});
    for (size_t i = items.size(); i-- > 0;) {
      tasks_.push_back({items[i], ""});
      if (i > 0) tasks_.push_back({nullptr, ", "});
    }
  }

  void node(const data_node *n) {
    if (shared(n)) {
      auto [it, first] = marks_.emplace(n, (int)marks_.size() + 1);
      if (!first) {
        out_ += "*" + std::to_string(it->second);
        return;
      }
      out_ += "&" + std::to_string(it->second) + " ";
    }
    switch (n->kind) {
    case data_kind::integer: out_ += std::to_string(n->integer); break;
    case data_kind::string: out_ += quoted(n->bytes); break;
    case data_kind::float_: out_ += float_text(n->number); break;
    case data_kind::float_array: {
      out_ += "[|";
      for (size_t i = 0; i < n->numbers.size(); i++) out_ += (i ? ", " : " ") + float_text(n->numbers[i]);
      out_ += n->numbers.empty() ? "|]" : " |]";
      break;
    }
    case data_kind::custom: out_ += custom_text(*n); break;
    case data_kind::code_pointer: {
      out_ += "codeptr(" + std::to_string(n->integer) + ", ";
      char hex[3];
      for (uint8_t b : n->digest) snprintf(hex, sizeof hex, "%02x", b), out_ += hex;
      out_ += ")";
      break;
    }
    case data_kind::infix_pointer:
      out_ += "infix(" + std::to_string(n->integer) + ", ";
      push_fields({n->fields[0].get()}, ")");
      break;
    case data_kind::block: {
      auto cells = list_cells(n);
      std::vector<const data_node *> items;
      if (!cells.empty()) {
        for (const data_node *c : cells) items.push_back(c->fields[0].get());
        out_ += "[";
        push_fields(items, "]");
        break;
      }
      for (const data &f : n->fields) items.push_back(f.get());
      out_ += "{" + std::to_string(n->tag) + ":" + (items.empty() ? "" : " ");
      push_fields(items, "}");
      break;
    }
    }
  }

  std::string out_;
  std::vector<task> tasks_;
  std::unordered_map<const data_node *, int> refs_;
  std::unordered_map<const data_node *, int> marks_;
  std::unordered_set<const data_node *> not_list_;
};

} // namespace

std::string to_text(const data &v) { return printer().print(v); }

} // namespace vorntool
