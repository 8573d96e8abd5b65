// Object and lazy primitives: tags, block construction and copies, method lookup, identifiers,
// the lazy tag transitions and placeholders of recursive definitions.
#include <gtest/gtest.h>

#include "prim_support.h"
#include "vorn/array.h"
#include "vorn/floats.h"
#include "vorn/ints.h"
#include "vorn/obj.h"

namespace {

using Objects = PrimitiveTest;

}  // namespace

TEST_F(Objects, TagsAndRawFields) {
  // An immediate has no header to read a tag from, so it answers 1000, a number outside the range
  // of real tags.
  EXPECT_EQ(vorn_obj_tag(Val_int(0)), Val_int(1000));
  EXPECT_EQ(vorn_obj_tag(vorn_alloc_1(0, Val_int(1))), Val_int(0));
  EXPECT_EQ(vorn_obj_tag(str("s")), Val_int(String_tag));
  // 0x1002 has its low bit clear, so it is not an immediate, yet it is not word-aligned either;
  // the answer 1002 must come without reading a header.
  EXPECT_EQ(vorn_obj_tag((value)0x1002), Val_int(1002));
  value b = vorn_alloc_2(0, Val_int(5), Val_int(6));
  // Raw fields travel as boxed native integers holding the whole word, tag bit included: the field
  // Val_int(5) comes back as 11, not 5.
  EXPECT_EQ(Nativeint_val(vorn_obj_raw_field(b, Val_int(0))), Val_int(5));
  vorn_obj_set_raw_field(b, Val_int(1), vorn_copy_nativeint(Val_int(9)));
  EXPECT_EQ(Field(b, 1), Val_int(9));
  // Val_int(8) is the word 17; dropping its tag bit gives 16.
  EXPECT_EQ(vorn_int_as_pointer(Val_int(8)), (value)16);
  EXPECT_EQ(vorn_obj_add_offset(b, vorn_copy_int32(8)), b + 8);
  EXPECT_FALSE(Bool_val(vorn_obj_is_shared(b)));
  EXPECT_TRUE(Bool_val(vorn_obj_is_shared(Val_int(3))));
  EXPECT_TRUE(Bool_val(vorn_obj_is_shared(vorn_alloc_shr(0 + 300, Abstract_tag))));
}

TEST_F(Objects, NewBlock) {
  value s = vorn_obj_block(Val_int(String_tag), Val_int(1));
  // One 32-bit word holds four bytes, and the last one encodes the padding, which leaves a string
  // of length 3.
  EXPECT_EQ(text(s), std::string(3, '\0'));
  value c = vorn_obj_block(Val_int(Closure_tag), Val_int(3));
  // Arity 0 with the environment starting at field 2, just after the code pointer and this info
  // word.
  EXPECT_EQ(Closinfo_val(c), Make_closinfo(0, 2));
  value t = vorn_obj_block(Val_int(7), Val_int(2));
  EXPECT_EQ(Tag_val(t), 7u);
  EXPECT_EQ(Field(t, 1), Val_unit);
  // A one-word closure has no room for its info word, and a zero-word string none for its padding
  // byte.
  for (auto bad : {std::pair{Custom_tag, 1}, {Closure_tag, 1}, {String_tag, 0}})
    EXPECT_EQ(raised_text([&] { vorn_obj_block(Val_int(bad.first), Val_int(bad.second)); }),
              "Invalid_argument: Obj.new_block");
}

TEST_F(Objects, WithTagAndDup) {
  // Zero-size blocks are preallocated atoms, one per tag, so the result is compared by identity.
  EXPECT_EQ(vorn_obj_with_tag(Val_int(5), vorn_atom(0)), vorn_atom(5));
  value b = vorn_alloc_2(0, Val_int(1), str("x"));
  value c = vorn_obj_with_tag(Val_int(3), b);
  EXPECT_EQ(Tag_val(c), 3u);
  EXPECT_EQ(Field(c, 0), Val_int(1));
  // The copy is shallow: both blocks point to the same string.
  EXPECT_EQ(Field(c, 1), Field(b, 1));
  value d = vorn_obj_dup(vorn_copy_double(2.5));
  EXPECT_EQ(Double_val(d), 2.5);
  VORN_PARAM0;
  // Allocating the copy may run the collector, so both blocks are registered as local roots.
  VORN_LOCAL2(big, copy);
  // 257 fields are too many for the minor heap, so the copy takes the major heap path.
  big = vorn_uniform_array_make(Val_int(257), Val_int(4));
  copy = vorn_obj_with_tag(Val_int(2), big);
  EXPECT_FALSE(Is_young(copy));
  EXPECT_EQ(Wosize_val(copy), 257u);
  EXPECT_EQ(Field(copy, 256), Val_int(4));
  // Unlinks the roots registered above by hand; otherwise local_roots would keep pointing into
  // this stack frame after the test returns.
  vorn_state->local_roots = vorn__frame;
}

TEST_F(Objects, PublicMethods) {
  // Methods with tags 10, 20, 30, 40, 50.
  value meths = vorn_alloc(12, 0);
  // Field 0 holds the method count, and closure and tag pairs start at field 2, so five methods
  // need 2 + 2 * 5 = 12 fields. The tags are stored in ascending order.
  Field(meths, 0) = Val_int(5);
  for (int i = 0; i < 5; i++) {
    Field(meths, 2 + 2 * i) = Val_int(100 + i);  // stands for the closure
    Field(meths, 3 + 2 * i) = Val_int(10 * (i + 1));
  }
  value obj = vorn_alloc_2(Object_tag, meths, Val_int(0));
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(vorn_get_public_method(obj, Val_int(10 * (i + 1))), Val_int(100 + i));
  // Tags below, between and above the stored ones. A miss returns the plain word 0, which differs
  // from Val_int(0).
  for (int tag : {5, 15, 55}) EXPECT_EQ(vorn_get_public_method(obj, Val_int(tag)), 0);
  value empty = vorn_alloc_2(0, Val_int(0), Val_unit);
  EXPECT_EQ(vorn_get_public_method(vorn_alloc_2(Object_tag, empty, Val_int(0)), Val_int(10)), 0);
}

