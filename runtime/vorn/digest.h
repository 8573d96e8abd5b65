// The MD5 primitives of the language, over strings, byte sequences and channels.
#pragma once

#include "value.h"

struct channel;

// The digest of the next toread bytes of the channel (everything up to end of file when
// toread < 0), as a 16-byte string; End_of_file if the channel ends first.
value vorn_md5_channel(channel *ch, intnat toread);

VORN_PRIM value vorn_md5_string(value s, value ofs, value len);
VORN_PRIM value vorn_md5_bytes(value b, value ofs, value len);
VORN_PRIM value vorn_md5_chan(value vchan, value len);
