// Module interfaces: what other modules see of a checked module, and its printed form.
#pragma once

#include "program.h"

namespace vornc {

// Turns the tables of a module just checked into its interface: the definitions and externs
// its (interface ...) does not name are dropped, and each type it makes abstract is replaced,
// in the types of what stays visible, by a new abstract type of the same name, which unifies
// with nothing but itself; the constructors and record fields of such a type are not visible
// outside. The module's tree and the types it was checked with are not changed, so that its
// code is as without the interface.
void seal_module(program &p, module_unit &m);

// The interface of a sealed module as declaration forms, one per line: its types (abstract
// ones without definition), exceptions and effects, and a (val name type) per definition and
// extern in the order declared.
std::string interface_text(const program &p, const module_unit &m);

} // namespace vornc