TEST_F(Objects, IdentifiersComeInChunks) {
  vorn_domain_state *d = vorn_state;
  value first = vorn_fresh_oo_id(Val_unit);
  value second = vorn_fresh_oo_id(Val_unit);
  EXPECT_EQ(Long_val(second), Long_val(first) + 1);
  // The end of this domain's chunk: the next identifier starts a new chunk.
  d->oo_next_id_local = (Long_val(second) / 1024 + 1) * 1024;
  // If second were 5, the counter would now be 1024. The test checks alignment and order, not an
  // exact value.
  value next = vorn_fresh_oo_id(Val_unit);
  EXPECT_EQ(Long_val(next) % 1024, 0);
  EXPECT_GT(Long_val(next), Long_val(second));
  value obj = vorn_alloc_2(Object_tag, Val_unit, Val_int(0));
  EXPECT_EQ(vorn_set_oo_id(obj), obj);
  // The object receives the next identifier in field 1, so setting it consumes one just as
  // vorn_fresh_oo_id does.
  EXPECT_EQ(Field(obj, 1), Val_long(Long_val(next) + 1));
}

TEST_F(Objects, LazyTagTransitions) {
  value lz = vorn_alloc_1(Lazy_tag, Val_int(0));
  // Val_int(0) tells the caller that it made the transition and now owns the forcing; Val_int(1)
  // means that it did not.
  EXPECT_EQ(vorn_lazy_update_to_forcing(lz), Val_int(0));
  EXPECT_EQ(Tag_val(lz), Forcing_tag);
  EXPECT_EQ(vorn_lazy_update_to_forcing(lz), Val_int(1));  // only one caller starts forcing
  vorn_lazy_reset_to_lazy(lz);
  EXPECT_EQ(Tag_val(lz), Lazy_tag);
  vorn_lazy_update_to_forward(lz);  // not forcing: no effect
  EXPECT_EQ(Tag_val(lz), Lazy_tag);
  vorn_lazy_update_to_forcing(lz);
  // The result goes into the field before the tag changes, because a Forward block is read through
  // that field.
  Field(lz, 0) = Val_int(42);
  vorn_lazy_update_to_forward(lz);
  EXPECT_EQ(Tag_val(lz), Forward_tag);
  EXPECT_EQ(vorn_lazy_read_result(lz), Val_int(42));
  EXPECT_EQ(vorn_lazy_update_to_forcing(lz), Val_int(1));
  // A lazy value may already be represented by its plain result, so an immediate cannot be forced
  // and reads as itself.
  EXPECT_EQ(vorn_lazy_update_to_forcing(Val_int(3)), Val_int(1));
  EXPECT_EQ(vorn_lazy_read_result(Val_int(3)), Val_int(3));
  value fwd = vorn_lazy_make_forward(Val_int(7));
  EXPECT_EQ(Tag_val(fwd), Forward_tag);
  EXPECT_EQ(vorn_lazy_read_result(fwd), Val_int(7));
}

TEST_F(Objects, DummiesAreOverwritten) {
  value dummy = vorn_alloc_dummy(Val_int(2));
  // The contents are copied into the existing block, so references taken to the dummy earlier see
  // the final tag and fields.
  vorn_update_dummy(dummy, vorn_alloc_2(3, Val_int(1), Val_int(2)));
  EXPECT_EQ(Tag_val(dummy), 3u);
  EXPECT_EQ(Field(dummy, 1), Val_int(2));
  value fdummy = vorn_alloc_dummy_float(Val_int(2));
  // Each double takes two 32-bit words, so two doubles need four.
  EXPECT_EQ(Wosize_val(fdummy), 4u);
  value fa = vorn_alloc_float_array(2);
  Store_double_flat_field(fa, 0, 1.5);
  Store_double_flat_field(fa, 1, -2.0);
  vorn_update_dummy(fdummy, fa);
  EXPECT_EQ(Tag_val(fdummy), Double_array_tag);
  EXPECT_EQ(Double_flat_field(fdummy, 1), -2.0);
  vorn_update_dummy(vorn_alloc_dummy(Val_int(0)), fa);  // an atom: nothing happens
  EXPECT_EQ(Wosize_val(vorn_atom(0)), 0u);
  value ldummy = vorn_alloc_dummy_lazy(Val_unit);
  // A plain value is wrapped by a Forward tag, whereas the lazy block further down passes on its
  // own tag and field and stays unevaluated.
  vorn_update_dummy_lazy(ldummy, Val_int(11));
  EXPECT_EQ(Tag_val(ldummy), Forward_tag);
  EXPECT_EQ(Field(ldummy, 0), Val_int(11));
  value ldummy2 = vorn_alloc_dummy_lazy(Val_unit);
  vorn_update_dummy_lazy(ldummy2, vorn_alloc_1(Lazy_tag, Val_int(5)));
  EXPECT_EQ(Tag_val(ldummy2), Lazy_tag);
  EXPECT_EQ(Field(ldummy2, 0), Val_int(5));
}
