// Type descriptions for the debugger, from the types the checker inferred.
#include "debugtypes.h"

#include <map>

namespace vornc {

using vorntool::data;
using vorntool::make_block;
using vorntool::make_int;
using vorntool::make_list;
using vorntool::make_string;

namespace {

// The parameters of a declaration, by the variable that stands for each in its schemes.
using parameters = std::map<type *, int>;

data describe(type_store &ts, type *t, const parameters &params, int depth) {
  t = ts.expand(t);
  if (t->kind == type::var) {
    auto it = params.find(t);
    return it == params.end() ? make_int(0) : make_block(1, {make_int(it->second)});
  }
  // A type deeper than this is printed raw from there on (abbreviations may grow a type).
  if (depth > 64) return make_int(0);
  std::vector<data> fields = {make_string(t->decl->name)};
  for (type *a : t->args) fields.push_back(describe(ts, a, params, depth + 1));
  return make_block(0, fields);
}

parameters parameters_of(type *result) {
  parameters params;
  result = repr(result);
  for (size_t i = 0; i < result->args.size(); i++) params[repr(result->args[i])] = int(i);
  return params;
}

// A variant's constructors by value (constant ones) and by tag; a constructor another of the
// same name hides is missing (described by an empty name).
struct variant {
  type *result = nullptr;
  std::vector<const constructor *> constant, blocks;
};

} // namespace

data describe_type(type_store &ts, type *t) {
  return t == nullptr ? data() : describe(ts, t, {}, 0);
}

// A variant: (0: name, arity, constant constructors' names by value, non-constant ones
// (name, field types) by tag); a record: (1: name, arity, fields (name, type) in order).
std::vector<data> describe_declarations(program &p) {
  // By the type's name, so that the section is the same at each compilation.
  std::map<std::string, variant> variants;
  for (const constructor &k : p.constructors) {
    if (k.result == nullptr || repr(k.result)->kind != type::con) continue;
    variant &v = variants[repr(k.result)->decl->name];
    v.result = k.result;
    v.constant.resize(size_t(k.siblings_constant));
    v.blocks.resize(size_t(k.siblings_block));
    auto &same = k.arity == 0 ? v.constant : v.blocks;
    if (k.index >= 0 && size_t(k.index) < same.size()) same[size_t(k.index)] = &k;
  }
  std::vector<data> out;
  for (auto &[type_name, v] : variants) {
    parameters params = parameters_of(v.result);
    std::vector<data> constant, blocks;
    for (const constructor *k : v.constant) constant.push_back(make_string(k ? k->name : ""));
    for (const constructor *k : v.blocks) {
      std::vector<data> fields;
      if (k)
        for (type *f : k->fields) fields.push_back(describe(p.types, f, params, 0));
      blocks.push_back(make_block(0, {make_string(k ? k->name : ""), make_list(fields)}));
    }
    out.push_back(make_block(0, {make_string(type_name), make_int(int(params.size())),
                                 make_list(constant), make_list(blocks)}));
  }
  for (const record_type &r : p.records) {
    if (r.result == nullptr || repr(r.result)->kind != type::con) continue;
    parameters params = parameters_of(r.result);
    std::vector<data> fields;
    for (const record_field &f : r.fields)
      fields.push_back(make_block(0, {make_string(f.name), describe(p.types, f.field, params, 0)}));
    out.push_back(make_block(1, {make_string(repr(r.result)->decl->name),
                                 make_int(int(params.size())), make_list(fields)}));
  }
  return out;
}

} // namespace vornc
