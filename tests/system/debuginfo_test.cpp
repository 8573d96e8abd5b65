// The debug events of the DBUG section in the uncaught-exception report: positions when the
// section is well formed, and for every malformed form the report without them.
#include <gtest/gtest.h>

#include "harness.h"
#include "marshal.h"

using harness::run;
using vorntool::section;

namespace {

// f raises Boom; the program calls f. Events at the raise and at the return address of the
// call.
const char raising_program[] = R"(
.exception Boom
        BRANCH main
f:
        GETGLOBAL Boom
.loc "boom.src" 3:4 3:12 "Boom.f"
        RAISE
main:
        CONST0
        PUSH
        CLOSURE 0, f
        APPLY1
.loc "boom.src" 5:2 5:7 "Boom"
        STOP
)";

const char positions_report[] =
    "Fatal error: exception Boom\n"
    "Raised at Boom.f in file \"boom.src\", line 3, characters 4-12\n"
    "Called from Boom in file \"boom.src\", line 5, characters 2-7\n";

const char fallback_report[] =
    "Fatal error: exception Boom\n"
    "Called from unknown location\n"
    "(Cannot print locations:\n bytecode executable program file appears to be corrupt)\n";

std::string be32(uint32_t v) {
  return {(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
}

// A DBUG section of one unit at code offset `offset` whose event list is `events`.
std::string one_unit(const std::string &events, uint32_t offset = 0) {
  return be32(1) + be32(offset) + events + vorntool::marshal(vorntool::make_int(0));
}

std::string events_of(const std::vector<vorntool::data> &events) {
  return vorntool::marshal(vorntool::make_list(events));
}

vorntool::data position(vorntool::data file, int line, int chr) {
  using namespace vorntool;
  return make_block(0, {file, make_int(line), make_int(0), make_int(chr)});
}

vorntool::data event(int offset, vorntool::data location) {
  using namespace vorntool;
  return make_block(0, {make_int(offset), make_string("Boom"), location, make_int(0),
                        make_string("Boom.f")});
}

vorntool::data location(vorntool::data file) {
  return vorntool::make_block(0, {position(file, 3, 4), position(file, 3, 12)});
}

uint32_t be32_at(const std::string &s, size_t at) {
  return (uint32_t)(uint8_t)s[at] << 24 | (uint32_t)(uint8_t)s[at + 1] << 16 |
         (uint32_t)(uint8_t)s[at + 2] << 8 | (uint8_t)s[at + 3];
}

// A list of one event whose tail is the list itself: the message of the one-element list with
// its last item, the empty list, replaced by a reference to the first object, the cell.
std::string cyclic_list(const vorntool::data &ev) {
  std::string m = vorntool::marshal(vorntool::make_list({ev}));
  EXPECT_EQ(m.back(), '\x40');
  uint32_t objects = be32_at(m, 8);
  m.pop_back();
  m += std::string("\x04") + (char)objects;
  return m.replace(4, 4, be32(be32_at(m, 4) + 1));
}

std::vector<section> with_dbug(const std::string &dbug) {
  auto sections = harness::assembled_sections("boom", raising_program);
  std::erase_if(sections, [](const section &s) { return s.name == "DBUG"; });
  // First in the table, so that a wrong length moves no other section.
  sections.insert(sections.begin(), {"DBUG", dbug});
  return sections;
}

harness::outcome run_with_backtraces(const std::string &name, const std::string &tail) {
  return run(harness::make_executable(name, tail), {}, {{"DODOZADOVOREZ", "b=1"}});
}

std::string linked_dbug() {
  for (const section &s : harness::assembled_sections("boom", raising_program))
    if (s.name == "DBUG") return s.data;
  return "";
}

size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

} // namespace

TEST(DebugInfo, WellFormedEventsGivePositions) {
  auto r = run_with_backtraces("dbug_good", harness::program(with_dbug(linked_dbug())));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, positions_report);
}

TEST(DebugInfo, MalformedSectionsGiveTheReportWithoutPositions) {
  using namespace vorntool;
  const std::string good = linked_dbug();
  ASSERT_GT(good.size(), 8u);
  data file = make_string("boom.src");
  data bad_line = make_block(0, {file, file, make_int(0), make_int(1)});
  struct malformed {
    const char *form;
    std::string dbug;
  };
  const malformed cases[] = {
      {"empty", ""},
      {"count cut short", be32(1).substr(0, 2)},
      {"huge unit count", be32(0x7fffffff)},
      {"huge unit count after a good unit", be32(0x7fffffff) + good.substr(4)},
      {"message cut short", good.substr(0, good.size() - 3)},
      {"no directories", be32(1) + be32(0) + events_of({})},
      {"not a message", one_unit("not marshalled at all")},
      {"ill-formed message", one_unit(be32(MARSHAL_MAGIC_SMALL) + be32(1) + be32(1) + be32(1) +
                                      be32(1) + "\xff")},
      {"events not a list", one_unit(marshal(make_string("events")))},
      {"a cell of one field", one_unit(marshal(make_block(0, {make_int(0)})))},
      {"cyclic list", one_unit(cyclic_list(event(0, location(file))))},
      {"float for an event", one_unit(events_of({make_float(1.5)}))},
      {"short event", one_unit(events_of({make_block(0, {make_int(0), make_string("Boom")})}))},
      {"integer location", one_unit(events_of({event(0, make_int(7))}))},
      {"short location", one_unit(events_of({event(0, make_block(0, {position(file, 3, 4)}))}))},
      {"integer file name", one_unit(events_of({event(0, location(make_int(9)))}))},
      {"string line",
       one_unit(events_of({event(0, make_block(0, {position(file, 3, 4), bad_line}))}))},
      {"event offset beyond the code",
       one_unit(events_of({event(max_immediate, location(file))}), 0xffffffff)},
      {"event offset before the code", one_unit(events_of({event(-4, location(file))}))},
      {"a good unit, then a bad one",
       be32(2) + good.substr(4) + be32(0) + marshal(make_int(1)) + marshal(make_int(0))},
  };
  int n = 0;
  for (const malformed &c : cases) {
    auto r = run_with_backtraces("dbug_bad" + std::to_string(n++),
                                 harness::program(with_dbug(c.dbug)));
    EXPECT_EQ(r.status, 2) << c.form;
    EXPECT_FALSE(r.abnormal) << c.form;
    EXPECT_EQ(r.err, fallback_report) << c.form;
    EXPECT_EQ(count_of(r.err, "Fatal error"), 1u) << c.form;
  }

  // A DBUG length that reaches before the start of the file.
  std::string tail = harness::program(with_dbug(good));
  size_t table = tail.size() - 16 - with_dbug(good).size() * 8;
  tail.replace(table + 4, 4, be32(0x40000000));
  auto r = run_with_backtraces("dbug_long", tail);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, fallback_report);
}
