// Values as the program wrote them: a value read from the program printed after its type
// description (see debug_variable in module.h) and the program's data types.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "data.h"

namespace vorndbg {

struct data_type {
  bool record = false;
  int arity = 0;
  std::vector<std::string> constant;  // variants: names by value
  // Variants: the non-constant constructors by tag; records: the fields in order (each with
  // its one type).
  std::vector<std::pair<std::string, std::vector<vorntool::data>>> blocks;
};

class type_table {
 public:
  // Reads the marshalled list of declarations; throws runtime_error when it is malformed.
  void read(const std::string &section);
  // Throws runtime_error unless t is a type description whose parameters are below `arity`
  // (none for a variable's type).
  static void check(const vorntool::data &t, int arity = 0);

  // v printed as a value of type t (raw where the type does not say or does not fit).
  std::string print(const vorntool::data &v, const vorntool::data &t) const;

 private:
  std::map<std::string, data_type> types_;
  struct printer;
};

} // namespace vorndbg
