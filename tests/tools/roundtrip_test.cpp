// Assemble, link, dump and assemble the dumped code again: a program using every opcode comes
// back word for word.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "assembler.h"
#include "dump.h"
#include "exec_image.h"
#include "linker.h"

using namespace vorntool;

namespace {

// There are two standard primitives and no library list, so call operands can differ from one
// another and a mixed-up primitive shows in the comparison.
const primitive_lists prims = {{"vorn_first", "vorn_second"}, {}};
// Declares the globals that the operands g and k name. It also goes in front of the dumped
// listing, since the CODE part holds labels and instructions but no declarations.
const char header[] = ".global g\n.const k {0: 5, \"five\"}\n";

// One line per opcode, with operands of the kinds the opcode takes, between two labels.
std::string every_opcode() {
  std::string text = header;
  text += "top:\n";
  for (int i = 0; i < opcode_count; i++) {
    const opcode_info &oi = info((opcode)i);
    std::string line = oi.name;
    // The bar separates the targets for integers from those for block tags: two integer cases and
    // one tag here.
    if (oi.shape == operand_shape::switch_) line += " top, middle | end";
    else if (oi.shape == operand_shape::closurerec) line += " 2, top, middle, end";
    for (int k = 0; oi.shape == operand_shape::fixed && k < oi.leading; k++) {
      line += k ? ", " : " ";
      switch (oi.kinds[k]) {
      case operand_kind::count: line += "3"; break;
      case operand_kind::integer: line += "-7"; break;
      case operand_kind::tag: line += "9"; break;
      // Odd and even opcodes alternate between the two ends of the program, so both backward and
      // forward displacements are tried.
      case operand_kind::offset: line += i % 2 ? "end" : "top"; break;
      case operand_kind::primitive: line += i % 2 ? "vorn_second" : "vorn_first"; break;
      case operand_kind::global: line += i % 2 ? "g" : "k"; break;
      }
    }
    text += line + "\n";
    if (i == opcode_count / 2) text += "middle:\n";
  }
  // The label end marks the place where the linker adds its STOP, so a branch to it still lands on
  // an instruction and can be listed as a label.
  return text + "end:\n";
}

program build(const std::string &text) {
  diagnostics diags;
  std::vector<module> modules;
  modules.push_back(assemble(text, "every.vas", diags));
  diags.check();
  return link(modules, prims);
}

// The CODE listing of a dump: the lines after "CODE: ..." up to the next empty line.
std::string code_listing(const std::string &dump_text) {
  std::istringstream in(dump_text);
  std::string listing;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    // The end test and the copying come before the search for the heading, so the heading line
    // itself stays out of the listing.
    if (inside && line.empty()) break;
    if (inside) listing += line + "\n";
    if (line.rfind("CODE: ", 0) == 0) inside = true;
  }
  return listing;
}

TEST(RoundTrip, EveryOpcodeThroughTheDumper) {
  program p = build(every_opcode());
  // The bytes put in front stand for whatever precedes the sections in a file, so the dumper has
  // to find them from the end.
  std::string file = "RUNTIME" + program_tail(p.sections());
  dump_result d = dump(file);
  ASSERT_TRUE(d.errors.empty()) << d.errors.front();
  std::string listing = code_listing(d.text);

  std::set<std::string> mnemonics;
  std::istringstream lines(listing);
  // Instruction lines are indented by four blanks and labels are not. The mnemonic runs to the
  // next blank; without one the count is huge and substr stops at the end of the line.
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("    ", 0) == 0) mnemonics.insert(line.substr(4, line.find_first_of(" ", 4) - 4));
  EXPECT_EQ(mnemonics.size(), (size_t)opcode_count);

  // The listing names the labels, primitives and globals, so it assembles back; the linker
  // appends one more STOP.
  program again = build(header + listing);
  std::vector<uint32_t> expected = p.code;
  expected.push_back(word_of(opcode::STOP));
  EXPECT_EQ(again.code, expected);
}

TEST(RoundTrip, ListingShowsTargetsPrimitivesAndGlobals) {
  program p = build(std::string(header) +
                    "a: C_CALL2 vorn_second\nSWITCH a, b | b\nb: GETGLOBALFIELD k, 1\nCLOSUREREC 0, a, b\nBEQ -1, a\n");
  std::string listing = code_listing(dump(program_tail(p.sections())).text);
  EXPECT_EQ(listing,
            "; ---- top level\n"
            "L0:\n"
            "    C_CALL2 vorn_second                  ; 0\n"
            "    SWITCH L0, L28 | L28                 ; 8\n"
            "; ---- function at L28 (its closure made at 40)\n"
            "L28:\n"
            "    GETGLOBALFIELD k, 1                  ; 28\n"
            "    CLOSUREREC 0, L0, L28                ; 40\n"
            "    BEQ -1, L0                           ; 60\n"
            "    STOP                                 ; 72\n");
}

TEST(RoundTrip, TargetsThatAreNoInstructionAreRaw) {
  program p = build("BRANCH #100\nBRANCH #0\nCONST0\n");
  std::string listing = code_listing(dump(program_tail(p.sections())).text);
  EXPECT_EQ(listing,
            "; ---- top level\n"
            "    BRANCH #100                          ; 0, #100 -> 404 (outside the code)\n"
            "; ---- code reached from no entry\n"
            "    BRANCH #0                            ; 8, #0 -> 12 (inside an instruction)\n"
            "    CONST0                               ; 16\n"
            "    STOP                                 ; 20\n");
}

} // namespace
