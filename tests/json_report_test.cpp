// The JSON writer's steps and its strings, byte for byte. That a real
// parser reads the whole document back, names included, is shown by
// json_report_test.py on the built binary.

#include "groups/json_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "groups/report_out.h"
#include "support/fixture.h"

namespace {

// Standard output is captured while the steps run. The flush comes before the capture ends, so
// bytes the writer still holds land in this result and not in a later one. A failed flush is noted
// with EXPECT, which lets the function go on to end the capture.
std::string written(void (*steps)()) {
  start_capture(1);
  steps();
  EXPECT_EQ(out_flush(), 1);
  return stop_capture(1);
}

TEST(JsonWriter, DocumentsOfTheSteps) {
  // The steps are a plain function pointer, so a row's lambda captures nothing and works through
  // the writer's shared state alone.
  struct steps_case {
    const char* what;
    void (*steps)();
    std::string document;
  };
  // A line break stands before the closing bracket only where a group was written: no group gives
  // [] on one line. The first group follows a bare newline, each later one a comma and a newline.
  const std::vector<steps_case> cases = {
      {"no group",
       [] {
         json_open_report();
         json_close_report();
       },
       "{\"groups\": []}\n"},
      {"groups a line each",
       [] {
         json_open_report();
         json_open_group(14);
         json_group_file("a");
         json_group_file("b");
         json_close_group();
         json_open_group(0);
         json_group_file("c");
         json_group_file("d");
         json_group_file("e");
         json_close_group();
         json_close_report();
       },
       "{\"groups\": [\n"
       "  {\"size\": 14, \"files\": [\"a\", \"b\"]},\n"
       "  {\"size\": 0, \"files\": [\"c\", \"d\", \"e\"]}\n"
       "]}\n"},
      {"a group cut to no member, a size beyond 32 bits",
       [] {
         json_open_report();
         // This is 2 to the 64th minus 1, the largest unsigned 64-bit value; a signed conversion
         // would print -1. With no file step the list must still come out as [].
         json_open_group(18446744073709551615ull);
         json_close_group();
         json_close_report();
       },
       "{\"groups\": [\n  {\"size\": 18446744073709551615, \"files\": []}\n]}\n"},
      {"an action's account after the files",
       [] {
         json_open_report();
         json_open_group(5);
         json_group_file("k");
         json_group_file("l\"1");
         json_group_file("s");
         // The first action ends the files list and starts the actions list, so a group's file
         // steps come before its actions. A null reason leaves the reason key out. The quote in
         // l"1 is escaped here as in the files list.
         json_group_action("k", "kept", nullptr);
         json_group_action("l\"1", "would link", nullptr);
         json_group_action("s", "left", "symbolic link");
         json_close_group();
         json_open_group(7);
         json_group_file("m");
         json_group_file("n");
         json_group_action("m", "kept", nullptr);
         json_group_action("n", "left", "Permission denied");
         json_close_group();
         json_close_report();
       },
       "{\"groups\": [\n"
       "  {\"size\": 5, \"files\": [\"k\", \"l\\\"1\", \"s\"], \"actions\": [{\"file\": \"k\", \"done\": \"kept\"}, "
       "{\"file\": \"l\\\"1\", \"done\": \"would link\"}, "
       "{\"file\": \"s\", \"done\": \"left\", \"reason\": \"symbolic link\"}]},\n"
       "  {\"size\": 7, \"files\": [\"m\", \"n\"], \"actions\": [{\"file\": \"m\", \"done\": \"kept\"}, "
       "{\"file\": \"n\", \"done\": \"left\", \"reason\": \"Permission denied\"}]}\n"
       "]}\n"},
  };
  for (const steps_case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(written(c.steps), c.document);
  }
  // A new document starts afresh after one with groups: no comma before
  // its first group.
  EXPECT_EQ(written([] {
              json_open_report();
              json_open_group(1);
              json_group_file("x");
              json_close_group();
              json_close_report();
            }),
            "{\"groups\": [\n  {\"size\": 1, \"files\": [\"x\"]}\n]}\n");
}

TEST(JsonWriter, SummaryDocument) {
  start_capture(1);
  // No flush is called here, unlike in the other tests: the summary must have reached the output
  // by the time the call returns 1. The byte count is beyond 4294967295, so a 32-bit number would
  // come out wrong.
  EXPECT_EQ(report_json_summary(2, 3, 10000000000ull), 1);
  EXPECT_EQ(stop_capture(1), "{\"summary\": {\"groups\": 2, \"duplicate_files\": 3, \"bytes\": 10000000000}}\n");
}

// Valid UTF-8 stands as it is; quotes, backslashes and control bytes are
// escaped; every byte of no valid sequence is \udcXX of that byte.
TEST(JsonWriter, StringsOfEveryKindOfByte) {
  struct string_case {
    const char* what;
    std::string bytes, json;
  };
  // Why some rows are invalid: e0 9f bf would decode to U+07FF, which fits in two bytes; ed a0 80
  // would be U+D800, a surrogate; f4 90 80 80 would be U+110000. A valid sequence right after a
  // stray lead is still kept. Literals such as "\xc3" "A" are split because a hex escape takes in
  // every hex digit that follows.
  const std::vector<string_case> cases = {
      {"empty", "", "\"\""},
      {"plain", "photos/a b.jpg", "\"photos/a b.jpg\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"control bytes", "\x01\b\t\n\x0b\f\r\x1b\x1f", "\"\\u0001\\b\\t\\n\\u000b\\f\\r\\u001b\\u001f\""},
      {"DEL and slash stand", "\x7f/", "\"\x7f/\""},
      {"two to four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"lowest of each length", "\xc2\x80\xe0\xa0\x80\xf0\x90\x80\x80", "\"\xc2\x80\xe0\xa0\x80\xf0\x90\x80\x80\""},
      {"highest of each length", "\xdf\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\"\xdf\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf\""},
      {"around the surrogates", "\xed\x9f\xbf\xee\x80\x80", "\"\xed\x9f\xbf\xee\x80\x80\""},
      {"stray continuation bytes", "a\x80z\xbf", "\"a\\udc80z\\udcbf\""},
      {"overlong two bytes", "\xc0\x80\xc1\xbf", "\"\\udcc0\\udc80\\udcc1\\udcbf\""},
      {"overlong three bytes", "\xe0\x80\x80\xe0\x9f\xbf", "\"\\udce0\\udc80\\udc80\\udce0\\udc9f\\udcbf\""},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf", "\"\\udcf0\\udc8f\\udcbf\\udcbf\""},
      {"surrogates in UTF-8", "\xed\xa0\x80\xed\xbf\xbf", "\"\\udced\\udca0\\udc80\\udced\\udcbf\\udcbf\""},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\"\\udcf4\\udc90\\udc80\\udc80\""},
      {"bytes that never lead", "\xf5\x80\xfe\xff", "\"\\udcf5\\udc80\\udcfe\\udcff\""},
      {"cut short at the end", "a\xe2\x82", "\"a\\udce2\\udc82\""},
      {"four cut to three at the end", "\xf0\x9f\x98", "\"\\udcf0\\udc9f\\udc98\""},
      {"lead alone at the end", "\xc3", "\"\\udcc3\""},
      {"lead before ASCII", "\xc3" "A\xe2\x82" "B", "\"\\udcc3A\\udce2\\udc82B\""},
      {"lead before a valid sequence", "\xc3\xc3\xa9", "\"\\udcc3\xc3\xa9\""},
      {"valid then stray", "\xe2\x82\xac\x80", "\"\xe2\x82\xac\\udc80\""},
      {"escapes between runs", "ab\ncd\xff" "ef\"", "\"ab\\ncd\\udcffef\\\"\""},
  };
  for (const string_case& c : cases) {
    SCOPED_TRACE(c.what);
    start_capture(1);
    json_write_string(c.bytes);
    EXPECT_EQ(out_flush(), 1);
    EXPECT_EQ(stop_capture(1), c.json);
  }
}

