// Marshalling: the format's constants, the serializer's and deserializer's entry
// points, and the functions with which custom blocks write and read their payload.
#pragma once

#include "io.h"
#include "value.h"

// Header magics and lengths.
constexpr uint32_t Intext_magic_number_small = 0x8495A6BE;
constexpr uint32_t Intext_magic_number_big = 0x8495A6BF;
constexpr uint32_t Intext_magic_number_compressed = 0x8495A6BD;
constexpr int Intext_small_header_size = 20;
constexpr int Intext_big_header_size = 32;
constexpr int Intext_max_header_size = 55;

// Item codes.
enum : unsigned char {
  CODE_INT8 = 0x00,
  CODE_INT16 = 0x01,
  CODE_INT32 = 0x02,
  CODE_INT64 = 0x03,
  CODE_SHARED8 = 0x04,
  CODE_SHARED16 = 0x05,
  CODE_SHARED32 = 0x06,
  CODE_DOUBLE_ARRAY32_LITTLE = 0x07,
  CODE_BLOCK32 = 0x08,
  CODE_STRING8 = 0x09,
  CODE_STRING32 = 0x0A,
  CODE_DOUBLE_BIG = 0x0B,
  CODE_DOUBLE_LITTLE = 0x0C,
  CODE_DOUBLE_ARRAY8_BIG = 0x0D,
  CODE_DOUBLE_ARRAY8_LITTLE = 0x0E,
  CODE_DOUBLE_ARRAY32_BIG = 0x0F,
  CODE_CODEPOINTER = 0x10,
  CODE_INFIXPOINTER = 0x11,
  CODE_CUSTOM = 0x12,
  CODE_BLOCK64 = 0x13,
  CODE_SHARED64 = 0x14,
  CODE_STRING64 = 0x15,
  CODE_DOUBLE_ARRAY64_BIG = 0x16,
  CODE_DOUBLE_ARRAY64_LITTLE = 0x17,
  CODE_CUSTOM_LEN = 0x18,
  CODE_CUSTOM_FIXED = 0x19,
  PREFIX_SMALL_STRING = 0x20,
  PREFIX_SMALL_INT = 0x40,
  PREFIX_SMALL_BLOCK = 0x80,
};

// Flag bits (the language's flag list gives their indices).
enum : int {
  NO_SHARING = 1,
  CLOSURES = 2,
  COMPAT_32 = 4,
  COMPRESSED = 8,
};

// ---- Serializer ----

// One message to the channel (no locking); the channel must be in binary mode.
void vorn_output_val(channel *chan, value v, value flags);
// The message into buf; its total length. Failure "Marshal.to_buffer: buffer overflow".
intnat vorn_output_value_to_block(value v, value flags, char *buf, intnat len);
// The message in a buffer from malloc, which the caller frees.
void vorn_output_value_to_malloc(value v, value flags, char **buf, intnat *len);
void vorn_free_extern_state();

VORN_PRIM value vorn_output_value(value vchan, value v, value flags);
VORN_PRIM value vorn_output_value_with_compat(value vchan, value v, value flags);
VORN_PRIM value vorn_output_value_to_bytes(value v, value flags);
VORN_PRIM value vorn_output_value_to_string(value v, value flags);
VORN_PRIM value vorn_output_value_to_buffer(value buf, value ofs, value len, value v, value flags);
VORN_PRIM value vorn_obj_reachable_words(value v);
VORN_PRIM value vorn_zstd_initialize(value unit);

void vorn_serialize_int_1(int i);
void vorn_serialize_int_2(int i);
void vorn_serialize_int_4(int32_t i);
void vorn_serialize_int_8(int64_t i);
void vorn_serialize_float_4(float f);
void vorn_serialize_float_8(double f);
void vorn_serialize_block_1(const void *data, intnat len);
void vorn_serialize_block_2(const void *data, intnat len);
void vorn_serialize_block_4(const void *data, intnat len);
void vorn_serialize_block_8(const void *data, intnat len);
void vorn_serialize_block_float_8(const void *data, intnat len);

// ---- Deserializer ----

struct marshal_header {
  uint32_t magic;
  int header_len;
  uintnat data_len;
  uintnat uncompressed_data_len;
  uintnat num_objects;
  uintnat whsize;
  int compressed;
};

// One value from the channel (no locking); End_of_file when it holds nothing.
value vorn_input_val(channel *chan);
value vorn_input_val_from_bytes(value str, intnat ofs);
value vorn_input_value_from_block(const char *data, intnat len);
// The length (header and data) of the message at data when the len bytes there hold all of
// it, else -1.
intnat vorn_marshal_message_length(const char *data, intnat len);
// Reads the message at data + ofs; the buffer (from malloc) is freed.
value vorn_input_value_from_malloc(char *data, intnat ofs);
void vorn_free_intern_state();
// The decompression hook; nothing sets it in this build.
extern intnat (*vorn_intern_decompress_input)(unsigned char *dst, uintnat dstlen,
                                              const unsigned char *src, uintnat srclen);

VORN_PRIM value vorn_input_value(value vchan);
VORN_PRIM value vorn_input_value_to_outside_heap(value vchan);
VORN_PRIM value vorn_input_value_from_bytes(value str, value ofs);
VORN_PRIM value vorn_marshal_data_size(value buff, value ofs);

int vorn_deserialize_uint_1();
int vorn_deserialize_sint_1();
int vorn_deserialize_uint_2();
int vorn_deserialize_sint_2();
uint32_t vorn_deserialize_uint_4();
int32_t vorn_deserialize_sint_4();
uint64_t vorn_deserialize_uint_8();
int64_t vorn_deserialize_sint_8();
float vorn_deserialize_float_4();
double vorn_deserialize_float_8();
// Refuses the message unless len more bytes of it remain: lets a reader check that a payload
// is there before it allocates room for it.
void vorn_deserialize_need(uintnat len);
void vorn_deserialize_block_1(void *data, intnat len);
void vorn_deserialize_block_2(void *data, intnat len);
void vorn_deserialize_block_4(void *data, intnat len);
void vorn_deserialize_block_8(void *data, intnat len);
void vorn_deserialize_block_float_8(void *data, intnat len);
// Releases the deserializer's temporary storage and raises Failure msg.
VORN_NORETURN void vorn_deserialize_error(const char *msg);
