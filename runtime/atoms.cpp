// The atoms: one zero-sized block per tag, in read-only memory, never marked nor freed.
#include "vorn/value.h"

#define ATOM(t) Make_header(0, (t), NOT_MARKABLE)
#define ATOMS4(t) ATOM(t), ATOM((t) + 1), ATOM((t) + 2), ATOM((t) + 3)
#define ATOMS16(t) ATOMS4(t), ATOMS4((t) + 4), ATOMS4((t) + 8), ATOMS4((t) + 12)
#define ATOMS64(t) ATOMS16(t), ATOMS16((t) + 16), ATOMS16((t) + 32), ATOMS16((t) + 48)

extern "C" constinit const header_t vorn_atom_table[256] = {ATOMS64(0), ATOMS64(64),
                                                             ATOMS64(128), ATOMS64(192)};