// A string whose escapes are longer than the writer takes at once comes
// out whole, in order.
TEST(JsonWriter, LongStringsOfEscapes) {
  std::string bytes, json = "\"";
  for (int i = 0; i < 3000; i++) {
    // Each round of three adds 4 bytes of input and 10 of output (6, 2 and 2), so 1000 rounds turn
    // 4000 bytes into 10002 with the quotes.
    bytes += i % 3 == 0 ? "\xff" : i % 3 == 1 ? "\xc3\xa9" : "\n";
    json += i % 3 == 0 ? "\\udcff" : i % 3 == 1 ? "\xc3\xa9" : "\\n";
  }
  json += "\"";
  start_capture(1);
  json_write_string(bytes);
  EXPECT_EQ(out_flush(), 1);
  EXPECT_EQ(stop_capture(1), json);
}

// Every byte value alone: printable ASCII but " and \ as it is, the other
// bytes below 0x80 escaped, and each byte from 0x80 on as \udcXX.
TEST(JsonWriter, EachByteAlone) {
  for (int b = 1; b < 256; b++) {
    SCOPED_TRACE(b);
    std::string one(1, char(b));
    start_capture(1);
    json_write_string(one);
    EXPECT_EQ(out_flush(), 1);
    std::string got = stop_capture(1);
    char hex[8];
    // The digits come from the int b, not from the char, which may be negative from 0x80 on; below
    // 256 two digits suffice.
    snprintf(hex, sizeof hex, "%02x", b);
    const char* named = b == '\b' ? "b" : b == '\t' ? "t" : b == '\n' ? "n" : b == '\f' ? "f" : b == '\r' ? "r" : nullptr;
    if (b >= 0x80) EXPECT_EQ(got, std::string("\"\\udc") + hex + "\"");
    else if (named != nullptr) EXPECT_EQ(got, std::string("\"\\") + named + "\"");
    else if (b < 0x20) EXPECT_EQ(got, std::string("\"\\u00") + hex + "\"");
    else if (b == '"' || b == '\\') EXPECT_EQ(got, std::string("\"\\") + char(b) + "\"");
    else EXPECT_EQ(got, "\"" + one + "\"");
  }
}

}  // namespace
