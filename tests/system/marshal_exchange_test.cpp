// The runtime's serializer and the toolchain's writer and reader agree: a program marshals a
// table of values with the runtime (printed in hexadecimal, so that no line-end translation
// touches the bytes); the toolchain writes the same values to the same bytes and reads the
// runtime's messages back.
#include <gtest/gtest.h>

#include "harness.h"
#include "marshal.h"

using namespace vorntool;

namespace {

const char program[] = R"(
(data flag No_sharing Closures Compat_32)
(type int32)
(type int64)
(type nativeint)
; The block of its sixth constructor with fields has tag 5.
(data tags (T0 int) (T1 int) (T2 int) (T3 int) (T4 int) (T5 int (list int) float))
(extern to_string (-> 'a (list flag) string) "vorn_output_value_to_string")
(extern int32_of_int (-> int int32) "vorn_int32_of_int")
(extern int64_of_int (-> int int64) "vorn_int64_of_int")
(extern nativeint_of_int (-> int nativeint) "vorn_nativeint_of_int")
(define digits "0123456789abcdef")
(define (show v flags)
  (let ((s (to_string v flags)) (b (Buffer.create 64)))
    (for (i 0 (- (String.length s) 1))
      (let ((c (Char.code (string-ref s i))))
        (Buffer.add_char b (string-ref digits (lsr c 4)))
        (Buffer.add_char b (string-ref digits (land c 15)))))
    (print_endline (Buffer.contents b))))
(List.iter (lambda (n) (show n (list)))
  (list 0 63 64 -64 -65 127 128 -128 -129 32767 32768 -32768 -32769 1073741823 -1073741824))
(List.iter (lambda (n) (show (String.make n #\a) (list))) (list 0 31 32 255 256))
(List.iter (lambda (n) (show (Array.make n 1.5) (list))) (list 1 255 256))
(define shared (String.make 3 #\s))
(show (tuple shared shared) (list))
(show (tuple shared shared) (list No_sharing))
(show (T5 1 (list 1 2 3) 2.25) (list))
(show (tuple (int32_of_int -2) (int64_of_int 123456789) (nativeint_of_int 7)) (list))
)";

// The values of the program, in its order, with whether sharing is on.
std::vector<std::pair<data, bool>> expected_values() {
  std::vector<data> v;
  for (int32_t n : {0, 63, 64, -64, -65, 127, 128, -128, -129, 32767, 32768, -32768, -32769,
                    1073741823, -1073741824})
    v.push_back(make_int(n));
  for (int n : {0, 31, 32, 255, 256}) v.push_back(make_string(std::string((size_t)n, 'a')));
  for (int n : {1, 255, 256}) v.push_back(make_float_array(std::vector<double>((size_t)n, 1.5)));
  std::vector<std::pair<data, bool>> out;
  for (const data &d : v) out.push_back({d, true});
  // Both fields must hold this same data, as both fields of the program's block hold one string;
  // two equal but separate strings would not exercise sharing.
  data shared = make_string("sss");
  out.push_back({make_block(0, {shared, shared}), true});
  out.push_back({make_block(0, {shared, shared}), false});
  // Built from the tail: starting at the immediate 0, the loop wraps 3, then 2, then 1, which
  // gives the list 1, 2, 3.
  data list = make_int(0);
  for (int n : {3, 2, 1}) list = make_block(0, {make_int(n), list});
  out.push_back({make_block(5, {make_int(1), list, make_float(2.25)}), true});
  out.push_back({make_block(0, {make_int32(-2), make_int64(123456789), make_nativeint(7)}), true});
  return out;
}

// Two digits make one byte, so "8f" becomes 143. A last unpaired character is dropped, such as a
// carriage return left before the newline, and empty text gives no bytes.
std::string unhex(const std::string &text) {
  std::string bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) bytes.push_back((char)std::stoi(text.substr(i, 2), nullptr, 16));
  return bytes;
}

} // namespace

TEST(MarshalExchange, RuntimeAndToolchainWriteTheSameBytesAndReadEachOther) {
  auto r = harness::run(harness::make_core_executable("marshal_exchange", program));
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(r.out.substr(at, nl - at));
  auto expected = expected_values();
  // Must stop the test on a mismatch, because the loop below indexes expected by line number.
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); i++) {
    std::string runtime_bytes = unhex(lines[i]);
    EXPECT_EQ(runtime_bytes, marshal(expected[i].first, expected[i].second)) << "value " << i;
    unmarshalled back = unmarshal(runtime_bytes);
    EXPECT_EQ(back.length, runtime_bytes.size()) << "value " << i;
    EXPECT_EQ(marshal(back.value, expected[i].second), runtime_bytes) << "value " << i;
  }
}
